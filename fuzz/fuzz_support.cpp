/*
 * Gives the fuzz harnesses a scratch folder, whole-file reads and writes, a report for broken
 * invariants, and the formats that pack several files into one fuzzer input. The Split functions
 * cut an input into parts and the Join functions write the same layout, so the order of parts must
 * match within each pair. Squish and JAM inputs put a 32-bit word before each part, while *.MSG
 * and text configuration inputs use a separator. PlaceFile then puts a part on disk as a file,
 * pipe or folder, or leaves it absent. Failures of the harness's own file set-up abort.
 */
#include "fuzz_support.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, mkfifo, mkdir
#include <unistd.h>    // read, write, close

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/le.h"

namespace {

// Set by the first ScratchDir call and never deleted, so the string is still there when the exit
// handler reads it.
std::string* g_scratch = nullptr;

void RemoveScratch() {
  if (g_scratch != nullptr) RemoveAll(*g_scratch);
}

}  // namespace

// The folder is made on the first call and shared by every later one in the process. An empty
// TMPDIR counts as unset.
const std::string& ScratchDir() {
  if (g_scratch == nullptr) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/drav-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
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
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. With size 0
  // the file is still created or emptied.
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

// A missing path, or one that is not a regular file, gives the same empty result as an empty file.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  // Not blocking: a named pipe must not stop the harness.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    uint8_t buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return bytes;
}

void RemoveAll(const std::string& path) {
  // Errors are dropped, so removing a path that does not exist is no failure.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// One stream is shared by all callers and stays open, so a caller must not close it.
FILE* DiscardLog() {
  static FILE* log = fopen("/dev/null", "w");
  return log;
}

// Returns 1 in every case, so a check can report and fail in one return statement.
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

// Takes one part of a Squish input at *at: its bytes and the top two bits of
// its word. Returns false when no word is left.
bool TakePart(const uint8_t* bytes, size_t size, size_t* at, std::vector<uint8_t>* part,
              uint32_t* top) {
  // One to three bytes left over cannot hold a word. Moving to the end makes each later part
  // missing too; part and top keep the caller's values.
  if (size - *at < 4) {
    *at = size;
    return false;
  }
  uint32_t word = GetLe32(bytes + *at);
  *at += 4;
  // The low 30 bits are the length, cut to what is left, so any input splits without reading past
  // its end. The word 0x80000005 asks for 5 bytes with top bits 2.
  size_t len = std::min<size_t>(word & 0x3FFFFFFFu, size - *at);
  part->assign(bytes + *at, bytes + *at + len);
  *at += len;
  *top = word >> 30;
  return true;
}

// The reverse of TakePart. The part must be shorter than 2^30 bytes, or its size would run into
// the top bits.
void PutPart(std::vector<uint8_t>* bytes, const std::vector<uint8_t>& part, uint32_t top) {
  uint8_t word[4];
  PutLe32(word, uint32_t(part.size()) | top << 30);
  bytes->insert(bytes->end(), word, word + 4);
  bytes->insert(bytes->end(), part.begin(), part.end());
}

// Bits 31-30 of a part's word and the kinds of file they stand for.
const FileKind kKinds[4] = {KIND_FILE, KIND_FIFO, KIND_ABSENT, KIND_FOLDER};

FileKind TakeFile(const uint8_t* bytes, size_t size, size_t* at, std::vector<uint8_t>* part) {
  uint32_t top = 0;
  return TakePart(bytes, size, at, part, &top) ? kKinds[top] : KIND_ABSENT;
}

// Searches kKinds backwards, from kind to index, so the table alone defines the coding for both
// directions.
uint32_t KindBits(FileKind kind) {
  for (uint32_t top = 0; top < 4; ++top) {
    if (kKinds[top] == kind) return top;
  }
  return 0;
}

}  // namespace

void PlaceFile(const std::string& path, FileKind kind, const std::vector<uint8_t>& bytes) {
  // An earlier input may have left something else here: mkfifo and mkdir fail on an existing path,
  // and opening a leftover pipe for writing could block.
  RemoveAll(path);
  int rc = 0;
  switch (kind) {
    case KIND_FILE: WriteWholeFile(path, bytes); break;
    case KIND_ABSENT: break;
    case KIND_FIFO: rc = mkfifo(path.c_str(), 0644); break;
    case KIND_FOLDER: rc = mkdir(path.c_str(), 0755); break;
  }
  if (rc != 0) {
    perror(path.c_str());
    abort();
  }
}

