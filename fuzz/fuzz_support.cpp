#include "fuzz_support.h"

#include <fcntl.h>   // open
#include <unistd.h>  // write, close

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/le.h"

namespace {

std::string* g_scratch = nullptr;

void RemoveScratch() {
  if (g_scratch != nullptr) RemoveAll(*g_scratch);
}

}  // namespace

const std::string& ScratchDir() {
  if (g_scratch == nullptr) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/drav-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    g_scratch = new std::string(buf.data());
    atexit(RemoveScratch);
  }
  return *g_scratch;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += size_t(n);
  }
  close(fd);
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteWholeFile(path, bytes.data(), bytes.size());
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

void RemoveAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

FILE* DiscardLog() {
  static FILE* log = fopen("/dev/null", "w");
  return log;
}

int Broken(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "INVARIANT BROKEN: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  return 1;
}

namespace {

// Takes one part of a Squish input at *at. Returns false when no word is left.
bool TakePart(const uint8_t* bytes, size_t size, size_t* at, std::vector<uint8_t>* part,
              bool* flag) {
  if (size - *at < 4) {
    *at = size;
    return false;
  }
  uint32_t word = GetLe32(bytes + *at);
  *at += 4;
  size_t len = std::min<size_t>(word & 0x7FFFFFFFu, size - *at);
  part->assign(bytes + *at, bytes + *at + len);
  *at += len;
  *flag = (word & 0x80000000u) != 0;
  return true;
}

void PutPart(std::vector<uint8_t>* bytes, const std::vector<uint8_t>& part, bool flag) {
  uint8_t word[4];
  PutLe32(word, uint32_t(part.size()) | (flag ? 0x80000000u : 0));
  bytes->insert(bytes->end(), word, word + 4);
  bytes->insert(bytes->end(), part.begin(), part.end());
}

}  // namespace

SquishInput SplitSquishInput(const uint8_t* bytes, size_t size) {
  SquishInput in;
  size_t at = 0;
  bool absent = false;
  TakePart(bytes, size, &at, &in.data, &in.fast);
  in.has_index = TakePart(bytes, size, &at, &in.index, &absent) && !absent;
  in.has_temp_data = TakePart(bytes, size, &at, &in.temp_data, &absent) && !absent;
  in.has_temp_index = TakePart(bytes, size, &at, &in.temp_index, &absent) && !absent;
  return in;
}

std::vector<uint8_t> JoinSquishInput(const SquishInput& input) {
  std::vector<uint8_t> bytes;
  PutPart(&bytes, input.data, input.fast);
  PutPart(&bytes, input.index, !input.has_index);
  PutPart(&bytes, input.temp_data, !input.has_temp_data);
  PutPart(&bytes, input.temp_index, !input.has_temp_index);
  return bytes;
}

std::vector<MsgInputFile> SplitMsgInput(const uint8_t* bytes, size_t size) {
  std::vector<MsgInputFile> files;
  if (size == 0) return files;
  size_t at = 0;
  while (at <= size && files.size() < MSG_INPUT_MAX_FILES) {
    const void* hit = memmem(bytes + at, size - at, MSG_INPUT_SEPARATOR, MSG_INPUT_SEPARATOR_LEN);
    size_t end = hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - bytes) : size;
    if (end - at >= 2) {
      MsgInputFile f;
      f.style = bytes[at];
      f.number = bytes[at + 1];
      f.content.assign(bytes + at + 2, bytes + end);
      files.push_back(std::move(f));
    }
    if (hit == nullptr) break;
    at = end + MSG_INPUT_SEPARATOR_LEN;
  }
  return files;
}

std::vector<uint8_t> JoinMsgInput(const std::vector<MsgInputFile>& files) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < files.size(); ++k) {
    if (k > 0) bytes.insert(bytes.end(), MSG_INPUT_SEPARATOR, MSG_INPUT_SEPARATOR + MSG_INPUT_SEPARATOR_LEN);
    bytes.push_back(files[k].style);
    bytes.push_back(files[k].number);
    bytes.insert(bytes.end(), files[k].content.begin(), files[k].content.end());
  }
  return bytes;
}

std::string MsgInputName(uint8_t style, uint8_t number, bool* is_folder) {
  uint64_t n = uint64_t(number) + 1;
  *is_folder = false;
  std::string digits = std::to_string(n);
  switch (style % MSG_NAME_STYLES) {
    case 0: return digits + ".MSG";
    case 1: return digits + ".msg";
    case 2: return "0" + digits + ".MSG";
    case 3: return digits + ".mSg";
    case 4: return "NOTES" + digits + ".MSG";
    case 5: return std::to_string(n + 65535) + ".MSG";
    case 6: return digits + "a.MSG";
    case 7: return "+" + digits + ".MSG";
    case 8: return std::to_string(n + 4294967040u) + ".MSG";
    case 9: return " " + digits + ".MSG";
    case 10: *is_folder = true; return digits + ".MSG";
    case 11: return "." + digits + ".MSG";
    default: return "-" + digits + ".MSG";
  }
}
