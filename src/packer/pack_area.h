// The area pack job: packs one Squish base, safely beside the other programs
// that use it.
//
// The job opens the base for replacing (msgbase/squish_files.h: the lock, the
// leases, what an earlier run left behind), compacts it into the temporary
// files that the transaction makes, and has the transaction put the packed
// base in place. It goes on only while nobody else has the base open: a base
// that another program holds open for the whole wait, or opens while it is
// packed, is passed over with a line that says so, and the work is thrown away.
#ifndef PACKER_PACK_AREA_H_
#define PACKER_PACK_AREA_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/options.h"

// Packs the base at `base_path`. The caller has printed "%-30s: " with the
// area name; this completes the console line. `area_name` is used in messages
// only. On success adds the bytes saved (old size - new size, negative when a
// damaged base grows) to *saved_total and returns 0; otherwise returns 3, or
// PACK_CALL_FAILED when a file call failed once the base was open (a write,
// a sync, a rename, a removal: the log says which and why), also when the
// base was packed all the same. A stop signal ends the job with the base
// whole and result 3; the caller sees it through StopSignal().
const int PACK_CALL_FAILED = 4;

int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total);

// Flushes, syncs and closes a temporary file. Always closes it. Returns 0, or
// 1 when any of the three fails (a full disk may show only here).
int FinishTempFile(FILE* file);

// Seam for tests: hands out the stream through which the compactor writes a
// temporary file (created already, open as `fd`), instead of one on `fd`
// itself, so that a test can give a stream that fails when written. Null
// restores.
typedef FILE* (*TempFileOpener)(int fd);
void SetTempFileOpenerForTesting(TempFileOpener opener);

#endif  // PACKER_PACK_AREA_H_
