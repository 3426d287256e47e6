/*
 * Checks the JAM record formats at the byte level: encoding and decoding, the CRC, the test of a
 * message header against the sizes of its files, and the walk over subfields. Byte buffers are
 * filled by hand through PutLe16 and PutLe32, so the decoders are held against fixed offsets and
 * not merely against their own encoders. The tables probe each limit on both sides and add values
 * that would wrap in 32 bits. The last test joins the parts: it reads a base made by JamBuilder
 * from index entry to header to subfields.
 */
#include "jam/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/jam_builder.h"

namespace {
// The values run 5, 16, 27 and so on, modulo 256. As 11 is odd, no value repeats within 256 bytes,
// so swapped or shifted bytes show up in a comparison.
std::vector<uint8_t> JamPattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 11 + 5);
  return bytes;
}

uint32_t CrcOf(const char* s) {
  return JamCrc(reinterpret_cast<const uint8_t*>(s), strlen(s));
}

// A subfield's bytes: head, then the data.
void AddSubfield(std::vector<uint8_t>* out, uint16_t id, const std::string& data) {
  // The old size is kept as an offset, because resize may move the buffer and would leave an
  // earlier pointer dangling.
  size_t at = out->size();
  out->resize(at + JAMSUBFIELD_HEAD_SIZE + data.size());
  PutLe16(&(*out)[at], id);
  PutLe16(&(*out)[at + 2], 0);
  PutLe32(&(*out)[at + 4], uint32_t(data.size()));
  // data() plus an offset is used here because empty data makes the target the end of the buffer,
  // which operator[] must not index.
  memcpy(out->data() + at + JAMSUBFIELD_HEAD_SIZE, data.data(), data.size());
}
}  // namespace

TEST(JamFormats, RoundTripsEveryByte) {
  // Any byte pattern decodes and encodes back to itself: every field is
  // carried at its own offset and width, nothing is lost or shifted.
  std::vector<uint8_t> base = JamPattern(JAMBASE_SIZE), bout(JAMBASE_SIZE);
  JAMBASE b;
  // The result is not checked: the pattern does not start with the signature, and the round trip
  // needs a decoder that fills every field even when it reports that.
  DecodeJambase(base.data(), &b);
  EncodeJambase(&b, bout.data());
  EXPECT_EQ(base, bout);

  std::vector<uint8_t> hdr = JamPattern(JAMHDR_SIZE), hout(JAMHDR_SIZE);
  JAMHDR h;
  DecodeJamhdr(hdr.data(), &h);
  EncodeJamhdr(&h, hout.data());
  EXPECT_EQ(hdr, hout);

  std::vector<uint8_t> idx = JamPattern(JAMIDX_SIZE), iout(JAMIDX_SIZE);
  JAMIDX x;
  DecodeJamidx(idx.data(), &x);
  EncodeJamidx(&x, iout.data());
  EXPECT_EQ(idx, iout);

  std::vector<uint8_t> lr = JamPattern(JAMLREAD_SIZE), lout(JAMLREAD_SIZE);
  JAMLREAD r;
  DecodeJamlread(lr.data(), &r);
  EncodeJamlread(&r, lout.data());
  EXPECT_EQ(lr, lout);
}

