/*
 * Turns area entries of either configuration form into one AreaInfo, by walking the list or by
 * name. NextArea and FindArea branch on image->text, filter with IsUsable and copy with
 * FillResult, each of which has one overload per form. The walk's position lives in the caller's
 * AreaInfo. The other functions serve an area already yielded: RejectLongPath must come before its
 * path is used, since a path that did not fit is left empty. AreaPathKind then gives the kind that
 * LocateAreaPath and PassOverMissingBase take.
 */
#include "config/area_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "config/fido_config.h"
#include "platform/ascii.h"
#include "platform/file_search.h"
#include "platform/sys_file.h"

namespace {

// A binary configuration holds no JAM areas: its storage 3 is another kind.
bool IsUsable(const uint8_t* record) {
  int storage = AreaStorage(record);
  return storage == STORAGE_MSG || storage == STORAGE_SQUISH;
}

// Sets every result field, so an AreaInfo reused along a walk keeps nothing of the area before;
// cursor and index stay untouched, which lets FindArea share it. `record` points into the image,
// so it is valid only as long as the image is.
void FillResult(const uint8_t* record, AreaInfo* info) {
  info->record = record;
  info->name = AreaName(record);
  info->path_too_long = ExpandPath(info->expanded_path, AreaPath(record).c_str());
  info->is_squish = AreaStorage(record) == STORAGE_SQUISH ? 1 : 0;
  info->storage = AreaStorage(record);
  info->is_netmail = 0;
  info->from_text = false;
  info->purge_days = 0;
  info->max_msgs = 0;
  info->no_pack = info->kill_read = info->no_link = false;
}

bool IsUsable(const FidoArea& area, int which) {
  return area.storage == STORAGE_MSG || area.storage == STORAGE_SQUISH ||
         (which == AREAS_WITH_JAM && area.storage == STORAGE_JAM);
}

void FillResult(const FidoArea& area, AreaInfo* info) {
  info->record = nullptr;
  info->name = area.name;
  // The NUL needs a byte too: 255 characters fit, 256 do not.
  info->path_too_long = area.path.size() >= size_t(AREA_PATH_SIZE) ? 1 : 0;
  if (info->path_too_long) {
    info->expanded_path[0] = '\0';
  } else {
    memcpy(info->expanded_path, area.path.c_str(), area.path.size() + 1);
  }
  info->is_squish = area.storage == STORAGE_SQUISH ? 1 : 0;
  info->storage = area.storage;
  info->is_netmail = area.kind == AREA_KIND_NETMAIL ? 1 : 0;
  info->from_text = true;
  info->purge_days = area.purge_days;
  info->max_msgs = area.max_msgs;
  info->no_pack = area.no_pack;
  info->kill_read = area.kill_read;
  info->no_link = area.no_link;
}

int NextTextArea(const FidoConfig* text, AreaInfo* info, int which) {
  const std::vector<FidoArea>& areas = text->areas;
  while (info->index < areas.size()) {
    // The index moves on before the test, so the next call starts behind the area yielded.
    const FidoArea& area = areas[info->index++];
    if (IsUsable(area, which)) {
      FillResult(area, info);
      return 0;
    }
  }
  return 1;
}

}  // namespace

// In a binary table, index equals the count when cursor stands on the last record. With three
// records of which the second is unusable, the first call leaves index 1, the second steps over to
// the third record with index 3, and the third call returns 1.
int NextArea(const ConfigImage* image, AreaInfo* info, int which) {
  if (image->text != nullptr) return NextTextArea(image->text, info, which);
  uint16_t count = image->area_count;
  if (info->cursor == nullptr) {
    if (count == 0) return 1;
    info->cursor = AreaRecordAt(image, 0);
    info->index = 1;
  } else {
    if (info->index >= count) return 1;
    info->cursor += AREA_RECORD_SIZE;
    ++info->index;
  }
  while (!IsUsable(info->cursor)) {
    // Tested before the step, so that cursor never leaves the table.
    if (info->index >= count) return 1;
    info->cursor += AREA_RECORD_SIZE;
    ++info->index;
  }
  FillResult(info->cursor, info);
  return 0;
}

