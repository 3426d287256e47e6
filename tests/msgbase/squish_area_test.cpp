/*
 * Builds Squish bases in a temporary directory and checks what the area code reads from and writes
 * to them. Each test fills builder_, writes the data and index files and opens the area; from then
 * on it goes through the function table area->ops, with messages numbered from 1. Results are
 * compared with the builder's own messages, umsgids and frame offsets, and writes with a byte copy
 * of the file patched at the expected places. The builder keeps its messages after writing, so
 * loops that rebuild and compare contents put in a fresh one between rounds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/le.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

class SquishArea : public TempDirTest {
 protected:
  // Three messages with UMSGIDs 10, 20, 30; the second has a long control
  // block (beyond what one read of the opening takes) and spare frame space.
  void Build(bool reverse = false) {
    // With reverse_layout the frames lie in the file in the opposite order to the chain, so a
    // reader that took file order for message order would give the third message first.
    builder_.reverse_layout = reverse;
    TestMessage a;
    a.umsgid = 10;
    a.control = Kludges("1:2/3 aa");
    a.text = "first text\r";
    TestMessage b;
    b.umsgid = 20;
    b.control = Kludges("1:2/3 bb", "1:2/3 aa") + "\001PATH: " + std::string(3000, 'p');
    b.spare = 40;
    b.to = "Somebody";
    TestMessage c;
    c.umsgid = 30;
    builder_.Add(a).Add(b).Add(c);
    builder_.Write(Path("echo"));
  }
  MsgArea* Open() { return OpenMessageArea(Path("echo").c_str(), 0, MSGTYPE_SQUISH); }
  // Gives the control block of a message, or a marker text when the message does not open. An
  // existing message may have an empty block, so an empty string could not stand for failure.
  std::string Control(MsgArea* area, uint32_t number) {
    MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, number);
    if (msg == nullptr) return "<none>";
    EXPECT_EQ(area, msg->area);
    // The length is asked for first and sizes the buffer. The null header and zero text length
    // make the read fetch the control block alone, and it then returns 0 as no text was copied.
    std::string control(area->ops->ControlInfoLength(msg), '\0');
    EXPECT_EQ(0, area->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, uint32_t(control.size()),
                                        reinterpret_cast<uint8_t*>(control.data())));
    area->ops->CloseMessage(msg);
    return control;
  }
  SquishBuilder builder_;
};

TEST_F(SquishArea, ReadsMessagesInChainOrderThroughTheIndex) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    Build(reverse);
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(3u, area->num_msg);
    for (uint32_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(builder_.messages[i - 1].control, Control(area, i));
      EXPECT_EQ(builder_.umsgids[i - 1], area->ops->NumberToUmsgid(area, i));
    }
    MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, 2);
    ASSERT_NE(nullptr, msg);
    XMSG header;
    uint8_t text[64] = {};
    // The return value counts text bytes: Hello and the carriage return make 6. The buffer starts
    // zeroed, which ends the string for the comparison.
    EXPECT_EQ(6, area->ops->ReadMessage(msg, &header, 0, sizeof text, text, 0, nullptr));
    EXPECT_STREQ("Hello\r", reinterpret_cast<char*>(text));
    EXPECT_STREQ("Somebody", reinterpret_cast<char*>(header.to));
    EXPECT_EQ(20u, header.umsgid);
    // A short control buffer takes only what fits.
    uint8_t ctrl[5] = {};
    // The length passed is 4 while the array has 5 bytes, so the untouched zero at the end closes
    // the string. The four bytes are \001, M, S and G.
    area->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, 4, ctrl);
    EXPECT_STREQ("\001MSG", reinterpret_cast<char*>(ctrl));
    area->ops->CloseMessage(msg);
    // Valid numbers are 1 to num_msg, here 3, so 0 and 4 lie just outside. A umsgid of 0 is the
    // answer for no such message.
    EXPECT_EQ(0u, area->ops->NumberToUmsgid(area, 0));
    EXPECT_EQ(0u, area->ops->NumberToUmsgid(area, 4));
    EXPECT_EQ(nullptr, area->ops->OpenMessage(area, MSG_MODE_READ, 0));
    EXPECT_EQ(nullptr, area->ops->OpenMessage(area, MSG_MODE_READ, 4));
    EXPECT_EQ(0, area->ops->CloseMessageArea(area));
    // Build adds to the builder it finds. Without a fresh one the second round would write six
    // messages and the count of 3 would not hold.
    builder_ = SquishBuilder();
  }
}

TEST_F(SquishArea, FindsFilesWhateverTheExtensionCase) {
  builder_.Add(TestMessage{});
  builder_.Write(Path("echo"), ".sqd", ".Sqi");
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(1u, area->num_msg);
  area->ops->CloseMessageArea(area);
}

TEST_F(SquishArea, WriteReplacesOnlyTheMessageHeader) {
  Build();
  std::vector<uint8_t> data = ReadBytes(Path("echo.SQD"));
  std::vector<uint8_t> index = ReadBytes(Path("echo.SQI"));
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  MsgHandle* reader = area->ops->OpenMessage(area, MSG_MODE_READ, 2);
  XMSG header;
  area->ops->ReadMessage(reader, &header, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(1, area->ops->WriteMessage(reader, 0, &header, nullptr, 0, 0, 0, nullptr));
  area->ops->CloseMessage(reader);

  MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_WRITE, 2);
  ASSERT_NE(nullptr, msg);
  // The header still holds all that was read from message 2, so these two links are the only bytes
  // a write of the whole header may change.
  header.replyto = 0x11223344;
  header.replies[8] = 0x55667788;
  // Text or control information cannot be written, only the header.
  EXPECT_EQ(1, area->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 4,
                                       reinterpret_cast<const uint8_t*>("abcd")));
  EXPECT_EQ(0, area->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr));
  area->ops->CloseMessage(msg);
  area->ops->CloseMessageArea(area);

  // The message header follows the frame header, hence SQHDR_SIZE. Links are 4 bytes each, so
  // replies[8] lies 8 * 4 = 32 bytes into the replies.
  size_t at = size_t(builder_.frame_offsets[1]) + SQHDR_SIZE;
  PutLe32(&data[at + XMSG_REPLYTO_OFS], 0x11223344);
  PutLe32(&data[at + XMSG_REPLIES_OFS + 32], 0x55667788);
  // Comparing the whole file also shows that the two refused writes left no trace.
  EXPECT_EQ(data, ReadBytes(Path("echo.SQD")));
  EXPECT_EQ(index, ReadBytes(Path("echo.SQI")));
}

// ReadLinkInfo gives what OpenMessage and ReadMessage give: the links of the
// header and the control information, also one longer than the read window.
TEST_F(SquishArea, ReadLinkInfoGivesTheLinksAndTheControlInformation) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    builder_ = SquishBuilder();
    builder_.reverse_layout = reverse;
    TestMessage m;
    m.control = Kludges("1:2/3 aa");
    m.replies[0] = 2;
    m.replies[8] = 3;
    builder_.Add(m);
    m = TestMessage{};
    m.control = Kludges("1:2/3 bb") + "\001PATH: " + std::string(600000, 'p');
    m.replyto = 1;
    builder_.Add(m);
    builder_.Add(TestMessage{});  // no control information
    builder_.Write(Path("echo"));
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    for (uint32_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      const TestMessage& want = builder_.messages[i - 1];
      UMSGID links[1 + MAX_REPLY];
      const char* control = nullptr;
      uint32_t len = 0;
      ASSERT_EQ(0, area->ops->ReadLinkInfo(area, i, links, &control, &len));
      EXPECT_EQ(want.control, std::string(control, len));
      EXPECT_EQ(want.replyto, links[0]);
      for (int k = 0; k < MAX_REPLY; ++k) EXPECT_EQ(want.replies[k], links[1 + k]);
    }
    UMSGID links[1 + MAX_REPLY];
    const char* control;
    uint32_t len;
    EXPECT_EQ(1, area->ops->ReadLinkInfo(area, 0, links, &control, &len));
    EXPECT_EQ(1, area->ops->ReadLinkInfo(area, 4, links, &control, &len));
    area->ops->CloseMessageArea(area);
  }
}

// WriteReplyLinks writes the forty bytes of the links of a message that opened
// before, and refuses any other.
TEST_F(SquishArea, WriteReplyLinksWritesTheLinksOfAMessageThatOpened) {
  Build();
  std::vector<uint8_t> data = ReadBytes(Path("echo.SQD"));
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  UMSGID links[1 + MAX_REPLY];
  // Ten different values, from 0x01020304 to 0x0A141E28, so a link in the wrong slot or with its
  // bytes swapped shows up.
  for (int k = 0; k <= MAX_REPLY; ++k) links[k] = 0x01020304u * uint32_t(k + 1);
  // 0 and 4 do not exist; 2 does, but has not been opened yet in this area, so this loop has to
  // come before the OpenMessage below.
  for (uint32_t number : {0u, 2u, 4u}) {
    EXPECT_EQ(1, area->ops->WriteReplyLinks(area, number, links)) << number;
  }
  // Having opened once is enough: read mode will do, and the handle is closed again before the
  // links are written.
  MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, 2);
  ASSERT_NE(nullptr, msg);
  area->ops->CloseMessage(msg);
  EXPECT_EQ(0, area->ops->WriteReplyLinks(area, 2, links));
  EXPECT_EQ(0, area->ops->CloseMessageArea(area));
  const size_t at = size_t(builder_.frame_offsets[1]) + SQHDR_SIZE;
  for (int k = 0; k <= MAX_REPLY; ++k) PutLe32(&data[at + XMSG_REPLYTO_OFS + 4 * k], links[k]);
  EXPECT_EQ(data, ReadBytes(Path("echo.SQD")));
}

TEST_F(SquishArea, CannotOpenWithoutBothFilesOrWriteAccess) {
  Build();
  EXPECT_EQ(nullptr, OpenMessageArea("", 0, MSGTYPE_SQUISH));
  EXPECT_EQ(nullptr, OpenMessageArea(Path("other").c_str(), 0, MSGTYPE_SQUISH));
  EXPECT_EQ(nullptr, OpenMessageArea(Path("echo").c_str(), 0, 3));
  if (geteuid() != 0) {  // root writes anyway
    // Opening needs write permission on the data file even with mode 0. The permission is given
    // back afterwards, as the next step rewrites that file.
    chmod(Path("echo.SQD").c_str(), 0444);
    EXPECT_EQ(nullptr, Open());
    chmod(Path("echo.SQD").c_str(), 0644);
  }
  WriteBytes(Path("echo.SQD"), std::vector<uint8_t>(100, 0));  // no full base header
  EXPECT_EQ(nullptr, Open());
  // Both files are made good again, so the missing index is the only reason left for the open to
  // fail.
  Build();
  remove(Path("echo.SQI").c_str());
  EXPECT_EQ(nullptr, Open());
}

TEST_F(SquishArea, IndexOfAnotherLengthThanTheCountIsNotOpened) {
  // The count in the base header and the number of index records must agree in both directions.
  // Zero in both is a valid, empty area.
  static const struct {
    uint32_t num_msg;
    size_t index_records;
    bool opens;
  } cases[] = {
      {0xFFFFFFFFu, 3, false},  // a damaged count
      {3, 2, false},            // an index cut short
      {2, 3, false},            // a longer index
      {3, 3, true},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num_msg);
    Build();
    SetCountAndIndexLength(Path("echo.SQD"), Path("echo.SQI"), c.num_msg, c.index_records);
    MsgArea* area = Open();
    if (!c.opens) {
      EXPECT_EQ(nullptr, area);
      EXPECT_EQ(MSGERR_INDEX, MsgApiError());
    } else {
      ASSERT_NE(nullptr, area);
      EXPECT_EQ(c.num_msg, area->num_msg);
      for (uint32_t i = 1; i <= c.num_msg; ++i) {
        EXPECT_EQ(builder_.messages[i - 1].control, Control(area, i));
      }
      area->ops->CloseMessageArea(area);
    }
    builder_ = SquishBuilder();
  }
}

TEST_F(SquishArea, MessageFailingACheckCannotBeOpened) {
  // Each case damages message 2 (of 3); messages 1 and 3 still open.
  static const struct {
    const char* what;
    int field;  // offset in the frame header, or -1 for the index offset
    uint32_t value;
  } cases[] = {
      {"frame offset inside the base header", -1, 100},
      {"frame offset beyond the file", -1, 0x7FFFFFF0},
      {"negative frame offset", -1, 0xFFFFFF00},
      {"frame id stored big-endian", 0, 0x5344AEAF},
      {"not a message frame", 24, 1},
      {"frame shorter than its message", 12, 238},
      {"message shorter than its header", 16, 100},
      {"control information beyond the message", 20, 5000},
      {"message beyond the end of file", 16, 0x10000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    std::vector<uint8_t> data = ReadBytes(Path("echo.SQD"));
    std::vector<uint8_t> index = ReadBytes(Path("echo.SQI"));
    if (c.field < 0) {
      // Index record 1 belongs to message 2 and begins one record in, with the frame offset as its
      // first field.
      PutLe32(&index[SQIDX_SIZE], c.value);
    } else {
      uint32_t at = uint32_t(builder_.frame_offsets[1]) + uint32_t(c.field);
      // The field at 24 is 16 bits wide; a 32-bit store would also change the two bytes after it.
      if (c.field == 24) {
        PutLe16(&data[at], uint16_t(c.value));
      } else {
        PutLe32(&data[at], c.value);
      }
      // For the message of 0x10000000 bytes the frame length, 4 bytes before, is raised as well.
      // Otherwise the frame would be shorter than its message and that check, not the end of the
      // file, could reject it. The value 100 leaves the frame length alone.
      if (c.field == 16 && c.value > 1000) PutLe32(&data[at - 4], c.value);  // frame_length
    }
    WriteBytes(Path("echo.SQD"), data);
    WriteBytes(Path("echo.SQI"), index);
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ("<none>", Control(area, 2));
    EXPECT_EQ(nullptr, area->ops->OpenMessage(area, MSG_MODE_WRITE, 2));
    UMSGID links[1 + MAX_REPLY] = {};
    const char* control;
    uint32_t len;
    EXPECT_EQ(1, area->ops->ReadLinkInfo(area, 2, links, &control, &len));
    EXPECT_EQ(1, area->ops->WriteReplyLinks(area, 2, links));
    EXPECT_EQ(builder_.messages[0].control, Control(area, 1));
    EXPECT_EQ(builder_.messages[2].control, Control(area, 3));
    area->ops->CloseMessageArea(area);
    builder_ = SquishBuilder();
  }
}

TEST_F(SquishArea, LargeBaseReadAndWrittenInAnyOrder) {
  // Messages of many sizes, one with more control information than the area
  // reads at once; headers written in ascending, descending, random and
  // zigzag order with reads in between. Afterwards only the written headers
  // differ.
  std::mt19937 rnd(7);
  const uint32_t n = 2000;
  for (uint32_t i = 0; i < n; ++i) {
    TestMessage m;
    m.control = Kludges("1:1/1 " + std::to_string(i));
    if (i == 700) m.control += "\001PATH: " + std::string(1500000, 'x');
    m.text = std::string(rnd() % 6000, char('a' + i % 26));
    m.spare = rnd() % 3 == 0 ? rnd() % 500 : 0;
    builder_.Add(m);
  }
  builder_.Write(Path("echo"));
  const std::vector<uint8_t> original = ReadBytes(Path("echo.SQD"));
  std::vector<uint32_t> ascending(n);
  for (uint32_t i = 0; i < n; ++i) ascending[i] = i + 1;
  std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), rnd);
  // Blocks of 40: the first half ascending (the area reads ahead), the second
  // half descending, inside what was read ahead.
  std::vector<uint32_t> zigzag;
  // For b = 0 this gives 1 to 20 and then 40 down to 21. As 2000 is a multiple of 40, every
  // message occurs once.
  for (uint32_t b = 0; b + 40 <= n; b += 40) {
    for (uint32_t k = 1; k <= 20; ++k) zigzag.push_back(b + k);
    for (uint32_t k = 40; k > 20; --k) zigzag.push_back(b + k);
  }
  for (const auto* order : {&ascending, &descending, &shuffled, &zigzag}) {
    // Each order starts from the original bytes, put back before the area opens. The index needs
    // no restoring, since header writes leave it alone.
    WriteBytes(Path("echo.SQD"), original);
    std::vector<uint8_t> expected = original;
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    for (uint32_t number : *order) {
      // Messages 3, 6, 9 and so on are read and not written, so expected keeps their original
      // headers.
      if (number % 3 == 0) {  // a read between the writes
        ASSERT_EQ(builder_.messages[number - 1].control, Control(area, number));
        continue;
      }
      MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_WRITE, number);
      ASSERT_NE(nullptr, msg);
      XMSG header;
      area->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr);
      header.replyto = number * 7;
      header.replies[0] = number * 11;
      ASSERT_EQ(0, area->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr));
      area->ops->CloseMessage(msg);
      // Read back at once, before the area is closed.
      msg = area->ops->OpenMessage(area, MSG_MODE_READ, number);
      area->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr);
      EXPECT_EQ(number * 7, header.replyto);
      area->ops->CloseMessage(msg);
      size_t at = size_t(builder_.frame_offsets[number - 1]) + SQHDR_SIZE;
      PutLe32(&expected[at + XMSG_REPLYTO_OFS], number * 7);
      PutLe32(&expected[at + XMSG_REPLIES_OFS], number * 11);
    }
    EXPECT_EQ(0, area->ops->CloseMessageArea(area));
    EXPECT_TRUE(expected == ReadBytes(Path("echo.SQD")));
  }
}

}  // namespace
