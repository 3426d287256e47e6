/*
 * Lays out a Squish data file and its index in memory from a list of test messages, and offers
 * helpers that make sample bases or damage written ones. BuildData fixes each message's umsgid and
 * frame offset, then writes frames and header; BuildIndex reads those stored results, so it must
 * run after BuildData with the messages unchanged. Write calls them in that order.
 */
#include "support/squish_builder.h"

#include <algorithm>
#include <cstring>

#include "platform/le.h"
#include "support/files.h"

SquishBuilder::SquishBuilder() {
  base.len = SQBASE_SIZE;
  base.sz_sqhdr = SQHDR_SIZE;
  memcpy(base.base, "TESTAREA", 8);
}

namespace {

// Cuts `s` to width - 1 bytes, so a zero byte always ends the field; `width` must be at least 1.
void CopyText(uint8_t* dst, size_t width, const std::string& s) {
  memset(dst, 0, width);
  memcpy(dst, s.data(), std::min(width - 1, s.size()));
}

std::vector<uint8_t> MessageBytes(const TestMessage& m, UMSGID umsgid) {
  XMSG x{};
  x.attr = m.attr;
  CopyText(x.from, sizeof x.from, m.from);
  CopyText(x.to, sizeof x.to, m.to);
  CopyText(x.subj, sizeof x.subj, m.subj);
  x.date_written = m.date_written;
  x.date_arrived = m.date_arrived;
  x.replyto = m.replyto;
  memcpy(x.replies, m.replies, sizeof x.replies);
  x.umsgid = umsgid;
  CopyText(x.ftsc_date, sizeof x.ftsc_date, "01 Jan 24  12:00:00");
  std::vector<uint8_t> bytes(XMSG_SIZE);
  EncodeXmsg(&x, bytes.data());
  bytes.insert(bytes.end(), m.control.begin(), m.control.end());
  bytes.insert(bytes.end(), m.text.begin(), m.text.end());
  return bytes;
}

}  // namespace

std::vector<uint8_t> SquishBuilder::BuildData() {
  size_t n = messages.size();
  std::vector<std::vector<uint8_t>> bodies;
  umsgids.clear();
  for (size_t i = 0; i < n; ++i) {
    UMSGID id = messages[i].umsgid != 0 ? messages[i].umsgid : UMSGID(i + 1);
    umsgids.push_back(id);
    bodies.push_back(MessageBytes(messages[i], id));
  }
  // File order: chain order, or reversed.
  frame_offsets.assign(n, 0);
  // Offsets are stored by chain position even when the layout is reversed: with three messages,
  // frame_offsets[2] is then SQBASE_SIZE and frame_offsets[0] is the highest.
  FOFS pos = SQBASE_SIZE;
  for (size_t k = 0; k < n; ++k) {
    size_t i = reverse_layout ? n - 1 - k : k;
    frame_offsets[i] = pos;
    pos += FOFS(SQHDR_SIZE + bodies[i].size() + messages[i].spare);
  }
  std::vector<uint8_t> data(size_t(pos), 0);
  for (size_t i = 0; i < n; ++i) {
    SQHDR h{};
    h.id = SQHDRID;
    h.next_frame = i + 1 < n ? frame_offsets[i + 1] : 0;
    h.prev_frame = i > 0 ? frame_offsets[i - 1] : 0;
    h.msg_length = uint32_t(bodies[i].size());
    // Spare space counts in frame_length but not in msg_length; its bytes stay zero from the
    // buffer's fill.
    h.frame_length = h.msg_length + messages[i].spare;
    h.clen = uint32_t(messages[i].control.size());
    h.frame_type = FRAME_NORMAL;
    EncodeSqhdr(&h, &data[frame_offsets[i]]);
    memcpy(&data[frame_offsets[i] + SQHDR_SIZE], bodies[i].data(), bodies[i].size());
  }
  SQBASE b = base;
  b.num_msg = b.high_msg = uint32_t(n);
  b.begin_frame = n > 0 ? frame_offsets[0] : 0;
  b.last_frame = n > 0 ? frame_offsets[n - 1] : 0;
  b.end_frame = pos;
  // A uid preset in `base` is kept; otherwise it goes one above the highest umsgid, so ids 4, 9, 7
  // give 10. Working on the copy `b` leaves `base` free for another build.
  if (b.uid == 0) b.uid = n > 0 ? *std::max_element(umsgids.begin(), umsgids.end()) + 1 : 1;
  EncodeSqbase(&b, data.data());
  return data;
}

