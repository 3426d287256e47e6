// Walking and searching the area table of the configuration image. Only *.MSG
// folders and Squish bases ("usable" areas) are yielded or found, and, where
// the caller asks for them, the JAM bases of a text configuration.
#ifndef CONFIG_AREA_DIRECTORY_H_
#define CONFIG_AREA_DIRECTORY_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config_image.h"

const int AREA_PATH_SIZE = 256;  // 255 characters and the NUL

// Cursor and result of NextArea and FindArea; owned by the caller. Start a walk
// with a value-initialised record (AreaInfo info{}), and leave cursor and index
// alone between calls.
//
// A text configuration yields its Squish and *.MSG areas (and its JAM areas,
// when asked for) of every kind in the order of their lines; record and cursor stay null, the path is taken as
// written (it gets no %NAME% expansion), and index counts the areas of the
// list passed. A binary configuration has no netmail areas in its table and
// no purge ages.
struct AreaInfo {
  const uint8_t* cursor;   // record where the walk stands; null before the first call
  const uint8_t* record;   // the area yielded or found
  std::string name;        // its name
  char expanded_path[AREA_PATH_SIZE];  // its path after ExpandPath
  int path_too_long;       // 1: the expansion did not fit; expanded_path is empty
  int is_squish;           // 1 Squish base, 0 *.MSG folder or JAM base
  int storage;             // STORAGE_MSG, STORAGE_SQUISH or STORAGE_JAM
  uint32_t index;          // records passed, the one at cursor included
  int is_netmail;          // 1 for a NetmailArea of a text configuration
  // The options of an area line of a text configuration (fido_config.h);
  // none for a binary configuration.
  bool from_text;          // the area comes from a text configuration
  uint32_t purge_days;     // the area's maximum message age in days; 0 none
  uint32_t max_msgs;       // the most messages a pack keeps; 0 no limit
  bool no_pack;            // never packed or purged
  bool kill_read;          // a pack drops received messages
  bool no_link;            // never linked
};

// The areas a walk or a search takes: *.MSG folders and Squish bases, or
// those and the JAM bases, for a command that serves them.
const int AREAS_MSG_SQUISH = 0;
const int AREAS_WITH_JAM = 1;

// Moves to the next usable area. Returns 0 with the result fields filled, or 1
// when none is left (and on every later call).
int NextArea(const ConfigImage* image, AreaInfo* info, int which = AREAS_MSG_SQUISH);

// Finds the first usable area named `name` (A-Z equal to a-z). Returns 0 with
// every result field filled, or 1 with `info` unchanged. Never touches cursor
// and index.
int FindArea(const ConfigImage* image, const char* name, AreaInfo* info,
             int which = AREAS_MSG_SQUISH);

// Expands %NAME% references from the environment into `out` (AREA_PATH_SIZE
// bytes). An unset variable gives nothing; an unterminated reference runs to
// the end. Returns 0, or 1 when the result would not fit: then `out` is empty,
// since a path cut short could name another base.
int ExpandPath(char* out, const char* source);

// For an area whose path did not fit: logs it as a warning and returns 1 (the
// caller passes the area over); otherwise returns 0.
int RejectLongPath(const AreaInfo* info, FILE* log);

// Finds the path of area `name` on disk, in whatever letter case the files
// have (ResolvePathCase; `kind` is PATH_FOLDER, PATH_SQUISH_BASE or
// PATH_JAM_BASE), into
// `found`. When two spellings fit, logs with mark '*' that the area is passed
// over and returns 1; otherwise returns 0 (`found` is `path` itself when
// nothing fits, so that opening it fails with the configured name).
int LocateAreaPath(const char* name, const char* path, int kind, FILE* log,
                   std::string* found);

// True when nothing of the base at `path` exists yet (`kind` as above): no
// folder for PATH_FOLDER; for PATH_SQUISH_BASE no data file, index or
// temporary file of a pack, for PATH_JAM_BASE none of its four files and the
// temporary files of a pack, in any letter case of the extension. The tosser makes an area's base with its
// first message.
bool AreaBaseMissing(const std::string& path, int kind);

// The kind of path (file_search.h) that an area of `storage` names.
int AreaPathKind(int storage);

// What a command does with an area of a text configuration whose base does
// not exist yet: no error, and with OPT_VERBOSE a console line and a log line
// that say so. Returns 1 when the base is missing (the caller passes the area
// over), else 0. Areas of a binary configuration always give 0: opening them
// reports what is missing.
int PassOverMissingBase(const AreaInfo& info, const std::string& path, int kind, bool verbose,
                        FILE* log);

#endif  // CONFIG_AREA_DIRECTORY_H_
