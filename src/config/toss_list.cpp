#include "config/toss_list.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "platform/ascii.h"
#include "platform/sys_file.h"

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// Bytes taken from the list per read.
const size_t kReadSize = 4096;

// The first word of the line being read, byte by byte across reads.
class LineReader {
 public:
  explicit LineReader(const std::function<void(const TossName&)>& handle) : handle_(handle) {}

  void Take(char c) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        EndLine();
        return;
      }
      Word('\r');  // a CR inside the line is a byte of it like any other
    }
    if (c == '\n') {
      EndLine();
    } else if (state_ == REST) {
      // whatever follows the first word is ignored
    } else if (c == '\r') {
      pending_cr_ = true;
    } else if (IsSeparator(c)) {
      if (state_ == IN_WORD) state_ = REST;
    } else {
      Word(c);
    }
  }

  // The last line needs no newline; a CR that ends the file ends it too.
  void EndFile() {
    pending_cr_ = false;
    EndLine();
  }

 private:
  enum State { LEADING, IN_WORD, REST };

  void Word(char c) {
    state_ = IN_WORD;
    if (name_.word.size() < TOSS_NAME_MAX) {
      name_.word += c;
    } else {
      name_.too_long = true;
    }
  }

  void EndLine() {
    if (!name_.word.empty()) handle_(name_);
    name_.word.clear();
    name_.too_long = false;
    state_ = LEADING;
  }

  const std::function<void(const TossName&)>& handle_;
  TossName name_{"", false};
  State state_ = LEADING;
  bool pending_cr_ = false;
};

}  // namespace

bool CanNameArea(const TossName& name) {
  return !name.too_long && name.word.find('\0') == std::string::npos;
}

std::string ShownName(const TossName& name) {
  return Printable(name.word) + (name.too_long ? "..." : "");
}

void ReadTossName(char* line) {
  const char* p = line;
  while (IsSeparator(*p)) ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '\n' && !IsSeparator(p[n])) ++n;
  memmove(line, p, n);
  line[n] = '\0';
}

int ReadTossList(const char* path, FILE* log,
                 const std::function<void(const TossName& name)>& handle) {
  LogWrite(log, MARK_INFO, "Reading file %s.", path);
  FILE* file = SysFopen(path, "r");
  if (file == nullptr) {
    const int error = errno;
    LogWrite(log, MARK_ERROR, "Can't open %s!", path);
    LogReason(log, MARK_ERROR, error);
    return 3;
  }
  LineReader reader(handle);
  char block[kReadSize];
  for (;;) {
    size_t got = SysFread(block, 1, sizeof block, file);
    for (size_t i = 0; i < got; ++i) reader.Take(block[i]);
    if (got == sizeof block) continue;
    if (!feof(file)) {
      // Not at the end: a read error, which would otherwise repeat forever.
      const int error = errno;
      LogWrite(log, MARK_WARNING, "Error reading file %s.", path);
      LogReason(log, MARK_WARNING, error);
      break;
    }
    reader.EndFile();
    break;
  }
  SysFclose(file);
  return 0;
}

bool FirstTimeNamed(const TossName& name, TossNamesSeen* seen) {
  std::string upper = name.word;
  for (char& c : upper) c = char(UpperAscii(static_cast<unsigned char>(c)));
  return seen->insert(std::move(upper)).second;
}