std::vector<uint8_t> SquishBuilder::BuildIndex() const {
  std::vector<uint8_t> index(frame_offsets.size() * SQIDX_SIZE);
  for (size_t i = 0; i < frame_offsets.size(); ++i) {
    SQIDX x{frame_offsets[i], umsgids[i], ReferenceHash(messages[i].to, messages[i].attr)};
    EncodeSqidx(&x, &index[i * SQIDX_SIZE]);
  }
  return index;
}

void SquishBuilder::Write(const std::string& path, const char* data_ext,
                          const char* index_ext) {
  WriteBytes(path + data_ext, BuildData());
  WriteBytes(path + index_ext, BuildIndex());
}

TestMessage DatedMessage(const std::string& text, uint32_t arrived, uint32_t spare) {
  TestMessage m;
  m.text = text;
  m.date_arrived = arrived;
  m.spare = spare;
  return m;
}

void ThreeMessageBase(uint32_t recent, uint32_t old, SquishBuilder* in,
                      SquishBuilder* packed) {
  in->base.keep_days = 30;
  in->base.uid = 10;
  in->Add(DatedMessage("one\r", recent, 100))
      .Add(DatedMessage("two\r", old, 50))
      .Add(DatedMessage("three\r", recent));
  packed->base = in->base;
  TestMessage first = in->messages[0], third = in->messages[2];
  first.spare = 0;
  // Explicit ids keep the original numbers 1 and 3; automatic numbering would make the third
  // message 2.
  first.umsgid = 1;
  third.umsgid = 3;
  packed->Add(first).Add(third);
  // The returned bytes are dropped; the call fills frame_offsets and umsgids for BuildIndex and
  // the caller.
  packed->BuildData();
}

void SetCountAndIndexLength(const std::string& data_path, const std::string& index_path,
                            uint32_t num_msg, uint32_t index_records) {
  std::vector<uint8_t> data = ReadBytes(data_path);
  PutLe32(&data[SQBASE_NUM_MSG_OFS], num_msg);
  WriteBytes(data_path, data);
  std::vector<uint8_t> index = ReadBytes(index_path);
  // A count above the present one lengthens the index with zeroed records.
  index.resize(size_t(index_records) * SQIDX_SIZE);
  WriteBytes(index_path, index);
}

// Hashes at most 35 bytes, with A-Z lowered: "All" goes 0x61, 0x67C, 0x682C. The top bit carries
// MSGREAD, so the hash itself keeps 31 bits.
uint32_t ReferenceHash(const std::string& to, uint32_t attr) {
  uint32_t h = 0;
  for (unsigned char c : to.substr(0, 35)) {
    if (c == 0) break;
    h = (h << 4) + uint32_t((c >= 'A' && c <= 'Z') ? c + 32 : c);
    uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4-7 but not cleared here; the next shift pushes them
    // out.
    if (g != 0) h |= g >> 24;
  }
  h &= 0x7FFFFFFFu;
  if (attr & MSGREAD) h |= 0x80000000u;
  return h;
}

std::string Kludges(const std::string& msgid, const std::string& reply) {
  std::string c;
  if (!msgid.empty()) c += "\001MSGID: " + msgid;
  if (!reply.empty()) c += "\001REPLY: " + reply;
  return c;
}
