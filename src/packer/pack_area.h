// The area pack job: packs one Squish base in place, safely beside the other
// programs that use it.
//
// The job locks the base (see msgbase/squish_files.h), sorts out what an
// earlier run left behind, writes the packed base into two temporary files
// (".TMP", ".TMI"), flushes and syncs them, checks that nobody changed the base
// behind the lock, and then puts the packed base in place one of two ways:
//
// Swap by name, when no other program has the files open. Before packing, the
// job asks the kernel for a write lease on the data file and the index: it is
// granted only while nobody else has them open, and broken the moment anybody
// opens them. With both leases whole, the temporary files get the owner, group
// and mode of the old ones, the packed data file is locked, and the names are
// exchanged atomically (index, then data file: a program that opens the data
// file first and finds the new one finds the new index too), the folder
// synced, and the old files (now under the temporary names) removed. Costs one write of the packed
// base. If a lease broke meanwhile, somebody may have opened an old file: the
// names are exchanged back, and the job goes on as below.
//
// Rewrite in place, when another program has the files open (a tosser keeps
// them open between messages and would otherwise go on writing into replaced
// files) or the file system cannot exchange names. The temporary files become
// a redo journal: a trailer is written behind the temporary index and synced,
// then the packed base is copied over the data file and the index through the
// same inodes, each cut to length and synced, then the temporary files are
// removed. Costs a second write of the packed base, and keeps owner, mode and
// links as they are by construction.
//
// Crash recovery: the old base stays untouched until the journal is complete
// or the names are exchanged; the next run on the base (PACK, PACKFILE or LINK)
// finishes a committed rewrite, completes or undoes a half exchange, or removes
// temporary files that had not yet been used, each with a log line, before it
// does anything else with the base.
//
// Other writers: a program that takes the lock waits for the job and then
// re-reads the packed base, so nothing it stores is lost. One that ignores the
// lock and changes the files while the job works is noticed (size,
// modification time or identity of either file) just before the job changes
// anything: the work is thrown away and the base left as that program left it.
#ifndef PACKER_PACK_AREA_H_
#define PACKER_PACK_AREA_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/options.h"

// Packs the base at `base_path`. The caller has printed "%-30s: " with the
// area name; this completes the console line. `area_name` is used in messages
// only. On success adds the bytes saved (old size - new size, negative when a
// damaged base grows) to *saved_total and returns 0; otherwise returns 3. A
// stop signal ends the job with the base whole and result 3; the caller sees
// it through StopSignal().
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

// Seam for tests: whether the job may swap by name at all.
void SetSwapByNameForTesting(bool allowed);

#endif  // PACKER_PACK_AREA_H_
