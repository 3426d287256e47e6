#include "config/config_image.h"

#include <sys/stat.h>  // stat, fstat

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "config/fido_config.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/sys_file.h"

namespace {

// A NUL-terminated text inside [p, p + room), or the whole room when it holds
// no NUL.
std::string BoundedText(const uint8_t* p, size_t room) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), room));
}

// Checks that the fixed header and every table it announces lie inside the
// file, and finds the area table. Returns CONFIG_LOADED or CONFIG_TRUNCATED.
int LocateAreaTable(ConfigImage* image) {
  if (image->size < CONFIG_HEADER_SIZE) return CONFIG_TRUNCATED;
  const uint8_t* d = image->data;
  uint64_t node_count = GetLe16(d + CFG_NODE_COUNT_OFS);
  uint64_t node_record_size = GetLe16(d + CFG_NODE_RECORD_SIZE_OFS);
  uint64_t extension_size = GetLe32(d + CFG_EXTENSION_SIZE_OFS);
  uint64_t area_count = GetLe16(d + CFG_AREA_COUNT_OFS);
  uint64_t table = uint64_t(CONFIG_HEADER_SIZE) + extension_size +
                   node_count * node_record_size;
  if (table + area_count * AREA_RECORD_SIZE > image->size) return CONFIG_TRUNCATED;
  image->area_count = uint16_t(area_count);
  image->area_table_ofs = uint32_t(table);
  return CONFIG_LOADED;
}

// Whether the rest of `file` (read from where it stands) holds a NUL byte,
// as every binary configuration does and no text one. Stops at the first.
// Returns CONFIG_LOADED when it holds none, CONFIG_WRONG_REVISION when it
// does, CONFIG_READ_ERROR when reading fails first.
int CheckForText(FILE* file) {
  std::vector<char> buf(65536);
  for (;;) {
    size_t got = SysFread(buf.data(), 1, buf.size(), file);
    if (memchr(buf.data(), 0, got) != nullptr) return CONFIG_WRONG_REVISION;
    if (got < buf.size()) return ferror(file) ? CONFIG_READ_ERROR : CONFIG_LOADED;
  }
}

// Reads the text configuration at `path` into a new image. Logs what the
// reader passed over and, with CONFIG_TEXT_INVALID, where it failed.
int LoadTextConfig(const char* path, ConfigImage** image, FILE* log) {
  FidoConfig* text = new FidoConfig;
  FidoError error;
  const int read = ReadFidoConfig(path, text, &error);
  for (const FidoPlace& p : text->back_quoted) {
    LogWrite(log, MARK_WARNING, "%s, line %u: command in back quotes not run, line passed over",
             p.file.c_str(), unsigned(p.line));
  }
  if (read != 0) {
    if (error.place.line == 0) {
      LogWrite(log, MARK_ERROR, "Error in %s: %s", error.place.file.c_str(), error.what.c_str());
    } else {
      LogWrite(log, MARK_ERROR, "Error in %s, line %u: %s", error.place.file.c_str(),
               unsigned(error.place.line), error.what.c_str());
    }
    delete text;
    return CONFIG_TEXT_INVALID;
  }
  ConfigImage* loaded = static_cast<ConfigImage*>(calloc(1, sizeof(ConfigImage)));
  if (loaded == nullptr) {
    delete text;
    return CONFIG_NO_MEMORY;
  }
  loaded->text = text;
  *image = loaded;
  return CONFIG_LOADED;
}

}  // namespace

int LoadConfig(const char* path, ConfigImage** image, FILE* log) {
  *image = nullptr;
  // Only a plain file is opened: a named pipe with no writer, or a terminal,
  // would keep the open waiting. A folder gets the message of a failed read;
  // anything else is refused by the text reader, which names the file and
  // what it is.
  struct stat st;
  if (SysStat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) return LoadTextConfig(path, image, log);
    errno = EISDIR;
    return CONFIG_READ_ERROR;
  }
  FILE* file = SysFopen(path, "rb");
  if (file == nullptr) return CONFIG_CANT_OPEN;

  int rc = CONFIG_LOADED;
  uint8_t revision[2];
  ConfigImage* loaded = nullptr;
  bool text = false;
  if (SysFread(revision, 2, 1, file) != 1) {
    rc = CONFIG_READ_ERROR;
  } else if (GetLe16(revision) != CONFIG_REVISION) {
    // A revision word of 6 holds a NUL, so a text file never passes for one.
    rc = revision[0] == 0 || revision[1] == 0 ? CONFIG_WRONG_REVISION : CheckForText(file);
    text = rc == CONFIG_LOADED;
  } else if (fseek(file, 0, SEEK_SET) != 0 || SysFstat(fileno(file), &st) != 0) {
    rc = CONFIG_READ_ERROR;
  } else if (st.st_size == 0) {
    rc = CONFIG_EMPTY;
  } else if (uint64_t(st.st_size) > UINT32_MAX) {
    rc = CONFIG_NO_MEMORY;
  } else {
    loaded = static_cast<ConfigImage*>(calloc(1, sizeof(ConfigImage)));
    if (loaded != nullptr) {
      loaded->size = uint32_t(st.st_size);
      loaded->data = static_cast<uint8_t*>(malloc(loaded->size));
    }
    if (loaded == nullptr || loaded->data == nullptr) {
      rc = CONFIG_NO_MEMORY;
    } else if (SysFread(loaded->data, 1, loaded->size, file) != loaded->size) {
      rc = CONFIG_READ_ERROR;
    } else {
      rc = LocateAreaTable(loaded);
    }
  }
  SysFclose(file);
  if (text) return LoadTextConfig(path, image, log);
  if (rc == CONFIG_LOADED) {
    *image = loaded;
  } else {
    FreeConfig(loaded);
  }
  return rc;
}

void FreeConfig(ConfigImage* image) {
  if (image == nullptr) return;
  free(image->data);
  delete image->text;
  free(image);
}

bool IsTextConfig(const ConfigImage* image) { return image->text != nullptr; }

const char* DefaultConfigFile(const char* preset) {
  struct stat st;
  std::vector<std::string> names;
  if (SysStat(preset, &st) == 0 || FindFiles(preset, &names) == FIND_OK) return preset;
  const char* named = getenv("FIDOCONFIG");
  return named != nullptr && named[0] != '\0' ? named : preset;
}

std::string NetmailPath(const ConfigImage* image) {
  if (image->data == nullptr) return std::string();
  return BoundedText(image->data + CFG_NETMAIL_PATH_OFS,
                     CONFIG_HEADER_SIZE - CFG_NETMAIL_PATH_OFS);
}

const uint8_t* AreaRecordAt(const ConfigImage* image, uint32_t k) {
  return image->data + image->area_table_ofs + k * AREA_RECORD_SIZE;
}

int AreaStorage(const uint8_t* record) { return record[AREA_STORAGE_OFS] & 0x0F; }

std::string AreaName(const uint8_t* record) {
  return BoundedText(record + AREA_NAME_OFS, AREA_RECORD_SIZE - AREA_NAME_OFS);
}

std::string AreaPath(const uint8_t* record) {
  return BoundedText(record + AREA_PATH_OFS, AREA_RECORD_SIZE - AREA_PATH_OFS);
}
