#include "platform/file_search.h"

#include <dirent.h>    // opendir, readdir
#include <sys/stat.h>  // stat

#include <algorithm>
#include <cerrno>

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

}  // namespace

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
  std::vector<std::string> found;
  ListFolder(
      folder,
      [&](const char* entry) { return EqualsNoCase(entry, name.c_str()); },
      &found);
  return found.size() == 1 ? folder + found[0] : path;
}

std::string ResolveExtension(const std::string& base, const char* ext) {
  std::string exact = base + ext;
  if (IsPlainFile(exact)) return exact;
  std::string folder, stem;
  SplitPath(base, &folder, &stem);
  size_t ext_len = std::char_traits<char>::length(ext);
  std::vector<std::string> found;
  ListFolder(
      folder,
      [&](const char* entry) {
        std::string_view e(entry);
        return e.size() == stem.size() + ext_len &&
               e.compare(0, stem.size(), stem) == 0 &&
               EqualsNoCase(entry + stem.size(), ext);
      },
      &found);
  return found.size() == 1 ? folder + found[0] : exact;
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
  DIR* dir = SysOpendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return found;
  while (struct dirent* entry = SysReaddir(dir)) {
    const char* entry_name = entry->d_name;
    if (EqualsNoCase(entry_name, name.c_str()) && fits(folder + entry_name)) {
      found.push_back(entry_name);
    }
  }
  SysClosedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

bool SquishBaseExists(const std::string& base) {
  return IsPlainFile(ResolveExtension(base, ".SQD"));
}

}  // namespace

int ResolvePathCase(const std::string& path, int kind, std::string* resolved,
                    std::string spellings[2]) {
  *resolved = path;
  if (kind == PATH_SQUISH_BASE ? SquishBaseExists(path) : IsFolder(path)) return RESOLVE_OK;

  // `done` is the part resolved so far, always ending in '/' unless empty.
  std::string done;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                    : slash - pos);
    const bool last = path.find_first_not_of('/', pos + part.size()) == std::string::npos;
    std::vector<std::string> found;
    if (part.empty() || part == "." || part == "..") {
      found.push_back(part);
    } else if (last && kind == PATH_SQUISH_BASE) {
      if (SquishBaseExists(done + part)) {
        found.push_back(part);
      } else {
        found = CaseVariants(done, part + ".sqd", IsPlainFile);
        if (found.size() == 1) found[0].resize(part.size());  // the base has no extension
      }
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