int FindArea(const ConfigImage* image, const char* name, AreaInfo* info, int which) {
  if (image->text != nullptr) {
    for (const FidoArea& area : image->text->areas) {
      if (IsUsable(area, which) && EqualsNoCase(area.name.c_str(), name)) {
        FillResult(area, info);
        return 0;
      }
    }
    return 1;
  }
  for (uint32_t k = 0; k < image->area_count; ++k) {
    const uint8_t* record = AreaRecordAt(image, k);
    if (IsUsable(record) && EqualsNoCase(AreaName(record).c_str(), name)) {
      FillResult(record, info);
      return 0;
    }
  }
  return 1;
}

// The length is judged only once everything is expanded. With D=/mail, "%D%/a" gives "/mail/a"; a
// percent sign inside a value is copied, not expanded again.
int ExpandPath(char* out, const char* source) {
  std::string result;
  const char* p = source;
  while (*p != '\0') {
    if (*p != '%') {
      result += *p++;
      continue;
    }
    const char* name_start = ++p;
    while (*p != '\0' && *p != '%') ++p;
    std::string name(name_start, p);
    // An unterminated reference leaves p on the NUL, which must not be stepped over.
    if (*p == '%') ++p;
    const char* value = getenv(name.c_str());
    if (value != nullptr) result += value;
  }
  if (result.size() >= size_t(AREA_PATH_SIZE)) {
    out[0] = '\0';
    return 1;
  }
  memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

int RejectLongPath(const AreaInfo* info, FILE* log) {
  if (!info->path_too_long) return 0;
  // The 255 in the text is AREA_PATH_SIZE less the NUL; change both together.
  LogWrite(log, MARK_WARNING, "Path of area %s is longer than 255 characters, skipped",
           info->name.c_str());
  return 1;
}

int LocateAreaPath(const char* name, const char* path, int kind, FILE* log,
                   std::string* found) {
  std::string spellings[2];
  if (ResolvePathCase(path, kind, found, spellings) == RESOLVE_OK) return 0;
  LogWrite(log, MARK_ERROR, "Path of area %s is ambiguous: %s and %s, skipped", name,
           spellings[0].c_str(), spellings[1].c_str());
  return 1;
}

bool AreaBaseMissing(const std::string& path, int kind) {
  struct stat st;
  // errno means something only after a failed call, hence the order; a failure other than ENOENT
  // does not count as missing.
  if (kind == PATH_FOLDER) return SysStat(path.c_str(), &st) != 0 && errno == ENOENT;
  static const char* const kSquishFiles[] = {".SQD", ".SQI", ".TMP", ".TMI", nullptr};
  // The files of a base and the temporary files of its pack (msgbase/
  // squish_files.h, jam_files.h).
  static const char* const kJamFiles[] = {".jhr", ".jdt", ".jdx", ".jlr",
                                          ".TMH", ".TMT", ".TMJ", nullptr};
  // The null entry ends the walk, so a new extension goes before it.
  for (const char* const* e = kind == PATH_JAM_BASE ? kJamFiles : kSquishFiles; *e != nullptr;
       ++e) {
    const char* ext = *e;
    const std::string file = ResolveExtension(path, ext);
    // Only a name that is surely not there counts: a file that cannot be
    // looked at is reported by the open.
    if (SysLstat(file.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

int AreaPathKind(int storage) {
  return storage == STORAGE_SQUISH ? PATH_SQUISH_BASE
         : storage == STORAGE_JAM  ? PATH_JAM_BASE
                                   : PATH_FOLDER;
}

int PassOverMissingBase(const AreaInfo& info, const std::string& path, int kind, bool verbose,
                        FILE* log) {
  // from_text is tested first, so an area of a binary configuration costs no look at the disk.
  if (!info.from_text || !AreaBaseMissing(path, kind)) return 0;
  if (verbose) {
    // LogWrite escapes control bytes itself, ConsolePrint does not, so only here does the name
    // pass through Printable.
    ConsolePrint("%-30s: No message base yet.\n", Printable(info.name).c_str());
    LogWrite(log, MARK_INFO, "%s: no message base yet (%s), passed over", info.name.c_str(),
             path.c_str());
  }
  return 1;
}
