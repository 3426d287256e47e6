/*
 * Converts the fixed JAM records between their little-endian bytes and structs, computes the JAM
 * checksum, and checks a message header against the sizes of its files. Each decoder has an
 * encoder that uses the same offset constants, so neither struct padding nor the host's byte order
 * reaches the disk. The converters check no lengths: the caller's buffer must hold the whole
 * record. CheckJamhdrOffset needs no header contents and can run before one is read; CheckJamhdr
 * repeats that test and then judges the decoded fields.
 */
#include "jam/formats.h"

#include <array>
#include <cstring>

#include "platform/le.h"

// All fields are filled even when the signature is wrong; the result, 0 or 1, is the only sign of
// it.
int DecodeJambase(const uint8_t* p, JAMBASE* b) {
  b->signature = GetLe32(p + JAMBASE_SIGNATURE_OFS);
  b->date_created = GetLe32(p + JAMBASE_DATE_CREATED_OFS);
  b->mod_counter = GetLe32(p + JAMBASE_MOD_COUNTER_OFS);
  b->active_msgs = GetLe32(p + JAMBASE_ACTIVE_MSGS_OFS);
  b->password_crc = GetLe32(p + JAMBASE_PASSWORD_CRC_OFS);
  b->base_msg_num = GetLe32(p + JAMBASE_BASE_MSG_NUM_OFS);
  // Reserved bytes are carried along, so that decoding and encoding a record gives them back
  // unchanged.
  memcpy(b->rsvd, p + JAMBASE_RSVD_OFS, JAMBASE_RSVD_SIZE);
  return b->signature == JAM_SIGNATURE ? 0 : 1;
}

// The signature is written as the struct holds it, so a newly made record must have it set first.
void EncodeJambase(const JAMBASE* b, uint8_t* p) {
  PutLe32(p + JAMBASE_SIGNATURE_OFS, b->signature);
  PutLe32(p + JAMBASE_DATE_CREATED_OFS, b->date_created);
  PutLe32(p + JAMBASE_MOD_COUNTER_OFS, b->mod_counter);
  PutLe32(p + JAMBASE_ACTIVE_MSGS_OFS, b->active_msgs);
  PutLe32(p + JAMBASE_PASSWORD_CRC_OFS, b->password_crc);
  PutLe32(p + JAMBASE_BASE_MSG_NUM_OFS, b->base_msg_num);
  memcpy(p + JAMBASE_RSVD_OFS, b->rsvd, JAMBASE_RSVD_SIZE);
}

// Only the signature is judged here; lengths, offsets and the message number are left to
// CheckJamhdr. Revision and rsvd are 16 bits wide, the other fields 32.
int DecodeJamhdr(const uint8_t* p, JAMHDR* h) {
  h->signature = GetLe32(p + JAMHDR_SIGNATURE_OFS);
  h->revision = GetLe16(p + JAMHDR_REVISION_OFS);
  h->rsvd = GetLe16(p + JAMHDR_RSVD_OFS);
  h->subfield_len = GetLe32(p + JAMHDR_SUBFIELD_LEN_OFS);
  h->times_read = GetLe32(p + JAMHDR_TIMES_READ_OFS);
  h->msgid_crc = GetLe32(p + JAMHDR_MSGID_CRC_OFS);
  h->reply_crc = GetLe32(p + JAMHDR_REPLY_CRC_OFS);
  h->reply_to = GetLe32(p + JAMHDR_REPLY_TO_OFS);
  h->reply_1st = GetLe32(p + JAMHDR_REPLY_1ST_OFS);
  h->reply_next = GetLe32(p + JAMHDR_REPLY_NEXT_OFS);
  h->date_written = GetLe32(p + JAMHDR_DATE_WRITTEN_OFS);
  h->date_received = GetLe32(p + JAMHDR_DATE_RECEIVED_OFS);
  h->date_processed = GetLe32(p + JAMHDR_DATE_PROCESSED_OFS);
  h->message_number = GetLe32(p + JAMHDR_MESSAGE_NUMBER_OFS);
  h->attribute = GetLe32(p + JAMHDR_ATTRIBUTE_OFS);
  h->attribute2 = GetLe32(p + JAMHDR_ATTRIBUTE2_OFS);
  h->offset = GetLe32(p + JAMHDR_OFFSET_OFS);
  h->txt_len = GetLe32(p + JAMHDR_TXT_LEN_OFS);
  h->password_crc = GetLe32(p + JAMHDR_PASSWORD_CRC_OFS);
  h->cost = GetLe32(p + JAMHDR_COST_OFS);
  return h->signature == JAM_SIGNATURE ? 0 : 1;
}

