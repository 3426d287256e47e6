#include "packer/jam_compactor.h"

#include <fcntl.h>     // sync_file_range
#include <sys/stat.h>  // fstat: the sizes of the files

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"
#include "jam/formats.h"
#include "packer/retention.h"
#include "platform/base_lock.h"
#include "platform/file_io.h"
#include "platform/le.h"
#include "platform/read_window.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"

namespace {

// Both input files are read through windows of this many bytes, and both
// packed files written in pieces of it.
const size_t kWindowSize = 1 << 20;

// Read-ahead after a jump: headers in index order mostly lie in file order,
// and a window grows back to its whole size within a few reads.
const size_t kMinReadAhead = 16 << 10;

// What became of an index record (the low bits of its state).
const uint8_t REC_ABSENT = 0;  // stands for no message
const uint8_t REC_DAMAGED = 1;
const uint8_t REC_DELETED = 2;
const uint8_t REC_FOR_AGE = 3;
const uint8_t REC_READ = 4;
const uint8_t REC_OVER_MAX = 5;
const uint8_t REC_KEPT = 6;
const uint8_t REC_WHAT = 0x0F;
// For a message gone, the walk along the ReplyNext chain to the first kept
// message: on the walk, or done (its ReplyNext slot then holds the answer).
const uint8_t REC_WALKING = 0x40;
const uint8_t REC_WALKED = 0x80;

// A packed file, written through a buffer of kWindowSize bytes.
struct Output {
  FILE* file = nullptr;
  uint8_t* buf = nullptr;
  size_t len = 0;    // bytes in buf
  uint64_t pos = 0;  // bytes handed to the file before buf
};

uint64_t Position(const Output* out) { return out->pos + out->len; }

// Hands the buffer to the stream and asks the kernel to start writing it to
// disk now, so that the sync before the change waits for little more than the
// last piece.
int Flush(Output* out) {
  if (out->len != 0 && SysFwrite(out->buf, 1, out->len, out->file) != out->len) return 1;
#ifdef SYNC_FILE_RANGE_WRITE
  if (out->len != 0) SysSyncFileRange(fileno(out->file), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint
#endif
  out->pos += out->len;
  out->len = 0;
  return 0;
}

// Room for n (at most kWindowSize) more bytes; null on a write error.
uint8_t* Reserve(Output* out, size_t n) {
  if (out->len + n > kWindowSize && Flush(out) != 0) return nullptr;
  uint8_t* p = out->buf + out->len;
  out->len += n;
  return p;
}

}  // namespace

struct JamCompaction {
  int jhr_fd = -1;
  int jdt_fd = -1;
  FILE* log = nullptr;
  const Options* options = nullptr;
  const char* name = nullptr;
  uint64_t jhr_size = 0;
  uint64_t jdt_size = 0;
  ReadWindow jhr;
  ReadWindow jdt;
  uint8_t block[JAMBASE_SIZE] = {};  // the old header block, raw
  uint32_t base = 0;                 // its base_msg_num
  uint32_t records = 0;
  uint8_t* index = nullptr;    // the old index; becomes the new one in place
  uint8_t* state = nullptr;    // per record: REC_* and the walk's bits
  uint32_t* links = nullptr;   // per record: ReplyTo, Reply1st, ReplyNext
  uint8_t* subfields = nullptr;  // subfields too large for the window
  size_t subfields_size = 0;
  Output out_jhr;
  Output out_jdt;
  JamCompactStats stats;
  // Packing would change nothing but mod_counter: every message is kept,
  // each header and text where the packed files would put it.
  bool unchanged = false;
  uint64_t next_header = JAMBASE_SIZE;  // where the packed files would put
  uint64_t next_text = 0;               // the next kept header and text
  bool in_place = true;                 // every message so far is kept there
  JAMHDR judged{};                      // the header Judge read last
  ~JamCompaction() {
    free(index);
    free(state);
    free(links);
    free(subfields);
    free(out_jhr.buf);
    free(out_jdt.buf);
    CloseReadWindow(&jhr);
    CloseReadWindow(&jdt);
  }
};

namespace {

// A failed read or write, and the system's reason `error` (0 when a check
// failed, not a call). Return 1.
int ReadError(FILE* log, const char* what, int error) {
  LogWrite(log, MARK_WARNING, "Error reading %s", what);
  LogReason(log, MARK_WARNING, error);
  return 1;
}

int WriteError(FILE* log, int error) {
  LogWrite(log, MARK_WARNING, "Error writing to temporary file");
  LogReason(log, MARK_WARNING, error);
  return 1;
}

int OutOfMemory(FILE* log) {
  LogWrite(log, MARK_WARNING, "Out of memory");
  return 1;
}

// Takes the sizes, the header block and the index, and sets up the windows
// and the memory of the walk. 0, or 1 (logged).
int Start(JamCompaction* c, int jhr_fd, int jdt_fd, int jdx_fd) {
  c->jhr_fd = jhr_fd;
  c->jdt_fd = jdt_fd;
  struct stat st;
  if (SysFstat(jhr_fd, &st) != 0) return ReadError(c->log, "header file", errno);
  c->jhr_size = uint64_t(st.st_size);
  if (SysFstat(jdt_fd, &st) != 0) return ReadError(c->log, "text file", errno);
  c->jdt_size = uint64_t(st.st_size);
  if (SysFstat(jdx_fd, &st) != 0) return ReadError(c->log, "index file", errno);
  const uint64_t jdx_size = uint64_t(st.st_size);
  if (c->jhr_size < uint64_t(JAMBASE_SIZE)) {
    LogWrite(c->log, MARK_ERROR, "%s is not a JAM base: it is shorter than a header block",
             c->name);
    return 1;
  }
  errno = 0;
  if (ReadFullyAt(jhr_fd, 0, c->block, JAMBASE_SIZE) != 0) {
    return ReadError(c->log, "header file", errno);
  }
  JAMBASE b;
  if (DecodeJambase(c->block, &b) != 0) {
    LogWrite(c->log, MARK_ERROR, "%s is not a JAM base: its header block has no signature",
             c->name);
    return 1;
  }
  c->base = b.base_msg_num;
  c->stats.old_base_msg_num = b.base_msg_num;
  c->stats.old_active_msgs = b.active_msgs;
  c->stats.index_partial = jdx_size % JAMIDX_SIZE != 0;
  // Number 0 stands for no message in a link.
  if (c->base == 0) {
    LogWrite(c->log, MARK_ERROR,
             "%s: its header block numbers the messages from 0, a number no link can name",
             c->name);
    return 1;
  }
  // Every record must have a number, and so must the message after the last.
  if (jdx_size / JAMIDX_SIZE > uint64_t(UINT32_MAX - c->base)) {
    LogWrite(c->log, MARK_ERROR,
             "%s: its index holds more records than message numbers are left above %u",
             c->name, c->base);
    return 1;
  }
  c->records = uint32_t(jdx_size / JAMIDX_SIZE);
  c->stats.records = c->records;
  if ((c->options->flags & OPT_DEBUG) != 0) {
    LogWrite(c->log, MARK_DEBUG, "Index records: %u from number %u", c->records, c->base);
  }
  const size_t records = c->records;
  c->index = static_cast<uint8_t*>(malloc(records * JAMIDX_SIZE + 1));
  static_assert(REC_ABSENT == 0, "a record left alone stands for no message");
  c->state = static_cast<uint8_t*>(calloc(records + 1, 1));
  c->links = static_cast<uint32_t*>(calloc(records * 3 + 1, sizeof(uint32_t)));
  if (c->index == nullptr || c->state == nullptr || c->links == nullptr ||
      OpenReadWindow(&c->jhr, jhr_fd, c->jhr_size, kMinReadAhead, kWindowSize) != 0) {
    return OutOfMemory(c->log);
  }
  if (records != 0 && ReadFullyAt(jdx_fd, 0, c->index, records * JAMIDX_SIZE) != 0) {
    return ReadError(c->log, "index file", errno);
  }
  return 0;
}

// The n bytes of the header file at `ofs`, in the window or, when too many
// for it, in a buffer of their own; null after a failure (logged).
const uint8_t* HeaderBytes(JamCompaction* c, uint64_t ofs, size_t n) {
  if (n < kWindowSize) {
    const uint8_t* p = PeekAt(&c->jhr, ofs, n);
    if (p != nullptr) return p;
  }
  // Too many for the window, or a failed read, which ReadAt tells.
  if (c->subfields_size < n) {
    free(c->subfields);
    c->subfields = static_cast<uint8_t*>(malloc(n));
    c->subfields_size = c->subfields != nullptr ? n : 0;
    if (c->subfields == nullptr) {
      OutOfMemory(c->log);
      return nullptr;
    }
  }
  errno = 0;
  if (ReadAt(&c->jhr, ofs, c->subfields, n) == 0) return c->subfields;
  ReadError(c->log, "header file", errno);
  return nullptr;
}

const char* DamageText(int fault) {
  switch (fault) {
    case JAMHDR_OUT_OF_FILE: return "its index record names no header in the header file";
    case JAMHDR_BAD_SIGNATURE: return "its header has no signature";
    case JAMHDR_SUBFIELDS_OUT_OF_FILE: return "its subfields run past the end of the header file";
    case JAMHDR_BAD_NUMBER: return "its header bears another number";
    case JAMHDR_TEXT_OUT_OF_FILE: return "its text runs past the end of the text file";
    default: return "a subfield runs past the end of its header";
  }
}

// Damage of a subfield, beside CheckJamhdr's.
const int SUBFIELD_DAMAGED = 100;

// What becomes of the message of record k, whose header lies at `ofs`.
// Returns REC_*, or -1 after a failed read (logged). Keeps its links.
int Judge(JamCompaction* c, uint32_t k, uint32_t ofs) {
  const uint32_t number = c->base + k;
  int fault = CheckJamhdrOffset(ofs, c->jhr_size);
  JAMHDR h{};
  if (fault == JAMHDR_USABLE) {
    const uint8_t* raw = HeaderBytes(c, ofs, JAMHDR_SIZE);
    if (raw == nullptr) return -1;
    DecodeJamhdr(raw, &h);
    fault = CheckJamhdr(h, ofs, number, c->jhr_size, c->jdt_size);
  }
  if (fault == JAMHDR_USABLE) {
    const uint8_t* sub = HeaderBytes(c, uint64_t(ofs) + JAMHDR_SIZE, h.subfield_len);
    if (sub == nullptr) return -1;
    JamSubfieldWalk walk = StartSubfieldWalk(sub, h.subfield_len);
    JAMSUBFIELD sf;
    int found;
    while ((found = NextSubfield(&walk, &sf)) == JAMSUBFIELD_FOUND) {
    }
    if (found == JAMSUBFIELD_DAMAGED) fault = SUBFIELD_DAMAGED;
  }
  // A header of ours that says deleted is gone as deleted, whatever else is
  // wrong with it; one that may not be ours says nothing. The links of a
  // header of ours lead the kept messages past it when it goes; those of one
  // that may not be ours lead nowhere.
  const bool readable = fault != JAMHDR_OUT_OF_FILE && fault != JAMHDR_BAD_SIGNATURE;
  const bool deleted = readable && (h.attribute & JAM_MSG_DELETED) != 0;
  c->judged = h;
  if (readable) {
    uint32_t* links = c->links + size_t(k) * 3;
    links[0] = h.reply_to;
    links[1] = h.reply_1st;
    links[2] = h.reply_next;
  }
  if (deleted) return REC_DELETED;
  ++c->stats.active_found;
  if (fault != JAMHDR_USABLE) {
    LogWrite(c->log, MARK_WARNING, "%s: message %u is damaged (%s), dropped", c->name, number,
             DamageText(fault));
    return REC_DAMAGED;
  }
  int why;
  if (KeepJamMessage(h.attribute, h.date_written, h.date_processed, *c->options, &why)) {
    return REC_KEPT;
  }
  return why == DROPPED_READ ? REC_READ : REC_FOR_AGE;
}

// Judges every record of the old index, then applies max_msgs. 0, 1
// (logged), or JAM_COMPACT_INTERRUPTED.
int JudgeAll(JamCompaction* c) {
  JamCompactStats& st = c->stats;
  for (uint32_t k = 0; k < c->records; ++k) {
    if (StopSignal() != 0 || LeaseBroken()) return JAM_COMPACT_INTERRUPTED;
    JAMIDX x;
    DecodeJamidx(c->index + size_t(k) * JAMIDX_SIZE, &x);
    if (JamidxEmpty(x)) continue;  // REC_ABSENT
    const int what = Judge(c, k, x.hdr_offset);
    if (what < 0) return 1;
    c->state[k] = uint8_t(what);
    const JAMHDR& h = c->judged;
    if (what != REC_KEPT || x.hdr_offset != c->next_header || h.offset != c->next_text) {
      c->in_place = false;
    } else {
      c->next_header += JAMHDR_SIZE + uint64_t(h.subfield_len);
      c->next_text += h.txt_len;
    }
    switch (what) {
      case REC_DAMAGED: ++st.dropped_damaged; break;
      case REC_DELETED: ++st.dropped_deleted; break;
      case REC_FOR_AGE: ++st.dropped_for_age; break;
      case REC_READ: ++st.dropped_read; break;
      default: ++st.kept;
    }
  }
  TestPoint("headers judged");
  // Only the newest max_msgs of those kept survive: the lowest numbers go.
  const uint32_t max_msgs = c->options->max_msgs;
  uint32_t over = max_msgs != 0 && st.kept > max_msgs ? st.kept - max_msgs : 0;
  for (uint32_t k = 0; k < c->records && over != 0; ++k) {
    if (c->state[k] != REC_KEPT) continue;
    c->state[k] = REC_OVER_MAX;
    --over;
    --st.kept;
    ++st.dropped_over_max;
  }
  return 0;
}

bool Kept(const JamCompaction* c, uint32_t number) {
  return number >= c->base && number - c->base < c->records &&
         (c->state[number - c->base] & REC_WHAT) == REC_KEPT;
}

// The first kept message along the ReplyNext chain from the message gone of
// record k (0: none, or the chain loops). Every record walked keeps the
// answer, so that no chain is walked twice.
uint32_t FirstKeptAfter(JamCompaction* c, uint32_t k) {
  // The first walk finds the answer, marking its way; the second writes it
  // along the same way.
  uint32_t answer = 0;
  for (uint32_t at = k;;) {
    uint8_t& s = c->state[at];
    if (s & REC_WALKED) {
      answer = c->links[size_t(at) * 3 + 2];
      break;
    }
    if (s & REC_WALKING) break;  // a loop: 0
    if ((s & REC_WHAT) == REC_KEPT) {
      answer = c->base + at;
      break;
    }
    s |= REC_WALKING;
    const uint32_t next = c->links[size_t(at) * 3 + 2];
    if (next < c->base || next - c->base >= c->records) break;  // 0, or no record
    at = next - c->base;
  }
  for (uint32_t at = k; c->state[at] & REC_WALKING;) {
    uint8_t& s = c->state[at];
    const uint32_t next = c->links[size_t(at) * 3 + 2];
    c->links[size_t(at) * 3 + 2] = answer;
    s = uint8_t((s & REC_WHAT) | REC_WALKED);
    if (next < c->base || next - c->base >= c->records) break;
    at = next - c->base;
  }
  return answer;
}

// A Reply1st or ReplyNext link moved to the first kept message from the one
// it names.
uint32_t MovedLink(JamCompaction* c, uint32_t number) {
  if (number < c->base || number - c->base >= c->records) return 0;
  if (Kept(c, number)) return number;
  return FirstKeptAfter(c, number - c->base);
}

// Gives every kept message its links in the packed base.
void RethreadLinks(JamCompaction* c) {
  for (uint32_t k = 0; k < c->records; ++k) {
    if ((c->state[k] & REC_WHAT) != REC_KEPT) continue;
    uint32_t* links = c->links + size_t(k) * 3;
    const uint32_t to = Kept(c, links[0]) ? links[0] : 0;
    const uint32_t first = MovedLink(c, links[1]);
    const uint32_t next = MovedLink(c, links[2]);
    if (to != links[0] || first != links[1] || next != links[2]) ++c->stats.links_changed;
    links[0] = to;
    links[1] = first;
    links[2] = next;
  }
}

// Copies n bytes of `in` at `src` to the end of `out`.
int CopyRange(JamCompaction* c, ReadWindow* in, const char* what, uint64_t src, uint64_t n,
              Output* out) {
  while (n > 0) {
    if (out->len == kWindowSize && Flush(out) != 0) return WriteError(c->log, errno);
    const size_t piece = size_t(std::min<uint64_t>(n, kWindowSize - out->len));
    uint8_t* dst = Reserve(out, piece);
    errno = 0;
    if (ReadAt(in, src, dst, piece) != 0) return ReadError(c->log, what, errno);
    src += piece;
    n -= piece;
  }
  return 0;
}

// Writes the header block of the packed base.
int WriteHeaderBlock(JamCompaction* c) {
  uint8_t* p = Reserve(&c->out_jhr, JAMBASE_SIZE);
  if (p == nullptr) return WriteError(c->log, errno);
  memcpy(p, c->block, JAMBASE_SIZE);
  PutLe32(p + JAMBASE_MOD_COUNTER_OFS, GetLe32(c->block + JAMBASE_MOD_COUNTER_OFS) + 1);
  PutLe32(p + JAMBASE_ACTIVE_MSGS_OFS, c->stats.kept);
  PutLe32(p + JAMBASE_BASE_MSG_NUM_OFS, c->stats.new_base_msg_num);
  return 0;
}

// Copies the kept message of record k, whose header lies at `ofs`, to the
// packed files, and points its index record at its new header.
int CopyMessage(JamCompaction* c, uint32_t k, uint32_t ofs) {
  const uint64_t new_header = Position(&c->out_jhr);
  const uint64_t new_text = Position(&c->out_jdt);
  uint8_t* h = Reserve(&c->out_jhr, JAMHDR_SIZE);
  if (h == nullptr) return WriteError(c->log, errno);
  errno = 0;
  if (ReadAt(&c->jhr, ofs, h, JAMHDR_SIZE) != 0) return ReadError(c->log, "header file", errno);
  const uint32_t subfield_len = GetLe32(h + JAMHDR_SUBFIELD_LEN_OFS);
  const uint32_t text = GetLe32(h + JAMHDR_OFFSET_OFS);
  const uint32_t txt_len = GetLe32(h + JAMHDR_TXT_LEN_OFS);
  // Offsets in the packed files must fit their 32-bit fields.
  if (new_header > UINT32_MAX || new_text > UINT32_MAX) {
    LogWrite(c->log, MARK_ERROR, "%s: the packed base would not fit the offsets of its fields",
             c->name);
    return 1;
  }
  const uint32_t* links = c->links + size_t(k) * 3;
  PutLe32(h + JAMHDR_REPLY_TO_OFS, links[0]);
  PutLe32(h + JAMHDR_REPLY_1ST_OFS, links[1]);
  PutLe32(h + JAMHDR_REPLY_NEXT_OFS, links[2]);
  PutLe32(h + JAMHDR_OFFSET_OFS, uint32_t(new_text));
  if (CopyRange(c, &c->jhr, "header file", uint64_t(ofs) + JAMHDR_SIZE, subfield_len,
                &c->out_jhr) != 0 ||
      CopyRange(c, &c->jdt, "text file", text, txt_len, &c->out_jdt) != 0) {
    return 1;
  }
  PutLe32(c->index + size_t(k) * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS, uint32_t(new_header));
  return 0;
}

// Writes the packed base: the header block, then every kept message, then
// the new index. 0, 1 (logged), or JAM_COMPACT_INTERRUPTED.
int WritePacked(JamCompaction* c, FILE* temp_jhr, FILE* temp_jdt, FILE* temp_jdx) {
  c->out_jhr = Output();
  c->out_jdt = Output();
  c->out_jhr.file = temp_jhr;
  c->out_jdt.file = temp_jdt;
  c->out_jhr.buf = static_cast<uint8_t*>(malloc(kWindowSize));
  c->out_jdt.buf = static_cast<uint8_t*>(malloc(kWindowSize));
  if (c->out_jhr.buf == nullptr || c->out_jdt.buf == nullptr ||
      OpenReadWindow(&c->jhr, c->jhr_fd, c->jhr_size, kMinReadAhead, kWindowSize) != 0 ||
      OpenReadWindow(&c->jdt, c->jdt_fd, c->jdt_size, kMinReadAhead, kWindowSize) != 0) {
    return OutOfMemory(c->log);
  }
  uint32_t first = 0;
  while (first < c->records && (c->state[first] & REC_WHAT) != REC_KEPT) ++first;
  c->stats.new_base_msg_num = c->base + first;  // past the last record when none is kept
  if (WriteHeaderBlock(c) != 0) return 1;
  for (uint32_t k = first; k < c->records; ++k) {
    if (StopSignal() != 0 || LeaseBroken()) return JAM_COMPACT_INTERRUPTED;
    uint8_t* rec = c->index + size_t(k) * JAMIDX_SIZE;
    if ((c->state[k] & REC_WHAT) != REC_KEPT) {
      PutLe32(rec + JAMIDX_TO_CRC_OFS, JAM_NO_HEADER);
      PutLe32(rec + JAMIDX_HDR_OFFSET_OFS, JAM_NO_HEADER);
      continue;
    }
    if (CopyMessage(c, k, GetLe32(rec + JAMIDX_HDR_OFFSET_OFS)) != 0) return 1;
  }
  if (Flush(&c->out_jhr) != 0 || Flush(&c->out_jdt) != 0) return WriteError(c->log, errno);
  const size_t index_bytes = size_t(c->records - first) * JAMIDX_SIZE;
  if (index_bytes != 0 &&
      SysFwrite(c->index + size_t(first) * JAMIDX_SIZE, 1, index_bytes, temp_jdx) != index_bytes) {
    return WriteError(c->log, errno);
  }
  c->stats.jhr_bytes = Position(&c->out_jhr);
  c->stats.jdt_bytes = Position(&c->out_jdt);
  c->stats.index_bytes = index_bytes;
  return 0;
}

}  // namespace

int JudgeJamBase(int jhr_fd, int jdt_fd, int jdx_fd, const char* jhr_name, FILE* log,
                 const Options& options, JamCompaction** out) {
  *out = nullptr;
  JamCompaction* c = new (std::nothrow) JamCompaction();
  if (c == nullptr) return OutOfMemory(log);
  c->log = log;
  c->options = &options;
  c->name = jhr_name;
  int rc = Start(c, jhr_fd, jdt_fd, jdx_fd);
  if (rc == 0) rc = JudgeAll(c);
  if (rc == 0) RethreadLinks(c);
  // The window is opened again for the writing: a group holds many bases
  // judged at once.
  CloseReadWindow(&c->jhr);
  if (rc != 0) {
    delete c;
    return rc;
  }
  const JamCompactStats& st = c->stats;
  c->unchanged = c->in_place && st.dropped_deleted == 0 && st.dropped_damaged == 0 &&
                 st.kept == st.active_found && st.links_changed == 0 && !st.index_partial &&
                 st.old_active_msgs == st.kept && c->next_header == c->jhr_size &&
                 c->next_text == c->jdt_size &&
                 (c->records == 0 || (c->state[0] & REC_WHAT) == REC_KEPT);
  if (c->unchanged) {
    c->stats.new_base_msg_num = c->base;
    c->stats.jhr_bytes = c->jhr_size;
    c->stats.jdt_bytes = c->jdt_size;
    c->stats.index_bytes = uint64_t(c->records) * JAMIDX_SIZE;
  }
  *out = c;
  return 0;
}

bool JamBaseUnchanged(const JamCompaction* c) { return c->unchanged; }

const JamCompactStats& JamStatsOf(const JamCompaction* c) { return c->stats; }

int WriteJamBase(JamCompaction* c, FILE* temp_jhr, FILE* temp_jdt, FILE* temp_jdx) {
  const int rc = WritePacked(c, temp_jhr, temp_jdt, temp_jdx);
  free(c->out_jhr.buf);
  free(c->out_jdt.buf);
  c->out_jhr.buf = c->out_jdt.buf = nullptr;
  CloseReadWindow(&c->jhr);
  CloseReadWindow(&c->jdt);
  return rc;
}

void FreeJamCompaction(JamCompaction* c) { delete c; }

int CompactJamBase(int jhr_fd, int jdt_fd, int jdx_fd, FILE* temp_jhr, FILE* temp_jdt,
                   FILE* temp_jdx, const char* jhr_name, FILE* log, const Options& options,
                   JamCompactStats* stats) {
  JamCompaction* c = nullptr;
  int rc = JudgeJamBase(jhr_fd, jdt_fd, jdx_fd, jhr_name, log, options, &c);
  if (rc == 0) rc = WriteJamBase(c, temp_jhr, temp_jdt, temp_jdx);
  if (stats != nullptr && c != nullptr) *stats = c->stats;
  FreeJamCompaction(c);
  return rc;
}
