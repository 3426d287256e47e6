#include "support/squish_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/le.h"
#include "squish/formats.h"
#include "support/stand_in_io.h"

struct SquishWriter {
  std::string sqd_path;
  std::string sqi_path;
  WriterMode mode;
  int sqd = -1;  // open between messages, but in WRITER_REOPEN and between batches
  int sqi = -1;
  WriterStepHook hook;  // WRITER_THREE_STEP only
  unsigned batch = 0;     // messages per opening of the files; 0 = no limit
  unsigned in_batch = 0;  // messages stored since the files were opened
};

namespace {

// Index hash of the addressee "All" with MSGREAD clear.
const uint32_t ALL_HASH = 0x682C;

const char* const CONTROL_FORMAT = "\001MSGID: 2:5020/1 %08x";

// A base found inconsistent before anything of the message was written.
// Under the lock that is a failure; a writer without the lock may just have
// read the base in the middle of another program's rewrite, and reads again.
const int UNSTABLE = 3;
const int NO_LOCK_ATTEMPTS = 100;  // 10 ms apart

int Fail(const SquishWriter* w, const char* what) {
  fprintf(stderr, "squish_writer: %s: %s (%s)\n", w->sqd_path.c_str(), what,
          errno != 0 ? strerror(errno) : "inconsistent base");
  return 1;
}

// True when the file open as `fd` is no longer the one named `path` (it was
// replaced while open): what is written into it then is lost.
bool Replaced(int fd, const std::string& path) {
  struct stat open_st, named_st;
  return fstat(fd, &open_st) != 0 || stat(path.c_str(), &named_st) != 0 ||
         open_st.st_ino != named_st.st_ino || open_st.st_dev != named_st.st_dev;
}

// The message is stored as a tosser would store it; says so when a file we
// hold is no longer the one under its name (it was replaced while we had it
// open or were waiting for the lock), as the message is then lost or missing
// from the index.
void NoteReplaced(const SquishWriter* w, const std::string& token) {
  bool data_replaced = Replaced(w->sqd, w->sqd_path);
  if (data_replaced || Replaced(w->sqi, w->sqi_path)) {
    fprintf(stderr, "squish_writer: %s: %s stored into a replaced %s file\n",
            w->sqd_path.c_str(), token.c_str(), data_replaced ? "data" : "index");
  }
}

int Unstable(const SquishWriter* w, const char* what, bool quiet) {
  if (!quiet) Fail(w, what);
  return UNSTABLE;
}

// Opens both files; creates a missing one. An empty data file (just created,
// here or by a writer beside us) gets the header of an empty base, under the
// lock so that two writers starting at once write it only once.
int OpenFiles(SquishWriter* w, bool create) {
  int flags = O_RDWR | (create ? O_CREAT : 0);
  w->sqd = open(w->sqd_path.c_str(), flags, 0644);
  if (w->sqd < 0) return Fail(w, "cannot open the data file");
  w->sqi = open(w->sqi_path.c_str(), flags, 0644);
  if (w->sqi < 0) return Fail(w, "cannot open the index file");
  if (!create) return 0;
  if (w->mode != WRITER_NO_LOCK && StandInLock(w->sqd, F_WRLCK) != 0) {
    return Fail(w, "cannot lock the data file");
  }
  int rc = 0;
  struct stat st;
  if (fstat(w->sqd, &st) != 0) {
    rc = Fail(w, "cannot stat the data file");
  } else if (st.st_size == 0) {
    SQBASE b{};
    b.len = SQBASE_SIZE;
    b.sz_sqhdr = SQHDR_SIZE;
    b.uid = 1;
    b.end_frame = SQBASE_SIZE;
    uint8_t raw[SQBASE_SIZE];
    EncodeSqbase(&b, raw);
    if (StandInWrite(w->sqd, raw, sizeof raw, 0) != 0 || ftruncate(w->sqi, 0) != 0) {
      rc = Fail(w, "cannot write an empty base");
    }
  }
  if (w->mode != WRITER_NO_LOCK) StandInLock(w->sqd, F_UNLCK);
  return rc;
}

void CloseFiles(SquishWriter* w) {
  if (w->sqd >= 0) close(w->sqd);
  if (w->sqi >= 0) close(w->sqi);
  w->sqd = w->sqi = -1;
}

// The message of the frame: header, control information, text.
std::vector<uint8_t> MessageBytes(UMSGID umsgid, const std::string& token, uint32_t* clen) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  XMSG x{};
  memcpy(x.from, "Writer", 6);
  memcpy(x.to, "All", 3);
  memcpy(x.subj, "Stress", 6);
  x.date_written = x.date_arrived =
      MakeStamp(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  x.umsgid = umsgid;
  strftime(reinterpret_cast<char*>(x.ftsc_date), sizeof x.ftsc_date, "%d %b %y  %H:%M:%S",
           &local);
  char control[40];
  snprintf(control, sizeof control, CONTROL_FORMAT, umsgid);
  std::string text = "TOKEN:" + token + "\r";
  std::vector<uint8_t> msg(XMSG_SIZE);
  EncodeXmsg(&x, msg.data());
  *clen = uint32_t(strlen(control));
  msg.insert(msg.end(), control, control + *clen);
  msg.insert(msg.end(), text.begin(), text.end());
  return msg;
}

// Stores one message into the open (and locked) files. Returns 0, 1 or
// UNSTABLE; `quiet` keeps an UNSTABLE result off stderr.
int AppendMessage(SquishWriter* w, const std::string& token, bool quiet) {
  errno = 0;
  uint8_t raw[SQBASE_SIZE];
  if (StandInRead(w->sqd, raw, sizeof raw, 0) != 0) {
    return Unstable(w, "cannot read the base header", quiet);
  }
  SQBASE b;
  DecodeSqbase(raw, &b);
  // The index is read as a tosser reads it before it adds to it: whole.
  std::vector<uint8_t> index(size_t(b.num_msg) * SQIDX_SIZE);
  if (!index.empty() && StandInRead(w->sqi, index.data(), index.size(), 0) != 0) {
    struct stat ist;
    char what[100];
    snprintf(what, sizeof what, "index of %lld bytes, num_msg %u%s",
             fstat(w->sqi, &ist) == 0 ? (long long)ist.st_size : -1LL, b.num_msg,
             Replaced(w->sqi, w->sqi_path) ? ", the open index file was replaced" : "");
    return Unstable(w, what, quiet);
  }
  struct stat st;
  if (fstat(w->sqd, &st) != 0) return Fail(w, "cannot stat the data file");
  if (st.st_size < SQBASE_SIZE || st.st_size > 0x7FFFFFFF - 4096) {
    return Unstable(w, "data file size out of range", quiet);
  }
  FOFS frame = FOFS(st.st_size);
  FOFS prev = 0;
  if (b.num_msg > 0) {
    // Only the last frame's next_frame changes; its header must be a frame's.
    uint8_t last_raw[SQHDR_SIZE];
    SQHDR last;
    if (b.last_frame < SQBASE_SIZE || b.last_frame > frame - SQHDR_SIZE ||
        StandInRead(w->sqd, last_raw, sizeof last_raw, b.last_frame) != 0 ||
        DecodeSqhdr(last_raw, &last) != 0 || last.next_frame != 0) {
      return Unstable(w, "last_frame does not name the last frame", quiet);
    }
    prev = b.last_frame;
  }
  UMSGID umsgid = b.uid != 0 ? b.uid : 1;
  uint32_t clen = 0;
  std::vector<uint8_t> msg = MessageBytes(umsgid, token, &clen);
  SQHDR h{};
  h.id = SQHDRID;
  h.next_frame = 0;
  h.prev_frame = prev;
  h.frame_length = h.msg_length = uint32_t(msg.size());
  h.clen = clen;
  h.frame_type = FRAME_NORMAL;
  std::vector<uint8_t> bytes(SQHDR_SIZE);
  EncodeSqhdr(&h, bytes.data());
  bytes.insert(bytes.end(), msg.begin(), msg.end());
  if (StandInWrite(w->sqd, bytes.data(), bytes.size(), frame) != 0) {
    return Fail(w, "cannot write the frame");
  }
  // Linked in only once it is whole: first from the frame before it, then
  // from the index, and the header last.
  if (prev != 0) {
    uint8_t link[4];
    PutLe32(link, uint32_t(frame));
    if (StandInWrite(w->sqd, link, sizeof link, prev + SQHDR_NEXT_FRAME_OFS) != 0) {
      return Fail(w, "cannot link the frame");
    }
  } else {
    b.begin_frame = frame;
  }
  SQIDX x{frame, umsgid, ALL_HASH};
  uint8_t idx[SQIDX_SIZE];
  EncodeSqidx(&x, idx);
  off_t idx_ofs = off_t(b.num_msg) * SQIDX_SIZE;
  if (StandInWrite(w->sqi, idx, sizeof idx, idx_ofs) != 0) return Fail(w, "cannot write the index");
  // A longer index holds records of messages that no longer exist.
  struct stat ist;
  if (fstat(w->sqi, &ist) != 0 ||
      (ist.st_size > idx_ofs + SQIDX_SIZE && ftruncate(w->sqi, idx_ofs + SQIDX_SIZE) != 0)) {
    return Fail(w, "cannot trim the index");
  }
  b.num_msg += 1;
  b.high_msg = b.num_msg;
  b.last_frame = frame;
  b.end_frame = frame + FOFS(bytes.size());
  b.uid = umsgid + 1;
  EncodeSqbase(&b, raw);
  if (StandInWrite(w->sqd, raw, sizeof raw, 0) != 0) return Fail(w, "cannot write the base header");
  NoteReplaced(w, token);
  return 0;
}

// Step a of WRITER_THREE_STEP, under the lock: reserves index record `*pos`
// with a placeholder and the UMSGID `*umsgid`.
int Reserve(SquishWriter* w, uint32_t* pos, UMSGID* umsgid) {
  errno = 0;
  uint8_t raw[SQBASE_SIZE];
  if (StandInRead(w->sqd, raw, sizeof raw, 0) != 0) return Fail(w, "cannot read the base header");
  SQBASE b;
  DecodeSqbase(raw, &b);
  off_t idx_ofs = off_t(b.num_msg) * SQIDX_SIZE;
  struct stat ist;
  if (fstat(w->sqi, &ist) != 0) return Fail(w, "cannot stat the index file");
  if (ist.st_size < idx_ofs) return Fail(w, "index shorter than num_msg records");
  SQIDX x{PLACEHOLDER_OFS, PLACEHOLDER_UMSGID, PLACEHOLDER_HASH};
  uint8_t idx[SQIDX_SIZE];
  EncodeSqidx(&x, idx);
  if (StandInWrite(w->sqi, idx, sizeof idx, idx_ofs) != 0) return Fail(w, "cannot write the index");
  // A longer index holds records of messages that no longer exist.
  if (ist.st_size > idx_ofs + SQIDX_SIZE && ftruncate(w->sqi, idx_ofs + SQIDX_SIZE) != 0) {
    return Fail(w, "cannot trim the index");
  }
  *pos = b.num_msg;
  *umsgid = b.uid != 0 ? b.uid : 1;
  b.num_msg += 1;
  b.high_msg = b.num_msg;
  b.uid = *umsgid + 1;
  EncodeSqbase(&b, raw);
  if (StandInWrite(w->sqd, raw, sizeof raw, 0) != 0) return Fail(w, "cannot write the base header");
  return 0;
}

// Step b, under the lock: checks that record `pos` is still the placeholder,
// then writes a blank frame for `msg_length` bytes of message at the end of
// the data file and links it in. Returns its offset in `*frame`.
int LinkBlankFrame(SquishWriter* w, uint32_t pos, uint32_t msg_length, uint32_t clen,
                   FOFS* frame) {
  errno = 0;
  uint8_t raw[SQBASE_SIZE];
  if (StandInRead(w->sqd, raw, sizeof raw, 0) != 0) return Fail(w, "cannot read the base header");
  SQBASE b;
  DecodeSqbase(raw, &b);
  uint8_t idx[SQIDX_SIZE];
  SQIDX x{};
  if (b.num_msg > pos && StandInRead(w->sqi, idx, sizeof idx, off_t(pos) * SQIDX_SIZE) == 0) {
    DecodeSqidx(idx, &x);
  }
  if (b.num_msg <= pos || x.ofs != PLACEHOLDER_OFS || x.umsgid != PLACEHOLDER_UMSGID) {
    errno = 0;
    return Fail(w, "the index record reserved in step a is gone");
  }
  struct stat st;
  if (fstat(w->sqd, &st) != 0) return Fail(w, "cannot stat the data file");
  // The frame goes after both the file's end and end_frame: bytes past
  // end_frame belong to no frame, and a file cut short below end_frame
  // leaves no room that a frame may be given.
  int64_t end = b.end_frame > st.st_size ? int64_t(b.end_frame) : int64_t(st.st_size);
  if (b.end_frame < SQBASE_SIZE || end > 0x7FFFFFFF - 4096 - int64_t(msg_length)) {
    return Fail(w, "end_frame out of range");
  }
  FOFS prev = b.last_frame;
  if (prev != 0) {
    // Only the last frame's next_frame changes; its header must be a frame's.
    uint8_t last_raw[SQHDR_SIZE];
    SQHDR last;
    if (prev < SQBASE_SIZE || prev > end - SQHDR_SIZE ||
        StandInRead(w->sqd, last_raw, sizeof last_raw, prev) != 0 ||
        DecodeSqhdr(last_raw, &last) != 0 || last.next_frame != 0) {
      return Fail(w, "last_frame does not name the last frame");
    }
  } else if (b.begin_frame != 0) {
    return Fail(w, "begin_frame without a last_frame");
  }
  *frame = FOFS(end);
  SQHDR h{};
  h.id = SQHDRID;
  h.next_frame = 0;
  h.prev_frame = prev;
  h.frame_length = h.msg_length = msg_length;
  h.clen = clen;
  h.frame_type = FRAME_NORMAL;
  std::vector<uint8_t> blank(SQHDR_SIZE + size_t(msg_length));
  EncodeSqhdr(&h, blank.data());
  if (StandInWrite(w->sqd, blank.data(), blank.size(), *frame) != 0) {
    return Fail(w, "cannot write the frame");
  }
  if (prev != 0) {
    uint8_t link[4];
    PutLe32(link, uint32_t(*frame));
    if (StandInWrite(w->sqd, link, sizeof link, prev + SQHDR_NEXT_FRAME_OFS) != 0) {
      return Fail(w, "cannot link the frame");
    }
  } else {
    b.begin_frame = *frame;
  }
  b.last_frame = *frame;
  b.end_frame = *frame + FOFS(blank.size());
  EncodeSqbase(&b, raw);
  if (StandInWrite(w->sqd, raw, sizeof raw, 0) != 0) return Fail(w, "cannot write the base header");
  return 0;
}

// Step c, with no lock: the message into its frame, the real index record
// over the placeholder.
int WriteMessage(SquishWriter* w, uint32_t pos, FOFS frame, UMSGID umsgid,
                 const std::vector<uint8_t>& msg) {
  errno = 0;
  if (StandInWrite(w->sqd, msg.data(), msg.size(), frame + SQHDR_SIZE) != 0) {
    return Fail(w, "cannot write the message");
  }
  SQIDX x{frame, umsgid, ALL_HASH};
  uint8_t idx[SQIDX_SIZE];
  EncodeSqidx(&x, idx);
  if (StandInWrite(w->sqi, idx, sizeof idx, off_t(pos) * SQIDX_SIZE) != 0) {
    return Fail(w, "cannot write the index");
  }
  return 0;
}

// The lock of step b: a stop signal does not end this wait, as the message
// has been begun.
int LockToFinish(int fd) {
  int rc;
  while ((rc = StandInLock(fd, F_WRLCK)) == 2) {
  }
  return rc;
}

int StoreInThreeSteps(SquishWriter* w, const std::string& token) {
  int rc = StandInLock(w->sqd, F_WRLCK);
  if (rc != 0) {
    if (rc == 1) Fail(w, "cannot lock the data file");
    return rc;
  }
  uint32_t pos = 0;
  UMSGID umsgid = 0;
  rc = Reserve(w, &pos, &umsgid);
  StandInLock(w->sqd, F_UNLCK);
  if (rc != 0) return rc;
  if (w->hook) w->hook(WRITER_STEP_RESERVED);

  uint32_t clen = 0;
  std::vector<uint8_t> msg = MessageBytes(umsgid, token, &clen);
  FOFS frame = 0;
  if (LockToFinish(w->sqd) != 0) return Fail(w, "cannot lock the data file");
  rc = LinkBlankFrame(w, pos, uint32_t(msg.size()), clen, &frame);
  StandInLock(w->sqd, F_UNLCK);
  if (rc != 0) return rc;
  if (w->hook) w->hook(WRITER_STEP_LINKED);

  rc = WriteMessage(w, pos, frame, umsgid, msg);
  if (rc != 0) return rc;
  NoteReplaced(w, token);
  if (w->hook) w->hook(WRITER_STEP_WRITTEN);
  return 0;
}

}  // namespace

