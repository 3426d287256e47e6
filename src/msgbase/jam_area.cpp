#include "msgbase/jam_area.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msgbase/jam_files.h"
#include "platform/file_io.h"
#include "platform/large_block.h"
#include "platform/le.h"
#include "platform/read_window.h"
#include "platform/sys_file.h"
#include "platform/write_map.h"

namespace {

// The header file is read through one window of the area: 1 MB at a time
// while headers are read in ascending file order, the tosser's layout, so that
// the header block and a whole small base come in one read; 1 KB after a jump
// (see ReadWindow).
const size_t WINDOW_MIN = 1024;
const size_t WINDOW_MAX = 1024 * 1024;

struct JamArea : MsgArea {
  BaseFiles files;        // the header file open read-write and locked
  int jhr_fd = -1;        // files.primary.fd
  uint64_t jdt_size = 0;
  uint32_t base_msg_num = 0;
  uint32_t headers = 0;       // index records that name a header
  uint8_t* index = nullptr;   // num_msg records of JAMIDX_SIZE bytes, index_bytes
  size_t index_bytes = 0;     // long (AllocIndex)
  uint8_t* opened = nullptr;  // a bit per position, set once it read as
                              // JAM_FOUND: only those are written (calloc)
  uint8_t* spill = nullptr;   // a header too long for the window (malloc)
  size_t spill_size = 0;
  ReadWindow data;        // the header file, as large as when it was locked
  WriteMap writes;        // the header file, for the links
  bool checked = false;   // the files were found unchanged before the first write
  bool changed = false;   // ... or changed: nothing is written
  uint64_t written = 0;   // headers whose links were written (or are held
                          // to be: FinishJamLinks takes back those that failed)
  int write_failed = 0;   // 1 once a write failed
  int write_error = 0;    // errno of the first write that failed
};

JamArea* AreaOf(MsgArea* area) { return static_cast<JamArea*>(area); }

// An index of a megabyte or more, read whole at once, lies in a mapping of its
// own, in huge pages where the kernel allows; a smaller one in the heap.
const size_t MAPPED_INDEX = 1024 * 1024;

uint8_t* AllocIndex(size_t bytes) {
  return static_cast<uint8_t*>(bytes >= MAPPED_INDEX ? MapBlock(bytes) : malloc(bytes));
}

void FreeIndex(uint8_t* index, size_t bytes) {
  if (bytes >= MAPPED_INDEX) {
    UnmapBlock(index, bytes);
  } else {
    free(index);
  }
}
const JamArea* AreaOf(const MsgArea* area) { return static_cast<const JamArea*>(area); }

bool IsOpened(const JamArea* ja, uint32_t pos) {
  return (ja->opened[(pos - 1) / 8] & (1u << ((pos - 1) % 8))) != 0;
}

uint32_t HeaderOffset(const JamArea* ja, uint32_t pos) {
  return GetLe32(ja->index + size_t(pos - 1) * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS);
}

// Frees the area, opened in full or in part, releasing the lock.
void FreeArea(JamArea* ja) {
  CloseWriteMap(&ja->writes);
  CloseReadWindow(&ja->data);
  CloseBaseFiles(&ja->files);
  FreeIndex(ja->index, ja->index_bytes);
  free(ja->opened);
  free(ja->spill);
  delete ja;
}

// Notes a failed write, errno saying why.
void NoteFailure(JamArea* ja) {
  if (ja->write_failed == 0) ja->write_error = errno;
  ja->write_failed = 1;
}

// Writes `len` bytes at `ofs` of the header file (the writer keeps the
// window true to them, so that reading them again gives what was written),
// or holds them to be written with others. 0/1.
int Store(JamArea* ja, uint64_t ofs, const uint8_t* src, uint32_t len) {
  if (WriteMapped(&ja->writes, ofs, src, len) != 0) {
    NoteFailure(ja);
    return 1;
  }
  return 0;
}

// Raises ModCounter of the header block by one, read afresh: the tosser
// rewrites the block at the end of a toss.
void RaiseModCounter(JamArea* ja) {
  uint8_t counter[4];
  if (ReadFullyAt(ja->jhr_fd, JAMBASE_MOD_COUNTER_OFS, counter, sizeof counter) != 0) {
    NoteFailure(ja);
    return;
  }
  PutLe32(counter, GetLe32(counter) + 1);
  Store(ja, JAMBASE_MOD_COUNTER_OFS, counter, sizeof counter);
}

// Returns 1 when any write failed.
int CloseJamArea(MsgArea* area) {
  JamArea* ja = AreaOf(area);
  FinishJamLinks(area);
  if (ja->written > 0) RaiseModCounter(ja);
  int rc = ja->write_failed;
  SetMsgApiSystemError(rc != 0 ? ja->write_error : 0);
  FreeArea(ja);
  return rc;
}

// The table's message operations, which do not fit a JAM message (see the
// header): they give nothing.
MsgHandle* OpenNoJamMessage(MsgArea*, uint32_t, uint32_t) { return nullptr; }
int CloseNoJamMessage(MsgHandle*) { return 1; }
int32_t ReadNoJamMessage(MsgHandle*, XMSG*, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*) {
  return -1;
}
int WriteNoJamMessage(MsgHandle*, int, const XMSG*, const uint8_t*, uint32_t, uint32_t,
                      uint32_t, const uint8_t*) {
  return 1;
}
uint32_t NoControlInfo(MsgHandle*) { return 0; }

UMSGID JamNumberOf(MsgArea* area, uint32_t pos) {
  if (pos == 0 || pos > area->num_msg) return 0;
  return AreaOf(area)->base_msg_num + (pos - 1);
}

const MsgOps kJamOps = {
    CloseJamArea,      OpenNoJamMessage, CloseNoJamMessage, ReadNoJamMessage,
    WriteNoJamMessage, JamNumberOf,      NoControlInfo,     nullptr,
    nullptr,           nullptr,          nullptr,
};

// True when the files are no longer as they were read (a program that ignores
// the lock may have changed the base): nothing may be written then. Looked at
// once, before the first write.
bool FoundChanged(JamArea* ja) {
  if (!ja->checked) {
    ja->checked = true;
    ja->changed = FilesChanged(ja->files);
  }
  return ja->changed;
}

// Reads the whole index in one read: its whole records, a trailing part of
// one left out. Returns 0, or 1 with errno (0 for a file that is no plain file,
// ENOMEM for an index too large to hold).
int LoadIndex(JamArea* ja) {
  // Not blocking: an index that is a named pipe would wait for a writer.
  int fd = SysOpen(ja->files.index.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  int error = SysFstat(fd, &st) != 0 ? errno : 0;
  int rc = error != 0 || !S_ISREG(st.st_mode) ? 1 : 0;
  const uint64_t records = rc == 0 ? uint64_t(st.st_size) / JAMIDX_SIZE : 0;
  if (rc == 0 && records >= UINT32_MAX) {
    error = ENOMEM;
    rc = 1;
  }
  if (rc == 0 && records > 0) {
    const size_t bytes = size_t(records) * JAMIDX_SIZE;
    ja->index = AllocIndex(bytes);
    ja->index_bytes = bytes;
    if (ja->index == nullptr) {
      error = ENOMEM;
      rc = 1;
    } else if (ReadFullyAt(fd, 0, ja->index, bytes) != 0) {
      error = errno;
      rc = 1;
    }
  }
  if (rc == 0) {
    ja->num_msg = uint32_t(records);
    for (uint32_t k = 0; k < ja->num_msg; ++k) {
      JAMIDX x;
      DecodeJamidx(ja->index + size_t(k) * JAMIDX_SIZE, &x);
      if (!JamidxEmpty(x)) ++ja->headers;
    }
  }
  SysClose(fd);
  errno = error;
  return rc;
}

// The size of the text file, as the files' module found it once the lock
// was taken. Returns 0, or 1 with errno (0 for a file that is no plain file).
int TextFileSize(const BaseFile& jdt, uint64_t* size) {
  struct stat st;
  if (!jdt.state.exists) {
    errno = jdt.state.error;
    return 1;
  }
  if (SysStat(jdt.path.c_str(), &st) != 0) return 1;
  if (!S_ISREG(st.st_mode)) {
    errno = 0;
    return 1;
  }
  *size = uint64_t(jdt.state.size);
  return 0;
}

// Reads the header block and checks it against the index. 0, or 1 with
// errno (0 for a damaged block).
int LoadHeaderBlock(JamArea* ja) {
  errno = 0;
  const uint8_t* raw = PeekAt(&ja->data, 0, JAMBASE_SIZE);
  if (raw == nullptr) return 1;  // errno 0 for a file too short
  JAMBASE b;
  const bool damaged = DecodeJambase(raw, &b) != 0 || b.base_msg_num == 0 ||
                       uint64_t(b.base_msg_num) + ja->num_msg - 1 > UINT32_MAX;
  if (damaged) {
    errno = 0;
    return 1;
  }
  ja->base_msg_num = b.base_msg_num;
  return 0;
}

// The bytes of a header and its subfields, `len` at `ofs`: from the window,
// or, for more than it holds, from a buffer of the area's own. Null when they
// cannot be read (errno).
const uint8_t* HeaderBytes(JamArea* ja, uint64_t ofs, size_t len) {
  if (len < WINDOW_MAX) return PeekAt(&ja->data, ofs, len);
  if (len > ja->spill_size) {
    uint8_t* buf = static_cast<uint8_t*>(realloc(ja->spill, len));
    if (buf == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    ja->spill = buf;
    ja->spill_size = len;
  }
  return ReadAt(&ja->data, ofs, ja->spill, len) == 0 ? ja->spill : nullptr;
}

// The data of a subfield up to its first NUL: the value a kludge line would
// carry.
uint32_t ValueLength(const JAMSUBFIELD& sf) {
  const void* nul = memchr(sf.data, 0, sf.dat_len);
  return nul == nullptr ? sf.dat_len : uint32_t(static_cast<const uint8_t*>(nul) - sf.data);
}

}  // namespace

MsgArea* OpenJamArea(const char* base) {
  if (base[0] == '\0') {
    SetMsgApiError(MSGERR_CANT_OPEN);
    return nullptr;
  }
  JamArea* ja = new (std::nothrow) JamArea();
  if (ja == nullptr) {
    SetMsgApiError(MSGERR_CANT_OPEN);
    SetMsgApiSystemError(ENOMEM);
    return nullptr;
  }
  // What an interrupted pack left behind is put right before anything is
  // read.
  if (!OpenBaseToLink(base, JAM_LAYOUT, &ja->files)) {
    delete ja;
    return nullptr;
  }
  ja->jhr_fd = ja->files.primary.fd;
  // As the files' module found the header file once it held the lock.
  const FileState& jhr = ja->files.primary.state;
  const uint64_t jhr_size = uint64_t(jhr.size);
  bool opened = false;
  errno = 0;
  if (!jhr.exists) {
    errno = jhr.error;
  } else if (LoadIndex(ja) != 0 || TextFileSize(ja->files.further[0], &ja->jdt_size) != 0) {
    // errno says why
  } else if (OpenReadWindow(&ja->data, ja->jhr_fd, jhr_size, WINDOW_MIN, WINDOW_MAX) != 0) {
    errno = ENOMEM;
  } else if (LoadHeaderBlock(ja) != 0) {
    // errno 0 for a damaged header block
  } else if ((ja->opened = static_cast<uint8_t*>(calloc(size_t(ja->num_msg) / 8 + 1, 1))) ==
             nullptr) {
    errno = ENOMEM;
  } else {
    opened = true;
  }
  if (!opened) {
    SetMsgApiSystemError(errno);
    SetMsgApiError(MSGERR_CANT_OPEN);
    FreeArea(ja);
    return nullptr;
  }
  OpenWriteMap(&ja->writes, ja->jhr_fd, jhr_size, &ja->data);
  ja->type = MSGTYPE_JAM;
  ja->ops = &kJamOps;
  return ja;
}

int ReadJamLinkInfo(MsgArea* area, uint32_t pos, JamLinkInfo* info) {
  JamArea* ja = AreaOf(area);
  *info = JamLinkInfo{};
  errno = 0;
  if (pos == 0 || pos > area->num_msg) return JAM_NO_MESSAGE;
  info->number = ja->base_msg_num + (pos - 1);
  JAMIDX x;
  DecodeJamidx(ja->index + size_t(pos - 1) * JAMIDX_SIZE, &x);
  if (JamidxEmpty(x)) return JAM_NO_MESSAGE;
  const uint64_t jhr_size = ja->data.file_size;
  if (CheckJamhdrOffset(x.hdr_offset, jhr_size) != JAMHDR_USABLE) {
    info->damage = JAMHDR_OUT_OF_FILE;
    return JAM_DAMAGED;
  }
  // The header alone first: its subfield_len is checked before it is used.
  const uint8_t* head = PeekAt(&ja->data, x.hdr_offset, JAMHDR_SIZE);
  if (head == nullptr) return JAM_DAMAGED;
  JAMHDR h;
  DecodeJamhdr(head, &h);
  int check = CheckJamhdr(h, x.hdr_offset, info->number, jhr_size, ja->jdt_size);
  if (check != JAMHDR_USABLE) {
    info->damage = check;
    return JAM_DAMAGED;
  }
  info->links[0] = h.reply_to;
  info->links[1] = h.reply_1st;
  info->links[2] = h.reply_next;
  if ((h.attribute & JAM_MSG_DELETED) != 0) return JAM_DELETED;
  const uint8_t* bytes = HeaderBytes(ja, x.hdr_offset, size_t(JAMHDR_SIZE) + h.subfield_len);
  if (bytes == nullptr) return JAM_DAMAGED;
  JamSubfieldWalk walk = StartSubfieldWalk(bytes + JAMHDR_SIZE, h.subfield_len);
  JAMSUBFIELD sf;
  int rc;
  while ((rc = NextSubfield(&walk, &sf)) == JAMSUBFIELD_FOUND) {
    if (sf.hi_id != 0) continue;
    if (sf.lo_id == JAMSF_MSGID && info->msgid == nullptr) {
      info->msgid = sf.data;
      info->msgid_len = ValueLength(sf);
    } else if (sf.lo_id == JAMSF_REPLYID && info->reply == nullptr) {
      info->reply = sf.data;
      info->reply_len = ValueLength(sf);
    }
  }
  if (rc != JAMSUBFIELD_END) {
    info->msgid = info->reply = nullptr;
    info->msgid_len = info->reply_len = 0;
    info->damage = JAMHDR_SUBFIELD_DAMAGED;
    return JAM_DAMAGED;
  }
  ja->opened[(pos - 1) / 8] |= uint8_t(1u << ((pos - 1) % 8));
  return JAM_FOUND;
}

int WriteJamLinks(MsgArea* area, uint32_t pos, const uint32_t* links) {
  JamArea* ja = AreaOf(area);
  if (pos == 0 || pos > area->num_msg || !IsOpened(ja, pos)) {
    SetMsgApiError(MSGERR_CANT_OPEN);
    return 1;
  }
  if (FoundChanged(ja)) {
    SetMsgApiError(MSGERR_CHANGED);
    return 1;
  }
  uint8_t bytes[JAMHDR_LINKS_SIZE];
  for (int k = 0; k < 3; ++k) PutLe32(bytes + 4 * k, links[k]);
  // The header passed its checks when it was read, against the file as it
  // was then; FoundChanged makes sure that it is still so.
  if (Store(ja, uint64_t(HeaderOffset(ja, pos)) + JAMHDR_LINKS_OFS, bytes, sizeof bytes) != 0) {
    SetMsgApiError(MSGERR_WRITE);
    return 1;
  }
  ++ja->written;
  return 0;
}

uint32_t FinishJamLinks(MsgArea* area) {
  JamArea* ja = AreaOf(area);
  const uint64_t failed = FinishWrites(&ja->writes);
  if (failed == 0) return 0;
  NoteFailure(ja);
  ja->written -= failed;
  SetMsgApiError(MSGERR_WRITE);
  return uint32_t(failed);
}

void PrepareJamLinks(MsgArea* area, const uint32_t* positions, uint32_t count) {
  JamArea* ja = AreaOf(area);
  if (FoundChanged(ja) || HoldWrites(&ja->writes, count, JAMHDR_LINKS_SIZE)) return;
  std::vector<uint64_t> offsets;
  try {
    offsets.reserve(count);
  } catch (const std::bad_alloc&) {
    return;  // the writes are made all the same
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t pos = positions[i];
    if (pos == 0 || pos > area->num_msg || !IsOpened(ja, pos)) continue;
    offsets.push_back(uint64_t(HeaderOffset(ja, pos)) + JAMHDR_LINKS_OFS);
  }
  PrepareWrites(&ja->writes, offsets.data(), offsets.size(), JAMHDR_LINKS_SIZE);
}

uint32_t JamBaseMsgNum(const MsgArea* area) { return AreaOf(area)->base_msg_num; }

uint32_t JamHeaderCount(const MsgArea* area) { return AreaOf(area)->headers; }
