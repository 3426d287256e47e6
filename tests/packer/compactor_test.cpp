/*
 * Packs Squish bases built in memory and checks the new data file, the new index and the log. Pack
 * writes the base to a file, lets CopyBaseHeader read and copy the base header, and hands that
 * header to CompactBase, which walks the message chain; the order matters, as the second call
 * works on what the first filled in. Expected builds the base that the survivors should give, for
 * comparison byte for byte. Damage is patched into the built bytes, often at an offset from At,
 * which is used after BuildData has laid out the frames.
 */
#include "packer/compactor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

// A umsgid of 0 leaves the numbering to the builder. The written date gets a non-zero upper half,
// so losing those 16 bits on the way shows in the comparison.
TestMessage Msg(const std::string& to, const std::string& text, uint32_t arrived,
                UMSGID umsgid = 0) {
  TestMessage m;
  m.to = to;
  m.text = text;
  m.date_written = MakeStamp(1, 2, 2019) | 0x12340000u;
  m.date_arrived = arrived;
  m.umsgid = umsgid;
  return m;
}

// What one run of Pack leaves: the return code, the bytes of both new files and the log lines.
// data stays empty when the caller names the temporary data file.
struct Packed {
  int rc;
  std::vector<uint8_t> data, index;
  std::vector<std::string> log;
};

class CompactorTest : public DatedTempDirTest {
 protected:
  Packed Pack(const std::vector<uint8_t>& sqd, uint32_t flags = 0,
              const char* temp_data_path = nullptr) {
    WriteBytes(Path("in.sqd"), sqd);
    std::string tmp_path = temp_data_path ? temp_data_path : Path("out.tmp");
    FILE* data = fopen(Path("in.sqd").c_str(), "rb");
    FILE* tmp = fopen(tmp_path.c_str(), "wb");
    FILE* tmi = fopen(Path("out.tmi").c_str(), "wb");
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    options.flags = flags;
    uint8_t header[SQBASE_SIZE];
    int rc = CopyBaseHeader(fileno(data), tmp, log, header);
    if (rc == 0) rc = CompactBase(fileno(data), tmp, tmi, log, header, options);
    fclose(data);
    fclose(tmp);
    fclose(tmi);
    fclose(log);
    // A path given by the caller may be a device such as /dev/full, which yields zeros without end
    // when read, so it is not read back.
    return {rc, temp_data_path ? std::vector<uint8_t>() : ReadBytes(tmp_path),
            ReadBytes(Path("out.tmi")), LogMessages(Path("log"))};
  }
};

// The packed base that the survivors must give: frames back to back, no
// spare space, chain order, the input's uid.
SquishBuilder Expected(const SquishBuilder& input, const std::vector<TestMessage>& kept) {
  // reverse_layout is left at its default, so the frames follow the chain whatever the input's
  // layout was. The header's other settings, such as keep_days, carry over.
  SquishBuilder b;
  b.base = input.base;
  b.base.free_frame = b.base.last_free_frame = 0;
  for (TestMessage m : kept) {
    m.spare = 0;
    b.Add(m);
  }
  return b;
}

// Offset of a field of frame k of a built base.
size_t At(const SquishBuilder& b, size_t k, size_t field) {
  return size_t(b.frame_offsets[k]) + field;
}

}  // namespace

