// The files of a JAM base, as the replace transaction (base_files.h) takes
// them: the header file (".jhr"), which carries the tosser's lock and whose
// header block (always JAMBASE_SIZE bytes) the journal hashes; the text file
// (".jdt"), replaced with it; the index (".jdx", records of JAMIDX_SIZE
// bytes), copied in place from the journal; the last-read file (".jlr"),
// only leased: a pack keeps every number, so readers' places stay right and
// the file is never rewritten. The packed header file is ".jhp" beside the
// header file, the packed text file ".jdp" beside the text file, the journal
// ".jdj" beside the index, and the run lock ".jlk" beside the header file,
// each in its file's case; none is a name of the format's own, nor of a
// Squish base of the same name. Mail stored into a kept old header file is
// not carried: the base is left as it is, with a note, until the sysop has
// moved the kept files away.
#ifndef MSGBASE_JAM_FILES_H_
#define MSGBASE_JAM_FILES_H_

#include <vector>

#include "msgbase/base_files.h"

extern const BaseLayout JAM_LAYOUT;

// OpenBaseFiles of the JAM base at `base` (no extension).
int OpenJamFiles(const char* base, int purpose, BaseFiles* files, std::vector<BaseNote>* notes);

#endif  // MSGBASE_JAM_FILES_H_