// A field left out here would keep whatever the buffer held at its offset, so any change must be
// made in DecodeJamhdr too.
void EncodeJamhdr(const JAMHDR* h, uint8_t* p) {
  PutLe32(p + JAMHDR_SIGNATURE_OFS, h->signature);
  PutLe16(p + JAMHDR_REVISION_OFS, h->revision);
  PutLe16(p + JAMHDR_RSVD_OFS, h->rsvd);
  PutLe32(p + JAMHDR_SUBFIELD_LEN_OFS, h->subfield_len);
  PutLe32(p + JAMHDR_TIMES_READ_OFS, h->times_read);
  PutLe32(p + JAMHDR_MSGID_CRC_OFS, h->msgid_crc);
  PutLe32(p + JAMHDR_REPLY_CRC_OFS, h->reply_crc);
  PutLe32(p + JAMHDR_REPLY_TO_OFS, h->reply_to);
  PutLe32(p + JAMHDR_REPLY_1ST_OFS, h->reply_1st);
  PutLe32(p + JAMHDR_REPLY_NEXT_OFS, h->reply_next);
  PutLe32(p + JAMHDR_DATE_WRITTEN_OFS, h->date_written);
  PutLe32(p + JAMHDR_DATE_RECEIVED_OFS, h->date_received);
  PutLe32(p + JAMHDR_DATE_PROCESSED_OFS, h->date_processed);
  PutLe32(p + JAMHDR_MESSAGE_NUMBER_OFS, h->message_number);
  PutLe32(p + JAMHDR_ATTRIBUTE_OFS, h->attribute);
  PutLe32(p + JAMHDR_ATTRIBUTE2_OFS, h->attribute2);
  PutLe32(p + JAMHDR_OFFSET_OFS, h->offset);
  PutLe32(p + JAMHDR_TXT_LEN_OFS, h->txt_len);
  PutLe32(p + JAMHDR_PASSWORD_CRC_OFS, h->password_crc);
  PutLe32(p + JAMHDR_COST_OFS, h->cost);
}

// An index entry has no signature, so there is nothing to report.
void DecodeJamidx(const uint8_t* p, JAMIDX* x) {
  x->to_crc = GetLe32(p + JAMIDX_TO_CRC_OFS);
  x->hdr_offset = GetLe32(p + JAMIDX_HDR_OFFSET_OFS);
}

void EncodeJamidx(const JAMIDX* x, uint8_t* p) {
  PutLe32(p + JAMIDX_TO_CRC_OFS, x->to_crc);
  PutLe32(p + JAMIDX_HDR_OFFSET_OFS, x->hdr_offset);
}

void DecodeJamlread(const uint8_t* p, JAMLREAD* r) {
  r->user_crc = GetLe32(p + JAMLREAD_USER_CRC_OFS);
  r->user_id = GetLe32(p + JAMLREAD_USER_ID_OFS);
  r->last_read_msg = GetLe32(p + JAMLREAD_LAST_READ_MSG_OFS);
  r->high_read_msg = GetLe32(p + JAMLREAD_HIGH_READ_MSG_OFS);
}

void EncodeJamlread(const JAMLREAD* r, uint8_t* p) {
  PutLe32(p + JAMLREAD_USER_CRC_OFS, r->user_crc);
  PutLe32(p + JAMLREAD_USER_ID_OFS, r->user_id);
  PutLe32(p + JAMLREAD_LAST_READ_MSG_OFS, r->last_read_msg);
  PutLe32(p + JAMLREAD_HIGH_READ_MSG_OFS, r->high_read_msg);
}

namespace {
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight steps of the reflected CRC-32, low bit first. For i = 128, seven shifts bring the bit
    // down to 1 and the eighth step gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Filled during static initialisation, so JamCrc must not be called from another file's static
// initialiser, which may run earlier.
const std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
}  // namespace

// Unlike the common CRC-32, the result is not inverted at the end, so empty input gives
// 0xFFFFFFFF.
uint32_t JamCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    // Capitals are folded by byte value, whatever the locale: 'A' (65) counts as 'a' (97). Bytes
    // above 127 stay as they are.
    uint8_t c = p[i] >= 'A' && p[i] <= 'Z' ? uint8_t(p[i] + 32) : p[i];
    crc = kCrcTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

int CheckJamhdrOffset(uint64_t hdr_offset, uint64_t jhr_size) {
  // An offset inside the base header cannot be a message header. The second test must precede the
  // subtraction: offset 5000 in a file of 4000 bytes would wrap to a huge remainder and pass.
  if (hdr_offset < uint64_t(JAMBASE_SIZE) || hdr_offset > jhr_size ||
      jhr_size - hdr_offset < uint64_t(JAMHDR_SIZE)) {
    return JAMHDR_OUT_OF_FILE;
  }
  return JAMHDR_USABLE;
}

// Returns the first fault found, so the order of the tests decides which code a header with
// several faults gets.
int CheckJamhdr(const JAMHDR& h, uint64_t hdr_offset, uint32_t number, uint64_t jhr_size,
                uint64_t jdt_size) {
  if (CheckJamhdrOffset(hdr_offset, jhr_size) != JAMHDR_USABLE) return JAMHDR_OUT_OF_FILE;
  if (h.signature != JAM_SIGNATURE) return JAMHDR_BAD_SIGNATURE;
  // Cannot wrap, because the offset test has shown that a whole fixed header fits. With 100 bytes
  // left after it, a subfield length of 100 passes and 101 fails.
  if (uint64_t(h.subfield_len) > jhr_size - hdr_offset - JAMHDR_SIZE) {
    return JAMHDR_SUBFIELDS_OUT_OF_FILE;
  }
  if (h.message_number != number) return JAMHDR_BAD_NUMBER;
  // Subtracting avoids a 32-bit sum, in which offset 0xFFFFFFF0 plus length 0x20 would wrap to
  // 0x10. An empty text right at the end of the file passes.
  if (uint64_t(h.offset) > jdt_size || uint64_t(h.txt_len) > jdt_size - h.offset) {
    return JAMHDR_TEXT_OUT_OF_FILE;
  }
  return JAMHDR_USABLE;
}