TEST_F(CompactorTest, PacksSurvivorsBackToBackInChainOrder) {
  SquishBuilder in;
  in.base.keep_days = 7;
  in.base.uid = 50;
  in.base.free_frame = 0x1234;  // the free chain is dropped
  in.base.last_free_frame = 0x5678;
  in.reverse_layout = true;
  TestMessage a = Msg("abc", "first\r", kRecent, 3);
  TestMessage dropped = Msg("Bob", "old\r", kOld, 4);
  TestMessage b = Msg("All", "", kRecent, 7);  // msg_length exactly 238
  b.spare = 40;
  TestMessage c = Msg("Zed", "third message\r", 0, 9);  // judged by date_written
  c.date_written = kRecent | 0x0BAD0000u;
  c.control = Kludges("1:2/3 4");
  c.spare = 13;
  in.Add(a).Add(dropped).Add(b).Add(c);
  Packed out = Pack(in.BuildData());

  ASSERT_EQ(0, out.rc);
  TestMessage c_filled = c;
  c_filled.date_arrived = c.date_written;  // all 32 bits
  SquishBuilder want = Expected(in, {a, b, c_filled});
  EXPECT_EQ(want.BuildData(), out.data);
  EXPECT_EQ(want.BuildIndex(), out.index);
  EXPECT_TRUE(out.log.empty());

  // The layout in figures: frames at 256, 284 + a, 312 + a + b.
  uint32_t la = XMSG_SIZE + 6, lb = XMSG_SIZE, lc = XMSG_SIZE + uint32_t(c.control.size()) + 14;
  EXPECT_EQ(256u, GetLe32(&out.index[0]));
  // With la = 238 + 6 = 244 the second frame starts at 256 + 28 + 244 = 528, and with lb = 238 the
  // third at 528 + 28 + 238 = 794. Index records take 12 bytes, hence 0, 12 and 24.
  EXPECT_EQ(284u + la, GetLe32(&out.index[12]));
  EXPECT_EQ(312u + la + lb, GetLe32(&out.index[24]));
  EXPECT_EQ(340u + la + lb + lc, GetLe32(&out.data[120]));  // end_frame
  EXPECT_EQ(3u, GetLe32(&out.data[4]));
  EXPECT_EQ(50u, GetLe32(&out.data[20]));  // uid above every umsgid: unchanged
}

TEST_F(CompactorTest, LargeMessagesCrossTheWriteWindow) {
  SquishBuilder in;
  in.base.keep_days = 7;
  std::vector<TestMessage> kept;
  for (int i = 0; i < 5; ++i) {
    TestMessage m = Msg("User " + std::to_string(i), std::string(700000 + i, char('a' + i)),
                        i == 2 ? kOld : kRecent);
    m.spare = uint32_t(i * 100);
    in.Add(m);
    if (i != 2) kept.push_back(m);
  }
  Packed out = Pack(in.BuildData());
  ASSERT_EQ(0, out.rc);
  SquishBuilder want = Expected(in, kept);
  // The input was numbered 1 to 5 and its third message is dropped, so the survivors keep 1, 2, 4
  // and 5. Left alone, the new builder would number them afresh; from the third survivor on, the
  // input position is one higher.
  for (size_t i = 0; i < kept.size(); ++i) want.messages[i].umsgid = in.umsgids[i < 2 ? i : i + 1];
  EXPECT_EQ(want.BuildData(), out.data);
  EXPECT_EQ(want.BuildIndex(), out.index);
}

TEST_F(CompactorTest, ManyMessagesCrossTheWriteWindow) {
  // About 3 MB of small frames: the window fills several times while a frame
  // header is held for its link, and every tenth message is dropped. The old
  // frames lie in chain order, or in reverse.
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    SquishBuilder in;
    in.reverse_layout = reverse;
    in.base.keep_days = 7;
    in.base.uid = 5000;
    std::vector<TestMessage> kept;
    for (int i = 0; i < 1200; ++i) {
      TestMessage m = Msg("User " + std::to_string(i % 37),
                          std::string(2000 + (i * 97) % 1500, char('a' + i % 26)),
                          i % 10 == 3 ? kOld : kRecent, UMSGID(i + 1));
      m.spare = uint32_t(i % 200);
      in.Add(m);
      if (i % 10 != 3) kept.push_back(m);
    }
    Packed out = Pack(in.BuildData());
    ASSERT_EQ(0, out.rc);
    SquishBuilder want = Expected(in, kept);
    EXPECT_EQ(want.BuildData(), out.data);
    EXPECT_EQ(want.BuildIndex(), out.index);
  }
}

