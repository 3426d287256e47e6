// The area pack job: packs one Squish or JAM base, safely beside the other
// programs that use it.
//
// The job opens the base for replacing (msgbase/base_files.h: the lock, the
// leases, what an earlier run left behind), compacts it into the temporary
// files that the transaction makes, and has the transaction put the packed
// base in place. It goes on only while nobody else has the base open: a base
// that another program holds open for the whole wait, or opens while it is
// packed, is passed over with a line that says so, and the work is thrown away.
#ifndef PACKER_PACK_AREA_H_
#define PACKER_PACK_AREA_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/options.h"

// Packs the base at `base_path`, a JAM base when `jam`, else a Squish base
// (packer/compactor.h, packer/jam_compactor.h). The console line gives the
// sizes of the data file, or of the JAM header, text and index files
// together. The caller has printed "%-30s: " with the
// area name; this completes the console line. `area_name` is used in messages
// only. On success adds the bytes saved (old size - new size, negative when a
// damaged base grows) to *saved_total and returns 0; otherwise returns 3, or
// PACK_CALL_FAILED when a file call failed once the base was open (a write,
// a sync, a rename, a removal: the log says which and why), also when the
// base was packed all the same. A stop signal ends the job with the base
// whole and result 3; the caller sees it through StopSignal().
const int PACK_CALL_FAILED = 4;

int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total, bool jam = false);

// One area of a PACK or PACKFILE run. `locate` is called in the area's turn,
// with its console output kept for its place: it gives the base to pack and
// the options to pack it with, or false when the area is passed over (having
// said why, when that is to be said).
struct PackRequest {
  std::string area_name;  // in messages only
  std::function<bool(std::string* base_path, Options* options)> locate;
  bool jam = false;       // a JAM base; else a Squish base
};

// Packs the bases of `requests` as PackArea packs one, in their order, but in
// groups whose steps are made durable together: the bases of a group are
// opened, locked and leased, their journals made, their packed copies
// written, then committed, changed and closed, each step for every base of
// the group and then one sync of the file system for all (see
// msgbase/base_files.h). A group holds at most 240 bases and 256 MB of their
// files, and no more descriptors than the limit of open files leaves (five
// for a Squish base, eight for a JAM base), which bounds its memory and the
// time a base is leased. A base that fails or that another program
// opens leaves the group with its lines, the others go on. The console line
// of each base is printed once its group is done, in order. Adds the bytes
// saved to *saved_total; sets *failed_call when a file call failed in an open
// base; adds the bases it tried to pack to *areas. Takes no new base after a
// stop signal.
void PackAreas(const std::vector<PackRequest>& requests, FILE* log, int* areas,
               int64_t* saved_total, bool* failed_call);

// Flushes, syncs (when `sync`) and closes a temporary file. Always closes it.
// Returns 0, or 1 when any of these fails (a full disk may show only here).
int FinishTempFile(FILE* file, bool sync = true);

// Seam for tests: hands out the stream through which the compactor writes a
// temporary file (created already, open as `fd`), instead of one on `fd`
// itself, so that a test can give a stream that fails when written. Null
// restores.
typedef FILE* (*TempFileOpener)(int fd);
void SetTempFileOpenerForTesting(TempFileOpener opener);

#endif  // PACKER_PACK_AREA_H_
