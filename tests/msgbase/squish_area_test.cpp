#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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
  std::string Control(MsgArea* area, uint32_t number) {
    MsgHandle* msg = area->api->OpenMessage(area, MSG_MODE_READ, number);
    if (msg == nullptr) return "<none>";
    EXPECT_EQ(area, msg->area);
    std::string control(area->api->ControlInfoLength(msg), '\0');
    EXPECT_EQ(0, area->api->ReadMessage(msg, nullptr, 0, 0, nullptr, uint32_t(control.size()),
                                        reinterpret_cast<uint8_t*>(control.data())));
    area->api->CloseMessage(msg);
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
      EXPECT_EQ(builder_.umsgids[i - 1], area->api->NumberToUmsgid(area, i));
    }
    MsgHandle* msg = area->api->OpenMessage(area, MSG_MODE_READ, 2);
    ASSERT_NE(nullptr, msg);
    XMSG header;
    uint8_t text[64] = {};
    EXPECT_EQ(6, area->api->ReadMessage(msg, &header, 0, sizeof text, text, 0, nullptr));
    EXPECT_STREQ("Hello\r", reinterpret_cast<char*>(text));
    EXPECT_STREQ("Somebody", reinterpret_cast<char*>(header.to));
    EXPECT_EQ(20u, header.umsgid);
    // A short control buffer takes only what fits.
    uint8_t ctrl[5] = {};
    area->api->ReadMessage(msg, nullptr, 0, 0, nullptr, 4, ctrl);
    EXPECT_STREQ("\001MSG", reinterpret_cast<char*>(ctrl));
    area->api->CloseMessage(msg);
    EXPECT_EQ(0u, area->api->NumberToUmsgid(area, 0));
    EXPECT_EQ(0u, area->api->NumberToUmsgid(area, 4));
    EXPECT_EQ(nullptr, area->api->OpenMessage(area, MSG_MODE_READ, 0));
    EXPECT_EQ(nullptr, area->api->OpenMessage(area, MSG_MODE_READ, 4));
    EXPECT_EQ(0, area->api->CloseMessageArea(area));
    builder_ = SquishBuilder();
  }
}

TEST_F(SquishArea, FindsFilesWhateverTheExtensionCase) {
  builder_.Add(TestMessage{});
  builder_.Write(Path("echo"), ".sqd", ".Sqi");
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(1u, area->num_msg);
  area->api->CloseMessageArea(area);
}

TEST_F(SquishArea, WriteReplacesOnlyTheMessageHeader) {
  Build();
  std::vector<uint8_t> data = ReadBytes(Path("echo.SQD"));
  std::vector<uint8_t> index = ReadBytes(Path("echo.SQI"));
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  MsgHandle* reader = area->api->OpenMessage(area, MSG_MODE_READ, 2);
  XMSG header;
  area->api->ReadMessage(reader, &header, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(1, area->api->WriteMessage(reader, 0, &header, nullptr, 0, 0, 0, nullptr));
  area->api->CloseMessage(reader);

  MsgHandle* msg = area->api->OpenMessage(area, MSG_MODE_WRITE, 2);
  ASSERT_NE(nullptr, msg);
  header.replyto = 0x11223344;
  header.replies[8] = 0x55667788;
  // Text or control information cannot be written, only the header.
  EXPECT_EQ(1, area->api->WriteMessage(msg, 0, &header, nullptr, 0, 0, 4,
                                       reinterpret_cast<const uint8_t*>("abcd")));
  EXPECT_EQ(0, area->api->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr));
  area->api->CloseMessage(msg);
  area->api->CloseMessageArea(area);

  size_t at = size_t(builder_.frame_offsets[1]) + SQHDR_SIZE;
  PutLe32(&data[at + XMSG_REPLYTO_OFS], 0x11223344);
  PutLe32(&data[at + XMSG_REPLIES_OFS + 32], 0x55667788);
  EXPECT_EQ(data, ReadBytes(Path("echo.SQD")));
  EXPECT_EQ(index, ReadBytes(Path("echo.SQI")));
}

TEST_F(SquishArea, CannotOpenWithoutBothFilesOrWriteAccess) {
  Build();
  EXPECT_EQ(nullptr, OpenMessageArea("", 0, MSGTYPE_SQUISH));
  EXPECT_EQ(nullptr, OpenMessageArea(Path("other").c_str(), 0, MSGTYPE_SQUISH));
  EXPECT_EQ(nullptr, OpenMessageArea(Path("echo").c_str(), 0, 3));
  if (geteuid() != 0) {  // root writes anyway
    chmod(Path("echo.SQD").c_str(), 0444);
    EXPECT_EQ(nullptr, Open());
    chmod(Path("echo.SQD").c_str(), 0644);
  }
  WriteBytes(Path("echo.SQD"), std::vector<uint8_t>(100, 0));  // no full base header
  EXPECT_EQ(nullptr, Open());
  Build();
  remove(Path("echo.SQI").c_str());
  EXPECT_EQ(nullptr, Open());
}

TEST_F(SquishArea, CountNeverExceedsTheIndex) {
  static const struct {
    uint32_t num_msg;
    size_t index_records;
    uint32_t count;
  } cases[] = {
      {0xFFFFFFFFu, 3, 3},  // a damaged count: only the indexed messages
      {3, 2, 2},            // an index cut short
      {2, 3, 2},            // a longer index: the header's count holds
      {0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num_msg);
    Build();
    std::vector<uint8_t> data = ReadBytes(Path("echo.SQD"));
    PutLe32(&data[SQBASE_NUM_MSG_OFS], c.num_msg);
    WriteBytes(Path("echo.SQD"), data);
    std::vector<uint8_t> index = ReadBytes(Path("echo.SQI"));
    index.resize(c.index_records * SQIDX_SIZE);
    WriteBytes(Path("echo.SQI"), index);
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(c.count, area->num_msg);
    for (uint32_t i = 1; i <= c.count; ++i) EXPECT_EQ(builder_.messages[i - 1].control, Control(area, i));
    area->api->CloseMessageArea(area);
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
      PutLe32(&index[SQIDX_SIZE], c.value);
    } else {
      uint32_t at = uint32_t(builder_.frame_offsets[1]) + uint32_t(c.field);
      if (c.field == 24) {
        PutLe16(&data[at], uint16_t(c.value));
      } else {
        PutLe32(&data[at], c.value);
      }
      if (c.field == 16 && c.value > 1000) PutLe32(&data[at - 4], c.value);  // frame_length
    }
    WriteBytes(Path("echo.SQD"), data);
    WriteBytes(Path("echo.SQI"), index);
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ("<none>", Control(area, 2));
    EXPECT_EQ(nullptr, area->api->OpenMessage(area, MSG_MODE_WRITE, 2));
    EXPECT_EQ(builder_.messages[0].control, Control(area, 1));
    EXPECT_EQ(builder_.messages[2].control, Control(area, 3));
    area->api->CloseMessageArea(area);
    builder_ = SquishBuilder();
  }
}

}  // namespace
