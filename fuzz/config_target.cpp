// The configuration loader with the area walk and the lookup by name: the
// input is a binary configuration file, or the files of a text configuration
// (see SplitConfigText).
#include <fcntl.h>     // open
#include <sys/stat.h>  // mkdir
#include <unistd.h>    // chdir, fchdir

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/area_directory.h"
#include "config/config_image.h"
#include "config/fido_config.h"
#include "fuzz_support.h"
#include "platform/ascii.h"
#include "platform/file_search.h"

namespace {

// Variables that area paths of the seeds name: one short, one that makes any
// path too long, one whose value holds a reference that must not be expanded.
void SetEnvironment() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("FIDO", "/var/spool/fido", 1);
  setenv("LONG", std::string(200, 'L').c_str(), 1);
  setenv("PCT", "%FIDO%", 1);
}

bool Usable(const uint8_t* record) {
  int storage = AreaStorage(record);
  return storage == STORAGE_MSG || storage == STORAGE_SQUISH;
}

// The fields that NextArea and FindArea fill, checked against the record.
int CheckResult(const ConfigImage* image, const AreaInfo& info, const char* what) {
  const uint8_t* table = image->data + image->area_table_ofs;
  size_t ofs = size_t(info.record - table);
  if (info.record < table || ofs % AREA_RECORD_SIZE != 0 ||
      ofs / AREA_RECORD_SIZE >= image->area_count) {
    return Broken("%s: record outside the area table", what);
  }
  if (!Usable(info.record)) return Broken("%s: yields an area of storage %d", what, AreaStorage(info.record));
  if (AreaName(info.record) != info.name) {
    return Broken("%s: name is not the record's", what);
  }
  if (memchr(info.expanded_path, 0, sizeof info.expanded_path) == nullptr) {
    return Broken("%s: expanded path not terminated", what);
  }
  if (info.path_too_long != 0 && info.expanded_path[0] != '\0') {
    return Broken("%s: a path too long is not empty", what);
  }
  char again[AREA_PATH_SIZE];
  int too_long = ExpandPath(again, AreaPath(info.record).c_str());
  if (too_long != info.path_too_long || strcmp(again, info.expanded_path) != 0) {
    return Broken("%s: expanded path differs from ExpandPath", what);
  }
  if (info.is_squish != (AreaStorage(info.record) == STORAGE_SQUISH ? 1 : 0)) {
    return Broken("%s: is_squish wrong", what);
  }
  RejectLongPath(&info, DiscardLog());
  return 0;
}

