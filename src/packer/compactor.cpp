#include "packer/compactor.h"

#include <fcntl.h>     // sync_file_range
#include <sys/stat.h>  // fstat: size of the data file

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "packer/retention.h"
#include "platform/base_lock.h"
#include "platform/file_io.h"
#include "platform/le.h"
#include "platform/read_window.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "squish/formats.h"

namespace {

// Both files are handled in windows of this many bytes: the data file is read
// once along the chain without a system call per frame, and the packed file
// is written in large pieces instead of a flush and a seek per message.
const size_t kWindowSize = 1 << 20;


// Read-ahead after a jump in the chain. A chain in file order grows it back
// to the whole window within a few reads; a chain that jumps about (frames
// reused in any order) does not pull a whole window per frame.
const size_t kMinReadAhead = 16 << 10;

// The packed data file, written through a window. The header of the frame
// written last is held in the window (`hold`) until its successor is known and
// its next_frame link filled in, so links never need a seek back; only a frame
// larger than the window is written out before its link, which is then
// patched with a seek.
struct OutputWindow {
  FILE* file;
  uint8_t* buf;    // kWindowSize bytes
  uint64_t start;  // file offset of buf[0]
  size_t len;
  uint64_t hold;   // file offset of the held frame header; 0 = none
};

uint64_t Position(const OutputWindow* out) { return out->start + out->len; }

// Hands n bytes of the window to the stream and asks the kernel to start
// writing them to disk now, so that the sync before the swap waits for little
// more than the last window instead of the whole file.
int WriteOut(OutputWindow* out, size_t n) {
  if (n != 0 && SysFwrite(out->buf, 1, n, out->file) != n) return 1;
#ifdef SYNC_FILE_RANGE_WRITE
  SysSyncFileRange(fileno(out->file), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
#endif
  return 0;
}

int FlushWindow(OutputWindow* out) {
  if (WriteOut(out, out->len) != 0) return 1;
  out->start += out->len;
  out->len = 0;
  return 0;
}

// Writes out what lies before the held frame header and moves the rest to the
// front of the window; writes everything when that leaves too little room.
int MakeRoom(OutputWindow* out, size_t n) {
  if (out->len + n <= kWindowSize) return 0;
  size_t keep_from = out->hold >= out->start ? size_t(out->hold - out->start) : out->len;
  if (keep_from > 0) {
    if (WriteOut(out, keep_from) != 0) return 1;
    memmove(out->buf, out->buf + keep_from, out->len - keep_from);
    out->start += keep_from;
    out->len -= keep_from;
  }
  if (out->len + n <= kWindowSize) return 0;
  return FlushWindow(out);
}

// Room for n (at most kWindowSize) more bytes; null on a write error.
uint8_t* Reserve(OutputWindow* out, size_t n) {
  if (MakeRoom(out, n) != 0) return nullptr;
  uint8_t* p = out->buf + out->len;
  out->len += n;
  return p;
}

int Append(OutputWindow* out, const uint8_t* src, size_t n) {
  uint8_t* p = Reserve(out, n);
  if (p == nullptr) return 1;
  memcpy(p, src, n);
  return 0;
}

// Writes a 32-bit value at file offset ofs, which lies before Position().
int Patch32(OutputWindow* out, uint64_t ofs, uint32_t value) {
  if (ofs >= out->start) {
    PutLe32(out->buf + (ofs - out->start), value);
    return 0;
  }
  uint8_t bytes[4];
  PutLe32(bytes, value);
  if (FlushWindow(out) != 0) return 1;
  if (SysFseeko(out->file, off_t(ofs), SEEK_SET) != 0) return 1;
  if (SysFwrite(bytes, 1, 4, out->file) != 4) return 1;
  return SysFseeko(out->file, off_t(out->start), SEEK_SET) != 0 ? 1 : 0;
}

// Frame offsets already visited, to catch a chain that leads back into
// itself. Open addressing over non-zero 32-bit offsets; 0 marks a free slot.
// Grows with the frames actually visited, not with the header's claims.
struct VisitedSet {
  uint32_t* slots = nullptr;
  size_t mask = 0;  // slot count - 1, a power of two minus one
  size_t count = 0;
};

size_t SlotOf(uint32_t key, size_t mask) {
  return size_t((key * 0x9E3779B1u) ^ (key >> 15)) & mask;
}

// Returns 0 when added, 1 when already present, 2 when out of memory.
int Visit(VisitedSet* set, uint32_t key) {
  if ((set->count + 1) * 2 > set->mask + 1) {
    size_t new_size = set->slots == nullptr ? 1024 : (set->mask + 1) * 2;
    uint32_t* slots = static_cast<uint32_t*>(calloc(new_size, sizeof(uint32_t)));
    if (slots == nullptr) return 2;
    for (size_t i = 0; set->slots != nullptr && i <= set->mask; ++i) {
      uint32_t k = set->slots[i];
      if (k == 0) continue;
      size_t j = SlotOf(k, new_size - 1);
      while (slots[j] != 0) j = (j + 1) & (new_size - 1);
      slots[j] = k;
    }
    free(set->slots);
    set->slots = slots;
    set->mask = new_size - 1;
  }
  size_t j = SlotOf(key, set->mask);
  while (set->slots[j] != 0) {
    if (set->slots[j] == key) return 1;
    j = (j + 1) & set->mask;
  }
  set->slots[j] = key;
  ++set->count;
  return 0;
}

// One compaction: the walk along the old chain and the packed base it
// builds. Everything it allocates is released on every return.
struct Compaction {
  FILE* log;
  const Options* options;
  bool debug;
  SQBASE work;           // the header of the packed base
  uint32_t old_num_msg;  // messages the old header counts
  FOFS old_begin;        // the first frame of the old chain
  ReadWindow in;         // the data file
  OutputWindow out{nullptr, nullptr, uint64_t(SQBASE_SIZE), 0, 0};
  VisitedSet visited;
  uint8_t* index = nullptr;  // `capacity` records of SQIDX_SIZE bytes
  uint32_t capacity = 0;
  uint32_t max_capacity = 0;  // the most message frames the data file can hold
  uint32_t index_count = 0;
  // -$m: kept messages that the skip count does not protect and that must
  // still go, the oldest first, so that only the newest max_msgs stay.
  uint32_t over_max = 0;
  // The reply links of the kept messages that carry any, to clear those that
  // name a message which did not survive: per message its new frame offset, a
  // mask of its nonzero links (bit k for link k) and their values.
  std::vector<uint32_t> links;
  FOFS last_new_frame = 0;  // the frame appended last; 0 = none yet
  UMSGID last_umsgid = 0;   // the highest UMSGID kept so far
  CompactStats stats;
  ~Compaction() {
    free(index);
    CloseReadWindow(&in);
    free(out.buf);
    free(visited.slots);
  }
};

// A failed write or read, and the system's reason `error` (the errno of the
// call that failed; 0 when a check failed, not a call). Return 1.
int WriteError(FILE* log, int error) {
  LogWrite(log, MARK_WARNING, "Error writing to temporary file");
  LogReason(log, MARK_WARNING, error);
  return 1;
}

int ReadError(FILE* log, int error) {
  LogWrite(log, MARK_WARNING, "Error reading data file");
  LogReason(log, MARK_WARNING, error);
  return 1;
}

// Takes over the old header with every count and chain emptied, and, when it
// counts messages, sets up the windows and the memory of the new index.
int StartCompaction(Compaction* c, int data_fd, FILE* temp_data, const uint8_t* header) {
  DecodeSqbase(header, &c->work);
  c->old_num_msg = c->work.num_msg;
  c->old_begin = c->work.begin_frame;
  c->work.num_msg = c->work.high_msg = 0;
  c->work.begin_frame = c->work.last_frame = c->work.free_frame = c->work.last_free_frame = 0;
  c->out.file = temp_data;
  // A count of 0 before a chain that begins somewhere is a damaged count, not
  // an empty base: the chain decides, as for any other count.
  if (c->old_num_msg == 0 && c->old_begin == 0) return 0;
  if (c->debug) LogWrite(c->log, MARK_DEBUG, "Number of messages: %d", int(c->old_num_msg));

  struct stat st;
  if (SysFstat(data_fd, &st) != 0) return ReadError(c->log, errno);
  const uint64_t file_size = uint64_t(st.st_size);
  // Room for num_msg records to begin with, grown as the chain needs it, but
  // never for more than the file can hold frames of a whole message header:
  // a damaged count must not size the memory.
  const uint64_t min_frame = SQHDR_SIZE + XMSG_SIZE;
  uint64_t fit = file_size > uint64_t(SQBASE_SIZE) ? (file_size - SQBASE_SIZE) / min_frame : 0;
  c->max_capacity = uint32_t(std::min<uint64_t>(fit, UINT32_MAX / SQIDX_SIZE));
  c->capacity = std::min<uint32_t>(c->max_capacity, std::max<uint32_t>(c->old_num_msg, 1024));
  c->index = static_cast<uint8_t*>(malloc(size_t(c->capacity) * SQIDX_SIZE + 1));
  if (c->index == nullptr) {
    LogWrite(c->log, MARK_ERROR, "No memory for new area index");
    return 1;
  }
  c->out.buf = static_cast<uint8_t*>(malloc(kWindowSize));
  if (OpenReadWindow(&c->in, data_fd, file_size, kMinReadAhead, kWindowSize) != 0 ||
      c->out.buf == nullptr) {
    LogWrite(c->log, MARK_WARNING, "Out of memory");
    return 1;
  }
  return 0;
}

// What ReadFrame found at a link of the chain.
const int FRAME_READ_MESSAGE = 0;  // a message frame; its message header read
const int FRAME_READ_SKIP = 1;     // unusable: warned, the walk goes on
const int FRAME_READ_STOP = 2;     // the walk stops; the reason is logged

// Reads the frame at `here`, a link of the chain not visited before, into
// `frame` and `h`, and for a message frame its message header into `msg`.
int ReadFrame(Compaction* c, FOFS here, uint8_t* frame, SQHDR* h, uint8_t* msg) {
  FILE* log = c->log;
  if (c->debug) LogWrite(log, MARK_DEBUG, "Frame offset: %08x", unsigned(here));
  if (here < 0) {
    LogWrite(log, MARK_WARNING, "Error in area header");
    return FRAME_READ_STOP;
  }
  switch (Visit(&c->visited, uint32_t(here))) {
    case 0: break;
    case 1:
      LogWrite(log, MARK_WARNING, "Message chain loops back to frame %08x", unsigned(here));
      return FRAME_READ_STOP;
    default:
      LogWrite(log, MARK_WARNING, "Out of memory");
      return FRAME_READ_STOP;
  }
  if (ReadAt(&c->in, uint64_t(here), frame, SQHDR_SIZE) != 0) {
    ReadError(log, errno);
    return FRAME_READ_STOP;
  }
  TestPoint("frame read");
  DecodeSqhdr(frame, h);
  // The packer's rules: the message is copied as msg_length says, its layout
  // inside the frame unchecked; the file's end is checked for the messages
  // that are kept (AppendMessage).
  const int fault = CheckFrame(*h, 0, 0, 0);
  if (c->debug) LogWrite(log, MARK_DEBUG, "Frame ID: %08x", h->id);
  if (fault == FRAME_BAD_ID) {
    LogWrite(log, MARK_WARNING, "Invalid frame ID found, skipping frame");
    return FRAME_READ_SKIP;
  }
  if (c->debug) LogWrite(log, MARK_DEBUG, "Frame type: %d", int(h->frame_type));
  if (fault == FRAME_NOT_MESSAGE) {
    LogWrite(log, MARK_WARNING, "Non-message frame found in message chain, skipping frame");
    return FRAME_READ_SKIP;
  }
  if (c->debug) LogWrite(log, MARK_DEBUG, "Frame length: %d bytes", int(h->frame_length));
  if (fault == FRAME_EMPTY) {
    LogWrite(log, MARK_WARNING, "Zero-length frame found, skipping frame");
    return FRAME_READ_SKIP;
  }
  if (fault == FRAME_TOO_SHORT) {
    // Less than a message header: nothing in it can be a message.
    LogWrite(log, MARK_WARNING, "Frame too short for a message header, skipping frame");
    return FRAME_READ_SKIP;
  }
  if (ReadAt(&c->in, uint64_t(here) + SQHDR_SIZE, msg, XMSG_SIZE) != 0) {
    ReadError(log, errno);
    return FRAME_READ_STOP;
  }
  return FRAME_READ_MESSAGE;
}

// Gives the kept message `msg` a UMSGID above every one kept before it,
// repairing its own when it does not rise. Returns 0, or 1 when no id is left.
int RiseUmsgid(Compaction* c, uint8_t* msg) {
  UMSGID umsgid = GetLe32(msg + XMSG_UMSGID_OFS);
  if (umsgid > c->last_umsgid) {
    c->last_umsgid = umsgid;
    return 0;
  }
  if (c->last_umsgid == UINT32_MAX) {
    // The next id would wrap to 0, which means "no message".
    LogWrite(c->log, MARK_ERROR, "UMSGIDs exhausted: no id is left above ffffffff");
    return 1;
  }
  LogWrite(c->log, MARK_WARNING, "UMSGIDs out of sequence! Repaired.");
  ++c->stats.umsgids_repaired;
  ++c->last_umsgid;
  PutLe32(msg + XMSG_UMSGID_OFS, c->last_umsgid);
  return 0;
}

// Copies `n` bytes of the data file at `src` into the packed file.
int CopyBytes(Compaction* c, uint64_t src, size_t n) {
  while (n > 0) {
    size_t piece = std::min(n, kWindowSize);
    uint8_t* dst = Reserve(&c->out, piece);
    if (dst == nullptr) return WriteError(c->log, errno);
    if (ReadAt(&c->in, src, dst, piece) != 0) return ReadError(c->log, errno);
    src += piece;
    n -= piece;
  }
  return 0;
}

// Counts the message just appended at `new_frame` and adds its index record.
void AddIndexRecord(Compaction* c, uint64_t new_frame, const uint8_t* msg) {
  ++c->work.num_msg;
  c->work.high_msg = c->work.num_msg;
  uint8_t* rec = c->index + size_t(c->index_count) * SQIDX_SIZE;
  uint32_t hash = SquishHash(msg);
  PutLe32(rec + SQIDX_OFS_OFS, uint32_t(new_frame));
  PutLe32(rec + SQIDX_UMSGID_OFS, c->last_umsgid);
  PutLe32(rec + SQIDX_HASH_OFS, hash);
  if (c->debug) {
    LogWrite(c->log, MARK_DEBUG, "New Index %d: %08x/%08x/%08x", int(c->index_count),
             unsigned(new_frame), c->last_umsgid, hash);
  }
  ++c->index_count;
}

// Makes room for more index records than the header counted (a damaged
// count). Returns 0, or 1 (logged) when the file cannot hold more message
// frames (they overlap) or there is no memory.
int GrowIndex(Compaction* c) {
  if (c->capacity >= c->max_capacity) {
    LogWrite(c->log, MARK_WARNING, "Message frames overlap in data file");
    return 1;
  }
  const uint32_t capacity =
      uint32_t(std::min<uint64_t>(c->max_capacity, uint64_t(c->capacity) * 2));
  uint8_t* index = static_cast<uint8_t*>(realloc(c->index, size_t(capacity) * SQIDX_SIZE + 1));
  if (index == nullptr) {
    LogWrite(c->log, MARK_ERROR, "No memory for new area index");
    return 1;
  }
  c->index = index;
  c->capacity = capacity;
  return 0;
}

// Keeps the reply links of the message just appended at `new_frame`, when it
// carries any. Returns 0, or 1 (logged) when there is no memory.
int KeepLinks(Compaction* c, uint64_t new_frame, const uint8_t* msg) {
  uint32_t mask = 0;
  for (int k = 0; k <= MAX_REPLY; ++k) {
    if (GetLe32(msg + XMSG_REPLYTO_OFS + 4 * k) != 0) mask |= 1u << k;
  }
  if (mask == 0) return 0;
  try {
    c->links.push_back(uint32_t(new_frame));
    c->links.push_back(mask);
    for (int k = 0; k <= MAX_REPLY; ++k) {
      if (mask & (1u << k)) c->links.push_back(GetLe32(msg + XMSG_REPLYTO_OFS + 4 * k));
    }
  } catch (const std::bad_alloc&) {
    LogWrite(c->log, MARK_WARNING, "Out of memory");
    return 1;
  }
  return 0;
}

// Appends the kept message of the frame at `here` to the packed file, in a
// frame of its own size linked to the one appended before, and adds its index
// record. Returns 0, or 1 (logged) when it cannot be copied whole.
int AppendMessage(Compaction* c, FOFS here, const uint8_t* frame, const SQHDR& h,
                  uint8_t* msg) {
  FILE* log = c->log;
  if (c->index_count >= c->capacity && GrowIndex(c) != 0) return 1;
  // A message that runs past the end of the file cannot be copied whole;
  // nothing is allocated or written for it.
  if (CheckFrame(h, uint64_t(here), c->in.file_size, 0) == FRAME_OUT_OF_FILE) {
    return ReadError(log, 0);
  }
  // Every offset of the packed file must fit a FOFS.
  const uint64_t new_frame = Position(&c->out);
  if (new_frame + SQHDR_SIZE + h.msg_length > uint64_t(INT32_MAX)) return WriteError(log, 0);
  if (RiseUmsgid(c, msg) != 0) return 1;

  // Link the frame before to this one, then hold this one's header.
  OutputWindow* out = &c->out;
  if (c->last_new_frame != 0 &&
      Patch32(out, uint64_t(c->last_new_frame) + SQHDR_NEXT_FRAME_OFS, uint32_t(new_frame)) != 0) {
    return WriteError(log, errno);
  }
  out->hold = 0;
  uint8_t* new_hdr = Reserve(out, SQHDR_SIZE);
  if (new_hdr == nullptr) return WriteError(log, errno);
  out->hold = new_frame;
  memcpy(new_hdr, frame, SQHDR_SIZE);
  PutLe32(new_hdr + SQHDR_NEXT_FRAME_OFS, 0);
  PutLe32(new_hdr + SQHDR_PREV_FRAME_OFS, uint32_t(c->last_new_frame));
  PutLe32(new_hdr + SQHDR_FRAME_LENGTH_OFS, h.msg_length);
  if (Append(out, msg, XMSG_SIZE) != 0) return WriteError(log, errno);
  // Control information and text, copied as one block in window pieces.
  const uint64_t body = uint64_t(here) + SQHDR_SIZE + XMSG_SIZE;
  if (CopyBytes(c, body, h.msg_length - XMSG_SIZE) != 0) return 1;
  c->last_new_frame = FOFS(new_frame);
  AddIndexRecord(c, new_frame, msg);
  return KeepLinks(c, new_frame, msg);
}

// Checks the old index's record for the next message of the chain, at `here`.
void NoteIndexRecord(CompactStats* stats, FOFS here, const uint8_t* msg) {
  const uint32_t k = stats->messages++;
  if (stats->old_index == nullptr || !stats->index_matched) return;
  const uint8_t* rec = stats->old_index + size_t(k) * SQIDX_SIZE;
  stats->index_matched = k < stats->old_index_count && FOFS(GetLe32(rec)) == here &&
                         GetLe32(rec + SQIDX_UMSGID_OFS) == GetLe32(msg + XMSG_UMSGID_OFS) &&
                         GetLe32(rec + SQIDX_HASH_OFS) == SquishHash(msg);
}

// Walks the old chain from `begin`, appending every message that is kept.
// Returns 0, 1 (logged), or COMPACT_INTERRUPTED.
int WalkChain(Compaction* c, FOFS begin) {
  uint8_t frame[SQHDR_SIZE];
  uint8_t msg[XMSG_SIZE];
  FOFS cursor = begin;
  while (cursor != 0) {
    // A stop signal, or another program that opened the base: the work goes.
    if (StopSignal() != 0 || LeaseBroken()) return COMPACT_INTERRUPTED;
    const FOFS here = cursor;
    SQHDR h;
    const int found = ReadFrame(c, here, frame, &h, msg);
    if (found == FRAME_READ_STOP) return 1;
    cursor = h.next_frame;  // also past a frame that is skipped
    if (found == FRAME_READ_SKIP) {
      ++c->stats.dropped_damaged;
      continue;
    }
    NoteIndexRecord(&c->stats, here, msg);
    int why;
    if (!KeepMessage(msg, c->work, *c->options, &why)) {
      ++(why == DROPPED_READ ? c->stats.dropped_read : c->stats.dropped_for_age);
      continue;
    }
    if (why != KEPT_SKIPPED && c->over_max != 0) {
      --c->over_max;
      ++c->stats.dropped_over_max;
      continue;
    }
    if (AppendMessage(c, here, frame, h, msg) != 0) return 1;
    ++c->stats.kept;
  }
  return 0;
}

// -$m: counts the messages of the chain from `begin` that the other rules
// keep, and sets over_max to how many of them must still go. The walk reads
// what the real one reads and tells nothing: the real walk reports the same
// frames. Returns 0, or COMPACT_INTERRUPTED.
int CountOverMax(Compaction* c, FOFS begin) {
  const uint32_t max_msgs = c->options->max_msgs;
  // A file that cannot hold more message frames than that keeps them all.
  if (max_msgs == 0 || c->max_capacity <= max_msgs) return 0;
  FILE* log = c->log;
  const bool debug = c->debug;
  VisitedSet visited = c->visited;
  c->log = nullptr;
  c->debug = false;
  c->visited = VisitedSet{};
  SQBASE work = c->work;
  uint32_t kept = 0, skipped = 0;
  int rc = 0;
  uint8_t frame[SQHDR_SIZE];
  uint8_t msg[XMSG_SIZE];
  for (FOFS cursor = begin; cursor != 0;) {
    if (StopSignal() != 0 || LeaseBroken()) {
      rc = COMPACT_INTERRUPTED;
      break;
    }
    SQHDR h;
    const int found = ReadFrame(c, cursor, frame, &h, msg);
    if (found == FRAME_READ_STOP) break;  // the real walk stops there too
    cursor = h.next_frame;
    if (found == FRAME_READ_SKIP) continue;
    int why;
    if (!KeepMessage(msg, work, *c->options, &why)) continue;
    ++work.num_msg;
    ++(why == KEPT_SKIPPED ? skipped : kept);
  }
  free(c->visited.slots);
  c->visited = visited;
  c->log = log;
  c->debug = debug;
  // The skipped ones count towards the limit and never go for it.
  const uint32_t room = max_msgs > skipped ? max_msgs - skipped : 0;
  c->over_max = kept > room ? kept - room : 0;
  return rc;
}

// Clears, in the packed file, every reply link of a kept message that names
// no kept message (one dropped now, or gone before): the remaining replies
// move up to the first slots. The kept UMSGIDs rise along the index, so a
// link is looked up there. Returns 0, or 1 (logged).
int ClearLostLinks(Compaction* c) {
  const uint8_t* index = c->index;
  const uint32_t count = c->index_count;
  auto kept = [index, count](UMSGID id) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const UMSGID at = GetLe32(index + size_t(mid) * SQIDX_SIZE + SQIDX_UMSGID_OFS);
      if (at == id) return true;
      if (at < id) lo = mid + 1; else hi = mid;
    }
    return false;
  };
  const std::vector<uint32_t>& w = c->links;
  for (size_t at = 0; at < w.size();) {
    const uint64_t frame = w[at++];
    const uint32_t mask = w[at++];
    UMSGID links[1 + MAX_REPLY] = {};
    UMSGID cleared[1 + MAX_REPLY] = {};
    int replies = 0;
    bool changed = false;
    for (int k = 0; k <= MAX_REPLY; ++k) {
      if (!(mask & (1u << k))) continue;
      links[k] = w[at++];
      const bool named = kept(links[k]);
      changed = changed || !named;
      if (k == 0) {
        cleared[0] = named ? links[0] : 0;
      } else if (named) {
        cleared[1 + replies++] = links[k];
      }
    }
    // Slots that were not filled in order move up too only when a link goes.
    if (!changed) continue;
    uint8_t bytes[4 * (1 + MAX_REPLY)];
    for (int k = 0; k <= MAX_REPLY; ++k) PutLe32(bytes + 4 * k, cleared[k]);
    const uint64_t ofs = frame + SQHDR_SIZE + XMSG_REPLYTO_OFS;
    if (SysFseeko(c->out.file, off_t(ofs), SEEK_SET) != 0 ||
        SysFwrite(bytes, 1, sizeof bytes, c->out.file) != sizeof bytes) {
      return WriteError(c->log, errno);
    }
    ++c->stats.links_cleared;
  }
  return 0;
}

