// The configuration loader with the area walk and the lookup by name: the
// input is the configuration file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/area_directory.h"
#include "config/config_image.h"
#include "fuzz_support.h"
#include "platform/ascii.h"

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
  if (memchr(info.name, 0, sizeof info.name) == nullptr || AreaName(info.record) != info.name) {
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

}  // namespace

int FuzzConfig(const uint8_t* data, size_t size) {
  SetEnvironment();
  const std::string path = ScratchDir() + "/FASTECHO.CFG";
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
    if (FindArea(image, info.name, &found) != 0) {
      broken = Broken("FindArea misses \"%s\"", info.name);
    } else if (broken == 0) {
      broken = CheckResult(image, found, "FindArea");
      if (broken == 0 && (found.record > info.record || !EqualsNoCase(found.name, info.name))) {
        broken = Broken("FindArea finds another area for \"%s\"", info.name);
      }
    }
  }
  if (broken == 0 && yielded != usable) broken = Broken("walk yields %u of %u areas", yielded, usable);
  if (broken == 0 && NextArea(image, &info) == 0) broken = Broken("walk goes on after its end");

  // Names that are looked for whatever the table holds.
  static const char* const kNames[] = {"", "NETMAIL", "fido.chat", "FIDO.CHAT", "%FIDO%"};
  for (const char* name : kNames) {
    if (broken != 0) break;
    AreaInfo found;
    memset(&found, 0x5A, sizeof found);
    AreaInfo before = found;
    if (FindArea(image, name, &found) == 0) {
      broken = CheckResult(image, found, "FindArea");
      if (broken == 0 && !EqualsNoCase(found.name, name)) broken = Broken("FindArea: wrong name");
    } else if (memcmp(&found, &before, sizeof found) != 0) {
      broken = Broken("FindArea changed the record it did not fill");
    }
  }
  FreeConfig(image);
  return broken;
}
