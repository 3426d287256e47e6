/*
 * Turns argv into an Options record in one pass, and prints the usage and version texts.
 * ParseCommandLine picks the command from argv[1] and hands over to that command's parser, which
 * sets the command code and calls the shared ParseOptions with its own letter set. PresetOptions
 * must run first, because the parsers write few fields beyond those the arguments name. Text
 * values are kept as pointers into argv, so the argument strings must outlive the record.
 */
#include "driver/command_line.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"  // Printable
#include "platform/ascii.h"

// ResolvePresets in run.cpp compares fields with these pointers by address, not by text. A typed
// -cFASTECHO.CFG therefore counts as the user's own name and is kept as typed.
const char* const PRESET_CFG_FILE = "FASTECHO.CFG";
const char* const PRESET_LOG_FILE = "DRAV.LOG";
const char* const PRESET_TOSS_FILE = "IMPORT.SQ";

namespace {

// Which option letters a command takes.
struct LetterSet {
  // The sets below are filled by position, so a new field must be added to each of them in the
  // same place. -d and -v have no field because every command takes them.
  bool cfg, toss, log, all, netmail, fast, keep_unsent;
};

const LetterSet kLinkLetters = {true, true, true, true, true, true, false};
const LetterSet kPackLetters = {true, true, true, false, false, false, true};
// No -c and no -f: PACKFILE runs without a configuration and gets its files from the pattern.
const LetterSet kPackFileLetters = {false, false, true, false, false, false, true};

const char* CommandName(int command) {
  switch (command) {
    case CMD_LINK: return "LINK";
    case CMD_PACK: return "PACK";
    default: return "PACKFILE";
  }
}

// Says which argument is wrong and why, when the caller asked (`problem` not
// null). Returns PARSE_INVALID.
int Invalid(std::string* problem, const char* arg, const std::string& why) {
  // Printable is applied to the argument so that control bytes in it do not reach the terminal
  // raw.
  if (problem != nullptr) *problem = "'" + Printable(arg) + "': " + why;
  return PARSE_INVALID;
}

// Sets a value field from "-xVALUE". Returns false when the value is empty.
bool TakeValue(const char* arg, const char** field) {
  // Reading arg[2] needs a non-empty arg[1], which ParseOptions has checked. "-cMY.CFG" stores a
  // pointer to "MY.CFG"; a bare "-c" leaves the field as it was.
  if (arg[2] == '\0') return false;
  *field = arg + 2;
  return true;
}

// Walks argv[2..]: options, and for PACKFILE one file specification.
int ParseOptions(int argc, char** argv, Options* options, const LetterSet& letters,
                 bool takes_file_spec, std::string* problem) {
  const std::string command = CommandName(options->command);
  // Starts at 2 because argv[1] is the command word, also when a command's parser is called
  // directly. The first wrong argument ends the walk, and what earlier arguments set stays in the
  // record.
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (!takes_file_spec) {
        return Invalid(problem, arg, command + " takes no argument without a minus sign");
      }
      // A null file_spec means "no pattern yet", which holds only if PresetOptions cleared it.
      if (options->file_spec != nullptr) {
        return Invalid(problem, arg,
                       "PACKFILE takes one file pattern, and has '" +
                           Printable(options->file_spec) +
                           "' already (quote a pattern, or the shell expands it)");
      }
      options->file_spec = arg;
      continue;
    }
    if (arg[1] == '\0') return Invalid(problem, arg, "an option letter must follow the minus sign");
    // The cast keeps bytes above 127 from turning negative where char is signed.
    const char letter = char(LowerAscii((unsigned char)arg[1]));
    bool taken = false;
    const char** field = nullptr;  // the value option's field
    uint32_t flag = 0;
    // The cases only note where a value or flag would go. Nothing is written to the record until
    // `taken` has been checked, so a refused letter changes nothing.
    switch (letter) {
      case 'c': taken = letters.cfg; field = &options->cfg_file; break;
      case 'f': taken = letters.toss; field = &options->toss_file; break;
      case 'l': taken = letters.log; field = &options->log_file; break;
      case 'a': taken = letters.all; flag = OPT_ALL; break;
      case 'n': taken = letters.netmail; flag = OPT_NETMAIL; break;
      case 's': taken = letters.fast; flag = OPT_FAST; break;
      case 'u': taken = letters.keep_unsent; flag = OPT_KEEP_UNSENT; break;
      case 'd': taken = true; flag = OPT_DEBUG; break;
      case 'v': taken = true; flag = OPT_VERBOSE; break;
      default: break;
    }
    if (!taken) {
      // The letter names the option: "-xyz" is option -x.
      const std::string option = "-" + std::string(1, arg[1]);
      // A letter is named as typed ("LINK takes no option -U"). Any other byte gets the general
      // text, since `option` has not been through Printable.
      return Invalid(problem, arg,
                     IsLowerAscii((unsigned char)letter) ? command + " takes no option " + option
                                                         : command + " takes no such option");
    }
    // A null field marks a flag option. Flags add up, while a repeated value option keeps its last
    // value. Text after a flag letter is ignored: "-an" sets OPT_ALL alone.
    if (field == nullptr) {
      options->flags |= flag;
    } else if (!TakeValue(arg, field)) {
      // TakeValue fails only on a two-character argument, so appending VALUE to it gives, for
      // example, "-cVALUE".
      return Invalid(problem, arg,
                     "a value must follow the letter, without a blank (" + std::string(arg) +
                         "VALUE)");
    }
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

int ParseLinkOptions(int argc, char** argv, Options* options, std::string* problem) {
  options->command = CMD_LINK;
  return ParseOptions(argc, argv, options, kLinkLetters, false, problem);
}

// The toss list preset is cleared before the walk; clearing it afterwards would lose a list given
// with -f.
int ParsePackOptions(int argc, char** argv, Options* options, std::string* problem) {
  options->command = CMD_PACK;
  options->toss_file = nullptr;  // PACK packs all areas unless -f names a list
  return ParseOptions(argc, argv, options, kPackLetters, false, problem);
}

int ParsePackFileOptions(int argc, char** argv, Options* options, std::string* problem) {
  options->command = CMD_PACKFILE;
  int rc = ParseOptions(argc, argv, options, kPackFileLetters, true, problem);
  // Checked only after a clean walk, so that a wrong argument is reported as such and not as a
  // missing pattern.
  if (rc == PARSE_OK && options->file_spec == nullptr) rc = PARSE_MISSING;
  return rc;
}

int ParseCommandLine(int argc, char** argv, Options* options, std::string* problem) {
  // Cleared here and not in the command parsers, so a caller that uses one of those directly must
  // pass an empty string.
  if (problem != nullptr) problem->clear();
  if (argc < 2) return PARSE_NO_COMMAND;
  const char* word = argv[1];
  if (EqualsNoCase(word, "LINK")) return ParseLinkOptions(argc, argv, options, problem);
  if (EqualsNoCase(word, "PACK")) return ParsePackOptions(argc, argv, options, problem);
  if (EqualsNoCase(word, "PACKFILE")) return ParsePackFileOptions(argc, argv, options, problem);
  return Invalid(problem, word, "not a command (LINK, PACK or PACKFILE)");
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
  // fputs adds no newline, so each text carries its own.
  for (const char* line : kLines) fputs(line, stdout);
  fflush(stdout);
}

// Must be asked before ParseCommandLine, which would refuse "-h" as an unknown command. Only "-h"
// ignores letter case. In "LINK --help" the word is not first, so ParseOptions sees it as option
// letter '-' and refuses it.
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
