#include "common/log.h"

#include <cstdarg>
#include <ctime>

#include "platform/sys_file.h"  // SysFflush: the line reaches the file at once

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The console line of a '*' message: the bare message and a newline.
void EchoError(const char* format, va_list args) {
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
}
}  // namespace

int LogWrite(FILE* log, char mark, const char* format, ...) {
  if (log == nullptr) {
    // Without a log the errors are all the sysop gets to see.
    if (mark == MARK_ERROR) {
      va_list args;
      va_start(args, format);
      EchoError(format, args);
      va_end(args);
    }
    return 1;
  }
  time_t now = time(nullptr);
  struct tm local;
  if (now != time_t(-1) && localtime_r(&now, &local) != nullptr) {
    fprintf(log, "%c %02u %s %02u:%02u:%02u DRAV ", mark, unsigned(local.tm_mday),
            kMonths[local.tm_mon], unsigned(local.tm_hour),
            unsigned(local.tm_min), unsigned(local.tm_sec));
  } else {
    fprintf(log, "%c ?? ??? ??:??:?? DRAV ", mark);
  }
  va_list args;
  va_start(args, format);
  if (mark == MARK_ERROR) {
    va_list echo;
    va_copy(echo, args);
    vfprintf(log, format, args);
    EchoError(format, echo);
    va_end(echo);
  } else {
    vfprintf(log, format, args);
  }
  va_end(args);
  fputc('\n', log);
  // Each line reaches the file as it is written: a run that is killed still
  // leaves its log.
  SysFflush(log);
  return 0;
}

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}