int FuzzBinaryConfig(const uint8_t* data, size_t size, const std::string& path) {
  WriteWholeFile(path, data, size);
  ConfigImage* image = nullptr;
  int rc = LoadConfig(path.c_str(), &image);
  if (rc != CONFIG_LOADED) {
    return image != nullptr ? Broken("LoadConfig %d left an image", rc) : 0;
  }
  if (image->size != size || memcmp(image->data, data, size) != 0) {
    FreeConfig(image);
    return Broken("the image is not the file");
  }
  if (uint64_t(image->area_table_ofs) + uint64_t(image->area_count) * AREA_RECORD_SIZE > image->size) {
    FreeConfig(image);
    return Broken("area table runs past the image");
  }

  int broken = 0;
  std::string netmail = NetmailPath(image);
  char expanded[AREA_PATH_SIZE];
  if (ExpandPath(expanded, netmail.c_str()) != 0 && expanded[0] != '\0') {
    broken = Broken("netmail: a path too long is not empty");
  }

  // The walk yields every usable record once, in table order.
  uint32_t usable = 0;
  for (uint32_t k = 0; k < image->area_count; ++k) usable += Usable(AreaRecordAt(image, k)) ? 1 : 0;
  AreaInfo info{};
  uint32_t yielded = 0;
  const uint8_t* previous = nullptr;
  while (broken == 0 && NextArea(image, &info) == 0) {
    ++yielded;
    if (yielded > usable) {
      broken = Broken("walk yields more than %u areas", usable);
      break;
    }
    broken = CheckResult(image, info, "NextArea");
    if (broken != 0) break;
    if (previous != nullptr && info.record <= previous) broken = Broken("walk goes backwards");
    if (info.record != AreaRecordAt(image, uint32_t(info.index) - 1u)) {
      broken = Broken("index %u does not name the record", info.index);
    }
    previous = info.record;

    // The lookup by the same name finds the first usable area of that name.
    AreaInfo found{};
    if (FindArea(image, info.name.c_str(), &found) != 0) {
      broken = Broken("FindArea misses \"%s\"", info.name.c_str());
    } else if (broken == 0) {
      broken = CheckResult(image, found, "FindArea");
      if (broken == 0 && (found.record > info.record || !EqualsNoCase(found.name.c_str(), info.name.c_str()))) {
        broken = Broken("FindArea finds another area for \"%s\"", info.name.c_str());
      }
    }
  }
  if (broken == 0 && yielded != usable) broken = Broken("walk yields %u of %u areas", yielded, usable);
  if (broken == 0 && NextArea(image, &info) == 0) broken = Broken("walk goes on after its end");

  // Names that are looked for whatever the table holds.
  static const char* const kNames[] = {"", "NETMAIL", "fido.chat", "FIDO.CHAT", "%FIDO%"};
  for (const char* name : kNames) {
    if (broken != 0) break;
    AreaInfo found{};
    found.name = "untouched";
    found.is_squish = found.is_netmail = 0x5A5A;
    found.purge_days = 0x5A5A5A5A;
    memset(found.expanded_path, 0x5A, sizeof found.expanded_path);
    const AreaInfo before = found;
    if (FindArea(image, name, &found) == 0) {
      broken = CheckResult(image, found, "FindArea");
      if (broken == 0 && !EqualsNoCase(found.name.c_str(), name)) {
        broken = Broken("FindArea: wrong name");
      }
    } else if (found.name != before.name || found.is_squish != before.is_squish ||
               found.is_netmail != before.is_netmail || found.purge_days != before.purge_days ||
               memcmp(found.expanded_path, before.expanded_path, sizeof found.expanded_path) != 0) {
      broken = Broken("FindArea changed the record it did not fill");
    }
  }
  FreeConfig(image);
  return broken;
}

bool IsUsable(const FidoArea& area) {
  return area.storage == STORAGE_MSG || area.storage == STORAGE_SQUISH;
}

// What the reader may yield: names and paths of one word each (only blanks
// and tabs part words; a CR is a character unless it ends a line).
int CheckArea(const FidoArea& a) {
  if (a.kind < AREA_KIND_ECHO || a.kind > AREA_KIND_NETMAIL) return Broken("area kind %d", a.kind);
  if (a.storage != STORAGE_MSG && a.storage != STORAGE_SQUISH && a.storage != STORAGE_JAM &&
      a.storage != STORAGE_NONE) {
    return Broken("storage %d", a.storage);
  }
  // A name may begin with '#' as the tosser's reader takes it; a path may not.
  for (const std::string* word : {&a.name, &a.path}) {
    if (word->empty() || word->find_first_of(" \t\n\r") != std::string::npos) {
      return Broken("area word \"%s\"", word->c_str());
    }
  }
  if (a.path[0] == '#') return Broken("area path \"%s\"", a.path.c_str());
  if (a.name.size() > FIDO_MAX_NAME) return Broken("name of %zu characters", a.name.size());
  // The path "passthrough" is no base; -pass makes any path none.
  if (EqualsNoCase(a.path.c_str(), "passthrough") && a.storage != STORAGE_NONE) {
    return Broken("a base at path %s", a.path.c_str());
  }
  return 0;
}