TEST_F(CompactorTest, KeepsUmsgidsRising) {
  // A umsgid that is not above the one before becomes that one plus 1: in 5, 3, 9 the 3 turns into
  // 6 and 9 can stay. Afterwards uid must be above the last umsgid, so 4 rises to 10, while 20
  // stays with 5, 6.
  static const struct {
    std::vector<UMSGID> in;
    uint32_t uid;
    std::vector<UMSGID> out;
    int warnings;
    uint32_t uid_after;
  } cases[] = {
      {{5, 3, 9}, 4, {5, 6, 9}, 1, 10},
      {{5, 5}, 20, {5, 6}, 1, 20},
      {{0, 2}, 1, {1, 2}, 1, 3},
      {{7, 8}, 9, {7, 8}, 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    SquishBuilder in;
    in.base.uid = c.uid;
    // The builder would replace a 0 by a number of its own, so 99 is built first; the loop below
    // then stores the wanted values, disorder included, in the message headers.
    for (UMSGID id : c.in) in.Add(Msg("All", "x\r", kRecent, id == 0 ? 99 : id));
    std::vector<uint8_t> sqd = in.BuildData();
    for (size_t k = 0; k < c.in.size(); ++k) {
      PutLe32(&sqd[At(in, k, SQHDR_SIZE + XMSG_UMSGID_OFS)], c.in[k]);
    }
    Packed out = Pack(sqd);
    ASSERT_EQ(0, out.rc);
    std::vector<UMSGID> got, indexed;
    for (size_t k = 0; k < c.out.size(); ++k) {
      got.push_back(GetLe32(&out.data[GetLe32(&out.index[k * 12]) + SQHDR_SIZE + XMSG_UMSGID_OFS]));
      indexed.push_back(GetLe32(&out.index[k * 12 + 4]));
    }
    EXPECT_EQ(c.out, got);
    EXPECT_EQ(c.out, indexed);
    EXPECT_EQ(std::vector<std::string>(size_t(c.warnings), "!UMSGIDs out of sequence! Repaired."),
              out.log);
    EXPECT_EQ(c.uid_after, GetLe32(&out.data[20]));
  }
}

TEST_F(CompactorTest, EmptyHeaderIsNotWalked) {
  SquishBuilder in;
  in.base.free_frame = 300;
  in.Add(Msg("All", "x\r", kRecent)).Add(Msg("All", "y\r", kRecent));
  std::vector<uint8_t> sqd = in.BuildData();
  PutLe32(&sqd[4], 0);    // num_msg
  PutLe32(&sqd[104], 0);  // begin_frame: the frames behind it are free space
  PutLe32(&sqd[20], 0);   // uid
  Packed out = Pack(sqd, OPT_DEBUG);
  ASSERT_EQ(0, out.rc);

  // The output is the base header alone. Its frame links become 0, free_frame with its 300 among
  // them, end_frame points just behind the header at 256, and uid goes from 0 to 1.
  std::vector<uint8_t> want(sqd.begin(), sqd.begin() + SQBASE_SIZE);
  for (int ofs : {4, 8, 104, 108, 112, 116}) PutLe32(&want[size_t(ofs)], 0);
  PutLe32(&want[120], 256);
  PutLe32(&want[20], 1);
  EXPECT_EQ(want, out.data);
  EXPECT_TRUE(out.index.empty());
  EXPECT_EQ((std::vector<std::string>{"#First Frame: 00000000", "#Last Frame:  00000000",
                                      "#End Frame:   00000100", "#UID:         00000001"}),
            out.log);
}

// A count below the chain's, 0 included, is a damaged count: every message
// of the chain is kept all the same.
TEST_F(CompactorTest, ACountBelowTheChainsLosesNoMessage) {
  for (uint32_t count : {0u, 2u}) {
    SCOPED_TRACE(count);
    SquishBuilder in;
    in.Add(Msg("A", "x\r", kRecent)).Add(Msg("B", "y\r", kRecent)).Add(Msg("C", "z\r", kRecent));
    std::vector<uint8_t> sqd = in.BuildData();
    const std::vector<uint8_t> whole = sqd;
    // begin_frame still leads to the chain, unlike in the empty header above, and the walk follows
    // the links and not the count. The base was already packed, so the output equals it as it was
    // before this change.
    PutLe32(&sqd[4], count);  // num_msg
    Packed out = Pack(sqd);
    ASSERT_EQ(0, out.rc);
    EXPECT_EQ(whole, out.data);
    EXPECT_EQ(in.BuildIndex(), out.index);
  }
}

TEST_F(CompactorTest, AllDroppedLogsEveryFrameVisited) {
  SquishBuilder in;
  in.base.keep_days = 30;
  in.Add(Msg("All", "x\r", kOld)).Add(Msg("All", "yy\r", kOld));
  std::vector<uint8_t> sqd = in.BuildData();
  Packed out = Pack(sqd, OPT_DEBUG);
  ASSERT_EQ(0, out.rc);
  EXPECT_EQ(256u, out.data.size());
  EXPECT_EQ(0u, GetLe32(&out.data[4]));
  EXPECT_EQ(0u, GetLe32(&out.data[104]));
  EXPECT_EQ(3u, GetLe32(&out.data[20]));  // the old uid stays
  EXPECT_TRUE(out.index.empty());
  // The second offset is 256 + 28 + 240 = 524, or 20c in hexadecimal. The lengths are the 238
  // bytes of message header plus 2 and 3 of text. Dropped frames are logged too, but get no index
  // line.
  EXPECT_EQ((std::vector<std::string>{
                "#Number of messages: 2", "#Frame offset: 00000100", "#Frame ID: afae4453",
                "#Frame type: 0", "#Frame length: 240 bytes", "#Frame offset: 0000020c",
                "#Frame ID: afae4453", "#Frame type: 0", "#Frame length: 241 bytes",
                "#First Frame: 00000000", "#Last Frame:  00000000", "#End Frame:   00000100",
                "#UID:         00000003"}),
            out.log);
}

TEST_F(CompactorTest, DebugLogsEachNewIndexRecord) {
  SquishBuilder in;
  TestMessage m = Msg("All", "x\r", kRecent);
  m.attr = MSGREAD;
  in.Add(m);
  Packed out = Pack(in.BuildData(), OPT_DEBUG);
  ASSERT_EQ(0, out.rc);
  ASSERT_EQ(10u, out.log.size());
  // The three figures are the frame offset, the umsgid and the hash of the addressee in lower
  // case: 61 for a, then 610 + 6c = 67c for l, then 67c0 + 6c = 682c. The MSGREAD attribute sets
  // the top bit.
  EXPECT_EQ("#New Index 0: 00000100/00000001/8000682c", out.log[5]);
  EXPECT_EQ("#Last Frame:  00000100", out.log[7]);
}

TEST_F(CompactorTest, SkipsUnusableFramesAndWalksOn) {
  const struct {
    const char* warning;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"Invalid frame ID found, skipping frame", 0, 0x5344AEAF},  // stored big-endian
      {"Non-message frame found in message chain, skipping frame", 24, 1},
      {"Zero-length frame found, skipping frame", 12, 0},
      {"Zero-length frame found, skipping frame", 16, 0},
      {"Frame too short for a message header, skipping frame", 16, 237},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    SquishBuilder in;
    in.base.skip_msg = 1;
    in.base.keep_days = 7;
    in.base.uid = 4;
    TestMessage first = Msg("A", "1\r", kOld), third = Msg("C", "3\r", kOld, 3);
    in.Add(first).Add(Msg("B", "2\r", kRecent)).Add(third);
    std::vector<uint8_t> sqd = in.BuildData();
    if (c.field == 24) {
      PutLe16(&sqd[At(in, 1, c.field)], uint16_t(c.value));
    } else {
      PutLe32(&sqd[At(in, 1, c.field)], c.value);
    }
    Packed out = Pack(sqd);
    ASSERT_EQ(0, out.rc);
    // The damaged frame does not count towards skip_msg: only the first
    // message is spared, the old third one is dropped.
    SquishBuilder want = Expected(in, {first});
    want.messages[0].umsgid = 1;
    EXPECT_EQ(want.BuildData(), out.data);
    EXPECT_EQ(want.BuildIndex(), out.index);
    EXPECT_EQ(std::vector<std::string>{std::string("!") + c.warning}, out.log);
  }
}

