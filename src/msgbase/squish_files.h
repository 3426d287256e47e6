// The files of a Squish base, as the replace transaction (base_files.h) takes
// them: the data file (".SQD"), which carries the lock and whose base header
// (always SQBASE_SIZE bytes) the journal hashes; no further file; the index
// (".SQI", records of SQIDX_SIZE bytes); nothing only leased. The packed data
// file is ".TMP" beside the data file, the journal ".TMI" beside the index,
// and the run lock ".DLK" beside the data file, each in its file's case. Mail
// stored into a kept old data file is carried into the base
// (squish_carry.h).
#ifndef MSGBASE_SQUISH_FILES_H_
#define MSGBASE_SQUISH_FILES_H_

#include <cstdint>
#include <vector>

#include "msgbase/base_files.h"

extern const BaseLayout SQUISH_LAYOUT;

// OpenBaseFiles of the Squish base at `base` (no extension).
int OpenSquishFiles(const char* base, int purpose, BaseFiles* files,
                    std::vector<BaseNote>* notes);

// The hash the journal keeps of a base header (SQBASE_SIZE bytes).
uint64_t HashBaseHeader(const uint8_t* header);

// DecodeJournalHeader for the journal of a Squish base.
int DecodeJournalHeader(const uint8_t* raw, JournalHeader* j);

#endif  // MSGBASE_SQUISH_FILES_H_
