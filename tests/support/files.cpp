#include "support/files.h"

#include <dirent.h>    // opendir, readdir
#include <sys/stat.h>  // fstat
#include <unistd.h>    // access

#include <algorithm>
#include <cstdio>

// Plain C streams and POSIX calls: <fstream> and <filesystem> would cost
// more compile time than every test that uses these helpers.

namespace {

// Reads as many bytes as the file has in one call, and on to its end should
// it have grown meanwhile.
template <typename Container>
Container ReadAll(const std::string& path) {
  Container data;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return data;
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && st.st_size > 0) {
    data.resize(size_t(st.st_size));
    data.resize(fread(&data[0], 1, data.size(), in));
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(in);
  return data;
}

void WriteAll(const std::string& path, const void* data, size_t size) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  if (size > 0) fwrite(data, 1, size, out);  // an empty vector's data() may be null
  fclose(out);
}

}  // namespace

std::vector<uint8_t> ReadBytes(const std::string& path) {
  return ReadAll<std::vector<uint8_t>>(path);
}

std::string ReadText(const std::string& path) { return ReadAll<std::string>(path); }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteAll(path, bytes.data(), bytes.size());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteAll(path, text.data(), text.size());
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