SquishWriter* OpenSquishWriter(const std::string& base_path, WriterMode mode) {
  auto* w = new SquishWriter;
  w->sqd_path = base_path + ".SQD";
  w->sqi_path = base_path + ".SQI";
  w->mode = mode;
  if (OpenFiles(w, true) != 0) {
    CloseSquishWriter(w);
    return nullptr;
  }
  if (mode == WRITER_REOPEN) CloseFiles(w);
  return w;
}

int StoreMessage(SquishWriter* w, const std::string& token) {
  bool per_message = w->mode == WRITER_REOPEN;
  if (w->sqd < 0 && OpenFiles(w, false) != 0) {
    CloseFiles(w);
    return 1;
  }
  int rc = 0;
  if (w->mode == WRITER_THREE_STEP) {
    rc = StoreInThreeSteps(w, token);
  } else {
    if (w->mode != WRITER_NO_LOCK) {
      rc = StandInLock(w->sqd, F_WRLCK);
      if (rc == 1) Fail(w, "cannot lock the data file");
    }
    if (rc == 0) {
      bool retry = w->mode == WRITER_NO_LOCK;
      for (int attempt = 1;; ++attempt) {
        bool last = !retry || attempt == NO_LOCK_ATTEMPTS;
        rc = AppendMessage(w, token, !last);
        if (rc != UNSTABLE || last) break;
        usleep(10000);
      }
      if (rc == UNSTABLE) rc = 1;
      if (w->mode != WRITER_NO_LOCK) StandInLock(w->sqd, F_UNLCK);
    }
  }
  if (rc != 2) ++w->in_batch;
  if (per_message || (w->batch > 0 && w->in_batch >= w->batch)) {
    CloseFiles(w);
    w->in_batch = 0;
  }
  return rc;
}

void SetWriterStepHook(SquishWriter* w, WriterStepHook hook) { w->hook = std::move(hook); }

void SetWriterBatch(SquishWriter* w, unsigned messages) { w->batch = messages; }

void CloseSquishWriter(SquishWriter* w) {
  if (w == nullptr) return;
  CloseFiles(w);
  delete w;
}
