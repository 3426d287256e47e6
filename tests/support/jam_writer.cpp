/*
 * Appends test messages to a JAM base on disk, calling a hook between the steps. Opening begins a
 * toss, which takes the lock briefly to read or create the header block and keeps that block in
 * memory. Storing takes the lock for each message, appends at the current ends of the files and
 * counts the message; closing, or a full batch, writes the header block back if anything was
 * stored. A header descriptor of -1 means that no toss is open, and the next store then begins
 * one.
 */
#include "support/jam_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "jam/formats.h"
#include "platform/le.h"
#include "support/stand_in_io.h"

struct JamWriter {
  std::string base;
  int jhr = -1;  // open for the toss
  int jdt = -1;
  int jdx = -1;
  JAMBASE header{};    // the header block as read at the start of the toss
  uint32_t stored = 0;  // messages stored in this toss
  JamWriterHook hook;
  unsigned batch = 0;  // messages per toss; 0 = no limit
};

namespace {

int Fail(const JamWriter* w, const char* what) {
  // BeginToss, EndToss and Store clear errno first, so zero here means that a check on the base
  // failed rather than a system call.
  fprintf(stderr, "jam_writer: %s: %s (%s)\n", w->base.c_str(), what,
          errno != 0 ? strerror(errno) : "inconsistent base");
  return 1;
}

off_t SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Now as the tosser dates a message: local time, in seconds since 1970.
uint32_t LocalNow() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Adding the zone's offset makes the value read as local time: two hours east of UTC it is 7200
  // more than time() gives.
  return uint32_t(now + local.tm_gmtoff);
}

