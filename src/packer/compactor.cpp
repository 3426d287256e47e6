#include "packer/compactor.h"

#include <fcntl.h>     // sync_file_range
#include <sys/stat.h>  // fstat: size of the data file

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "packer/retention.h"
#include "platform/le.h"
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

// A read-only window onto the data file.
struct InputWindow {
  FILE* file;
  uint64_t file_size;
  uint8_t* buf;    // kWindowSize bytes
  uint64_t start;  // file offset of buf[0]
  size_t len;      // valid bytes in buf
  size_t ahead;    // bytes to read at the next refill
};

// Copies n bytes from file offset ofs. Returns 0, or 1 when the file does not
// hold them whole or cannot be read.
int ReadAt(InputWindow* in, uint64_t ofs, uint8_t* dst, size_t n) {
  if (ofs > in->file_size || n > in->file_size - ofs) return 1;
  if (ofs >= in->start && ofs + n <= in->start + in->len) {
    memcpy(dst, in->buf + (ofs - in->start), n);
    return 0;
  }
  if (SysFseeko(in->file, off_t(ofs), SEEK_SET) != 0) return 1;
  if (n >= kWindowSize) return SysFread(dst, 1, n, in->file) == n ? 0 : 1;
  bool sequential = ofs >= in->start && ofs <= in->start + in->len;
  in->ahead = sequential ? std::min(in->ahead * 2, kWindowSize) : kMinReadAhead;
  uint64_t want = std::min<uint64_t>(in->file_size - ofs, std::max(in->ahead, n));
  in->start = ofs;
  in->len = SysFread(in->buf, 1, size_t(want), in->file);
  if (in->len < n) return 1;
  memcpy(dst, in->buf, n);
  return 0;
}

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
  sync_file_range(fileno(out->file), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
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

// Everything one CompactBase call allocates, released on every return.
struct Resources {
  uint8_t* index = nullptr;
  uint8_t* in_buf = nullptr;
  uint8_t* out_buf = nullptr;
  VisitedSet visited;
  ~Resources() {
    free(index);
    free(in_buf);
    free(out_buf);
    free(visited.slots);
  }
};

int WriteError(FILE* log) {
  LogWrite(log, MARK_WARNING, "Error writing to temporary file");
  return 1;
}

int ReadError(FILE* log) {
  LogWrite(log, MARK_WARNING, "Error reading data file");
  return 1;
}

}  // namespace

int CopyBaseHeader(FILE* data, FILE* temp_data, FILE* log, uint8_t* header) {
  if (SysFread(header, 1, SQBASE_SIZE, data) != size_t(SQBASE_SIZE)) {
    LogWrite(log, MARK_WARNING, "Error reading from data file");
    return 1;
  }
  if (SysFwrite(header, 1, SQBASE_SIZE, temp_data) != size_t(SQBASE_SIZE)) {
    return WriteError(log);
  }
  return 0;
}

