#include "config/toss_list.h"

#include <cstring>

#include "common/log.h"
#include "platform/sys_file.h"

void ReadTossName(char* line) {
  const char* p = line;
  while (*p == ' ') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '\n' && p[n] != ' ') ++n;
  memmove(line, p, n);
  line[n] = '\0';
}

namespace {

// Drops a CR that ends the line: either "\r\n" at the end of the buffer, or a
// "\r" that filled the buffer when a "\n" comes next in the stream.
void DropCarriageReturn(char* line, FILE* file) {
  size_t len = strlen(line);
  if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') {
    line[len - 2] = '\n';
    line[len - 1] = '\0';
  } else if (len >= 1 && line[len - 1] == '\r') {
    int next = getc(file);
    if (next == '\n') line[len - 1] = '\0';
    if (next != EOF) ungetc(next, file);
  }
}

}  // namespace

int ReadTossList(const char* path, FILE* log,
                 const std::function<void(const char* name)>& handle) {
  LogWrite(log, MARK_INFO, "Reading file %s.", path);
  FILE* file = SysFopen(path, "r");
  if (file == nullptr) {
    LogWrite(log, MARK_ERROR, "Can't open %s!", path);
    return 3;
  }
  char line[TOSS_LINE_SIZE];
  while (!feof(file)) {
    if (SysFgets(line, sizeof line, file) == nullptr) {
      // Not at the end: a read error, which would otherwise repeat forever.
      if (ferror(file)) {
        LogWrite(log, MARK_WARNING, "Error reading file %s.", path);
        break;
      }
      continue;
    }
    DropCarriageReturn(line, file);
    ReadTossName(line);
    if (line[0] != '\0') handle(line);
  }
  SysFclose(file);
  return 0;
}