// Completes the packed header (chain ends, end_frame, a uid above every kept
// UMSGID) and writes it at offset 0, then the index records.
int FinishBase(Compaction* c, FILE* temp_data, FILE* temp_index) {
  FILE* log = c->log;
  SQBASE& work = c->work;
  if (work.num_msg != 0) work.begin_frame = SQBASE_SIZE;
  work.last_frame = c->last_new_frame;
  if (c->out.buf != nullptr && FlushWindow(&c->out) != 0) return WriteError(log, errno);
  work.end_frame = FOFS(Position(&c->out));
  if (ClearLostLinks(c) != 0) return 1;
  if (work.uid <= c->last_umsgid) {
    if (c->last_umsgid == UINT32_MAX) {
      // The base could take no new message: uid would wrap to 0.
      LogWrite(log, MARK_ERROR, "UMSGIDs exhausted: no id is left above ffffffff");
      return 1;
    }
    work.uid = c->last_umsgid + 1;
  }
  if (c->debug) {
    LogWrite(log, MARK_DEBUG, "First Frame: %08x", unsigned(work.begin_frame));
    LogWrite(log, MARK_DEBUG, "Last Frame:  %08x", unsigned(work.last_frame));
    LogWrite(log, MARK_DEBUG, "End Frame:   %08x", unsigned(work.end_frame));
    LogWrite(log, MARK_DEBUG, "UID:         %08x", work.uid);
  }
  uint8_t final_header[SQBASE_SIZE];
  EncodeSqbase(&work, final_header);
  if (SysFseeko(temp_data, 0, SEEK_SET) != 0 ||
      SysFwrite(final_header, 1, SQBASE_SIZE, temp_data) != size_t(SQBASE_SIZE)) {
    return WriteError(log, errno);
  }
  size_t index_bytes = size_t(c->index_count) * SQIDX_SIZE;
  if (index_bytes != 0 && SysFwrite(c->index, 1, index_bytes, temp_index) != index_bytes) {
    return WriteError(log, errno);
  }
  return 0;
}

}  // namespace

