// The tosser's text configuration ("fidoconfig"): the area lines that DRAV
// needs, read from a file and the files it includes.
//
// One statement per line; keywords in any letter case; leading blanks and tabs
// ignored; statements DRAV does not need (addresses, links, routing...) are
// passed over unread. What is read:
//
//   # ...                     a comment line; and " # ..." to the end of the
//                             line, when the '#' has a blank or tab before it
//                             and a blank, a tab or the line end after it
//   include FILE              FILE's lines stand in its place; a relative
//                             FILE is looked for in the current folder, then
//                             in the including file's folder
//   set NAME=VALUE            [NAME] in later lines stands for VALUE
//   if "A"=="B" / if "A"!="B", elseif ..., else, endif, ifdef NAME,
//   ifndef NAME               conditional lines, nested, each closed in the
//                             file that opens it
//   EchoArea, LocalArea, BadArea, DupeArea, NetmailArea NAME PATH [options]
//                             an area; of the options only -b TYPE (Squish,
//                             Msg, Jam) and -p DAYS are read
//   EchoAreaDefaults [options] | off
//                             the storage and purge age of later EchoArea,
//                             BadArea and DupeArea lines that name none
//
// A line with a command in back quotes is never run: it is passed over and
// noted, so that the caller can say so. [NAME] is matched without regard to
// letter case; a name that no set line defined is looked up in the
// environment, and an unknown one gives the empty text. %NAME%, $NAME and ~
// stay as they are.
//
// Bounds, so that no file makes the reading endless or its memory unbounded:
// an active line holds at most FIDO_MAX_LINE characters after [NAME]
// replacement, at most FIDO_MAX_INCLUDES includes are followed, at most
// FIDO_MAX_AREAS area lines are taken, and at most FIDO_MAX_TEXT bytes of text
// are read in all: every file as often as it is included, every line again
// after replacement, and FIDO_REPLACEMENT_COST bytes for each [NAME]. A
// configuration of a large hub (20,000 areas with a hundred links each)
// stays well below them.
#ifndef CONFIG_FIDO_CONFIG_H_
#define CONFIG_FIDO_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

// The kinds of area lines.
const int AREA_KIND_ECHO = 1;
const int AREA_KIND_LOCAL = 2;
const int AREA_KIND_BAD = 3;
const int AREA_KIND_DUPE = 4;
const int AREA_KIND_NETMAIL = 5;

// Storage of a text area: STORAGE_MSG and STORAGE_SQUISH (config_image.h),
// or one of these, which DRAV passes over.
const int STORAGE_NONE = 0;  // PATH "passthrough": no message base
const int STORAGE_JAM = 3;

const uint32_t FIDO_MAX_LINE = 65536;
const uint32_t FIDO_MAX_INCLUDES = 1000;
const uint32_t FIDO_MAX_AREAS = 200000;
const uint64_t FIDO_MAX_TEXT = 32u << 20;
const uint64_t FIDO_REPLACEMENT_COST = 32;

// The longest area name (a longer one is a fault of the configuration): the
// name buffer of an AreaInfo is the one of the binary configuration.
const uint32_t FIDO_MAX_NAME = 190;

struct FidoArea {
  int kind;             // AREA_KIND_
  std::string name;     // one word, 1 to FIDO_MAX_NAME characters
  std::string path;     // as written, after [NAME] replacement
  int storage;          // STORAGE_MSG, STORAGE_SQUISH, STORAGE_JAM or STORAGE_NONE
  uint32_t purge_days;  // -p: maximum age of its messages; 0 = none given
  uint32_t max_msgs = 0;   // -$m: the newest this many survive a pack; 0 = no limit
  bool no_pack = false;    // -nopack: never packed or purged
  bool kill_read = false;  // -killRead: a pack drops received messages
  bool no_link = false;    // -nolink: never linked
};

// A place in a configuration file: the file as it was opened, and its line
// (from 1; 0 when the fault is the file itself).
struct FidoPlace {
  std::string file;
  uint32_t line;
};

struct FidoConfig {
  std::vector<FidoArea> areas;        // in the order of their lines
  std::vector<FidoPlace> back_quoted;  // lines passed over for a command in back quotes
};

struct FidoError {
  FidoPlace place;
  std::string what;  // what is wrong, in words for the log
};

// Reads the configuration file at `path` and the files it includes into
// `config` (emptied first). Returns 0, or 1 with `error` telling where and
// what went wrong (a file that cannot be read, a NUL byte, a line that cannot
// be understood, an include loop, an unclosed if, a bound passed); then
// `config` holds what was read up to there.
int ReadFidoConfig(const char* path, FidoConfig* config, FidoError* error);

// Seam for the fuzz harness: bounds of its own in place of FIDO_MAX_TEXT and
// FIDO_MAX_INCLUDES, so that no input of a few kilobytes keeps it for a
// second under its instrumentation. 0, 0 restores them.
void SetFidoBoundsForTesting(uint64_t max_text, uint32_t max_includes);

#endif  // CONFIG_FIDO_CONFIG_H_