TEST_F(CompactorTest, StopsOnADamagedChain) {
  using Damage = std::function<void(SquishBuilder&, std::vector<uint8_t>&)>;
  const struct {
    const char* what;
    Damage damage;
    const char* line;
  } cases[] = {
      {"chain loops back", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         // Field 4 of a frame is the link to the next one. Frame 2, counted from 0, is the last,
         // so the chain turns back to the first, at 256.
         PutLe32(&d[At(b, 2, 4)], uint32_t(b.frame_offsets[0]));
       }, "!Message chain loops back to frame 00000100"},
      {"frame links to itself", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         PutLe32(&d[At(b, 1, 4)], uint32_t(b.frame_offsets[1]));
       }, "!Message chain loops back to frame 00000"},
      {"link past the end", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         PutLe32(&d[At(b, 1, 4)], uint32_t(d.size() + 100));
       }, "!Error reading data file"},
      {"frame header cut by the end", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         PutLe32(&d[At(b, 1, 4)], uint32_t(d.size() - 10));
       }, "!Error reading data file"},
      {"negative link", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         PutLe32(&d[At(b, 0, 4)], 0x80000000u);
       }, "!Error in area header"},
      {"begin_frame past the end", [](SquishBuilder&, std::vector<uint8_t>& d) {
         PutLe32(&d[104], 0x7FFFFFF0u);
       }, "!Error reading data file"},
      {"message runs past the end", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         // Both lengths are raised so that they agree with each other and only the end of the file
         // is in the way.
         PutLe32(&d[At(b, 2, 16)], 0x7FFFFFF0u);
         PutLe32(&d[At(b, 2, 12)], 0x7FFFFFF0u);
       }, "!Error reading data file"},
      {"frames overlap", [](SquishBuilder& b, std::vector<uint8_t>& d) {
         // A fourth frame inside the subject of the first one.
         PutLe32(&d[4], 0xFFFFFFFFu);
         // The new frame starts at 256 + 28 + 80 = 364, while the first one reaches to 522. It
         // gets the header of the third frame, a zero link that ends the chain and a message
         // length of 238, so its place is what stops the walk.
         size_t x = At(b, 0, SQHDR_SIZE + 80);
         std::copy(d.begin() + long(b.frame_offsets[2]), d.begin() + long(b.frame_offsets[2]) + 28,
                   d.begin() + long(x));
         PutLe32(&d[x + 4], 0);
         PutLe32(&d[x + 16], XMSG_SIZE);
         PutLe32(&d[At(b, 2, 4)], uint32_t(x));
       }, "!Message frames overlap in data file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SquishBuilder in;
    in.Add(Msg("A", "", kRecent)).Add(Msg("B", "", kRecent)).Add(Msg("C", "", kRecent));
    std::vector<uint8_t> sqd = in.BuildData();
    c.damage(in, sqd);
    Packed out = Pack(sqd);
    EXPECT_EQ(1, out.rc);
    ASSERT_FALSE(out.log.empty());
    // rfind with position 0 matches at the very beginning, so this asks whether the last log line
    // starts with the expected text.
    EXPECT_EQ(0u, out.log.back().rfind(c.line, 0)) << out.log.back();
  }
}