TEST(JamFormats, FieldsStandAtTheirOffsets) {
  std::vector<uint8_t> base(JAMBASE_SIZE, 0);
  // Four bytes are copied so that the literal's closing NUL, which belongs to the signature, goes
  // along.
  memcpy(base.data(), "JAM", 4);
  PutLe32(&base[8], 7);
  PutLe32(&base[12], 3);
  PutLe32(&base[20], 101);
  JAMBASE b;
  EXPECT_EQ(0, DecodeJambase(base.data(), &b));
  EXPECT_EQ(7u, b.mod_counter);
  EXPECT_EQ(3u, b.active_msgs);
  EXPECT_EQ(101u, b.base_msg_num);

  std::vector<uint8_t> hdr(JAMHDR_SIZE, 0);
  memcpy(hdr.data(), "JAM", 4);
  // The values differ from field to field, so a decoder that reads a neighbouring offset gives a
  // wrong number and not an accidental match.
  PutLe32(&hdr[8], 40);
  PutLe32(&hdr[24], 11);
  PutLe32(&hdr[28], 12);
  PutLe32(&hdr[32], 13);
  PutLe32(&hdr[44], 0x5F000000);
  PutLe32(&hdr[48], 1234);
  PutLe32(&hdr[52], JAM_MSG_DELETED | JAM_MSG_READ);
  PutLe32(&hdr[60], 999);
  PutLe32(&hdr[64], 55);
  JAMHDR h;
  EXPECT_EQ(0, DecodeJamhdr(hdr.data(), &h));
  EXPECT_EQ(40u, h.subfield_len);
  EXPECT_EQ(11u, h.reply_to);
  EXPECT_EQ(12u, h.reply_1st);
  EXPECT_EQ(13u, h.reply_next);
  EXPECT_EQ(0x5F000000u, h.date_processed);
  EXPECT_EQ(1234u, h.message_number);
  EXPECT_EQ(JAM_MSG_DELETED | JAM_MSG_READ, h.attribute);
  EXPECT_EQ(999u, h.offset);
  EXPECT_EQ(55u, h.txt_len);
  // The three reply links lie side by side at 24, 28 and 32, four bytes each, so one block of 12
  // bytes from offset 24 to 36 covers them all.
  EXPECT_EQ(JAMHDR_REPLY_TO_OFS, JAMHDR_LINKS_OFS);
  EXPECT_EQ(36, JAMHDR_LINKS_OFS + JAMHDR_LINKS_SIZE);

  // The signature is 'J' 'A' 'M' NUL in this order.
  hdr[3] = 'X';
  // Changing only the fourth byte shows that the NUL is compared too; the result 1 stands for a
  // bad signature.
  EXPECT_EQ(1, DecodeJamhdr(hdr.data(), &h));
  base[0] = 'M';
  EXPECT_EQ(1, DecodeJambase(base.data(), &b));
}

TEST(JamCrc, FoldsCaseAndIsNotInverted) {
  EXPECT_EQ(0xC4E78E22u, CrcOf("All"));
  EXPECT_EQ(CrcOf("all"), CrcOf("ALL"));
  // With no bytes to take in, the starting value comes out as it is, because no inversion follows.
  EXPECT_EQ(0xFFFFFFFFu, CrcOf(""));
  // The complement of the common CRC-32 of the lower-cased text.
  EXPECT_EQ(~0xCBF43926u, CrcOf("123456789"));
  // Only A-Z are folded: bytes above 127 are taken as they are.
  EXPECT_NE(CrcOf("\xC4"), CrcOf("\xE4"));
}

