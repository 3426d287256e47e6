#include "common/log.h"

#include <unistd.h>  // isatty

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/sys_file.h"  // SysFopen, SysFflush, SysFclose

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The log OpenLog opened, for the report of a failed write: the stream is
// passed down as an argument, but only the name tells the sysop which file.
struct OpenedLog {
  FILE* file = nullptr;
  std::string name;
  bool reported = false;  // a failed write was reported: never again
};
OpenedLog g_opened;

// Says once that the log cannot be written, with the system's reason.
void ReportWriteFailure(FILE* log, int error) {
  if (log != g_opened.file || g_opened.reported) return;
  g_opened.reported = true;
  printf("Can't write log file %s: %s\n", Printable(g_opened.name).c_str(), strerror(error));
  fflush(stdout);
}

// The message of a LogWrite call, formatted.
std::string Format(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    // Only a format the compiler's check let through fails; say so in place.
    text = format;
  } else if (size_t(n) < sizeof small) {
    text.assign(small, size_t(n));
  } else {
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

// Writes one prefixed line. Returns 0, or the errno of the failed write or
// flush.
int WriteLine(FILE* log, char mark, const std::string& message) {
  time_t now = time(nullptr);
  struct tm local;
  int put;
  if (now != time_t(-1) && localtime_r(&now, &local) != nullptr) {
    put = fprintf(log, "%c %02u %s %02u:%02u:%02u DRAV ", mark, unsigned(local.tm_mday),
                  kMonths[local.tm_mon], unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(local.tm_sec));
  } else {
    put = fprintf(log, "%c ?? ??? ??:??:?? DRAV ", mark);
  }
  int error = 0;
  if (put < 0 || fwrite(message.data(), 1, message.size(), log) != message.size() ||
      fputc('\n', log) == EOF) {
    error = errno;
  }
  // Each line reaches the file as it is written: a run that is killed still
  // leaves its log.
  if (SysFflush(log) != 0 && error == 0) error = errno;
  // A stream whose buffer failed before may say nothing new; its flag does.
  if (error == 0 && ferror(log)) error = EIO;
  return error;
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

FILE* OpenLog(const char* name) {
  FILE* log = SysFopen(name, "a");
  if (log == nullptr) {
    int error = errno;
    printf("Can't open log file %s! %s\n", Printable(name).c_str(), strerror(error));
    fflush(stdout);
    return nullptr;
  }
  g_opened.file = log;
  g_opened.name = name;
  g_opened.reported = false;
  return log;
}

int CloseLog(FILE* log) {
  if (log == nullptr) return 0;
  int rc = 0;
  if (SysFclose(log) != 0) {
    ReportWriteFailure(log, errno);
    rc = 1;
  }
  if (log == g_opened.file) g_opened = OpenedLog();
  return rc;
}

namespace {
std::string* g_console_capture = nullptr;
}  // namespace

void CaptureConsole(std::string* into) { g_console_capture = into; }

int LogWrite(FILE* log, char mark, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = Printable(Format(format, args));
  va_end(args);
  if (mark == MARK_ERROR) {
    // Without a log the errors are all the sysop gets to see.
    if (g_console_capture != nullptr) {
      *g_console_capture += message + "\n";
    } else {
      printf("%s\n", message.c_str());
      fflush(stdout);
    }
  }
  if (log == nullptr) return 1;
  int error = WriteLine(log, mark, message);
  if (error != 0) ReportWriteFailure(log, error);
  return 0;
}

namespace {
int g_failed_calls = 0;
}  // namespace

int FailedCallsReported() { return g_failed_calls; }

int LogReason(FILE* log, char mark, int error) {
  if (error == 0) return 1;
  ++g_failed_calls;
  return LogWrite(log, mark, "%s", strerror(error));
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Printable(const char* text) { return Printable(std::string(text)); }

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_console_capture != nullptr) {
    *g_console_capture += Format(format, args);
    va_end(args);
    return;
  }
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

void ConsoleProgress(const char* word) {
  if (g_console_capture != nullptr || !isatty(STDOUT_FILENO)) return;
  fputs(word, stdout);
  for (size_t i = strlen(word); i > 0; --i) fputc('\b', stdout);
  fflush(stdout);
}
