// The tosser's text configuration ("fidoconfig"): the area lines that DRAV
// needs, read from a file and the files it includes, as the tosser's own
// configuration reader reads them.
//
// A file is split into lines at CR, LF or CR LF; a UTF-8 byte-order mark at
// its start is skipped. Keywords are matched in any letter case; leading
// blanks and tabs are ignored. Each line is taken in this order:
//
//   1. Its comment is dropped: the whole line when its first non-blank
//      character is '#', else from a '#' that has a blank or tab before it
//      and a blank, a tab or the line end after it ("/m/a8#x", "#c" and an
//      area name "#local" are words).
//   2. Every [NAME] is replaced by its value: that of a set line (names in
//      any letter case), else the environment variable's, else the empty
//      text. Values are not scanned again; a '[' without a ']' stays.
//      %NAME%, $NAME and ~ stay as they are.
//   3. The first word is the keyword. Statements DRAV does not need
//      (addresses, links, routing...) are passed over unread; a first word
//      that only ends with an area keyword ("xEchoArea") is a fault.
//
// What is read:
//
//   include FILE              FILE's lines stand in its place; a relative
//                             FILE is looked for in the current folder, then
//                             in the including file's folder. A named pipe,
//                             a device or a folder is refused unopened.
//   set NAME=VALUE            [NAME] in later lines stands for VALUE, without
//                             the double quotes around it; "set NAME=" and
//                             "set NAME" undefine NAME; a set line without a
//                             name is ignored
//   if A==B / if A!=B, elseif ..., else, endif, ifdef NAME, ifndef NAME
//                             conditional lines, nested. A and B compare as
//                             written, quotes and all, in any letter case;
//                             NAME is defined by set or by the environment.
//                             An if may be closed in another file than its
//                             own, and one left open runs to the end. Lines
//                             of a branch not taken are looked at for their
//                             conditional keyword only.
//   EchoArea, LocalArea, BadArea, DupeArea, NetmailArea NAME PATH [options]
//                             an area; a second BadArea replaces the first
//                             in its place in the list, so does a DupeArea
//   EchoAreaDefaults [options] | off
//                             the options of later EchoArea, BadArea and
//                             DupeArea lines, which their own options add to
//                             or override; a line replaces the defaults as a
//                             whole, and one without -b makes those areas
//                             *.MSG folders, as "off" does. Before the first,
//                             they are Squish bases.
//
// Area options, in any letter case (of -b and -pass the last one counts, as
// the last -p and the last -$m do):
//
//   -b Squish|Msg|Jam         the storage (a Squish or JAM PATH has no extension)
//   -pass                     a passthrough area: no message base, as the
//                             PATH "passthrough" (in any case) makes one
//   -p DAYS, -$m COUNT        the purge age and the largest message count
//                             (0: none). A number may carry a sign; a
//                             negative one is 0, and it is taken modulo 2^32.
//   -nopack, -killRead, -nolink
//
// A value must stand apart from its option: "-p14" is a fault. Every other
// option and the link addresses are passed over; a quoted value
// (-d "a -b x") is one word, and an unclosed quote runs to the line end.
// A word after the name that begins with '#' is a fault: it is no comment.
//
// A line with a command in back quotes, before or after [NAME] replacement,
// is never run: it is passed over and noted, so that the caller can say so,
// and in an if or elseif its condition does not hold.
//
// Bounds, so that no file makes the reading endless or its memory unbounded:
// a line holds at most FIDO_MAX_LINE characters after [NAME] replacement, at
// most FIDO_MAX_INCLUDES includes are followed, at most FIDO_MAX_AREAS area
// lines are taken, and at most FIDO_MAX_TEXT bytes of text are read in all:
// every file as often as it is included, every line again after replacement,
// and FIDO_REPLACEMENT_COST bytes for each [NAME]. A configuration of a large
// hub (20,000 areas with a hundred links each) stays well below them.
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
// or one of these. A passthrough area is always passed over; a JAM base is
// served where a command asks the area directory for JAM areas.
const int STORAGE_NONE = 0;  // PATH "passthrough" or -pass: no message base
const int STORAGE_JAM = 3;   // a JAM base (path without extension)

const uint32_t FIDO_MAX_LINE = 65536;
const uint32_t FIDO_MAX_INCLUDES = 1000;
const uint32_t FIDO_MAX_AREAS = 200000;
const uint64_t FIDO_MAX_TEXT = 32u << 20;
const uint64_t FIDO_REPLACEMENT_COST = 32;

// The longest area name; a longer one is a fault of the configuration. No
// real name comes near it: it only bounds what an AreaInfo must hold.
const uint32_t FIDO_MAX_NAME = 4096;

struct FidoArea {
  int kind;             // AREA_KIND_
  std::string name;     // one word, 1 to FIDO_MAX_NAME characters
  std::string path;     // as written, after [NAME] replacement
  int storage;          // STORAGE_MSG, STORAGE_SQUISH, STORAGE_JAM or STORAGE_NONE
  uint32_t purge_days;  // -p: maximum age of its messages in days; 0 = none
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
// what went wrong (a file that cannot be read or is no plain file, a NUL
// byte, a line that cannot be understood, an include loop, an endif, else or
// elseif without if, a bound passed); then
// `config` holds what was read up to there.
int ReadFidoConfig(const char* path, FidoConfig* config, FidoError* error);

// Seam for the fuzz harness: bounds of its own in place of FIDO_MAX_TEXT and
// FIDO_MAX_INCLUDES, so that no input of a few kilobytes keeps it for a
// second under its instrumentation. 0, 0 restores them.
void SetFidoBoundsForTesting(uint64_t max_text, uint32_t max_includes);

#endif  // CONFIG_FIDO_CONFIG_H_
