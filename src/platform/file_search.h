// Directory search and case-insensitive file lookup.
//
// Message bases on Linux are often stored in lower case ("echo.sqd",
// "fastecho.cfg", "12.msg") while the program names them in capitals. Names that
// the program appends or presets are therefore matched without regard to case
// when the exact name does not exist; names the user typed are used as typed.
//
// Listings kept for the run. A lookup whose exact name exists costs one stat
// and reads no folder. Otherwise it needs the folder's names, and a system of
// 2,000 bases in one folder, each looked up a few times, would read that
// folder of 4,000 names thousands of times: the run would grow with the square
// of its areas. So the first such lookup in a folder reads it once and keeps
// its names for the rest of the run, keyed by the folder as the lookups spell
// it ("" for the current one), grouped by their form in lower case. A kept
// listing may fall behind the disk, and the lookups allow for both ways:
// - a name in it may be gone: every name a lookup takes from it is looked at
//   on disk before it counts, as the names of a fresh listing were;
// - a name may be missing from it, made by another program since, or by this
//   one through another spelling of the folder: a lookup that does not find
//   exactly one fitting name reads the folder again before it answers (unless
//   it has just read it) and keeps the new listing.
// The names this program makes, renames and removes through sys_file.h are
// put into the kept listing of their folder at once (NoteNameMade,
// NoteNameGone), so that its own work, such as the temporary files of a pack,
// never costs a second read. A run whose lookups all find their one file
// reads each folder once. What a kept listing can still miss is a second
// spelling of a name that another program makes while the first exists: the
// lookup finds the first, as a lookup made a moment earlier would have.
//
// The listings hold at most about 250,000 names in all (some 25 MB; one
// larger folder is kept alone). They are not guarded by a lock: lookups and
// name changes are made on the program's main thread only (the lease watcher
// and the closing thread make neither).
#ifndef PLATFORM_FILE_SEARCH_H_
#define PLATFORM_FILE_SEARCH_H_

#include <string>
#include <vector>

// Result codes of FindFiles, in the manner of the old directory-search calls.
const int FIND_OK = 0;
const int FIND_PATH_NOT_FOUND = 3;  // the folder cannot be listed
const int FIND_NO_MORE_FILES = 18;  // the folder holds no matching file

// True when `name` matches `pattern` (with '*' and '?'), ignoring ASCII case.
bool WildcardMatch(const char* pattern, const char* name);

// Lists the plain files of the folder part of `file_spec` (everything up to the last
// '/', or the current folder) whose names match the pattern after it. Folders
// and names that begin with '.' are left out. The names (without folder) are
// sorted bytewise, so the order does not depend on the file system. Returns
// FIND_OK with at least one name, else one of the codes above; with
// FIND_PATH_NOT_FOUND errno tells why.
int FindFiles(const std::string& file_spec, std::vector<std::string>* names);

// Splits a path at its last '/': "a/b/c.sqd" gives "a/b/" and "c.sqd".
void SplitPath(const std::string& path, std::string* folder, std::string* name);

// Returns `path` when it exists; otherwise the one file in the same folder whose
// name equals its last part without regard to case; otherwise `path` unchanged
// (also when several names differ only in case: the choice would be a guess).
std::string ResolveNoCase(const std::string& path);

// Returns base + ext when that file exists; otherwise the one existing file
// named base + an extension equal to `ext` without regard to case (the base
// part must match exactly); otherwise base + ext.
std::string ResolveExtension(const std::string& base, const char* ext);

// The extension `ext` (".SQI") in the letter case of `model` (".sqd"), letter
// by letter: files the program creates beside a base follow the base's case.
std::string ExtensionLike(const std::string& model, const char* ext);

// True when `path` names an existing plain file.
bool IsPlainFile(const std::string& path);

// True when `path` names an existing folder (a link to one included).
bool IsFolder(const std::string& path);

// What a path from the configuration names.
const int PATH_FOLDER = 0;       // a folder of *.MSG files
const int PATH_SQUISH_BASE = 1;  // a Squish base: its data file is path + ".SQD"
const int PATH_JAM_BASE = 2;     // a JAM base: its header file is path + ".jhr"

// The file by which a base of `kind` (PATH_SQUISH_BASE or PATH_JAM_BASE) is
// found: its extension, as the program presets it.
const char* BaseFileExtension(int kind);

// Results of ResolvePathCase.
const int RESOLVE_OK = 0;
const int RESOLVE_AMBIGUOUS = 1;

// Finds a path from the configuration on disk when it does not exist as
// written. Configurations made on case-blind systems say "/fido/ECHO/CHAT"
// where the disk holds "/fido/echo/chat.sqd", so each component, folders
// included, is looked for without regard to ASCII letter case: the spelling as
// written when it exists, else the one entry of that folder that differs only
// in case. For a Squish base the last component is the data file's name
// without its ".SQD" (in any case), for a JAM base the header file's name
// without its ".jhr". The resolved path differs from `path` in
// letter case only, so it has the same length.
//
// Returns RESOLVE_OK with `resolved` set, to `path` itself when it exists as
// written or when some component is not found at all (the caller's open then
// fails and names the path as configured). Returns RESOLVE_AMBIGUOUS when two
// entries of one folder fit one component and neither is spelled as written:
// no guess is made, and `spellings` gets the first two of them in byte order,
// each as a path from the start.
int ResolvePathCase(const std::string& path, int kind, std::string* resolved,
                    std::string spellings[2]);

// Told by the file calls (sys_file.cpp) of every name the program made (a
// create, the new name of a rename) or removed (a removal, the old name of a
// rename), so that a kept listing of its folder stays true.
void NoteNameMade(const char* path);
void NoteNameGone(const char* path);

// Forgets every kept listing: the next lookup in any folder reads it again.
// For tests and fuzz harnesses, each of whose cases stands for a run.
void ForgetFolderListings();

#endif  // PLATFORM_FILE_SEARCH_H_
