/*
 * These tests fill a folder with *.MSG files, open it as a message area and check counting,
 * opening by number, control information and the conversion of headers. Here a message is
 * addressed by the number in its file name, not by its position, so num_msg is no upper limit for
 * valid numbers. The control information is checked both through an open message and by calling
 * MsgControlInfo directly on a text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "msgbase/msg_folder_area.h"
#include "msgbase/msgbase.h"
#include "support/msg_folder_builder.h"
#include "support/temp_dir.h"

namespace {

class MsgFolderArea : public TempDirTest {
 protected:
  void Put(const std::string& name, const TestMsgFile& m) {
    WriteBytes(Path("mail/" + name), BuildMsgFile(m));
  }
  void SetUp() override {
    // The base class goes first, because the folder is created inside the temporary directory it
    // looks after.
    TempDirTest::SetUp();
    mkdir(Path("mail").c_str(), 0755);
  }
  MsgArea* Open() { return OpenMessageArea(Path("mail").c_str(), 0, MSGTYPE_MSG); }
  // Control information of message `number`, or "<none>".
  std::string Control(MsgArea* area, uint32_t number) {
    MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, number);
    if (msg == nullptr) return "<none>";
    // The length counts no closing NUL; otherwise the comparisons with plain strings would fail.
    std::string control(area->ops->ControlInfoLength(msg), '\0');
    // A null header and a null text of length 0 leave the control information as the only thing
    // asked for.
    area->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, uint32_t(control.size()),
                           reinterpret_cast<uint8_t*>(control.data()));
    area->ops->CloseMessage(msg);
    return control;
  }
};

TEST_F(MsgFolderArea, CountsEveryMsgFileAndOpensByNumber) {
  TestMsgFile m;
  m.text = MsgText("2:5020/1 1");
  Put("1.MSG", m);
  m.text = MsgText("2:5020/1 12");
  Put("12.msg", m);     // lower case is found too
  Put("007.MSG", m);    // counted, but it is not message 7
  Put("NOTES.MSG", m);  // counted, opened by no number
  Put("3.txt", m);
  mkdir(Path("mail/5.MSG").c_str(), 0755);  // a folder is no message
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  // The four are 1.MSG, 12.msg, 007.MSG and NOTES.MSG. The .txt file and the folder 5.MSG are left
  // out.
  EXPECT_EQ(4u, area->num_msg);
  // Each text carries its own number, which proves that the right file was opened and not merely
  // some file.
  EXPECT_EQ("\001MSGID: 2:5020/1 1", Control(area, 1));
  EXPECT_EQ("\001MSGID: 2:5020/1 12", Control(area, 12));
  EXPECT_EQ("<none>", Control(area, 7));
  EXPECT_EQ("<none>", Control(area, 5));
  EXPECT_EQ("<none>", Control(area, 0));
  // The library writes no *.MSG header: the linker patches the files.
  MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_WRITE, 1);
  // Opening for writing succeeds; it is WriteMessage that refuses, with 1.
  ASSERT_NE(nullptr, msg);
  XMSG header{};
  EXPECT_EQ(1, area->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr));
  area->ops->CloseMessage(msg);
  area->ops->CloseMessageArea(area);
}

TEST_F(MsgFolderArea, EmptyMissingAndDamaged) {
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  // An empty folder is a valid area with no messages, while a missing one does not open at all.
  EXPECT_EQ(0u, area->num_msg);
  area->ops->CloseMessageArea(area);
  EXPECT_EQ(nullptr, OpenMessageArea(Path("nowhere").c_str(), 0, MSGTYPE_MSG));
  EXPECT_EQ(nullptr, OpenMessageArea("", 0, MSGTYPE_MSG));  // not the root folder

  // A *.MSG header has 190 bytes, so this file is one short. It is still counted but can't be
  // opened, so num_msg may exceed the number of readable messages.
  WriteBytes(Path("mail/2.MSG"), std::vector<uint8_t>(189, 'x'));  // no full header
  area = Open();
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(1u, area->num_msg);
  EXPECT_EQ("<none>", Control(area, 2));
  area->ops->CloseMessageArea(area);
}

TEST_F(MsgFolderArea, ControlInformationIsTheKludgeLines) {
  static const struct {
    const char* what;
    // The text with a NUL is given its length of 7, so that the "\001B" line behind the NUL really
    // reaches the function and has to be ignored.
    std::string text;
    // Kludge lines are joined without their line ends, so the leading 0x01 is what separates them.
    // They are collected from the whole text, not just from its start.
    std::string control;
  } cases[] = {
      {"CR", "\001MSGID: a 1\r\001REPLY: b 2\rBody\r", "\001MSGID: a 1\001REPLY: b 2"},
      {"LF", "\001MSGID: a 1\n\001REPLY: b 2\nBody\n", "\001MSGID: a 1\001REPLY: b 2"},
      {"CR LF", "\001MSGID: a 1\r\n\001REPLY: b 2\r\nBody", "\001MSGID: a 1\001REPLY: b 2"},
      {"kludges after the body", "Body\r\001Via 1\r", "\001Via 1"},
      {"0x01 inside a line is not a line start", "x \001MSGID: a\r", ""},
      {"last line without end", "Body\r\001MSGID: z", "\001MSGID: z"},
      {"text ends at NUL", std::string("\001A\r\0\001B\r", 7), "\001A"},
      {"no text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The size is passed along, so the text needs no terminator and may contain a NUL.
    EXPECT_EQ(c.control, MsgControlInfo(reinterpret_cast<const uint8_t*>(c.text.data()),
                                        c.text.size()));
  }
}

TEST_F(MsgFolderArea, HeaderBecomesMessageHeader) {
  TestMsgFile m;
  m.from = "Ann";
  m.to = "Bob";
  m.subj = "Hi";
  m.attr = 0x0104;  // local, read
  m.reply_to = 7;
  m.next_reply = 9;
  // All eight parts differ, so a swapped pair or a mix-up of origin and destination can't go
  // unnoticed.
  m.orig_zone = 1, m.orig_net = 2, m.orig_node = 3, m.orig_point = 4;
  m.dest_zone = 5, m.dest_net = 6, m.dest_node = 7, m.dest_point = 8;
  m.text = "Body";
  // Without a closing NUL the text has to end with the file, which the returned length of 4
  // confirms.
  m.nul_end = false;
  Put("42.MSG", m);
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, 42);
  ASSERT_NE(nullptr, msg);
  XMSG h;
  // The zeroed buffer is larger than the text, so the four bytes read are followed by a NUL for
  // the string comparison.
  uint8_t text[8] = {};
  EXPECT_EQ(4, area->ops->ReadMessage(msg, &h, 0, sizeof text, text, 0, nullptr));
  EXPECT_STREQ("Body", reinterpret_cast<char*>(text));
  EXPECT_EQ(0u, area->ops->ControlInfoLength(msg));
  EXPECT_STREQ("Ann", reinterpret_cast<char*>(h.from));
  EXPECT_STREQ("Bob", reinterpret_cast<char*>(h.to));
  EXPECT_STREQ("Hi", reinterpret_cast<char*>(h.subj));
  EXPECT_STREQ("01 Jan 24  12:00:00", reinterpret_cast<char*>(h.ftsc_date));
  EXPECT_EQ(0x0104u, h.attr);
  EXPECT_EQ(7u, h.replyto);
  // The next reply lands in the first element of the replies array.
  EXPECT_EQ(9u, h.replies[0]);
  // The identity is the number in the file name, 42.
  EXPECT_EQ(42u, h.umsgid);
  // Each address is compared as raw bytes: zone, net, node and point, 16 bits each with the low
  // byte first.
  const uint8_t orig[8] = {1, 0, 2, 0, 3, 0, 4, 0}, dest[8] = {5, 0, 6, 0, 7, 0, 8, 0};
  EXPECT_EQ(0, memcmp(orig, h.orig, 8));
  EXPECT_EQ(0, memcmp(dest, h.dest, 8));
  area->ops->CloseMessage(msg);
  area->ops->CloseMessageArea(area);
}

}  // namespace
