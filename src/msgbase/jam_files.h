// The files of a JAM base, as the replace transaction (base_files.h) takes
// them: the header file (".jhr"), which carries the lock and whose header
// block (JAMBASE_SIZE bytes) the journal hashes; the text file (".jdt"),
// replaced with it; the index (".jdx", records of JAMIDX_SIZE bytes), copied
// in place from the journal; and the last-read file (".jlr"), only leased:
// readers keep their places in it by message number, which a pack keeps, so
// it is never written. The packed header and text files are ".TMH" and ".TMT"
// beside their files, the journal ".TMJ" beside the index, and the run lock
// ".DLK" beside the header file, each in its file's case. Mail stored into a
// kept old header file is not carried into the base: such a file is left for
// the sysop.
#ifndef MSGBASE_JAM_FILES_H_
#define MSGBASE_JAM_FILES_H_

#include <vector>

#include "msgbase/base_files.h"

extern const BaseLayout JAM_LAYOUT;

// OpenBaseFiles of the JAM base at `base` (no extension).
int OpenJamFiles(const char* base, int purpose, BaseFiles* files, std::vector<BaseNote>* notes);

#endif  // MSGBASE_JAM_FILES_H_
