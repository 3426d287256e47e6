// The parsed command line, and the parser that builds it.
#ifndef DRIVER_OPTIONS_H_
#define DRIVER_OPTIONS_H_

#include <cstdint>

const char* const DRAV_VERSION = "1.04";

const int CMD_LINK = 1;
const int CMD_PACK = 2;
const int CMD_PACKFILE = 3;

// Bits of Options::flags.
const uint32_t OPT_ALL = 1;           // -a: link all areas
const uint32_t OPT_NETMAIL = 2;       // -n: also link the netmail folder
const uint32_t OPT_KEEP_UNSENT = 4;   // -u: keep unsent local messages
const uint32_t OPT_DEBUG = 8;         // -d: log debug lines
const uint32_t OPT_VERBOSE = 16;      // -v: verbose logging
const uint32_t OPT_FAST = 32;         // -s: look for replies after the message only

// The default names, relative to the current folder.
extern const char* const PRESET_CFG_FILE;   // "FASTECHO.CFG"
extern const char* const PRESET_LOG_FILE;   // "DRAV.LOG"
extern const char* const PRESET_TOSS_FILE;  // "IMPORT.SQ"

// One per run. Text fields point at the presets above or into the argument
// strings (at the character after the option letter); null means "none".
struct Options {
  int32_t command;
  const char* cfg_file;
  const char* log_file;
  const char* toss_file;
  const char* file_spec;
  uint32_t flags;
};

// Results of the parsers.
const int PARSE_OK = 0;
const int PARSE_NO_COMMAND = 1;
const int PARSE_INVALID = 2;
const int PARSE_MISSING = 3;

// Fills `options` with the presets.
void PresetOptions(Options* options);

// Completes the preset `options` from argv[1..argc-1]. Returns a PARSE_ code.
int ParseCommandLine(int argc, char** argv, Options* options);
int ParseLinkOptions(int argc, char** argv, Options* options);
int ParsePackOptions(int argc, char** argv, Options* options);
int ParsePackFileOptions(int argc, char** argv, Options* options);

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

#endif  // DRIVER_OPTIONS_H_
