#include "msgbase/squish_area.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pread, pwrite, close

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msgbase/squish_files.h"
#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/read_window.h"
#include "platform/sys_file.h"
#include "platform/write_map.h"

namespace {

// The data file is read through one window of the area: 1 MB at a time
// while messages are asked for in ascending file order, the usual layout, so
// that the base header and a whole small base come in one read; 1 KB after a
// jump (see ReadWindow).
const size_t WINDOW_MIN = 1024;
const size_t WINDOW_MAX = 1024 * 1024;

// The reply links of a message header, the only bytes that WriteMessage
// writes: replyto and the nine replies slots.
const int LINKS_OFS = XMSG_REPLYTO_OFS;
const int LINKS_SIZE = XMSG_UMSGID_OFS - XMSG_REPLYTO_OFS;

struct SquishMessage;

struct SquishArea : MsgArea {
  BaseFiles files;     // the data file open read-write and locked
  uint8_t* index;      // num_msg index records of SQIDX_SIZE bytes (malloc)
  uint8_t* opened;     // a bit per message, set once it opened: its frame
                       // passed the checks (calloc)
  SquishMessage* spare;  // a closed handle, kept for the next OpenMessage
  uint8_t* control;      // control information too long for the window (malloc)
  uint32_t control_size;
  ReadWindow data;     // the data file, as large as when the area was opened
  WriteMap writes;     // the data file, for the reply links
  bool checked;          // the files were found unchanged before the first write
  bool changed;          // ... or changed: nothing is written
  int write_failed;      // 1 once writing the file failed
  int write_error;       // errno of the first write that failed
};

struct SquishMessage : MsgHandle {
  uint64_t frame;      // offset of the frame header in the data file
  SQHDR hdr;
  uint8_t head[SQHDR_SIZE + XMSG_SIZE];  // as read: the frame header, then the message header
  uint8_t* header() { return head + SQHDR_SIZE; }
};

SquishArea* AreaOf(MsgArea* area) { return static_cast<SquishArea*>(area); }
SquishMessage* MessageOf(MsgHandle* msg) { return static_cast<SquishMessage*>(msg); }

// Notes a failed write, errno saying why.
void NoteFailure(SquishArea* sq) {
  if (sq->write_failed == 0) sq->write_error = errno;
  sq->write_failed = 1;
}

// Writes `len` bytes at `ofs` straight into the file (the writer keeps the
// window true to them, so that reading them again gives what was written),
// or holds them to be written with others.
int Store(SquishArea* sq, uint64_t ofs, const uint8_t* src, uint32_t len) {
  if (WriteMapped(&sq->writes, ofs, src, len) != 0) {
    NoteFailure(sq);
    return 1;
  }
  return 0;
}

// Makes the writes held since PrepareSquishReplyLinks. Returns the number of
// headers they could not write.
uint32_t FinishSquishReplyLinks(MsgArea* area) {
  SquishArea* sq = AreaOf(area);
  const uint64_t failed = FinishWrites(&sq->writes);
  if (failed == 0) return 0;
  NoteFailure(sq);
  SetMsgApiError(MSGERR_WRITE);
  return uint32_t(failed);
}

// Frees the area, opened in full or in part.
void FreeArea(SquishArea* sq) {
  CloseWriteMap(&sq->writes);
  CloseReadWindow(&sq->data);
  CloseBaseFiles(&sq->files);
  free(sq->index);
  free(sq->opened);
  free(sq->control);
  delete sq->spare;
  delete sq;
}

// Releases the lock and closes the files. Returns 1 when any header could not
// be written.
int CloseSquishArea(MsgArea* area) {
  SquishArea* sq = AreaOf(area);
  FinishSquishReplyLinks(area);
  int rc = sq->write_failed;
  SetMsgApiSystemError(rc != 0 ? sq->write_error : 0);
  FreeArea(sq);
  return rc;
}

const uint32_t HEAD_SIZE = SQHDR_SIZE + XMSG_SIZE;

// The frame offset of message `number` (1 to num_msg) as the index gives it,
// or -1 when no frame header and message header fit there inside the data
// file.
int64_t FrameOf(SquishArea* sq, uint32_t number) {
  int64_t frame = int32_t(GetLe32(sq->index + size_t(number - 1) * SQIDX_SIZE));
  if (frame < SQBASE_SIZE || uint64_t(frame) + HEAD_SIZE > sq->data.file_size) return -1;
  return frame;
}

// The checks of a message that opens: the frame that the index names holds a
// whole message inside the data file (`head`, HEAD_SIZE bytes read there, into
// *hdr), and that message carries the UMSGID the index gives it. Marks it
// opened. True when it passes.
bool Passes(SquishArea* sq, uint32_t number, uint64_t frame, const uint8_t* head, SQHDR* hdr) {
  const uint8_t* rec = sq->index + size_t(number - 1) * SQIDX_SIZE;
  if (DecodeSqhdr(head, hdr) != 0 ||
      CheckFrame(*hdr, frame, sq->data.file_size, FRAME_CHECK_LAYOUT) != FRAME_USABLE ||
      GetLe32(head + SQHDR_SIZE + XMSG_UMSGID_OFS) != GetLe32(rec + SQIDX_UMSGID_OFS)) {
    return false;
  }
  sq->opened[(number - 1) / 8] |= uint8_t(1u << ((number - 1) % 8));
  return true;
}

MsgHandle* OpenSquishMessage(MsgArea* area, uint32_t mode, uint32_t number) {
  SquishArea* sq = AreaOf(area);
  if (mode != MSG_MODE_READ && mode != MSG_MODE_WRITE) return nullptr;
  if (number == 0 || number > area->num_msg) return nullptr;
  int64_t frame = FrameOf(sq, number);
  if (frame < 0) return nullptr;
  SquishMessage* m = sq->spare;
  sq->spare = nullptr;
  if (m == nullptr) m = new (std::nothrow) SquishMessage();
  if (m == nullptr) return nullptr;
  if (ReadAt(&sq->data, uint64_t(frame), m->head, HEAD_SIZE) != 0 ||
      !Passes(sq, number, uint64_t(frame), m->head, &m->hdr)) {
    sq->spare = m;
    return nullptr;
  }
  m->area = area;
  m->number = number;
  m->mode = mode;
  m->frame = uint64_t(frame);
  return m;
}

int CloseSquishMessage(MsgHandle* msg) {
  SquishArea* sq = AreaOf(msg->area);
  delete sq->spare;
  sq->spare = MessageOf(msg);
  return 0;
}

int32_t ReadSquishMessage(MsgHandle* msg, XMSG* header, uint32_t text_ofs,
                          uint32_t text_bytes, uint8_t* text, uint32_t ctrl_bytes,
                          uint8_t* ctrl) {
  SquishMessage* m = MessageOf(msg);
  SquishArea* sq = AreaOf(msg->area);
  if (header != nullptr) DecodeXmsg(m->header(), header);
  const uint64_t ctrl_at = m->frame + SQHDR_SIZE + XMSG_SIZE;
  if (ctrl != nullptr && ctrl_bytes > 0) {
    uint32_t n = std::min(ctrl_bytes, m->hdr.clen);
    if (n > 0 && ReadAt(&sq->data, ctrl_at, ctrl, n) != 0) return -1;
  }
  uint32_t text_len = m->hdr.msg_length - XMSG_SIZE - m->hdr.clen;
  if (text == nullptr || text_bytes == 0 || text_ofs >= text_len) return 0;
  uint32_t n = std::min(text_len - text_ofs, text_bytes);
  if (ReadAt(&sq->data, ctrl_at + m->hdr.clen + text_ofs, text, n) != 0) return -1;
  return int32_t(n);
}

// True when the files are no longer as they were read (a program that ignores
// the lock may have changed the base): nothing may be written then. Looked at
// once, before the first write.
bool FoundChanged(SquishArea* sq) {
  if (!sq->checked) {
    sq->checked = true;
    sq->changed = FilesChanged(sq->files);
  }
  return sq->changed;
}

// Writes the LINKS_SIZE bytes of `links` over the reply links of the message
// header in the frame at `frame`. Before the first write the files must be
// found as they were read: a program that ignores the lock may have changed
// the base since. Returns 0, or 1 with MsgApiError set.
int StoreLinks(SquishArea* sq, uint64_t frame, const uint8_t* links) {
  if (FoundChanged(sq)) {
    SetMsgApiError(MSGERR_CHANGED);
    return 1;
  }
  if (Store(sq, frame + SQHDR_SIZE + LINKS_OFS, links, LINKS_SIZE) != 0) {
    SetMsgApiError(MSGERR_WRITE);
    return 1;
  }
  return 0;
}

// Writes the reply links of `header` (replyto and replies) and no other byte:
// the rest of the stored header may have been changed by its owner since we
// read it, and is not ours to write back.
int WriteSquishMessage(MsgHandle* msg, int append, const XMSG* header,
                       const uint8_t*, uint32_t text_len, uint32_t total_len,
                       uint32_t ctrl_len, const uint8_t*) {
  SquishMessage* m = MessageOf(msg);
  SquishArea* sq = AreaOf(msg->area);
  if (msg->mode != MSG_MODE_WRITE || append != 0 || header == nullptr ||
      text_len != 0 || total_len != 0 || ctrl_len != 0) {
    return 1;
  }
  uint8_t bytes[XMSG_SIZE];
  EncodeXmsg(header, bytes);
  if (memcmp(bytes + LINKS_OFS, m->header() + LINKS_OFS, LINKS_SIZE) == 0) return 0;
  if (StoreLinks(sq, m->frame, bytes + LINKS_OFS) != 0) return 1;
  memcpy(m->header() + LINKS_OFS, bytes + LINKS_OFS, LINKS_SIZE);
  return 0;
}

int WriteSquishLinks(MsgArea* area, uint32_t number, const UMSGID* links) {
  SquishArea* sq = AreaOf(area);
  if (number == 0 || number > area->num_msg ||
      (sq->opened[(number - 1) / 8] & (1u << ((number - 1) % 8))) == 0) {
    return 1;
  }
  uint8_t bytes[LINKS_SIZE];
  for (int k = 0; k <= MAX_REPLY; ++k) PutLe32(bytes + 4 * k, links[k]);
  // The frame passed its checks when the message opened, against the file as
  // it was then; StoreLinks makes sure that it is still so.
  uint64_t frame = uint64_t(int32_t(GetLe32(sq->index + size_t(number - 1) * SQIDX_SIZE)));
  return StoreLinks(sq, frame, bytes);
}

int ReadSquishLinkInfo(MsgArea* area, uint32_t number, UMSGID* links, const char** control,
                       uint32_t* control_len) {
  SquishArea* sq = AreaOf(area);
  if (number == 0 || number > area->num_msg) return 1;
  int64_t frame = FrameOf(sq, number);
  if (frame < 0) return 1;
  // Header and control information are used where the window holds them.
  const uint8_t* head = PeekAt(&sq->data, uint64_t(frame), HEAD_SIZE);
  SQHDR hdr;
  if (head == nullptr || !Passes(sq, number, uint64_t(frame), head, &hdr)) return 1;
  for (int k = 0; k <= MAX_REPLY; ++k) {
    links[k] = GetLe32(head + SQHDR_SIZE + XMSG_REPLYTO_OFS + 4 * k);
  }
  const uint8_t* ctrl = hdr.clen == 0 ? head + HEAD_SIZE
                                      : PeekAt(&sq->data, uint64_t(frame) + HEAD_SIZE, hdr.clen);
  if (ctrl == nullptr) {
    // More than the window holds: read into a buffer of the area's own.
    if (hdr.clen > sq->control_size) {
      uint8_t* buf = static_cast<uint8_t*>(realloc(sq->control, hdr.clen));
      if (buf == nullptr) return 1;
      sq->control = buf;
      sq->control_size = hdr.clen;
    }
    if (ReadAt(&sq->data, uint64_t(frame) + HEAD_SIZE, sq->control, hdr.clen) != 0) return 1;
    ctrl = sq->control;
  }
  *control = reinterpret_cast<const char*>(ctrl);
  *control_len = hdr.clen;
  return 0;
}

// Hands the offsets of the links to be written to the data file's writer,
// which chooses how to write them. Nothing is announced for a base found
// changed (nothing will be written), nor where a message did not open (it
// will not be written).
void PrepareSquishReplyLinks(MsgArea* area, const uint32_t* numbers, uint32_t count) {
  SquishArea* sq = AreaOf(area);
  if (FoundChanged(sq) || HoldWrites(&sq->writes, count, LINKS_SIZE)) return;
  std::vector<uint64_t> offsets;
  try {
    offsets.reserve(count);
  } catch (const std::bad_alloc&) {
    return;  // the writes are made all the same
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t number = numbers[i];
    if (number == 0 || number > area->num_msg ||
        (sq->opened[(number - 1) / 8] & (1u << ((number - 1) % 8))) == 0) {
      continue;
    }
    uint64_t frame = uint64_t(int32_t(GetLe32(sq->index + size_t(number - 1) * SQIDX_SIZE)));
    offsets.push_back(frame + SQHDR_SIZE + LINKS_OFS);
  }
  PrepareWrites(&sq->writes, offsets.data(), offsets.size(), LINKS_SIZE);
}

UMSGID SquishNumberToUmsgid(MsgArea* area, uint32_t number) {
  if (number == 0 || number > area->num_msg) return 0;
  return GetLe32(AreaOf(area)->index + size_t(number - 1) * SQIDX_SIZE + SQIDX_UMSGID_OFS);
}

uint32_t SquishControlInfoLength(MsgHandle* msg) { return MessageOf(msg)->hdr.clen; }

const MsgOps kSquishOps = {
    CloseSquishArea,    OpenSquishMessage,      CloseSquishMessage,
    ReadSquishMessage,  WriteSquishMessage,     SquishNumberToUmsgid,
    SquishControlInfoLength, WriteSquishLinks,      ReadSquishLinkInfo,
    PrepareSquishReplyLinks, FinishSquishReplyLinks,
};

// Reads the index: exactly *wanted records, or, when *wanted is 0 and
// `any_count` is set, whatever whole records it holds (their count goes to
// *wanted). Returns 0 with *index (malloc, null when none), 1 when it cannot
// be read (errno telling why, 0 for an index that is no plain file), or 2
// when it holds more or fewer records than wanted.
int LoadIndex(const std::string& path, bool any_count, uint32_t* wanted_count,
              uint8_t** index) {
  *index = nullptr;
  // Not blocking: an index that is a named pipe would wait for a writer.
  int fd = SysOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  int error = SysFstat(fd, &st) != 0 ? errno : 0;
  if (error != 0 || !S_ISREG(st.st_mode)) {
    SysClose(fd);
    errno = error;
    return 1;
  }
  if (*wanted_count == 0 && any_count && st.st_size % SQIDX_SIZE == 0 &&
      uint64_t(st.st_size) / SQIDX_SIZE <= UINT32_MAX) {
    *wanted_count = uint32_t(uint64_t(st.st_size) / SQIDX_SIZE);
  }
  const uint32_t wanted = *wanted_count;
  int rc = uint64_t(st.st_size) == uint64_t(wanted) * SQIDX_SIZE ? 0 : 2;
  if (rc == 0 && wanted > 0) {
    size_t bytes = size_t(wanted) * SQIDX_SIZE;
    *index = static_cast<uint8_t*>(malloc(bytes));
    if (*index == nullptr || ReadFullyAt(fd, 0, *index, bytes) != 0) {
      error = errno;  // malloc, too, says ENOMEM
      free(*index);
      *index = nullptr;
      rc = 1;
    }
  }
  SysClose(fd);
  errno = error;
  return rc;
}

}  // namespace