TEST_F(CompactorTest, HugeMessageCountDoesNotSizeMemory) {
  SquishBuilder in;
  in.Add(Msg("A", "1\r", kRecent)).Add(Msg("B", "2\r", kRecent));
  std::vector<uint8_t> sqd = in.BuildData();
  // At 12 bytes an index record this count would ask for some 51 GB, so space must grow with the
  // messages found, of which there are two.
  PutLe32(&sqd[4], 0xFFFFFFFFu);
  Packed out = Pack(sqd);
  ASSERT_EQ(0, out.rc);
  EXPECT_EQ(2u, GetLe32(&out.data[4]));
  EXPECT_EQ(24u, out.index.size());
}

TEST_F(CompactorTest, ShortDataFileIsAReadError) {
  // 100 bytes are less than the 256 of the base header, so CopyBaseHeader fails and CompactBase is
  // not called.
  Packed out = Pack(std::vector<uint8_t>(100, 0));
  EXPECT_EQ(1, out.rc);
  EXPECT_EQ(std::vector<std::string>{"!Error reading from data file"}, out.log);
}

TEST_F(CompactorTest, WriteErrorsAreReported) {
  // /dev/full accepts nothing: a large message fails as it is written.
  SquishBuilder in;
  in.Add(Msg("A", std::string(3 << 20, 'x'), kRecent));
  Packed out = Pack(in.BuildData(), 0, "/dev/full");
  EXPECT_EQ(1, out.rc);
  EXPECT_EQ((std::vector<std::string>{"!Error writing to temporary file",
                                      "!No space left on device"}),
            out.log);
}

TEST_F(CompactorTest, FailedReadsGiveTheSystemsReasonAndShortFilesNone) {
  // The first read is the base header's; the chain is read after it.
  static const struct {
    FileCallKind kind;
    int error;
    std::vector<std::string> log;
  } cases[] = {
      {CALL_READ, EIO, {"!Error reading from data file", "!Input/output error"}},
      {CALL_STAT, EACCES, {"!Error reading data file", "!Permission denied"}},
  };
  SquishBuilder in;
  in.Add(Msg("A", "1\r", kRecent));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The 1 makes the first call of this kind fail. The fault is cleared right after Pack, so it
    // does not reach the next case.
    SetFileFaultForTesting(c.kind, 1, c.error);
    Packed out = Pack(in.BuildData());
    SetFileFaultForTesting(c.kind, 0, 0);
    EXPECT_EQ(1, out.rc);
    EXPECT_EQ(c.log, out.log);
  }
}
