#include "msgbase/msg_folder_area.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // read, close

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/sys_file.h"

namespace {

struct MsgFolderArea : MsgArea {
  std::string folder;
  // The files that can be opened by number: (number, file name), ascending.
  // Only a name that reads "<number>.MSG" in some letter case is one: "007.MSG"
  // counts towards the area's count but is not message 7.
  std::vector<std::pair<uint32_t, std::string>> files;
  std::vector<std::string> names;  // every *.MSG name listed, in name order
};

struct MsgFolderMessage : MsgHandle {
  XMSG header;
  std::string control;
  std::string text;
};

MsgFolderArea* AreaOf(MsgArea* area) { return static_cast<MsgFolderArea*>(area); }
MsgFolderMessage* MessageOf(MsgHandle* msg) { return static_cast<MsgFolderMessage*>(msg); }

// The number that the name "<digits>.MSG" stands for; false for other names
// and for numbers beyond 32 bits.
bool CanonicalNumber(const std::string& name, uint32_t* number) {
  if (name.size() < 5 || name[0] < '1' || name[0] > '9') return false;
  size_t digits = name.size() - 4;
  if (!EqualsNoCase(name.c_str() + digits, ".MSG") || digits > 10) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + uint64_t(name[i] - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *number = uint32_t(value);
  return true;
}

// Reads a whole file. Returns 0, or 1 when it cannot be read.
int ReadWholeFile(const std::string& path, std::string* out) {
  int fd = SysOpen(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  if (SysFstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SysClose(fd);
    return 1;
  }
  out->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t got = SysRead(fd, &(*out)[done], out->size() - done);
    if (got <= 0) break;
    done += size_t(got);
  }
  SysClose(fd);
  out->resize(done);  // a file that shrank meanwhile is taken as it is now
  return 0;
}

int CloseMsgFolderArea(MsgArea* area) {
  delete AreaOf(area);
  return 0;
}

MsgHandle* OpenMsgFolderMessage(MsgArea* area, uint32_t mode, uint32_t number) {
  if (mode != MSG_MODE_READ && mode != MSG_MODE_WRITE) return nullptr;
  MsgFolderArea* folder = AreaOf(area);
  auto it = std::lower_bound(
      folder->files.begin(), folder->files.end(), number,
      [](const std::pair<uint32_t, std::string>& f, uint32_t n) { return f.first < n; });
  if (it == folder->files.end() || it->first != number) return nullptr;
  std::string bytes;
  if (ReadWholeFile(folder->folder + "/" + it->second, &bytes) != 0) return nullptr;
  if (bytes.size() < size_t(MSG_HEADER_SIZE)) return nullptr;
  MsgFolderMessage* m = new (std::nothrow) MsgFolderMessage;
  if (m == nullptr) return nullptr;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  DecodeMsgHeader(raw, number, &m->header);
  size_t text_len = bytes.size() - MSG_HEADER_SIZE;
  const void* nul = memchr(raw + MSG_HEADER_SIZE, 0, text_len);
  if (nul != nullptr) text_len = size_t(static_cast<const uint8_t*>(nul) - raw) - MSG_HEADER_SIZE;
  m->control = MsgControlInfo(raw + MSG_HEADER_SIZE, text_len);
  m->text.assign(bytes, MSG_HEADER_SIZE, text_len);
  m->area = area;
  m->number = number;
  m->mode = mode;
  return m;
}

int CloseMsgFolderMessage(MsgHandle* msg) {
  delete MessageOf(msg);
  return 0;
}

int32_t ReadMsgFolderMessage(MsgHandle* msg, XMSG* header, uint32_t text_ofs,
                             uint32_t text_bytes, uint8_t* text, uint32_t ctrl_bytes,
                             uint8_t* ctrl) {
  MsgFolderMessage* m = MessageOf(msg);
  if (header != nullptr) *header = m->header;
  if (ctrl != nullptr && ctrl_bytes > 0) {
    size_t n = std::min<size_t>(ctrl_bytes, m->control.size());
    memcpy(ctrl, m->control.data(), n);
  }
  if (text == nullptr || text_bytes == 0 || text_ofs >= m->text.size()) return 0;
  size_t n = std::min<size_t>(text_bytes, m->text.size() - text_ofs);
  memcpy(text, m->text.data() + text_ofs, n);
  return int32_t(n);
}

// A folder's links are patched in the files by the linker itself: the header
// of a *.MSG file holds 16-bit links only, so the library writes nothing.
int WriteMsgFolderMessage(MsgHandle*, int, const XMSG*, const uint8_t*, uint32_t,
                          uint32_t, uint32_t, const uint8_t*) {
  return 1;
}

// In a folder the file number is the message's only identity.
UMSGID MsgFolderNumberToUmsgid(MsgArea*, uint32_t number) { return number; }

uint32_t MsgFolderControlInfoLength(MsgHandle* msg) {
  return uint32_t(MessageOf(msg)->control.size());
}

const MsgOps kMsgFolderOps = {
    CloseMsgFolderArea,   OpenMsgFolderMessage,    CloseMsgFolderMessage,
    ReadMsgFolderMessage, WriteMsgFolderMessage,   MsgFolderNumberToUmsgid,
    MsgFolderControlInfoLength, nullptr,                 nullptr,
    nullptr,              nullptr,
};

void CopyText(uint8_t* dst, const uint8_t* src, size_t width) {
  memcpy(dst, src, width);
  dst[width - 1] = 0;  // always terminated, even when the file's field is full
}

}  // namespace

void DecodeMsgHeader(const uint8_t* p, uint32_t number, XMSG* h) {
  memset(h, 0, sizeof *h);
  h->attr = GetLe16(p + MSG_ATTR_OFS);
  CopyText(h->from, p + MSG_FROM_OFS, sizeof h->from);
  CopyText(h->to, p + MSG_TO_OFS, sizeof h->to);
  CopyText(h->subj, p + MSG_SUBJ_OFS, sizeof h->subj);
  CopyText(h->ftsc_date, p + MSG_DATE_OFS, sizeof h->ftsc_date);
  // orig and dest: zone, net, node, point, 16 bits each.
  memcpy(h->orig + 0, p + MSG_ORIG_ZONE_OFS, 2);
  memcpy(h->orig + 2, p + MSG_ORIG_NET_OFS, 2);
  memcpy(h->orig + 4, p + MSG_ORIG_NODE_OFS, 2);
  memcpy(h->orig + 6, p + MSG_ORIG_POINT_OFS, 2);
  memcpy(h->dest + 0, p + MSG_DEST_ZONE_OFS, 2);
  memcpy(h->dest + 2, p + MSG_DEST_NET_OFS, 2);
  memcpy(h->dest + 4, p + MSG_DEST_NODE_OFS, 2);
  memcpy(h->dest + 6, p + MSG_DEST_POINT_OFS, 2);
  h->replyto = GetLe16(p + MSG_REPLYTO_OFS);
  h->replies[0] = GetLe16(p + MSG_NEXT_REPLY_OFS);
  h->umsgid = number;
}

std::string MsgControlInfo(const uint8_t* text, size_t len) {
  std::string control;
  size_t i = 0;
  while (i < len && text[i] != 0) {
    size_t end = i;
    while (end < len && text[end] != 0 && text[end] != '\r' && text[end] != '\n') ++end;
    if (text[i] == 0x01) control.append(reinterpret_cast<const char*>(text + i), end - i);
    if (end < len && text[end] == '\r') ++end;
    if (end < len && text[end] == '\n') ++end;
    i = end;
  }
  return control;
}

MsgArea* OpenMsgFolderArea(const char* folder) {
  if (folder[0] == '\0') return nullptr;  // "" + "/*.MSG" would list the root
  std::vector<std::string> names;
  int rc = FindFiles(std::string(folder) + "/*.MSG", &names);
  if (rc != FIND_OK && rc != FIND_NO_MORE_FILES) {
    SetMsgApiSystemError(errno);
    return nullptr;
  }
  MsgFolderArea* area = new (std::nothrow) MsgFolderArea;
  if (area == nullptr) {
    SetMsgApiSystemError(ENOMEM);
    return nullptr;
  }
  area->folder = folder;
  for (const std::string& name : names) {
    uint32_t number;
    if (CanonicalNumber(name, &number)) area->files.emplace_back(number, name);
  }
  // Two spellings of one number (12.MSG, 12.msg): the first by name is used.
  std::stable_sort(area->files.begin(), area->files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  area->type = MSGTYPE_MSG;
  area->num_msg = uint32_t(names.size());
  area->names = std::move(names);
  area->ops = &kMsgFolderOps;
  return area;
}

const std::vector<std::string>& MsgFolderNames(MsgArea* area) { return AreaOf(area)->names; }
