// The PACK and PACKFILE commands: choose the Squish and JAM bases to pack.
#ifndef PACKER_PACK_COMMAND_H_
#define PACKER_PACK_COMMAND_H_

#include <cstdio>
#include <string>

#include "common/options.h"
#include "config/config_image.h"

// PACK: all Squish and JAM areas of the configuration, or those of the toss
// list named by -f. Returns 0, EXIT_CALL_FAILED when a file call failed in a base, or 3
// when the toss list cannot be opened.
int PackCommand(const Options* options, FILE* log, const ConfigImage* config);

// PACKFILE: every base whose data file (Squish) or header file (JAM, ".jhr")
// matches options->file_spec. Returns 0,
// EXIT_CALL_FAILED when a file call failed in a base, or 3 when nothing
// matches. Matches that are the other files of a base
// (IsOtherBaseFile) are passed over in silence.
int PackFileCommand(const Options* options, FILE* log);

// The base path of a file found for the pattern `file_spec`: the folder part
// of the pattern (up to its last '/') followed by `found_name`, with a final
// extension cut off when it is ".sqd" or ".jhr" in any letter case. Any other
// extension stays (the pack job then looks for "<name>.<ext>.SQD" and reports
// it missing).
std::string PackFileBasePath(const std::string& file_spec, const std::string& found_name);

// True when `name` has the extension of a base's other files: of a Squish
// base its index, temporary files and last-read file (".SQI", ".TMP", ".TMI",
// ".SQL"), of a JAM base its text, index and last-read file and its temporary
// files (".JDT", ".JDX", ".JLR", ".TMH", ".TMT", ".TMJ"), and the run lock
// (".DLK"), in any letter case.
bool IsOtherBaseFile(const std::string& name);

// True when `name` is the header file of a JAM base: its extension is ".jhr"
// in any letter case.
bool IsJamHeaderFile(const std::string& name);

#endif  // PACKER_PACK_COMMAND_H_