// The walk and the lookup over a text configuration, against its area list.
int CheckTextWalk(const ConfigImage* image) {
  const std::vector<FidoArea>& areas = image->text->areas;
  AreaInfo info{};
  size_t next = 0;
  while (NextArea(image, &info) == 0) {
    while (next < areas.size() && !IsUsable(areas[next])) ++next;
    if (next == areas.size()) return Broken("walk yields more than the usable areas");
    const FidoArea& a = areas[next++];
    if (info.index != next) return Broken("index %u, not %zu", info.index, next);
    if (a.name != info.name || info.record != nullptr) return Broken("walk: not area %s", a.name.c_str());
    const bool fits = a.path.size() < size_t(AREA_PATH_SIZE);
    if (info.path_too_long != (fits ? 0 : 1) || (fits ? a.path : std::string()) != info.expanded_path) {
      return Broken("walk: path of %s", a.name.c_str());
    }
    if (info.is_squish != (a.storage == STORAGE_SQUISH ? 1 : 0) ||
        info.is_netmail != (a.kind == AREA_KIND_NETMAIL ? 1 : 0) || info.purge_days != a.purge_days) {
      return Broken("walk: fields of %s", a.name.c_str());
    }
    // The lookup by the same name finds the first usable area of that name.
    AreaInfo found{};
    if (FindArea(image, info.name.c_str(), &found) != 0) return Broken("FindArea misses %s", info.name.c_str());
    for (const FidoArea& first : areas) {
      if (!IsUsable(first) || !EqualsNoCase(first.name.c_str(), info.name.c_str())) continue;
      const bool first_fits = first.path.size() < size_t(AREA_PATH_SIZE);
      if (first.name != found.name || (first_fits ? first.path : std::string()) != found.expanded_path ||
          found.is_squish != (first.storage == STORAGE_SQUISH ? 1 : 0)) {
        return Broken("FindArea finds another area for %s", info.name.c_str());
      }
      break;
    }
  }
  while (next < areas.size()) {
    if (IsUsable(areas[next++])) return Broken("walk ends before the last usable area");
  }
  if (NextArea(image, &info) == 0) return Broken("walk goes on after its end");
  return 0;
}

// The files of a text configuration, read in the harness's folder (relative
// includes are looked for in the current folder first).
int FuzzTextConfig(const uint8_t* data, size_t size, const std::string& folder) {
  std::vector<std::string> files = SplitConfigText(data, size);
  for (size_t k = 0; k < CONFIG_TEXT_FILES; ++k) {
    const std::string path = folder + "/" + kConfigTextNames[k];
    std::vector<uint8_t> bytes;
    if (k < files.size()) bytes.assign(files[k].begin(), files[k].end());
    PlaceFile(path, k < files.size() ? KIND_FILE : KIND_ABSENT, bytes);
  }
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(folder.c_str()) != 0) abort();
  // Bounds of the reader that no input of 8 KB takes a second to reach
  // under the instrumentation; the program's own are tested as such.
  SetFidoBoundsForTesting(256u << 10, 100);

  int broken = 0;
  ConfigImage* image = nullptr;
  const int rc = LoadConfig(kConfigTextNames[0], &image, DiscardLog());
  if (rc == CONFIG_LOADED) {
    if (!IsTextConfig(image) || image->data != nullptr) {
      broken = Broken("a text configuration loaded as binary");
    } else {
      for (const FidoArea& a : image->text->areas) {
        if (broken == 0) broken = CheckArea(a);
      }
      if (broken == 0) broken = CheckTextWalk(image);
    }
  } else if (image != nullptr) {
    broken = Broken("LoadConfig %d left an image", rc);
  } else if (files[0].size() >= 2 && rc != CONFIG_TEXT_INVALID) {
    // Two bytes or more without a NUL are always read as text.
    broken = Broken("LoadConfig %d on a text configuration", rc);
  }
  FreeConfig(image);
  SetFidoBoundsForTesting(0, 0);
  if (fchdir(here) != 0) abort();
  close(here);
  return broken;
}

}  // namespace

int FuzzConfig(const uint8_t* data, size_t size) {
  ForgetFolderListings();  // each input is a run of its own
  SetEnvironment();
  const std::string folder = ScratchDir() + "/config";
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/sub").c_str(), 0755);
  if (memchr(data, 0, size) != nullptr) return FuzzBinaryConfig(data, size, folder + "/FASTECHO.CFG");
  return FuzzTextConfig(data, size, folder);
}