void CloseFiles(JamWriter* w) {
  // Goes through pointers so that the fields themselves are set to -1; a second call then closes
  // nothing.
  for (int* fd : {&w->jhr, &w->jdt, &w->jdx}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Begins a toss: opens the files, making a missing one, and reads the header
// block, under the lock (a new base gets its header block then, once).
int BeginToss(JamWriter* w) {
  errno = 0;
  const int flags = O_RDWR | O_CREAT;
  w->jhr = open((w->base + ".jhr").c_str(), flags, 0644);
  if (w->jhr < 0) return Fail(w, "cannot open the header file");
  w->jdt = open((w->base + ".jdt").c_str(), flags, 0644);
  if (w->jdt < 0) return Fail(w, "cannot open the text file");
  w->jdx = open((w->base + ".jdx").c_str(), flags, 0644);
  if (w->jdx < 0) return Fail(w, "cannot open the index file");
  const int jlr = open((w->base + ".jlr").c_str(), flags, 0644);
  if (jlr < 0) return Fail(w, "cannot open the last-read file");
  close(jlr);
  if (StandInLock(w->jhr, F_WRLCK) != 0) return Fail(w, "cannot lock the header file");
  int rc = 0;
  uint8_t raw[JAMBASE_SIZE];
  // The size is taken under the lock, so of two writers that create the base at once only the
  // first finds it empty and writes the header block.
  const off_t size = SizeOf(w->jhr);
  if (size < 0) {
    rc = Fail(w, "cannot stat the header file");
  } else if (size == 0) {
    JAMBASE b{};
    b.signature = JAM_SIGNATURE;
    b.date_created = LocalNow();
    b.password_crc = JAM_NO_CRC;
    b.base_msg_num = 1;
    EncodeJambase(&b, raw);
    if (StandInWrite(w->jhr, raw, sizeof raw, 0) != 0) rc = Fail(w, "cannot write a header block");
    w->header = b;
  } else if (StandInRead(w->jhr, raw, sizeof raw, 0) != 0 || DecodeJambase(raw, &w->header) != 0) {
    rc = Fail(w, "no header block");
  }
  StandInLock(w->jhr, F_UNLCK);
  w->stored = 0;
  return rc;
}

// Ends the toss: the header block, without the lock, then the files closed.
int EndToss(JamWriter* w) {
  if (w->jhr < 0) return 0;
  int rc = 0;
  // A toss that stored nothing leaves the header block on disk untouched.
  if (w->stored != 0) {
    JAMBASE b = w->header;
    ++b.mod_counter;
    b.active_msgs += w->stored;
    uint8_t raw[JAMBASE_SIZE];
    EncodeJambase(&b, raw);
    errno = 0;
    if (StandInWrite(w->jhr, raw, sizeof raw, 0) != 0) rc = Fail(w, "cannot write the header block");
    if (w->hook) w->hook(JAM_STEP_HEADER_BLOCK);
  }
  CloseFiles(w);
  return rc;
}

void AddSubfield(std::vector<uint8_t>* out, uint16_t id, const std::string& data) {
  uint8_t head[JAMSUBFIELD_HEAD_SIZE];
  PutLe16(head + JAMSUBFIELD_LO_ID_OFS, id);
  PutLe16(head + JAMSUBFIELD_HI_ID_OFS, 0);
  PutLe32(head + JAMSUBFIELD_DAT_LEN_OFS, uint32_t(data.size()));
  out->insert(out->end(), head, head + sizeof head);
  out->insert(out->end(), data.begin(), data.end());
}

uint32_t CrcOf(const std::string& s) {
  return s.empty() ? JAM_NO_CRC : JamCrc(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The steps 1 to 3 of a message, under the lock.
int Store(JamWriter* w, const JamWriterMessage& m) {
  errno = 0;
  // Taken afresh for each message, under the lock, since another program may have appended after
  // the last one.
  const off_t text_at = SizeOf(w->jdt);
  const off_t header_at = SizeOf(w->jhr);
  const off_t index_at = SizeOf(w->jdx);
  // Also catches a header file shorter than its header block, where the message would land inside
  // the block.
  if (text_at < 0 || header_at < JAMBASE_SIZE || index_at < 0) {
    return Fail(w, "cannot take the sizes of the files");
  }
  const std::string text = "TOKEN:" + m.token + "\r";
  if (StandInWrite(w->jdt, text.data(), text.size(), text_at) != 0) {
    return Fail(w, "cannot write the text");
  }
  if (w->hook) w->hook(JAM_STEP_TEXT);

  std::vector<uint8_t> subfields;
  AddSubfield(&subfields, JAMSF_OADDRESS, "2:5020/9");
  AddSubfield(&subfields, JAMSF_SENDERNAME, "Writer");
  AddSubfield(&subfields, JAMSF_RECEIVERNAME, "All");
  AddSubfield(&subfields, JAMSF_SUBJECT, "Stress");
  if (!m.msgid.empty()) AddSubfield(&subfields, JAMSF_MSGID, m.msgid);
  if (!m.reply.empty()) AddSubfield(&subfields, JAMSF_REPLYID, m.reply);
  JAMHDR h{};
  h.signature = JAM_SIGNATURE;
  h.revision = JAM_REVISION;
  h.subfield_len = uint32_t(subfields.size());
  h.msgid_crc = CrcOf(m.msgid);
  h.reply_crc = CrcOf(m.reply);
  h.date_written = h.date_processed = m.date != 0 ? m.date : LocalNow();
  // The index length gives the number: with base_msg_num 1 and two records present, this message
  // is 3.
  h.message_number = w->header.base_msg_num + uint32_t(index_at / JAMIDX_SIZE);
  h.attribute = m.attribute;
  h.offset = uint32_t(text_at);
  h.txt_len = uint32_t(text.size());
  h.password_crc = JAM_NO_CRC;
  std::vector<uint8_t> bytes(JAMHDR_SIZE);
  EncodeJamhdr(&h, bytes.data());
  bytes.insert(bytes.end(), subfields.begin(), subfields.end());
  if (StandInWrite(w->jhr, bytes.data(), bytes.size(), header_at) != 0) {
    return Fail(w, "cannot write the header");
  }
  if (w->hook) w->hook(JAM_STEP_HEADER);

  // The index record goes last and points at the header just written, so a writer stopped earlier
  // leaves only bytes that no index record names.
  JAMIDX x{CrcOf("All"), uint32_t(header_at)};
  uint8_t idx[JAMIDX_SIZE];
  EncodeJamidx(&x, idx);
  if (StandInWrite(w->jdx, idx, sizeof idx, index_at) != 0) return Fail(w, "cannot write the index");
  if (w->hook) w->hook(JAM_STEP_INDEX);
  return 0;
}

}  // namespace

JamWriter* OpenJamWriter(const std::string& base_path) {
  auto* w = new JamWriter;
  w->base = base_path;
  if (BeginToss(w) != 0) {
    CloseFiles(w);
    delete w;
    return nullptr;
  }
  return w;
}

int StoreJamMessage(JamWriter* w, const JamWriterMessage& m) {
  // After a full batch the files are closed; this reopens them and reads the header block again,
  // with stored back at 0.
  if (w->jhr < 0 && BeginToss(w) != 0) {
    CloseFiles(w);
    return 1;
  }
  int rc = StandInLock(w->jhr, F_WRLCK);
  if (rc == 1) Fail(w, "cannot lock the header file");
  if (rc != 0) return rc;
  rc = Store(w, m);
  // Let go before the result is looked at, so a failed store does not keep the lock.
  StandInLock(w->jhr, F_UNLCK);
  if (rc != 0) return rc;
  ++w->stored;
  if (w->hook) w->hook(JAM_STEP_UNLOCKED);
  // With a batch of 2 the second message ends the toss here, so its call can return 1 for the
  // header block although the message itself is stored.
  if (w->batch > 0 && w->stored >= w->batch) return EndToss(w);
  return 0;
}

void SetJamWriterHook(JamWriter* w, JamWriterHook hook) { w->hook = std::move(hook); }

void SetJamWriterBatch(JamWriter* w, unsigned messages) { w->batch = messages; }

int CloseJamWriter(JamWriter* w) {
  if (w == nullptr) return 0;
  const int rc = EndToss(w);
  CloseFiles(w);
  delete w;
  return rc;
}
