/*
 * Describes a Squish base in one layout table, which the open and journal wrappers hand to the
 * shared base file functions.
 */
#include "msgbase/squish_files.h"

#include "msgbase/squish_carry.h"
#include "squish/formats.h"

const BaseLayout SQUISH_LAYOUT = {
    {".SQD", ".TMP", "data file"},
    {},
    {".SQI", ".TMI", "index"},
    {},
    ".DLK",
    size_t(SQBASE_SIZE),
    size_t(SQIDX_SIZE),
    &SQUISH_CARRIER,
};

int OpenSquishFiles(const char* base, int purpose, BaseFiles* files,
                    std::vector<BaseNote>* notes) {
  return OpenBaseFiles(base, SQUISH_LAYOUT, purpose, files, notes);
}

uint64_t HashBaseHeader(const uint8_t* header) { return HashHead(header, SQBASE_SIZE); }

// The extra layout argument picks the shared overload, so this does not call itself.
int DecodeJournalHeader(const uint8_t* raw, JournalHeader* j) {
  return DecodeJournalHeader(raw, SQUISH_LAYOUT, j);
}