TEST(JamFormats, ChecksHeaderAgainstFiles) {
  // With these sizes the good header lies well inside: 1024 + 76 + 24 = 1124 of 2000 bytes. Its
  // text fills the text file exactly: 400 + 100 = 500.
  const uint64_t jhr = 2000, jdt = 500;
  JAMHDR good{};
  good.signature = JAM_SIGNATURE;
  good.subfield_len = 24;
  good.message_number = 7;
  good.offset = 400;
  good.txt_len = 100;
  ASSERT_EQ(JAMHDR_USABLE, CheckJamhdr(good, 1024, 7, jhr, jdt));

  // The limits are inclusive. A bare header of 76 bytes may start at 1924 but not at 1925, and
  // subfields after a header at 1024 may take 900 bytes but not 901. The wrapping text case needs
  // 64-bit sums: 16 + 0xFFFFFFF8 would be 8 in 32 bits and seem to fit.
  static const struct {
    const char* what;
    // Offset of the header in its file, followed by the message number the caller expects there;
    // message_number is the one stored in the header.
    uint64_t at;
    uint32_t number, signature, subfield_len, message_number, offset, txt_len;
    int rc;
  } cases[] = {
      {"in the header block", 1000, 7, JAM_SIGNATURE, 24, 7, 400, 100, JAMHDR_OUT_OF_FILE},
      {"header past the file", 2000 - 75, 7, JAM_SIGNATURE, 0, 7, 0, 0, JAMHDR_OUT_OF_FILE},
      {"far past the file", 0xFFFFFFF0u, 7, JAM_SIGNATURE, 0, 7, 0, 0, JAMHDR_OUT_OF_FILE},
      {"header ends the file", 2000 - 76, 7, JAM_SIGNATURE, 0, 7, 0, 0, JAMHDR_USABLE},
      {"bad signature", 1024, 7, 0x004D414B, 24, 7, 400, 100, JAMHDR_BAD_SIGNATURE},
      {"subfields end the file", 1024, 7, JAM_SIGNATURE, 2000 - 1024 - 76, 7, 0, 0,
       JAMHDR_USABLE},
      {"subfields past the file", 1024, 7, JAM_SIGNATURE, 2000 - 1024 - 75, 7, 0, 0,
       JAMHDR_SUBFIELDS_OUT_OF_FILE},
      {"huge subfields", 1024, 7, JAM_SIGNATURE, 0xFFFFFFFF, 7, 0, 0,
       JAMHDR_SUBFIELDS_OUT_OF_FILE},
      {"other number", 1024, 8, JAM_SIGNATURE, 24, 7, 400, 100, JAMHDR_BAD_NUMBER},
      {"text ends the file", 1024, 7, JAM_SIGNATURE, 24, 7, 400, 100, JAMHDR_USABLE},
      {"text past the file", 1024, 7, JAM_SIGNATURE, 24, 7, 401, 100,
       JAMHDR_TEXT_OUT_OF_FILE},
      {"text starts past the file", 1024, 7, JAM_SIGNATURE, 24, 7, 501, 0,
       JAMHDR_TEXT_OUT_OF_FILE},
      {"text length wraps", 1024, 7, JAM_SIGNATURE, 24, 7, 16, 0xFFFFFFF8,
       JAMHDR_TEXT_OUT_OF_FILE},
      {"empty text at the end", 1024, 7, JAM_SIGNATURE, 24, 7, 500, 0, JAMHDR_USABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JAMHDR h = good;
    h.signature = c.signature;
    h.subfield_len = c.subfield_len;
    h.message_number = c.message_number;
    h.offset = c.offset;
    h.txt_len = c.txt_len;
    EXPECT_EQ(c.rc, CheckJamhdr(h, c.at, c.number, jhr, jdt));
  }
}

TEST(JamSubfields, WalksInOrder) {
  std::vector<uint8_t> sub;
  AddSubfield(&sub, JAMSF_MSGID, "2:5020/1 12345678");
  AddSubfield(&sub, JAMSF_SUBJECT, "");
  AddSubfield(&sub, JAMSF_REPLYID, "2:5020/2 abcdef01");
  JamSubfieldWalk w = StartSubfieldWalk(sub.data(), uint32_t(sub.size()));
  JAMSUBFIELD sf;
  ASSERT_EQ(JAMSUBFIELD_FOUND, NextSubfield(&w, &sf));
  EXPECT_EQ(JAMSF_MSGID, sf.lo_id);
  // The data has no closing NUL, so the string is built from its length.
  EXPECT_EQ("2:5020/1 12345678", std::string(reinterpret_cast<const char*>(sf.data), sf.dat_len));
  ASSERT_EQ(JAMSUBFIELD_FOUND, NextSubfield(&w, &sf));
  EXPECT_EQ(JAMSF_SUBJECT, sf.lo_id);
  // A subfield without data is still found; a length of 0 does not end the walk.
  EXPECT_EQ(0u, sf.dat_len);
  ASSERT_EQ(JAMSUBFIELD_FOUND, NextSubfield(&w, &sf));
  EXPECT_EQ(JAMSF_REPLYID, sf.lo_id);
  EXPECT_EQ(JAMSUBFIELD_END, NextSubfield(&w, &sf));
  // Asking again after the end has to give the end again.
  EXPECT_EQ(JAMSUBFIELD_END, NextSubfield(&w, &sf));

  JamSubfieldWalk none = StartSubfieldWalk(nullptr, 0);
  EXPECT_EQ(JAMSUBFIELD_END, NextSubfield(&none, &sf));
}

TEST(JamSubfields, DamageStopsTheWalk) {
  std::vector<uint8_t> two;
  AddSubfield(&two, JAMSF_MSGID, "1:2/3 00000001");
  AddSubfield(&two, JAMSF_REPLYID, "1:2/3 00000002");
  // A head of 8 bytes and 14 characters of data: 22 bytes for each of the two subfields, 44
  // together.
  const uint32_t first = JAMSUBFIELD_HEAD_SIZE + 14;
  static const struct {
    const char* what;
    uint32_t len;          // the header's subfield_len
    // With 15 the second subfield would end at 45 of 44 bytes. With 0xFFFFFFFC, adding the head of
    // 8 gives 4 in 32 bits, so a sum of that width would let the damage through.
    uint32_t second_len;   // dat_len of the second subfield
    int found;             // subfields found before the end or the damage
    int last;
  } cases[] = {
      {"whole", 2 * first, 14, 2, JAMSUBFIELD_END},
      {"data one byte past len", 2 * first - 1, 14, 1, JAMSUBFIELD_DAMAGED},
      {"head cut by len", first + 5, 14, 1, JAMSUBFIELD_DAMAGED},
      {"dat_len past len", 2 * first, 15, 1, JAMSUBFIELD_DAMAGED},
      {"dat_len wraps", 2 * first, 0xFFFFFFFC, 1, JAMSUBFIELD_DAMAGED},
      {"len stops between subfields", first, 14, 1, JAMSUBFIELD_END},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only len bytes are given, so a read past them is a read out of bounds
    // that the sanitizer build reports.
    std::vector<uint8_t> bytes(two.begin(), two.begin() + c.len);
    // The length is changed only where the whole second head is present. With 27 bytes given, the
    // field at 26 to 29 would reach past the buffer.
    if (c.len >= first + JAMSUBFIELD_HEAD_SIZE) PutLe32(&bytes[first + 4], c.second_len);
    JamSubfieldWalk w = StartSubfieldWalk(bytes.data(), c.len);
    JAMSUBFIELD sf;
    int found = 0, rc;
    while ((rc = NextSubfield(&w, &sf)) == JAMSUBFIELD_FOUND) ++found;
    EXPECT_EQ(c.found, found);
    EXPECT_EQ(c.last, rc);
  }
}

TEST(JamFormats, BuiltBaseChecksOut) {
  JamBuilder b;
  b.base.base_msg_num = 10;
  JamTestMessage m;
  m.msgid = "2:5020/1 00000001";
  b.Add(m).AddAbsent();
  // The old msgid has to be taken over before the next line replaces it; this makes the third
  // message a reply to the first.
  m.reply = m.msgid;
  m.msgid = "2:5020/2 00000002";
  m.attribute = JAM_MSG_DELETED;
  b.Add(m);
  b.Build();
  JAMBASE base;
  ASSERT_EQ(0, DecodeJambase(b.jhr.data(), &base));
  // Neither the absent message nor the deleted one counts as active.
  EXPECT_EQ(1u, base.active_msgs);
  ASSERT_EQ(3 * JAMIDX_SIZE, int(b.jdx.size()));
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    JAMIDX x;
    DecodeJamidx(&b.jdx[k * JAMIDX_SIZE], &x);
    EXPECT_EQ(k == 1, JamidxEmpty(x));
    // An empty index entry leads to no header, so its offset must not be followed.
    if (k == 1) continue;
    EXPECT_EQ(CrcOf("all"), x.to_crc);
    JAMHDR h;
    ASSERT_EQ(0, DecodeJamhdr(&b.jhr[x.hdr_offset], &h));
    // A message's number is the base's first number plus its place in the index, absent ones
    // included: the third entry is 10 + 2 = 12.
    EXPECT_EQ(JAMHDR_USABLE, CheckJamhdr(h, x.hdr_offset, 10 + k, b.jhr.size(), b.jdt.size()));
    EXPECT_EQ(CrcOf(b.messages[k].msgid.c_str()), h.msgid_crc);
    // The first message answers nothing and carries JAM_NO_CRC instead of a CRC.
    EXPECT_EQ(k == 0 ? JAM_NO_CRC : CrcOf("2:5020/1 00000001"), h.reply_crc);
    JamSubfieldWalk w = StartSubfieldWalk(&b.jhr[x.hdr_offset + JAMHDR_SIZE], h.subfield_len);
    JAMSUBFIELD sf;
    int found = 0, rc;
    while ((rc = NextSubfield(&w, &sf)) == JAMSUBFIELD_FOUND) ++found;
    EXPECT_EQ(JAMSUBFIELD_END, rc);
    // The reply has one subfield more than the first message, the one for the msgid it answers.
    EXPECT_EQ(k == 0 ? 4 : 5, found);
  }
  // Holds JamCrc against the support code's own calculation, on empty text, mixed case and a byte
  // above 127.
  for (const char* s : {"", "All", "2:5020/1 00000001", "MiXeD cAsE \xC4"}) {
    EXPECT_EQ(ReferenceJamCrc(s), CrcOf(s));
  }
}
