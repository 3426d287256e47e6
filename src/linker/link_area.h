// Rebuilds the reply chains of one message area.
#ifndef LINKER_LINK_AREA_H_
#define LINKER_LINK_AREA_H_

#include <cstdio>

#include "common/options.h"

// Links the area at `path` (a *.MSG folder, or a Squish or JAM base path
// without extension) of type STORAGE_MSG, STORAGE_SQUISH or STORAGE_JAM: reads
// the MSGID and REPLY kludges (JAM: subfields) of every message, pairs the
// replies with the messages they answer, and writes the links of every
// message that gained one. `label` names the
// area in log lines. Completes the console line that the caller began with the
// area's name. Reads OPT_FAST and OPT_VERBOSE of options->flags.
// Every failure is reported in the log and on the console. Returns 0, or
// EXIT_CALL_FAILED when a file call failed once the area was open (a read or
// a write of a message).
int LinkArea(const Options* options, const char* label, const char* path, int type,
             FILE* log);

#endif  // LINKER_LINK_AREA_H_