int CopyBaseHeader(int data_fd, FILE* temp_data, FILE* log, uint8_t* header) {
  errno = 0;
  if (ReadFullyAt(data_fd, 0, header, SQBASE_SIZE) != 0) {
    const int error = errno;  // 0 when the file is too short
    LogWrite(log, MARK_WARNING, "Error reading from data file");
    LogReason(log, MARK_WARNING, error);
    return 1;
  }
  if (SysFwrite(header, 1, SQBASE_SIZE, temp_data) != size_t(SQBASE_SIZE)) {
    return WriteError(log, errno);
  }
  return 0;
}

int CompactBase(int data_fd, FILE* temp_data, FILE* temp_index, FILE* log,
                const uint8_t* header, const Options& options, CompactStats* stats) {
  Compaction c;
  c.log = log;
  c.options = &options;
  c.debug = (options.flags & OPT_DEBUG) != 0;
  if (stats != nullptr) {
    c.stats.old_index = stats->old_index;
    c.stats.old_index_count = stats->old_index_count;
  }
  int rc = StartCompaction(&c, data_fd, temp_data, header);
  const bool walk = c.old_num_msg != 0 || c.old_begin != 0;
  if (rc == 0 && walk) rc = CountOverMax(&c, c.old_begin);
  if (rc == 0 && walk) rc = WalkChain(&c, c.old_begin);
  if (rc == 0) rc = FinishBase(&c, temp_data, temp_index);
  // An index with records beyond the chain's messages did not match either.
  if (c.stats.old_index != nullptr && c.stats.old_index_count != c.stats.messages) {
    c.stats.index_matched = false;
  }
  if (stats != nullptr) *stats = c.stats;
  return rc;
}