int CompactBase(FILE* data, FILE* temp_data, FILE* temp_index, FILE* log,
                const uint8_t* header, const Options& options) {
  const bool debug = (options.flags & OPT_DEBUG) != 0;
  SQBASE work;
  DecodeSqbase(header, &work);
  const uint32_t old_num_msg = work.num_msg;
  const FOFS old_begin = work.begin_frame;
  work.num_msg = work.high_msg = 0;
  work.begin_frame = work.last_frame = work.free_frame = work.last_free_frame = 0;

  Resources res;
  uint32_t index_count = 0;
  FOFS last_new_frame = 0;
  UMSGID last_umsgid = 0;
  OutputWindow out{temp_data, nullptr, uint64_t(SQBASE_SIZE), 0, 0};

  if (old_num_msg != 0) {
    if (debug) LogWrite(log, MARK_DEBUG, "Number of messages: %d", int(old_num_msg));

    struct stat st;
    if (SysFstat(fileno(data), &st) != 0) return ReadError(log);
    const uint64_t file_size = uint64_t(st.st_size);

    // Room for num_msg records, but never more than the file can hold frames
    // of a whole message header: a damaged count must not size the memory.
    const uint64_t min_frame = SQHDR_SIZE + XMSG_SIZE;
    uint64_t fit = file_size > uint64_t(SQBASE_SIZE) ? (file_size - SQBASE_SIZE) / min_frame : 0;
    const uint32_t capacity = uint32_t(fit < old_num_msg ? fit : old_num_msg);
    res.index = static_cast<uint8_t*>(malloc(size_t(capacity) * SQIDX_SIZE + 1));
    if (res.index == nullptr) {
      LogWrite(log, MARK_ERROR, "No memory for new area index");
      return 1;
    }
    res.in_buf = static_cast<uint8_t*>(malloc(kWindowSize));
    res.out_buf = static_cast<uint8_t*>(malloc(kWindowSize));
    if (res.in_buf == nullptr || res.out_buf == nullptr) {
      LogWrite(log, MARK_WARNING, "Out of memory");
      return 1;
    }
    InputWindow in{data, file_size, res.in_buf, 0, 0, kMinReadAhead};
    out.buf = res.out_buf;

    uint8_t frame[SQHDR_SIZE];
    uint8_t msg[XMSG_SIZE];
    FOFS cursor = old_begin;
    while (cursor != 0) {
      if (StopSignal() != 0) return COMPACT_INTERRUPTED;
      const FOFS here = cursor;
      if (debug) LogWrite(log, MARK_DEBUG, "Frame offset: %08x", unsigned(here));
      if (here < 0) {
        LogWrite(log, MARK_WARNING, "Error in area header");
        return 1;
      }
      switch (Visit(&res.visited, uint32_t(here))) {
        case 0: break;
        case 1:
          LogWrite(log, MARK_WARNING, "Message chain loops back to frame %08x", unsigned(here));
          return 1;
        default:
          LogWrite(log, MARK_WARNING, "Out of memory");
          return 1;
      }
      if (ReadAt(&in, uint64_t(here), frame, SQHDR_SIZE) != 0) return ReadError(log);
      TestPoint("frame read");
      SQHDR h;
      DecodeSqhdr(frame, &h);
      cursor = h.next_frame;  // also for a frame that is rejected below
      // The packer's rules: the message is copied as msg_length says, its
      // layout inside the frame unchecked; the file's end is checked below,
      // for the messages that are kept.
      const int fault = CheckFrame(h, 0, 0, 0);

      if (debug) LogWrite(log, MARK_DEBUG, "Frame ID: %08x", h.id);
      if (fault == FRAME_BAD_ID) {
        LogWrite(log, MARK_WARNING, "Invalid frame ID found, skipping frame");
        continue;
      }
      if (debug) LogWrite(log, MARK_DEBUG, "Frame type: %d", int(h.frame_type));
      if (fault == FRAME_NOT_MESSAGE) {
        LogWrite(log, MARK_WARNING, "Non-message frame found in message chain, skipping frame");
        continue;
      }
      if (debug) LogWrite(log, MARK_DEBUG, "Frame length: %d bytes", int(h.frame_length));
      if (fault == FRAME_EMPTY) {
        LogWrite(log, MARK_WARNING, "Zero-length frame found, skipping frame");
        continue;
      }
      if (fault == FRAME_TOO_SHORT) {
        // Less than a message header: nothing in it can be a message.
        LogWrite(log, MARK_WARNING, "Frame too short for a message header, skipping frame");
        continue;
      }
      const uint64_t msg_start = uint64_t(here) + SQHDR_SIZE;
      if (ReadAt(&in, msg_start, msg, XMSG_SIZE) != 0) return ReadError(log);

      if (!KeepMessage(msg, work, options)) continue;

      if (index_count >= capacity) {
        LogWrite(log, MARK_WARNING,
                 index_count >= old_num_msg
                     ? "More messages in chain than in area header"
                     : "Message frames overlap in data file");
        return 1;
      }
      // A message that runs past the end of the file cannot be copied whole;
      // nothing is allocated or written for it.
      if (CheckFrame(h, uint64_t(here), file_size, 0) == FRAME_OUT_OF_FILE) return ReadError(log);
      // Every offset of the packed file must fit a FOFS.
      const uint64_t new_frame = Position(&out);
      if (new_frame + SQHDR_SIZE + h.msg_length > uint64_t(INT32_MAX)) return WriteError(log);

      UMSGID umsgid = GetLe32(msg + XMSG_UMSGID_OFS);
      if (umsgid > last_umsgid) {
        last_umsgid = umsgid;
      } else if (last_umsgid == UINT32_MAX) {
        // The next id would wrap to 0, which means "no message".
        LogWrite(log, MARK_ERROR, "UMSGIDs exhausted: no id is left above ffffffff");
        return 1;
      } else {
        LogWrite(log, MARK_WARNING, "UMSGIDs out of sequence! Repaired.");
        ++last_umsgid;
        PutLe32(msg + XMSG_UMSGID_OFS, last_umsgid);
      }

      // Link the frame before to this one, then hold this one's header.
      if (last_new_frame != 0 &&
          Patch32(&out, uint64_t(last_new_frame) + SQHDR_NEXT_FRAME_OFS,
                  uint32_t(new_frame)) != 0) {
        return WriteError(log);
      }
      out.hold = 0;
      uint8_t* new_hdr = Reserve(&out, SQHDR_SIZE);
      if (new_hdr == nullptr) return WriteError(log);
      out.hold = new_frame;
      memcpy(new_hdr, frame, SQHDR_SIZE);
      PutLe32(new_hdr + SQHDR_NEXT_FRAME_OFS, 0);
      PutLe32(new_hdr + SQHDR_PREV_FRAME_OFS, uint32_t(last_new_frame));
      PutLe32(new_hdr + SQHDR_FRAME_LENGTH_OFS, h.msg_length);
      if (Append(&out, msg, XMSG_SIZE) != 0) return WriteError(log);

      // Control information and text, copied as one block in window pieces.
      uint64_t src = msg_start + XMSG_SIZE;
      size_t remaining = h.msg_length - XMSG_SIZE;
      while (remaining > 0) {
        size_t piece = remaining < kWindowSize ? remaining : kWindowSize;
        uint8_t* dst = Reserve(&out, piece);
        if (dst == nullptr) return WriteError(log);
        if (ReadAt(&in, src, dst, piece) != 0) return ReadError(log);
        src += piece;
        remaining -= piece;
      }
      last_new_frame = FOFS(new_frame);

      ++work.num_msg;
      work.high_msg = work.num_msg;
      uint8_t* rec = res.index + size_t(index_count) * SQIDX_SIZE;
      uint32_t hash = SquishHash(msg);
      PutLe32(rec + SQIDX_OFS_OFS, uint32_t(new_frame));
      PutLe32(rec + SQIDX_UMSGID_OFS, last_umsgid);
      PutLe32(rec + SQIDX_HASH_OFS, hash);
      if (debug) {
        LogWrite(log, MARK_DEBUG, "New Index %d: %08x/%08x/%08x", int(index_count),
                 unsigned(new_frame), last_umsgid, hash);
      }
      ++index_count;
    }
  }

  if (work.num_msg != 0) work.begin_frame = SQBASE_SIZE;
  work.last_frame = last_new_frame;
  if (out.buf != nullptr && FlushWindow(&out) != 0) return WriteError(log);
  work.end_frame = FOFS(Position(&out));
  if (work.uid <= last_umsgid) {
    if (last_umsgid == UINT32_MAX) {
      // The base could take no new message: uid would wrap to 0.
      LogWrite(log, MARK_ERROR, "UMSGIDs exhausted: no id is left above ffffffff");
      return 1;
    }
    work.uid = last_umsgid + 1;
  }
  if (debug) {
    LogWrite(log, MARK_DEBUG, "First Frame: %08x", unsigned(work.begin_frame));
    LogWrite(log, MARK_DEBUG, "Last Frame:  %08x", unsigned(work.last_frame));
    LogWrite(log, MARK_DEBUG, "End Frame:   %08x", unsigned(work.end_frame));
    LogWrite(log, MARK_DEBUG, "UID:         %08x", work.uid);
  }
  uint8_t final_header[SQBASE_SIZE];
  EncodeSqbase(&work, final_header);
  if (SysFseeko(temp_data, 0, SEEK_SET) != 0 ||
      SysFwrite(final_header, 1, SQBASE_SIZE, temp_data) != size_t(SQBASE_SIZE)) {
    return WriteError(log);
  }
  size_t index_bytes = size_t(index_count) * SQIDX_SIZE;
  if (index_bytes != 0 && SysFwrite(res.index, 1, index_bytes, temp_index) != index_bytes) {
    return WriteError(log);
  }
  return 0;
}
