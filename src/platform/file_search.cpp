#include "platform/file_search.h"

#include <dirent.h>    // opendir, readdir
#include <sys/stat.h>  // stat

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/sys_file.h"

namespace {

bool IsDotName(const char* name) { return name[0] == '.'; }

// Lists the names of plain files in `folder` ("" for the current one) that
// satisfy `keep`. Returns false, with errno set by the call that failed, when
// the folder cannot be opened or read whole: a listing that an error cut
// short, or that passed over a file whose kind could not be told, would make
// files seem missing.
template <typename Keep>
bool ListFolder(const std::string& folder, Keep keep,
                std::vector<std::string>* names) {
  DIR* dir = SysOpendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  int error = 0;  // of the call that cut the listing short
  for (;;) {
    errno = 0;
    struct dirent* entry = SysReaddir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const char* name = entry->d_name;
    if (IsDotName(name) || !keep(name)) continue;
    struct stat st;
    if (SysStat((folder + name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      error = errno;
      break;
    }
    if (S_ISREG(st.st_mode)) names->push_back(name);
  }
  SysClosedir(dir);
  if (error != 0) names->clear();
  errno = error;
  return error == 0;
}

// ---- Listings kept for the run (see file_search.h) ----

// Every name of one folder, "." and ".." included, by its form in lower case.
struct Listing {
  std::unordered_map<std::string, std::vector<std::string>> by_lower;
  size_t names = 0;
};

// By folder, spelled as the lookups spell it: "" or ending in '/'.
std::unordered_map<std::string, Listing> g_listings;
size_t g_kept_names = 0;  // in all kept listings

// A listing that would take the kept names beyond this many makes the others
// go first. A name costs about 100 bytes.
const size_t kMaxKeptNames = 250000;

std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = char(LowerAscii(static_cast<unsigned char>(c)));
  return lower;
}

// Reads every name of `folder` into *listing. Returns false, with errno set by
// the call that failed, when the folder cannot be opened or read whole.
bool ReadListing(const std::string& folder, Listing* listing) {
  DIR* dir = SysOpendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = SysReaddir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    listing->by_lower[LowerName(entry->d_name)].push_back(entry->d_name);
    ++listing->names;
  }
  SysClosedir(dir);
  errno = error;
  return error == 0;
}

// Reads `folder` and keeps its listing in place of the one kept before.
// Returns it, or null when the folder cannot be read whole (nothing of it is
// then kept).
const Listing* ReadAndKeep(const std::string& folder) {
  auto old = g_listings.find(folder);
  if (old != g_listings.end()) {
    g_kept_names -= old->second.names;
    g_listings.erase(old);
  }
  Listing fresh;
  if (!ReadListing(folder, &fresh)) return nullptr;
  if (g_kept_names + fresh.names > kMaxKeptNames) ForgetFolderListings();
  g_kept_names += fresh.names;
  Listing& kept = g_listings[folder];
  kept = std::move(fresh);
  return &kept;
}

// Calls `pick` with the names of `folder` that equal `name` without regard to
// case (an empty list when there are none) and returns what it returns: how
// many of them fit the lookup, each looked at on disk, or -1 when the lookup
// failed for good. Unless exactly one fits, or the folder was read for this
// call, the folder is read again and `pick` called once more, on the new
// names: a name made since the listing was kept must neither seem missing
// nor hide a second spelling. `pick` starts afresh on each call. Returns 0
// when the folder cannot be read.
template <typename Pick>
int PickSpellings(const std::string& folder, const std::string& name, Pick pick) {
  static const std::vector<std::string> kNone;
  const std::string lower = LowerName(name);
  auto kept = g_listings.find(folder);
  const bool read_now = kept == g_listings.end();
  const Listing* listing = read_now ? ReadAndKeep(folder) : &kept->second;
  for (bool again = false;; again = true) {
    if (listing == nullptr) return 0;
    auto it = listing->by_lower.find(lower);
    const int fits = pick(it == listing->by_lower.end() ? kNone : it->second);
    if (fits == 1 || fits < 0 || read_now || again) return fits;
    listing = ReadAndKeep(folder);
  }
}

// How many of `spellings` that pass `keep` are plain files in `folder`
// (names that begin with '.' never count), the last of them in *found; -1
// when one cannot be looked at: a file whose kind is unknown could be the
// second spelling that makes the choice a guess.
template <typename Keep>
int CountPlainFiles(const std::string& folder, const std::vector<std::string>& spellings,
                    Keep keep, std::string* found) {
  int count = 0;
  for (const std::string& spelling : spellings) {
    if (IsDotName(spelling.c_str()) || !keep(spelling)) continue;
    struct stat st;
    if (SysStat((folder + spelling).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      return -1;
    }
    if (S_ISREG(st.st_mode)) {
      *found = spelling;
      ++count;
    }
  }
  return count;
}

}  // namespace

void NoteNameMade(const char* path) {
  if (g_listings.empty()) return;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  auto kept = g_listings.find(folder);
  if (kept == g_listings.end() || name.empty()) return;
  std::vector<std::string>& spellings = kept->second.by_lower[LowerName(name)];
  if (std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return;
  spellings.push_back(name);
  ++kept->second.names;
  ++g_kept_names;
}

void NoteNameGone(const char* path) {
  if (g_listings.empty()) return;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  auto kept = g_listings.find(folder);
  if (kept == g_listings.end()) return;
  auto group = kept->second.by_lower.find(LowerName(name));
  if (group == kept->second.by_lower.end()) return;
  std::vector<std::string>& spellings = group->second;
  auto it = std::find(spellings.begin(), spellings.end(), name);
  if (it == spellings.end()) return;
  spellings.erase(it);
  if (spellings.empty()) kept->second.by_lower.erase(group);
  --kept->second.names;
  --g_kept_names;
}

void ForgetFolderListings() {
  g_listings.clear();
  g_kept_names = 0;
}

bool WildcardMatch(const char* pattern, const char* name) {
  // Iterative glob with one backtrack point: linear in practice, never
  // exponential on patterns with many '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' ||
               (*pattern != '\0' &&
                LowerAscii(*pattern) == LowerAscii(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
  } else {
    *folder = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FindFiles(const std::string& file_spec, std::vector<std::string>* names) {
  names->clear();
  std::string folder, pattern;
  SplitPath(file_spec, &folder, &pattern);
  bool listed = ListFolder(
      folder,
      [&](const char* name) { return WildcardMatch(pattern.c_str(), name); },
      names);
  if (!listed) return FIND_PATH_NOT_FOUND;
  if (names->empty()) return FIND_NO_MORE_FILES;
  std::sort(names->begin(), names->end());
  return FIND_OK;
}

std::string ResolveNoCase(const std::string& path) {
  if (IsPlainFile(path)) return path;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  if (name.empty()) return path;
  std::string found;
  const int fits = PickSpellings(folder, name, [&](const std::vector<std::string>& spellings) {
    return CountPlainFiles(folder, spellings, [](const std::string&) { return true; }, &found);
  });
  return fits == 1 ? folder + found : path;
}

std::string ResolveExtension(const std::string& base, const char* ext) {
  std::string exact = base + ext;
  if (IsPlainFile(exact)) return exact;
  std::string folder, stem;
  SplitPath(base, &folder, &stem);
  // The spellings of stem + ext differ from it in letter case only: those
  // that begin with the stem as written differ in the extension alone.
  const auto stem_as_written = [&](const std::string& spelling) {
    return spelling.compare(0, stem.size(), stem) == 0;
  };
  std::string found;
  const int fits =
      PickSpellings(folder, stem + ext, [&](const std::vector<std::string>& spellings) {
        return CountPlainFiles(folder, spellings, stem_as_written, &found);
      });
  return fits == 1 ? folder + found : exact;
}

std::string ExtensionLike(const std::string& model, const char* ext) {
  std::string result(ext);
  for (size_t i = 0; i < result.size() && i < model.size(); ++i) {
    unsigned char m = static_cast<unsigned char>(model[i]);
    unsigned char c = static_cast<unsigned char>(result[i]);
    if (IsLowerAscii(m)) result[i] = char(LowerAscii(c));
    else if (IsUpperAscii(m)) result[i] = char(UpperAscii(c));
  }
  return result;
}

namespace {

// The entries of `folder` ("" for the current one) whose names equal `name`
// without regard to case and that pass `fits` (called with the full path),
// sorted. Hidden names count: only the exact spelling decided what is shown.
template <typename Fits>
std::vector<std::string> CaseVariants(const std::string& folder, const std::string& name,
                                      Fits fits) {
  std::vector<std::string> found;
  const int count = PickSpellings(folder, name, [&](const std::vector<std::string>& spellings) {
    found.clear();
    for (const std::string& spelling : spellings) {
      if (fits(folder + spelling)) found.push_back(spelling);
    }
    return int(found.size());
  });
  if (count == 0) found.clear();  // the folder could not be read again
  std::sort(found.begin(), found.end());
  return found;
}

// The spellings of base `part` in `folder`, found by the file of extension
// `ext` (".SQD": the data file of a Squish base). `part` itself when that file
// exists with the extension in any case, once; else the names of the files
// whose names equal part + ext without regard to case: one cut to the length
// of `part` (the base has no extension), or several in full, sorted. `looked`
// says that the caller has just found no plain file folder + part + ext: it
// is not looked for again.
std::vector<std::string> BaseSpellings(const std::string& folder, const std::string& part,
                                       const char* ext, bool looked) {
  if (!looked && IsPlainFile(folder + part + ext)) return {part};
  std::vector<std::string> all;
  int part_as_written = 0;  // data files named part + an extension in any case
  const auto pick = [&](const std::vector<std::string>& spellings) {
    all.clear();
    part_as_written = 0;
    for (const std::string& spelling : spellings) {
      if (!IsPlainFile(folder + spelling)) continue;
      all.push_back(spelling);
      if (!IsDotName(spelling.c_str()) && spelling.compare(0, part.size(), part) == 0) {
        ++part_as_written;
      }
    }
    return part_as_written == 1 ? 1 : int(all.size());
  };
  const int count = PickSpellings(folder, part + ext, pick);
  if (count == 0) return {};
  if (part_as_written == 1) return {part};
  std::sort(all.begin(), all.end());
  if (all.size() == 1) all[0].resize(part.size());
  return all;
}

}  // namespace

const char* BaseFileExtension(int kind) { return kind == PATH_JAM_BASE ? ".jhr" : ".SQD"; }

int ResolvePathCase(const std::string& path, int kind, std::string* resolved,
                    std::string spellings[2]) {
  *resolved = path;
  const bool base = kind == PATH_SQUISH_BASE || kind == PATH_JAM_BASE;
  const char* ext = BaseFileExtension(kind);
  // The path as written; a base file whose extension differs in case is found
  // below, from the listing of its folder.
  if (base ? IsPlainFile(path + ext) : IsFolder(path)) return RESOLVE_OK;

  // `done` is the part resolved so far, always ending in '/' unless empty.
  // When the folder of the last component exists as written, so does every
  // folder on the way to it (the system walked them to find it): only the
  // last component is looked for. A folder whose listing is kept was found
  // as written in this run: it is not looked at again.
  std::string done;
  size_t pos = 0;
  const size_t end = path.find_last_not_of('/');
  const size_t cut = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (cut != std::string::npos && (g_listings.count(path.substr(0, cut + 1)) != 0 ||
                                   IsFolder(path.substr(0, cut + 1)))) {
    done = path.substr(0, cut + 1);
    pos = cut + 1;
  }
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                    : slash - pos);
    const bool last = path.find_first_not_of('/', pos + part.size()) == std::string::npos;
    std::vector<std::string> found;
    if (part.empty() || part == "." || part == "..") {
      found.push_back(part);
    } else if (last && base) {
      // The path as written was looked for above.
      found = BaseSpellings(done, part, ext, done + part == path);
    } else if (IsFolder(done + part)) {
      found.push_back(part);
    } else {
      found = CaseVariants(done, part, IsFolder);
    }
    if (found.empty()) return RESOLVE_OK;  // not there in any case: the path as written
    if (found.size() > 1) {
      spellings[0] = done + found[0];
      spellings[1] = done + found[1];
      return RESOLVE_AMBIGUOUS;
    }
    done += found[0];
    if (slash == std::string::npos) break;
    done += '/';
    pos = slash + 1;
  }
  *resolved = done;
  return RESOLVE_OK;
}
