#include "linker/msg_folder.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pwrite, close

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/msg_folder_area.h"
#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/sys_file.h"

namespace {

// The leading decimal number of a name, as an unsigned conversion reads it;
// beyond 32 bits it cannot name a message file and gives 0.
uint32_t LeadingNumber(const std::string& name) {
  errno = 0;
  const char* start = name.c_str();
  char* end = nullptr;
  unsigned long long value = strtoull(start, &end, 10);
  if (end == start || errno != 0 || value > 0xFFFFFFFFull) return 0;
  // A sign is accepted by the conversion, but "-5.MSG" names no message.
  for (const char* p = start; p < end; ++p) {
    if (*p == '-') return 0;
  }
  return uint32_t(value);
}

// The message file of `number`: "N.MSG", else "N.msg", else any spelling of
// the extension. The two usual spellings are tried first, so that patching a
// large folder does not list it once per message.
std::string MessageFile(const std::string& folder, uint32_t number) {
  std::string base = folder + "/" + std::to_string(number);
  if (IsPlainFile(base + ".MSG")) return base + ".MSG";
  if (IsPlainFile(base + ".msg")) return base + ".msg";
  return ResolveExtension(base, ".MSG");
}

uint16_t FileNumberOf(uint32_t position, const uint32_t* list) {
  if (position == 0) return 0;
  uint32_t number = list[position - 1];
  return number <= 0xFFFF ? uint16_t(number) : 0;
}

}  // namespace

uint32_t* ScanMsgFolder(const char* folder, uint32_t count) {
  if (count == 0) return nullptr;
  std::vector<std::string> names;
  if (FindFiles(std::string(folder) + "/*.MSG", &names) != FIND_OK) return nullptr;
  return NumberMsgFiles(names, count);
}

uint32_t* NumberMsgFiles(const std::vector<std::string>& names, uint32_t count) {
  if (count == 0 || names.empty()) return nullptr;
  uint32_t* list = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
  if (list == nullptr) return nullptr;
  uint32_t stored = 0;
  for (const std::string& name : names) {
    if (stored == count) break;
    uint32_t number = LeadingNumber(name);
    if (number != 0) list[stored++] = number;
  }
  std::sort(list, list + count);
  return list;
}

int PatchMsgLinks(const char* folder, uint32_t position, const uint32_t* list,
                  const XMSG* header) {
  uint32_t number = list[position - 1];
  if (number == 0) return 1;  // an unfilled slot names no file
  std::string path = MessageFile(folder, number);
  // Never O_CREAT; and not blocking, which a named pipe of the name would
  // do until some program read it: it fails to open instead.
  int fd = SysOpen(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  // A file shorter than its header is no message: writing at 184 would
  // lengthen it with zeros.
  struct stat st;
  int error = SysFstat(fd, &st) != 0 ? errno : 0;
  if (error != 0 || !S_ISREG(st.st_mode) || st.st_size < MSG_HEADER_SIZE) {
    SysClose(fd);
    errno = error;
    return 1;
  }
  uint8_t field[2];
  PutLe16(field, FileNumberOf(header->replyto, list));
  int rc = WriteFullyAt(fd, MSG_REPLYTO_OFS, field, 2);
  if (rc == 0) {
    PutLe16(field, FileNumberOf(header->replies[0], list));
    rc = WriteFullyAt(fd, MSG_NEXT_REPLY_OFS, field, 2);
  }
  if (rc != 0) error = errno;
  if (SysClose(fd) != 0 && rc == 0) {
    error = errno;
    rc = 1;
  }
  errno = error;
  return rc;
}
