/*
 * Describes a JAM base to the shared base-file module: one table of extensions and record sizes,
 * which OpenJamFiles passes on with the caller's arguments.
 */
#include "msgbase/jam_files.h"

#include "jam/formats.h"

const BaseLayout JAM_LAYOUT = {
    {".jhr", ".TMH", "header file"},
    {{".jdt", ".TMT", "text file"}},
    {".jdx", ".TMJ", "index"},
    {{".jlr", nullptr, "last-read file"}},
    ".DLK",
    size_t(JAMBASE_SIZE),
    size_t(JAMIDX_SIZE),
    nullptr,
};

int OpenJamFiles(const char* base, int purpose, BaseFiles* files, std::vector<BaseNote>* notes) {
  return OpenBaseFiles(base, JAM_LAYOUT, purpose, files, notes);
}