MsgArea* OpenSquishArea(const char* base) {
  if (base[0] == '\0') {
    SetMsgApiError(MSGERR_CANT_OPEN);
    return nullptr;
  }
  SquishArea* sq = new SquishArea();
  // What an interrupted pack left behind is put right before anything is
  // read.
  if (!OpenBaseToLink(base, SQUISH_LAYOUT, &sq->files)) {
    delete sq;
    return nullptr;
  }
  int error = 0;  // of the file call that failed
  uint8_t raw[SQBASE_SIZE];
  const int fd = sq->files.primary.fd;
  // As the files' module found the data file once it held the lock.
  const FileState& data = sq->files.primary.state;
  const uint64_t size = uint64_t(data.size);
  bool readable = false;
  if (!data.exists) {
    error = data.error;
  } else if (size < uint64_t(SQBASE_SIZE)) {
    // too short for its header: a damaged base, no failed call
  } else if (OpenReadWindow(&sq->data, fd, size, WINDOW_MIN, WINDOW_MAX) != 0) {
    error = ENOMEM;
  } else if (ReadAt(&sq->data, 0, raw, SQBASE_SIZE) != 0) {
    error = errno;  // 0 for a file cut short meanwhile
  } else {
    readable = true;
  }
  SQBASE header;
  int loaded = 1;
  if (readable) {
    DecodeSqbase(raw, &header);
    // An index of another length than the header's count is not this data
    // file's, or was cut short: links made through it would be wrong. But a
    // count of 0 before a chain that begins somewhere is a damaged count: the
    // index tells how many messages there are, and each is checked against
    // its frame when it is opened.
    const bool damaged_count = header.num_msg == 0 && header.begin_frame != 0;
    loaded = LoadIndex(sq->files.index.path, damaged_count, &header.num_msg, &sq->index);
    if (loaded == 1) error = errno;
    if (loaded == 0 && damaged_count && header.num_msg != 0) {
      std::vector<BaseNote> notes = MsgApiNotes();
      notes.push_back({'!', sq->files.primary.name + ": the base header counts no message, but its "
                                "index holds " + std::to_string(header.num_msg) +
                                "; they are linked by the index (PACK repairs the count)"});
      SetMsgApiNotes(notes);
    }
  }
  if (loaded != 0) {
    SetMsgApiError(loaded == 2 ? MSGERR_INDEX : MSGERR_CANT_OPEN);
    SetMsgApiSystemError(error);
    FreeArea(sq);
    return nullptr;
  }
  sq->opened = static_cast<uint8_t*>(calloc(size_t(header.num_msg) / 8 + 1, 1));
  if (sq->opened == nullptr) {
    SetMsgApiError(MSGERR_CANT_OPEN);
    FreeArea(sq);
    return nullptr;
  }
  OpenWriteMap(&sq->writes, fd, size, &sq->data);
  sq->type = MSGTYPE_SQUISH;
  sq->num_msg = header.num_msg;
  sq->ops = &kSquishOps;
  return sq;
}
