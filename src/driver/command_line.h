// The command line: its parser, which fills an Options record, the usage
// text and the version.
#ifndef DRIVER_COMMAND_LINE_H_
#define DRIVER_COMMAND_LINE_H_

#include <string>

#include "common/options.h"

const char* const DRAV_VERSION = "1.04";

// The default names, relative to the current folder.
extern const char* const PRESET_CFG_FILE;   // "FASTECHO.CFG"
extern const char* const PRESET_LOG_FILE;   // "DRAV.LOG"
extern const char* const PRESET_TOSS_FILE;  // "IMPORT.SQ"

// Results of the parsers.
const int PARSE_OK = 0;
const int PARSE_NO_COMMAND = 1;
const int PARSE_INVALID = 2;
const int PARSE_MISSING = 3;

// Fills `options` with the presets.
void PresetOptions(Options* options);

// Completes the preset `options` from argv[1..argc-1]. Returns a PARSE_ code.
// On PARSE_INVALID, *problem (when not null) names the argument and why it is
// wrong ("'-u': LINK takes no option -u"), for the line after "Invalid
// parameter!"; otherwise it is empty.
int ParseCommandLine(int argc, char** argv, Options* options, std::string* problem = nullptr);
int ParseLinkOptions(int argc, char** argv, Options* options, std::string* problem = nullptr);
int ParsePackOptions(int argc, char** argv, Options* options, std::string* problem = nullptr);
int ParsePackFileOptions(int argc, char** argv, Options* options,
                         std::string* problem = nullptr);

// Prints the usage text on standard output.
void PrintUsage();

// Requests that run no command, as Linux tools take them, recognised only as
// the first argument, in place of the command word.
const int ASK_NOTHING = 0;
const int ASK_HELP = 1;     // "--help", "-h" (or "-H"), "-?": the usage text
const int ASK_VERSION = 2;  // "--version": one line with name and version

// Returns the ASK_ code of argv[1].
int InfoRequest(int argc, char** argv);

// Prints "DRAV <version>\n" on standard output.
void PrintVersion();

#endif  // DRIVER_COMMAND_LINE_H_
