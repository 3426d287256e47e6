#include "msgbase/squish_area.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pread, pwrite, close

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_search.h"
#include "platform/le.h"

namespace {

// Bytes read at once when a message is opened: the frame header, the message
// header and, for most messages, all of the control information, so that the
// read pass costs one read per message.
const uint32_t PREFETCH_SIZE = 1024;

struct SquishArea : MsgArea {
  int fd;             // the data file, opened read-write
  uint64_t data_size; // bytes of the data file when the area was opened
  uint8_t* index;     // num_msg index records of SQIDX_SIZE bytes (malloc)
};

struct SquishMessage : MsgHandle {
  uint64_t frame;     // offset of the frame header in the data file
  SQHDR hdr;
  uint32_t cached;    // bytes of `head` read from `frame` on
  uint8_t head[PREFETCH_SIZE];
};

SquishArea* AreaOf(MsgArea* area) { return static_cast<SquishArea*>(area); }
SquishMessage* MessageOf(MsgHandle* msg) { return static_cast<SquishMessage*>(msg); }

// Reads exactly `len` bytes at `ofs`. Returns 0, or 1 on a short read.
int ReadAt(int fd, uint64_t ofs, uint8_t* dst, size_t len) {
  while (len > 0) {
    ssize_t got = pread(fd, dst, len, off_t(ofs));
    if (got <= 0) return 1;
    dst += got;
    ofs += uint64_t(got);
    len -= size_t(got);
  }
  return 0;
}

int CloseSquishArea(MsgArea* area) {
  SquishArea* sq = AreaOf(area);
  int rc = close(sq->fd) == 0 ? 0 : 1;
  free(sq->index);
  free(sq);
  return rc;
}

MsgHandle* OpenSquishMessage(MsgArea* area, uint32_t mode, uint32_t number) {
  SquishArea* sq = AreaOf(area);
  if (mode != MSG_MODE_READ && mode != MSG_MODE_WRITE) return nullptr;
  if (number == 0 || number > area->num_msg) return nullptr;
  // The frame that the index names must lie inside the data file, hold a
  // message frame, and hold the message header and control information within
  // the message, the message within the frame and the file.
  int64_t frame = int32_t(GetLe32(sq->index + size_t(number - 1) * SQIDX_SIZE));
  const uint64_t min_message = SQHDR_SIZE + XMSG_SIZE;
  if (frame < SQBASE_SIZE || uint64_t(frame) + min_message > sq->data_size) return nullptr;
  SquishMessage* m = static_cast<SquishMessage*>(malloc(sizeof(SquishMessage)));
  if (m == nullptr) return nullptr;
  uint64_t avail = sq->data_size - uint64_t(frame);
  m->cached = uint32_t(avail < PREFETCH_SIZE ? avail : PREFETCH_SIZE);
  bool ok = ReadAt(sq->fd, uint64_t(frame), m->head, m->cached) == 0 &&
            DecodeSqhdr(m->head, &m->hdr) == 0 &&
            m->hdr.frame_type == FRAME_NORMAL &&
            m->hdr.msg_length >= uint32_t(XMSG_SIZE) &&
            m->hdr.clen <= m->hdr.msg_length - XMSG_SIZE &&
            m->hdr.msg_length <= m->hdr.frame_length &&
            uint64_t(frame) + SQHDR_SIZE + m->hdr.msg_length <= sq->data_size;
  if (!ok) {
    free(m);
    return nullptr;
  }
  m->area = area;
  m->number = number;
  m->mode = mode;
  m->frame = uint64_t(frame);
  return m;
}

int CloseSquishMessage(MsgHandle* msg) {
  free(MessageOf(msg));
  return 0;
}

// Copies `len` bytes of the message from `ofs` (counted from the start of the
// frame), from the prefetched bytes when they hold them.
int CopyFromFrame(SquishMessage* m, uint64_t ofs, uint8_t* dst, uint32_t len) {
  if (ofs + len <= m->cached) {
    memcpy(dst, m->head + ofs, len);
    return 0;
  }
  return ReadAt(AreaOf(m->area)->fd, m->frame + ofs, dst, len);
}

int32_t ReadSquishMessage(MsgHandle* msg, XMSG* header, uint32_t text_ofs,
                          uint32_t text_bytes, uint8_t* text, uint32_t ctrl_bytes,
                          uint8_t* ctrl) {
  SquishMessage* m = MessageOf(msg);
  if (header != nullptr) DecodeXmsg(m->head + SQHDR_SIZE, header);
  const uint64_t ctrl_ofs = SQHDR_SIZE + XMSG_SIZE;
  if (ctrl != nullptr && ctrl_bytes > 0) {
    uint32_t n = ctrl_bytes < m->hdr.clen ? ctrl_bytes : m->hdr.clen;
    if (CopyFromFrame(m, ctrl_ofs, ctrl, n) != 0) return -1;
  }
  uint32_t text_len = m->hdr.msg_length - XMSG_SIZE - m->hdr.clen;
  if (text == nullptr || text_bytes == 0 || text_ofs >= text_len) return 0;
  uint32_t n = text_len - text_ofs < text_bytes ? text_len - text_ofs : text_bytes;
  if (CopyFromFrame(m, ctrl_ofs + m->hdr.clen + text_ofs, text, n) != 0) return -1;
  return int32_t(n);
}

int WriteSquishMessage(MsgHandle* msg, int append, const XMSG* header,
                       const uint8_t*, uint32_t text_len, uint32_t total_len,
                       uint32_t ctrl_len, const uint8_t*) {
  SquishMessage* m = MessageOf(msg);
  // Only the header is ever replaced: the frame keeps its size and place, so
  // no other byte of the data file and none of the index changes.
  if (msg->mode != MSG_MODE_WRITE || append != 0 || header == nullptr ||
      text_len != 0 || total_len != 0 || ctrl_len != 0) {
    return 1;
  }
  uint8_t bytes[XMSG_SIZE];
  EncodeXmsg(header, bytes);
  uint64_t at = m->frame + SQHDR_SIZE;
  ssize_t put = pwrite(AreaOf(msg->area)->fd, bytes, XMSG_SIZE, off_t(at));
  if (put != XMSG_SIZE) return 1;
  memcpy(m->head + SQHDR_SIZE, bytes, XMSG_SIZE);
  return 0;
}

UMSGID SquishNumberToUmsgid(MsgArea* area, uint32_t number) {
  if (number == 0 || number > area->num_msg) return 0;
  return GetLe32(AreaOf(area)->index + size_t(number - 1) * SQIDX_SIZE + 4);
}

uint32_t SquishControlInfoLength(MsgHandle* msg) { return MessageOf(msg)->hdr.clen; }

const MsgApi kSquishApi = {
    CloseSquishArea,    OpenSquishMessage,      CloseSquishMessage,
    ReadSquishMessage,  WriteSquishMessage,     SquishNumberToUmsgid,
    SquishControlInfoLength,
};

// Reads the index records of the first `wanted` messages, or as many as the
// index file holds. Returns 0 with *index (malloc, null when none) and *count.
int LoadIndex(const std::string& path, uint32_t wanted, uint8_t** index,
              uint32_t* count) {
  *index = nullptr;
  *count = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 1;
  }
  uint64_t records = uint64_t(st.st_size) / SQIDX_SIZE;
  uint32_t n = records < wanted ? uint32_t(records) : wanted;
  int rc = 0;
  if (n > 0) {
    size_t bytes = size_t(n) * SQIDX_SIZE;
    *index = static_cast<uint8_t*>(malloc(bytes));
    if (*index == nullptr || ReadAt(fd, 0, *index, bytes) != 0) {
      free(*index);
      *index = nullptr;
      rc = 1;
    } else {
      *count = n;
    }
  }
  close(fd);
  return rc;
}

}  // namespace

