/*
 * Turns a list of test messages into the bytes of a JAM base. Build starts the images afresh, lays
 * each present message out as text, fixed header and subfields while noting where its header
 * begins, then fills the index from those offsets and finally the header block. Write runs Build
 * first and saves the result, so changes made by hand to the image vectors before it are lost;
 * SetJamLinks is for patching an image after Build.
 */
#include "support/jam_builder.h"

#include <cstring>

#include "platform/le.h"
#include "support/files.h"

JamBuilder::JamBuilder() {
  base.signature = JAM_SIGNATURE;
  base.date_created = 0x5E0BE100;  // 1 Jan 2020
  base.password_crc = JAM_NO_CRC;
  base.base_msg_num = 1;
}

namespace {

void AppendSubfield(std::vector<uint8_t>* out, uint16_t id, const std::string& data) {
  size_t at = out->size();
  out->resize(at + JAMSUBFIELD_HEAD_SIZE + data.size());
  PutLe16(&(*out)[at + JAMSUBFIELD_LO_ID_OFS], id);
  PutLe16(&(*out)[at + JAMSUBFIELD_HI_ID_OFS], 0);
  PutLe32(&(*out)[at + JAMSUBFIELD_DAT_LEN_OFS], uint32_t(data.size()));
  // With empty data the subfield head ends the vector, and indexing just past it would be out of
  // bounds.
  if (!data.empty()) memcpy(&(*out)[at + JAMSUBFIELD_HEAD_SIZE], data.data(), data.size());
}

std::vector<uint8_t> Subfields(const JamTestMessage& m) {
  std::vector<uint8_t> sub;
  AppendSubfield(&sub, JAMSF_SENDERNAME, m.from);
  AppendSubfield(&sub, JAMSF_RECEIVERNAME, m.to);
  AppendSubfield(&sub, JAMSF_SUBJECT, m.subject);
  if (!m.msgid.empty()) AppendSubfield(&sub, JAMSF_MSGID, m.msgid);
  if (!m.reply.empty()) AppendSubfield(&sub, JAMSF_REPLYID, m.reply);
  for (const auto& [id, data] : m.subfields) AppendSubfield(&sub, id, data);
  return sub;
}

}  // namespace

void JamBuilder::Build() {
  size_t n = messages.size();
  jhr.assign(JAMBASE_SIZE, 0);
  jdt.clear();
  jdx.assign(n * JAMIDX_SIZE, 0);
  hdr_offsets.assign(n, JAM_NO_HEADER);
  uint32_t active = 0;
  for (size_t k = 0; k < n; ++k) {
    // Only the place in the files is reversed: with three messages the order is 2, 1, 0, while
    // Number(i) and the index slot still go by i.
    size_t i = reverse_layout ? n - 1 - k : k;
    const JamTestMessage& m = messages[i];
    if (m.absent) continue;
    // A deleted message is left out of the count but still gets its header, text and index record.
    if ((m.attribute & JAM_MSG_DELETED) == 0) ++active;
    std::vector<uint8_t> sub = Subfields(m);
    JAMHDR h{};
    h.signature = JAM_SIGNATURE;
    h.revision = JAM_REVISION;
    h.subfield_len = uint32_t(sub.size());
    h.times_read = m.times_read;
    h.msgid_crc = m.msgid.empty() ? JAM_NO_CRC : ReferenceJamCrc(m.msgid);
    h.reply_crc = m.reply.empty() ? JAM_NO_CRC : ReferenceJamCrc(m.reply);
    h.reply_to = m.reply_to;
    h.reply_1st = m.reply_1st;
    h.reply_next = m.reply_next;
    h.date_written = m.date_written;
    h.date_received = m.date_received;
    h.date_processed = m.date_processed;
    h.message_number = Number(i);
    h.attribute = m.attribute;
    h.offset = uint32_t(jdt.size());
    h.txt_len = uint32_t(m.text.size());
    h.password_crc = JAM_NO_CRC;
    h.cost = m.cost;
    jdt.insert(jdt.end(), m.text.begin(), m.text.end());
    hdr_offsets[i] = uint32_t(jhr.size());
    jhr.resize(jhr.size() + JAMHDR_SIZE);
    EncodeJamhdr(&h, &jhr[hdr_offsets[i]]);
    jhr.insert(jhr.end(), sub.begin(), sub.end());
  }
  for (size_t i = 0; i < n; ++i) {
    JAMIDX x{JAM_NO_HEADER, JAM_NO_HEADER};
    if (!messages[i].absent) x = {ReferenceJamCrc(messages[i].to), hdr_offsets[i]};
    EncodeJamidx(&x, &jdx[i * JAMIDX_SIZE]);
  }
  // Encoded last, since the count is known only after the loop, and from a copy, so that base
  // itself stays as the test set it.
  JAMBASE b = base;
  if (!keep_active_msgs) b.active_msgs = active;
  EncodeJambase(&b, jhr.data());
}

void JamBuilder::Write(const std::string& path, const char* jhr_ext, const char* jdt_ext,
                       const char* jdx_ext, const char* jlr_ext) {
  Build();
  if (jhr_ext != nullptr) WriteBytes(path + jhr_ext, jhr);
  if (jdt_ext != nullptr) WriteBytes(path + jdt_ext, jdt);
  if (jdx_ext != nullptr) WriteBytes(path + jdx_ext, jdx);
  if (jlr_ext != nullptr) {
    std::vector<uint8_t> jlr(last_read.size() * JAMLREAD_SIZE);
    for (size_t i = 0; i < last_read.size(); ++i) {
      EncodeJamlread(&last_read[i], &jlr[i * JAMLREAD_SIZE]);
    }
    WriteBytes(path + jlr_ext, jlr);
  }
}

// Bit-by-bit CRC-32 over the text with A to Z lower-cased, so "All" and "ALL" give the same value;
// there is no final inversion, and an empty text gives 0xFFFFFFFF.
uint32_t ReferenceJamCrc(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

void SetJamLinks(std::vector<uint8_t>* jhr, uint32_t hdr_offset, uint32_t reply_to,
                 uint32_t reply_1st, uint32_t reply_next) {
  PutLe32(&(*jhr)[hdr_offset + JAMHDR_REPLY_TO_OFS], reply_to);
  PutLe32(&(*jhr)[hdr_offset + JAMHDR_REPLY_1ST_OFS], reply_1st);
  PutLe32(&(*jhr)[hdr_offset + JAMHDR_REPLY_NEXT_OFS], reply_next);
}
