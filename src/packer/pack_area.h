// The area pack job: packs one Squish base in place.
//
// The base's files are found from its base path (no extension): the data file
// is base + ".SQD", or the one file whose extension equals ".SQD" without
// regard to case. The index and both temporary files take the letter case of
// that extension ("x.sqd" gives "x.sqi", "x.tmp", "x.tmi").
//
// The swap is crash-safe: both temporary files are flushed, synced and closed
// with every result checked, the temporary data file is renamed over the data
// file (so the base never lacks one), then the temporary index over the index,
// then the folder is synced. The index is never replaced unless the data file
// was. Whatever fails before the data file is replaced leaves the base byte for
// byte as it was, with no temporary file left behind.
#ifndef PACKER_PACK_AREA_H_
#define PACKER_PACK_AREA_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/options.h"

// Packs the base at `base_path`. The caller has printed "%-30s: " with the
// area name; this completes the console line. `area_name` is used in messages
// only. On success adds the bytes saved (old size - new size, negative when a
// damaged base grows) to *saved_total and returns 0; otherwise returns 3.
int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total);

// Flushes, syncs and closes a temporary file. Always closes it. Returns 0, or
// 1 when any of the three fails (a full disk may show only here).
int FinishTempFile(FILE* file);

// The extension `ext` (".SQI") in the letter case of `model` (".sqd"), letter
// by letter.
std::string ExtensionLike(const std::string& model, const char* ext);

// Seam for tests: opens the temporary files (mode "wb") instead of fopen, so
// that a test can hand out a stream that fails when written. Null restores.
typedef FILE* (*TempFileOpener)(const char* path);
void SetTempFileOpenerForTesting(TempFileOpener opener);

#endif  // PACKER_PACK_AREA_H_