SquishInput SplitSquishInput(const uint8_t* bytes, size_t size) {
  SquishInput in;
  size_t at = 0;
  uint32_t top = 0;
  TakePart(bytes, size, &at, &in.data, &top);
  // The first part has no file kind; its bit 31 carries the fast flag instead, and bit 30 is
  // ignored.
  in.fast = (top & 2) != 0;
  in.index_kind = TakeFile(bytes, size, &at, &in.index);
  in.temp_data_kind = TakeFile(bytes, size, &at, &in.temp_data);
  in.temp_index_kind = TakeFile(bytes, size, &at, &in.temp_index);
  return in;
}

std::vector<uint8_t> JoinSquishInput(const SquishInput& input) {
  std::vector<uint8_t> bytes;
  PutPart(&bytes, input.data, input.fast ? 2 : 0);
  PutPart(&bytes, input.index, KindBits(input.index_kind));
  PutPart(&bytes, input.temp_data, KindBits(input.temp_data_kind));
  PutPart(&bytes, input.temp_index, KindBits(input.temp_index_kind));
  return bytes;
}

JamInput SplitJamInput(const uint8_t* bytes, size_t size) {
  JamInput in;
  size_t at = 0;
  uint32_t top = 0;
  TakePart(bytes, size, &at, &in.jhr, &top);
  in.fast = (top & 2) != 0;
  in.jdx_kind = TakeFile(bytes, size, &at, &in.jdx);
  in.jdt_kind = TakeFile(bytes, size, &at, &in.jdt);
  return in;
}

std::vector<uint8_t> JoinJamInput(const JamInput& input) {
  std::vector<uint8_t> bytes;
  PutPart(&bytes, input.jhr, input.fast ? 2 : 0);
  PutPart(&bytes, input.jdx, KindBits(input.jdx_kind));
  PutPart(&bytes, input.jdt, KindBits(input.jdt_kind));
  return bytes;
}

std::vector<MsgInputFile> SplitMsgInput(const uint8_t* bytes, size_t size) {
  std::vector<MsgInputFile> files;
  if (size == 0) return files;
  size_t at = 0;
  // at may equal size after a separator that ends the input; the piece is then empty and is
  // skipped below.
  while (at <= size && files.size() < MSG_INPUT_MAX_FILES) {
    const void* hit = memmem(bytes + at, size - at, MSG_INPUT_SEPARATOR, MSG_INPUT_SEPARATOR_LEN);
    size_t end = hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - bytes) : size;
    // A piece needs its style and number bytes; a shorter one is dropped and does not count
    // towards the maximum.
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

// Content that holds the separator itself would come back from SplitMsgInput as more than one
// piece.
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

std::string MsgInputName(uint8_t style, uint8_t number, FileKind* kind) {
  // Runs from 1 to 256. In 64 bits the sums below do not wrap: style 5 starts at 65536, and style
  // 8 runs from 4294967041 to 4294967296, just past 32 bits.
  uint64_t n = uint64_t(number) + 1;
  *kind = KIND_FILE;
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
    case 10: *kind = KIND_FOLDER; return digits + ".MSG";
    case 11: return "." + digits + ".MSG";
    case 12: return "-" + digits + ".MSG";
    default: *kind = KIND_FIFO; return digits + ".MSG";
  }
}

const char* const kConfigTextNames[CONFIG_TEXT_FILES] = {"FASTECHO.CFG", "a.cfg", "sub/b.cfg",
                                                         "sub/c.cfg"};

// Gives at least one file, even for an empty input, so a caller may use files[0] unchecked.
std::vector<std::string> SplitConfigText(const uint8_t* bytes, size_t size) {
  std::vector<std::string> files;
  size_t at = 0;
  while (files.size() < CONFIG_TEXT_FILES) {
    const void* hit = memmem(bytes + at, size - at, MSG_INPUT_SEPARATOR, MSG_INPUT_SEPARATOR_LEN);
    size_t end = hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - bytes) : size;
    // The last file takes the rest, separators and all.
    if (files.size() + 1 == CONFIG_TEXT_FILES) end = size;
    files.emplace_back(reinterpret_cast<const char*>(bytes) + at, end - at);
    // A separator at the very end does not stop here: the next round adds an empty file, which
    // differs from an absent one.
    if (end == size) break;
    at = end + MSG_INPUT_SEPARATOR_LEN;
  }
  return files;
}

std::vector<uint8_t> JoinConfigText(const std::vector<std::string>& files) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < files.size(); ++k) {
    if (k > 0) bytes.insert(bytes.end(), MSG_INPUT_SEPARATOR, MSG_INPUT_SEPARATOR + MSG_INPUT_SEPARATOR_LEN);
    bytes.insert(bytes.end(), files[k].begin(), files[k].end());
  }
  return bytes;
}
