#include "driver/command_line.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii.h"

const char* const PRESET_CFG_FILE = "FASTECHO.CFG";
const char* const PRESET_LOG_FILE = "DRAV.LOG";
const char* const PRESET_TOSS_FILE = "IMPORT.SQ";

namespace {

// Which option letters a command takes.
struct LetterSet {
  bool cfg, toss, log, all, netmail, fast, keep_unsent;
};

const LetterSet kLinkLetters = {true, true, true, true, true, true, false};
const LetterSet kPackLetters = {true, true, true, false, false, false, true};
const LetterSet kPackFileLetters = {false, false, true, false, false, false, true};

// Sets a value field from "-xVALUE"; an empty value is invalid.
int TakeValue(const char* arg, const char** field) {
  if (arg[2] == '\0') return PARSE_INVALID;
  *field = arg + 2;
  return PARSE_OK;
}

// Walks argv[2..]: options, and for PACKFILE one file specification.
int ParseOptions(int argc, char** argv, Options* options, const LetterSet& letters,
                 bool takes_file_spec) {
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (!takes_file_spec || options->file_spec != nullptr) return PARSE_INVALID;
      options->file_spec = arg;
      continue;
    }
    int rc = PARSE_OK;
    switch (LowerAscii((unsigned char)arg[1])) {
      case 'c': rc = letters.cfg ? TakeValue(arg, &options->cfg_file) : PARSE_INVALID; break;
      case 'f': rc = letters.toss ? TakeValue(arg, &options->toss_file) : PARSE_INVALID; break;
      case 'l': rc = letters.log ? TakeValue(arg, &options->log_file) : PARSE_INVALID; break;
      case 'a': if (letters.all) options->flags |= OPT_ALL; else rc = PARSE_INVALID; break;
      case 'n': if (letters.netmail) options->flags |= OPT_NETMAIL; else rc = PARSE_INVALID; break;
      case 's': if (letters.fast) options->flags |= OPT_FAST; else rc = PARSE_INVALID; break;
      case 'u': if (letters.keep_unsent) options->flags |= OPT_KEEP_UNSENT; else rc = PARSE_INVALID; break;
      case 'd': options->flags |= OPT_DEBUG; break;
      case 'v': options->flags |= OPT_VERBOSE; break;
      default: rc = PARSE_INVALID; break;  // also a minus sign alone
    }
    if (rc != PARSE_OK) return rc;
  }
  return PARSE_OK;
}

}  // namespace

void PresetOptions(Options* options) {
  options->command = 0;
  options->cfg_file = PRESET_CFG_FILE;
  options->log_file = PRESET_LOG_FILE;
  options->toss_file = PRESET_TOSS_FILE;
  options->file_spec = nullptr;
  options->flags = 0;
}

int ParseLinkOptions(int argc, char** argv, Options* options) {
  options->command = CMD_LINK;
  return ParseOptions(argc, argv, options, kLinkLetters, false);
}

int ParsePackOptions(int argc, char** argv, Options* options) {
  options->command = CMD_PACK;
  options->toss_file = nullptr;  // PACK packs all areas unless -f names a list
  return ParseOptions(argc, argv, options, kPackLetters, false);
}

int ParsePackFileOptions(int argc, char** argv, Options* options) {
  options->command = CMD_PACKFILE;
  int rc = ParseOptions(argc, argv, options, kPackFileLetters, true);
  if (rc == PARSE_OK && options->file_spec == nullptr) rc = PARSE_MISSING;
  return rc;
}

int ParseCommandLine(int argc, char** argv, Options* options) {
  if (argc < 2) return PARSE_NO_COMMAND;
  const char* word = argv[1];
  if (EqualsNoCase(word, "LINK")) return ParseLinkOptions(argc, argv, options);
  if (EqualsNoCase(word, "PACK")) return ParsePackOptions(argc, argv, options);
  if (EqualsNoCase(word, "PACKFILE")) return ParsePackFileOptions(argc, argv, options);
  return PARSE_INVALID;
}

void PrintUsage() {
  static const char* const kLines[] = {
      "Usage: DRAV <command> [<parameters>]\n\n",
      "<command>:\n",
      "  LINK [-f<tossfile>] [-c<cfgfile>] [-l<logfile>] [-n] [-a]\n",
      "     -f: only link areas listed in <tossfile>. Default: IMPORT.SQ\n",
      "     -c: use <cfgfile> as Fastecho configuration file. Default: FASTECHO.CFG\n",
      "     -l: log messages in <logfile>. Default: DRAV.LOG\n",
      "     -n: also link primary netmail area\n",
      "     -a: link all areas\n",
      "     -s: speed up linking\n",
      "     -d: log debug messages\n",
      "     -v: verbose logging\n\n",
      "  PACK [-f<tossfile>] [-c<cfgfile>] [-l<logfile>] [-u]\n",
      "     -f: only pack areas listed in <tossfile>. Default: all areas\n",
      "     -c: use <cfgfile> as Fastecho configuration file. Default: FASTECHO.CFG\n",
      "     -l: log messages in <logfile>. Default: DRAV.LOG\n",
      "     -u: don't delete unsent local messages\n",
      "     -d: log debug messages\n",
      "     -v: verbose logging\n\n",
      "  PACKFILE <filespec> [-l<logfile>] [-u]\n",
      "     -l: log messages in <logfile>. Default: DRAV.LOG\n",
      "     -u: don't delete unsent local messages\n",
      "     -d: log debug messages\n",
      "     -v: verbose logging\n\n",
  };
  for (const char* line : kLines) fputs(line, stdout);
  fflush(stdout);
}

int InfoRequest(int argc, char** argv) {
  if (argc < 2) return ASK_NOTHING;
  const char* word = argv[1];
  if (strcmp(word, "--help") == 0 || EqualsNoCase(word, "-h") || strcmp(word, "-?") == 0) {
    return ASK_HELP;
  }
  if (strcmp(word, "--version") == 0) return ASK_VERSION;
  return ASK_NOTHING;
}

void PrintVersion() {
  printf("DRAV %s\n", DRAV_VERSION);
  fflush(stdout);
}
