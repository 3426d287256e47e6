#include "msgbase/squish_area.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pread, pwrite, close

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/squish_files.h"
#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/read_window.h"
#include "platform/sys_file.h"

namespace {

// The data file is read through one window of the area, from 1 KB up to
// 1 MB while messages are asked for in ascending file order, the usual layout.
const size_t WINDOW_MIN = 1024;
const size_t WINDOW_MAX = 1024 * 1024;

// The reply links of a message header, the only bytes that WriteMessage
// writes: replyto and the nine replies slots.
const int LINKS_OFS = XMSG_REPLYTO_OFS;
const int LINKS_SIZE = XMSG_UMSGID_OFS - XMSG_REPLYTO_OFS;

struct SquishArea : MsgArea {
  SquishFiles files;   // the data file open read-write and locked
  uint8_t* index;      // num_msg index records of SQIDX_SIZE bytes (malloc)
  ReadWindow data;     // the data file, as large as when the area was opened
  bool checked;          // the files were found unchanged before the first write
  bool changed;          // ... or changed: nothing is written
  int write_failed;      // 1 once writing the file failed
  int write_error;       // errno of the first write that failed
};

struct SquishMessage : MsgHandle {
  uint64_t frame;      // offset of the frame header in the data file
  SQHDR hdr;
  uint8_t header[XMSG_SIZE];
};

SquishArea* AreaOf(MsgArea* area) { return static_cast<SquishArea*>(area); }
SquishMessage* MessageOf(MsgHandle* msg) { return static_cast<SquishMessage*>(msg); }

// Writes `len` bytes at `ofs` straight into the file, and into the window when
// it holds them, so that reading them again gives what was written.
int Store(SquishArea* sq, uint64_t ofs, const uint8_t* src, uint32_t len) {
  if (WriteFullyAt(sq->files.data_fd, ofs, src, len) != 0) {
    if (sq->write_failed == 0) sq->write_error = errno;
    sq->write_failed = 1;
    return 1;
  }
  NoteWritten(&sq->data, ofs, src, len);
  return 0;
}

// Releases the lock and closes the files. Returns 1 when any header could not
// be written.
int CloseSquishArea(MsgArea* area) {
  SquishArea* sq = AreaOf(area);
  int rc = sq->write_failed;
  SetMsgApiSystemError(rc != 0 ? sq->write_error : 0);
  CloseSquishFiles(&sq->files);
  CloseReadWindow(&sq->data);
  free(sq->index);
  delete sq;
  return rc;
}

MsgHandle* OpenSquishMessage(MsgArea* area, uint32_t mode, uint32_t number) {
  SquishArea* sq = AreaOf(area);
  if (mode != MSG_MODE_READ && mode != MSG_MODE_WRITE) return nullptr;
  if (number == 0 || number > area->num_msg) return nullptr;
  // The frame that the index names must hold a whole message inside the data
  // file, and that message must carry the UMSGID the index gives it.
  const uint8_t* rec = sq->index + size_t(number - 1) * SQIDX_SIZE;
  int64_t frame = int32_t(GetLe32(rec));
  const uint32_t head_size = SQHDR_SIZE + XMSG_SIZE;
  if (frame < SQBASE_SIZE || uint64_t(frame) + head_size > sq->data.file_size) return nullptr;
  uint8_t head[head_size];
  SQHDR hdr;
  bool ok = ReadAt(&sq->data, uint64_t(frame), head, head_size) == 0 &&
            DecodeSqhdr(head, &hdr) == 0 &&
            CheckFrame(hdr, uint64_t(frame), sq->data.file_size, FRAME_CHECK_LAYOUT) == FRAME_USABLE &&
            GetLe32(head + SQHDR_SIZE + XMSG_UMSGID_OFS) == GetLe32(rec + SQIDX_UMSGID_OFS);
  if (!ok) return nullptr;
  SquishMessage* m = static_cast<SquishMessage*>(malloc(sizeof(SquishMessage)));
  if (m == nullptr) return nullptr;
  m->area = area;
  m->number = number;
  m->mode = mode;
  m->frame = uint64_t(frame);
  m->hdr = hdr;
  memcpy(m->header, head + SQHDR_SIZE, XMSG_SIZE);
  return m;
}

int CloseSquishMessage(MsgHandle* msg) {
  free(MessageOf(msg));
  return 0;
}

int32_t ReadSquishMessage(MsgHandle* msg, XMSG* header, uint32_t text_ofs,
                          uint32_t text_bytes, uint8_t* text, uint32_t ctrl_bytes,
                          uint8_t* ctrl) {
  SquishMessage* m = MessageOf(msg);
  SquishArea* sq = AreaOf(msg->area);
  if (header != nullptr) DecodeXmsg(m->header, header);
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
  if (memcmp(bytes + LINKS_OFS, m->header + LINKS_OFS, LINKS_SIZE) == 0) return 0;
  // The last look before the first byte is written: a program that ignores
  // the lock may have changed the base since we read it.
  if (!sq->checked) {
    sq->checked = true;
    sq->changed = FilesChanged(sq->files);
  }
  if (sq->changed) {
    SetMsgApiError(MSGERR_CHANGED);
    return 1;
  }
  if (Store(sq, m->frame + SQHDR_SIZE + LINKS_OFS, bytes + LINKS_OFS, LINKS_SIZE) != 0) {
    SetMsgApiError(MSGERR_WRITE);
    return 1;
  }
  memcpy(m->header + LINKS_OFS, bytes + LINKS_OFS, LINKS_SIZE);
  return 0;
}

UMSGID SquishNumberToUmsgid(MsgArea* area, uint32_t number) {
  if (number == 0 || number > area->num_msg) return 0;
  return GetLe32(AreaOf(area)->index + size_t(number - 1) * SQIDX_SIZE + SQIDX_UMSGID_OFS);
}

uint32_t SquishControlInfoLength(MsgHandle* msg) { return MessageOf(msg)->hdr.clen; }

const MsgOps kSquishOps = {
    CloseSquishArea,    OpenSquishMessage,      CloseSquishMessage,
    ReadSquishMessage,  WriteSquishMessage,     SquishNumberToUmsgid,
    SquishControlInfoLength,
};

// Reads the index: exactly `wanted` records. Returns 0 with *index (malloc,
// null when none), 1 when it cannot be read (errno telling why, 0 for an
// index that is no plain file), or 2 when it holds more or fewer records than
// `wanted`.
int LoadIndex(const std::string& path, uint32_t wanted, uint8_t** index) {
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
  // What an interrupted pack left behind is put right before anything is read.
  // The files' module leaves errno as the call that failed set it.
  std::vector<BaseNote> notes;
  errno = 0;
  int opened = OpenSquishFiles(base, OPEN_TO_LINK, &sq->files, &notes);
  const int open_error = errno;
  if (opened == BASE_NO_LEASE) {
    notes.push_back({'*', "Unable to complete the interrupted pack of " + sq->files.data_name +
                              ": no lease can be had, so it cannot be told whether another "
                              "program has it open",
                     sq->files.lease_errno});
  }
  SetMsgApiNotes(notes);
  switch (opened) {
    case BASE_OPENED: break;
    case BASE_BUSY: case BASE_IN_USE: SetMsgApiError(MSGERR_BUSY); delete sq; return nullptr;
    case BASE_INTERRUPTED: SetMsgApiError(MSGERR_INTERRUPTED); delete sq; return nullptr;
    case BASE_LEFT_ALONE: case BASE_NO_LEASE:
      SetMsgApiError(MSGERR_LEFT_ALONE);
      delete sq;
      return nullptr;
    default:
      SetMsgApiSystemError(open_error);
      SetMsgApiError(MSGERR_CANT_OPEN);
      delete sq;
      return nullptr;
  }
  int error = 0;  // of the file call that failed
  uint8_t raw[SQBASE_SIZE];
  const int fd = sq->files.data_fd;
  struct stat st;
  bool readable = false;
  if (SysFstat(fd, &st) != 0) {
    error = errno;
  } else if (uint64_t(st.st_size) < uint64_t(SQBASE_SIZE)) {
    // too short for its header: a damaged base, no failed call
  } else if (ReadFullyAt(fd, 0, raw, SQBASE_SIZE) != 0 ||
             OpenReadWindow(&sq->data, fd, uint64_t(st.st_size), WINDOW_MIN, WINDOW_MAX) != 0) {
    error = errno;  // the read's, or malloc's ENOMEM
  } else {
    readable = true;
  }
  SQBASE header;
  int loaded = 1;
  if (readable) {
    DecodeSqbase(raw, &header);
    // An index of another length than the header's count is not this data
    // file's, or was cut short: links made through it would be wrong.
    loaded = LoadIndex(sq->files.index_path, header.num_msg, &sq->index);
    if (loaded == 1) error = errno;
  }
  if (loaded != 0) {
    SetMsgApiError(loaded == 2 ? MSGERR_INDEX : MSGERR_CANT_OPEN);
    SetMsgApiSystemError(error);
    CloseSquishFiles(&sq->files);
    CloseReadWindow(&sq->data);
    delete sq;
    return nullptr;
  }
  sq->type = MSGTYPE_SQUISH;
  sq->num_msg = header.num_msg;
  sq->ops = &kSquishOps;
  return sq;
}
