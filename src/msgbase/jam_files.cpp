#include "msgbase/jam_files.h"

#include "jam/formats.h"

const BaseLayout JAM_LAYOUT = {
    {".jhr", ".jhp", "header file"},
    {{".jdt", ".jdp", "text file"}},
    {".jdx", ".jdj", "index"},
    {{".jlr", nullptr, "last-read file"}},
    ".jlk",
    size_t(JAMBASE_SIZE),
    size_t(JAMIDX_SIZE),
    nullptr,
};

int OpenJamFiles(const char* base, int purpose, BaseFiles* files, std::vector<BaseNote>* notes) {
  return OpenBaseFiles(base, JAM_LAYOUT, purpose, files, notes);
}
