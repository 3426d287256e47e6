// Toss lists: plain text, one area name (the first word) per line.
#ifndef CONFIG_TOSS_LIST_H_
#define CONFIG_TOSS_LIST_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_set>

#include "config/config_image.h"
#include "config/fido_config.h"

// No area name of a configuration is longer than this, so a longer word names
// no area, whatever its first bytes are.
const size_t TOSS_NAME_MAX =
    AREA_RECORD_SIZE > FIDO_MAX_NAME ? AREA_RECORD_SIZE : FIDO_MAX_NAME;

// The first word of one line of a toss list.
struct TossName {
  std::string word;  // the word, or its first TOSS_NAME_MAX bytes when it is longer
  bool too_long;     // the word went on beyond TOSS_NAME_MAX bytes
};

// True when the name can be looked up: not cut short, and without a NUL byte
// (which no area name holds, and which would end it early).
bool CanNameArea(const TossName& name);

// The name as a log line shows it: control bytes as \xNN, and "..." after a
// word that was cut short.
std::string ShownName(const TossName& name);

// The names of a toss list met so far in a run, in capitals.
typedef std::unordered_set<std::string> TossNamesSeen;

// True the first time `name` is met in `seen` (without regard to letter
// case), false ever after: a list that names an area once per toss names it
// many times, and it is worked on once per run.
bool FirstTimeNamed(const TossName& name, TossNamesSeen* seen);

// Reduces a line, in place, to its first word: leading blanks and tabs are
// skipped, the word runs to the next blank, tab, newline or NUL. Empty when
// the line names nothing.
void ReadTossName(char* line);

// The reading loop of LINK and PACK: logs "Reading file %s.", opens the list
// (on failure logs "Can't open %s!" and the system's reason with '*' and
// returns 3), hands the first word of every line that has one to `handle`, in
// file order, closes the list and returns 0. A line of any length is one
// line; only its first TOSS_NAME_MAX bytes are kept. A CR before the line end
// is dropped, so CR LF lists read like LF ones. A read error ends the loop
// with a warning and the reason.
int ReadTossList(const char* path, FILE* log,
                 const std::function<void(const TossName& name)>& handle);

#endif  // CONFIG_TOSS_LIST_H_
