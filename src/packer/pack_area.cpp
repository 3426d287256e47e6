#include "packer/pack_area.h"

#include <fcntl.h>     // open: the folder, to sync it
#include <sys/stat.h>  // stat: file sizes
#include <unistd.h>    // fsync, close

#include <cctype>
#include <cerrno>
#include <cstring>

#include "driver/log.h"
#include "packer/compactor.h"
#include "platform/file_search.h"
#include "squish/formats.h"
#include "platform/le.h"

namespace {

TempFileOpener g_temp_opener = nullptr;

FILE* OpenTemp(const std::string& path) {
  if (g_temp_opener != nullptr) return g_temp_opener(path.c_str());
  return fopen(path.c_str(), "wb");
}

int FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 1;
  *size = uint64_t(st.st_size);
  return 0;
}

// Makes the renames of a folder durable.
int SyncFolder(const std::string& folder) {
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 1;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? 0 : 1;
}

void RemoveTemps(const std::string& temp_data, const std::string& temp_index) {
  remove(temp_data.c_str());
  remove(temp_index.c_str());
}

int Skip(const char* area_name, FILE* log) {
  ConsolePrint("Skipped.\n");
  LogWrite(log, MARK_WARNING, "%s: Skipped.", area_name);
  return 3;
}

}  // namespace

void SetTempFileOpenerForTesting(TempFileOpener opener) { g_temp_opener = opener; }

std::string ExtensionLike(const std::string& model, const char* ext) {
  std::string result(ext);
  for (size_t i = 0; i < result.size() && i < model.size(); ++i) {
    unsigned char m = static_cast<unsigned char>(model[i]);
    unsigned char c = static_cast<unsigned char>(result[i]);
    if (islower(m)) result[i] = char(tolower(c));
    else if (isupper(m)) result[i] = char(toupper(c));
  }
  return result;
}

int FinishTempFile(FILE* file) {
  int rc = fflush(file) == 0 ? 0 : 1;
  if (rc == 0 && fsync(fileno(file)) != 0) rc = 1;
  if (fclose(file) != 0) rc = 1;
  return rc;
}

int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total) {
  const std::string base(base_path);
  const std::string data_path = ResolveExtension(base, ".SQD");
  const std::string data_ext = data_path.substr(base.size());
  const std::string index_path = base + ExtensionLike(data_ext, ".SQI");
  const std::string temp_data_path = base + ExtensionLike(data_ext, ".TMP");
  const std::string temp_index_path = base + ExtensionLike(data_ext, ".TMI");

  FILE* data = fopen(data_path.c_str(), "rb");
  if (data == nullptr) {
    LogWrite(log, MARK_ERROR, "Unable to open data file for area %s (%s)", area_name,
             data_path.c_str());
    return 3;
  }
  FILE* temp_index = OpenTemp(temp_index_path);
  if (temp_index == nullptr) {
    fclose(data);
    LogWrite(log, MARK_ERROR, "Unable to open index file for area %s (%s)", area_name,
             temp_index_path.c_str());
    return 3;
  }
  FILE* temp_data = OpenTemp(temp_data_path);
  if (temp_data == nullptr) {
    fclose(data);
    fclose(temp_index);
    LogWrite(log, MARK_ERROR, "Unable to create temporary file for area %s (%s)",
             area_name, temp_data_path.c_str());
    return 3;
  }

  uint8_t header[SQBASE_SIZE];
  int rc = CopyBaseHeader(data, temp_data, log, header);
  if (rc == 0) {
    if (GetLe32(header + SQBASE_NUM_MSG_OFS) == 0 && (options.flags & OPT_VERBOSE)) {
      LogWrite(log, MARK_INFO, "Area %s is empty", area_name);
    }
    rc = CompactBase(data, temp_data, temp_index, log, header, options);
  }
  fclose(data);
  if (rc != 0) {
    fclose(temp_data);
    fclose(temp_index);
    RemoveTemps(temp_data_path, temp_index_path);
    return Skip(area_name, log);
  }
  // Buffered writes may fail only now, when a full disk refuses them.
  int finish_data = FinishTempFile(temp_data);
  int finish_index = FinishTempFile(temp_index);
  if (finish_data != 0 || finish_index != 0) {
    LogWrite(log, MARK_WARNING, "Error writing to temporary file");
    RemoveTemps(temp_data_path, temp_index_path);
    return Skip(area_name, log);
  }

  const std::string old_index_path = ResolveExtension(base, ".SQI");
  uint64_t old_size = 0, new_size = 0;
  if (FileSize(data_path, &old_size) != 0 || FileSize(temp_data_path, &new_size) != 0) {
    LogWrite(log, MARK_ERROR, "Unable to read the size of %s for area %s", data_path.c_str(),
             area_name);
    RemoveTemps(temp_data_path, temp_index_path);
    return 3;
  }
  // Atomic: the data file is the old one or the packed one, never missing.
  if (rename(temp_data_path.c_str(), data_path.c_str()) != 0) {
    LogWrite(log, MARK_ERROR, "Unable to rename %s to %s (%s)", temp_data_path.c_str(),
             data_path.c_str(), strerror(errno));
    RemoveTemps(temp_data_path, temp_index_path);
    return 3;
  }
  if (rename(temp_index_path.c_str(), index_path.c_str()) != 0) {
    // The packed data file is in place beside the old index. The new index
    // stays where it is, so that renaming it by hand repairs the base.
    LogWrite(log, MARK_ERROR, "Unable to rename %s to %s (%s); area %s needs its index renamed",
             temp_index_path.c_str(), index_path.c_str(), strerror(errno), area_name);
    return 3;
  }
  // An old index in other letter case ("x.SQI" beside "x.sqd") would stand
  // beside the new one and describe the old data file: it goes as well.
  if (old_index_path != index_path) remove(old_index_path.c_str());
  std::string folder, name;
  SplitPath(data_path, &folder, &name);
  if (SyncFolder(folder) != 0) {
    LogWrite(log, MARK_WARNING, "Unable to sync folder of area %s", area_name);
  }

  int64_t saved = int64_t(old_size) - int64_t(new_size);
  // A damaged base can grow: the percentage is then negative, not wrapped.
  int64_t percent = old_size != 0 ? saved * 100 / int64_t(old_size) : 0;
  ConsolePrint("Old: %9llu; New: %9llu; Saved: %lld%%\n", (unsigned long long)old_size,
               (unsigned long long)new_size, (long long)percent);
  *saved_total += saved;
  if (options.flags & OPT_VERBOSE) {
    LogWrite(log, MARK_INFO, "%s: %lld%% saved", area_name, (long long)percent);
  }
  return 0;
}