MsgArea* OpenSquishArea(const char* base) {
  if (base[0] == '\0') return nullptr;
  std::string data_path = ResolveExtension(base, ".SQD");
  std::string index_path = ResolveExtension(base, ".SQI");
  // Read-write from the start: a base that cannot be written is reported as
  // one that cannot be opened, rather than linked in memory and left unchanged.
  int fd = open(data_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  uint8_t raw[SQBASE_SIZE];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) < uint64_t(SQBASE_SIZE) ||
      ReadAt(fd, 0, raw, SQBASE_SIZE) != 0) {
    close(fd);
    return nullptr;
  }
  SQBASE header;
  DecodeSqbase(raw, &header);
  SquishArea* sq = static_cast<SquishArea*>(calloc(1, sizeof(SquishArea)));
  if (sq == nullptr) {
    close(fd);
    return nullptr;
  }
  // A num_msg beyond the index (a damaged header, or an index cut short) is
  // bounded by the records that are there: only they can be found.
  uint32_t count = 0;
  if (LoadIndex(index_path, header.num_msg, &sq->index, &count) != 0) {
    close(fd);
    free(sq);
    return nullptr;
  }
  sq->type = MSGTYPE_SQUISH;
  sq->num_msg = count;
  sq->api = &kSquishApi;
  sq->fd = fd;
  sq->data_size = uint64_t(st.st_size);
  return sq;
}
