/*
 * Checks the Squish decoders and encoders on byte buffers in memory, with no file opened. Round
 * trips show that no byte is lost, but a decoder and encoder sharing the same wrong offset would
 * still pass, so other tests place known values at fixed offsets and read them back by field. The
 * rest pins down the packed date stamp and the verdicts on a frame header under two sets of rules.
 */
#include "squish/formats.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/le.h"

namespace {
// Neighbouring bytes differ by 7 and no value repeats within 256 bytes, so a swapped or shifted
// field shows in the comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}
}  // namespace

TEST(Formats, RoundTripsEveryByte) {
  // Any byte pattern decodes and encodes back to itself: every field is
  // carried at its own offset and width, nothing is lost or shifted.
  std::vector<uint8_t> base = Pattern(SQBASE_SIZE), out(SQBASE_SIZE);
  SQBASE b;
  DecodeSqbase(base.data(), &b);
  EncodeSqbase(&b, out.data());
  EXPECT_EQ(base, out);

  std::vector<uint8_t> hdr = Pattern(SQHDR_SIZE), hout(SQHDR_SIZE);
  SQHDR h;
  // The pattern does not begin with the frame id, so the fields must be filled in even when the id
  // is wrong.
  DecodeSqhdr(hdr.data(), &h);
  EncodeSqhdr(&h, hout.data());
  EXPECT_EQ(hdr, hout);

  std::vector<uint8_t> msg = Pattern(XMSG_SIZE), mout(XMSG_SIZE);
  XMSG m;
  DecodeXmsg(msg.data(), &m);
  EncodeXmsg(&m, mout.data());
  EXPECT_EQ(msg, mout);

  std::vector<uint8_t> idx = Pattern(SQIDX_SIZE), iout(SQIDX_SIZE);
  SQIDX x;
  DecodeSqidx(idx.data(), &x);
  EncodeSqidx(&x, iout.data());
  EXPECT_EQ(idx, iout);
}

TEST(Formats, FieldsStandAtTheirOffsets) {
  std::vector<uint8_t> msg(XMSG_SIZE, 0);
  PutLe32(&msg[174], 0x11223344);
  PutLe32(&msg[178], 0x55667788);
  // Entry 8 lies 8 * 4 = 32 bytes in and ends at 214, where umsgid begins.
  PutLe32(&msg[178 + 32], 0x99AABBCC);
  PutLe32(&msg[214], 0xDEADBEEF);
  PutLe32(&msg[168], 0x12345678);
  XMSG m;
  DecodeXmsg(msg.data(), &m);
  EXPECT_EQ(0x11223344u, m.replyto);
  EXPECT_EQ(0x55667788u, m.replies[0]);
  EXPECT_EQ(0x99AABBCCu, m.replies[8]);
  EXPECT_EQ(0xDEADBEEFu, m.umsgid);
  EXPECT_EQ(0x12345678u, m.date_arrived);

  std::vector<uint8_t> base(SQBASE_SIZE, 0);
  PutLe32(&base[104], 256);
  PutLe16(&base[128], 30);
  SQBASE b;
  DecodeSqbase(base.data(), &b);
  EXPECT_EQ(256, b.begin_frame);
  EXPECT_EQ(30, b.keep_days);
}

TEST(Formats, FrameIdIsLittleEndian) {
  const uint8_t good[SQHDR_SIZE] = {0x53, 0x44, 0xAE, 0xAF};
  const uint8_t swapped[SQHDR_SIZE] = {0xAF, 0xAE, 0x44, 0x53};
  SQHDR h;
  EXPECT_EQ(0, DecodeSqhdr(good, &h));
  EXPECT_EQ(SQHDRID, h.id);
  EXPECT_EQ(1, DecodeSqhdr(swapped, &h));
}

// 0x2821 is 20 * 512 + 1 * 32 + 1: year 1980 + 20, month 1, day 1.
TEST(DateStamp, Decodes) {
  EXPECT_EQ(1, StampDay(0x2821));
  EXPECT_EQ(1, StampMonth(0x2821));
  EXPECT_EQ(2000, StampYear(0x2821));
  EXPECT_EQ(0x2821u, MakeStamp(1, 1, 2000));
  // The time half is not interpreted.
  EXPECT_EQ(2000, StampYear(0xFFFF2821));
}

// Where a header breaks several rules, the order of the checks decides: a zero frame_length also
// leaves the message longer than its frame, yet the reader must answer FRAME_EMPTY. In the last
// case 256 + 800 passes 1000 while the message still fits its frame.
TEST(CheckFrame, OneAnswerWithTheRulesOfEachReader) {
  SQHDR good{};
  good.id = SQHDRID;
  good.frame_length = 300;
  good.msg_length = 290;
  good.clen = 10;
  static const struct {
    const char* what;
    void (*change)(SQHDR*);
    int packer;  // rules 0, no file bound
    int reader;  // FRAME_CHECK_LAYOUT, a file of 1000 bytes, frame at 256
  } cases[] = {
      {"sound", [](SQHDR*) {}, FRAME_USABLE, FRAME_USABLE},
      {"wrong id", [](SQHDR* h) { h->id = 0x5344AEAF; }, FRAME_BAD_ID, FRAME_BAD_ID},
      {"free frame", [](SQHDR* h) { h->frame_type = 1; }, FRAME_NOT_MESSAGE, FRAME_NOT_MESSAGE},
      {"zero length", [](SQHDR* h) { h->frame_length = 0; }, FRAME_EMPTY, FRAME_EMPTY},
      {"no header", [](SQHDR* h) { h->msg_length = 237; }, FRAME_TOO_SHORT, FRAME_TOO_SHORT},
      // The packer copies what msg_length says; the reader wants it in its frame.
      {"message past its frame", [](SQHDR* h) { h->msg_length = 400; }, FRAME_USABLE,
       FRAME_BAD_LAYOUT},
      {"control past the message", [](SQHDR* h) { h->clen = 60; }, FRAME_USABLE,
       FRAME_BAD_LAYOUT},
      {"past the file", [](SQHDR* h) { h->frame_length = h->msg_length = 800; }, FRAME_USABLE,
       FRAME_OUT_OF_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy keeps one case's change out of the next.
    SQHDR h = good;
    c.change(&h);
    EXPECT_EQ(c.packer, CheckFrame(h, 0, 0, 0));
    EXPECT_EQ(c.reader, CheckFrame(h, 256, 1000, FRAME_CHECK_LAYOUT));
  }
}
