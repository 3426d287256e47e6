/*
 * Checks that a folder of *.MSG files is listed by file number and that the links of one message
 * are patched inside its file. The two halves meet in the number list: a message is known by its
 * position from 1, and the list gives the file number at that position. The tests work on real
 * files in a "mail" folder made anew for each test.
 */
#include "linker/msg_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/msg_folder_builder.h"
#include "support/temp_dir.h"

namespace {

class MsgFolder : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    mkdir(Path("mail").c_str(), 0755);
  }
  void Touch(const std::string& name) { WriteBytes(Path("mail/" + name), BuildMsgFile({})); }
  // The array comes from malloc and holds `count` entries, so it is copied and freed here. A null
  // result becomes an empty vector, which is what {} in the case table expects.
  std::vector<uint32_t> Scan(uint32_t count) {
    uint32_t* list = ScanMsgFolder(Path("mail").c_str(), count);
    if (list == nullptr) return {};
    std::vector<uint32_t> v(list, list + count);
    free(list);
    return v;
  }
};

TEST_F(MsgFolder, ScanListsFileNumbersAscending) {
  // Missing files leave zeros at the front: two files with a count of 4 give 0, 0, 1, 2. Names are
  // compared as text when there are too many, so 10.MSG is kept before 9.MSG.
  static const struct {
    std::vector<std::string> files;
    uint32_t count;
    std::vector<uint32_t> list;
  } cases[] = {
      {{"5.MSG", "1.MSG", "2.MSG"}, 3, {1, 2, 5}},
      {{"1.MSG", "2.MSG"}, 4, {0, 0, 1, 2}},
      {{"0.MSG", "NOTES.MSG", "3.MSG"}, 1, {3}},
      {{"007.MSG", "17.msg", "12.Msg"}, 3, {7, 12, 17}},
      // More files than the count: the first by name are kept.
      {{"3.MSG", "1.MSG", "2.MSG"}, 2, {1, 2}},
      {{"9.MSG", "10.MSG"}, 1, {10}},
      {{"99999999999.MSG", "-5.MSG", "4.MSG"}, 3, {0, 0, 4}},  // no 32-bit number
      {{"1.txt", "2.MSG.bak"}, 1, {}},  // no *.MSG file: none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0]);
    for (const auto& f : c.files) Touch(f);
    EXPECT_EQ(c.list, Scan(c.count));
    // The cases share one folder, so a file left here would turn up in the next scan.
    for (const auto& f : c.files) remove(Path("mail/" + f).c_str());
  }
  EXPECT_EQ(nullptr, ScanMsgFolder(Path("mail").c_str(), 0));
  EXPECT_EQ(nullptr, ScanMsgFolder(Path("missing").c_str(), 3));
}

TEST_F(MsgFolder, PatchWritesOnlyTheTwoLinkFields) {
  static const struct {
    const char* what;
    // Positions in `list`, not file numbers: first_reply 2 means list[1], so 9 is expected at
    // offset 188.
    uint32_t replyto, first_reply;
    uint16_t at184, at188;
  } cases[] = {
      {"reply link only", 0, 2, 0, 9},
      {"reply-to link only", 3, 0, 12, 0},
      {"both", 1, 3, 4, 12},
      {"file number beyond 16 bits", 4, 0, 0, 0},  // 70000 would name 4464.MSG
  };
  const uint32_t list[] = {4, 9, 12, 70000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMsgFile m;
    // Nonzero beforehand, so that a missing link must be written as 0 and not skipped.
    m.reply_to = 0xAAAA;
    m.next_reply = 0xBBBB;
    m.attr = 0xCCCC;
    m.text = MsgText("1:2/3 4");
    std::vector<uint8_t> before = BuildMsgFile(m);
    WriteBytes(Path("mail/9.msg"), before);
    XMSG header{};
    header.replyto = c.replyto;
    header.replies[0] = c.first_reply;
    header.replies[1] = 1;  // only the first slot is written
    EXPECT_EQ(0, PatchMsgLinks(Path("mail").c_str(), 2, list, &header));
    std::vector<uint8_t> expected = before;
    PutLe16(&expected[184], c.at184);
    PutLe16(&expected[188], c.at188);
    EXPECT_EQ(expected, ReadBytes(Path("mail/9.msg")));
  }
}

TEST_F(MsgFolder, PatchNeverCreatesOrLengthensAFile) {
  const uint32_t list[] = {4, 0};
  XMSG header{};
  header.replyto = 1;
  EXPECT_EQ(1, PatchMsgLinks(Path("mail").c_str(), 1, list, &header));
  EXPECT_FALSE(FileExists(Path("mail/4.MSG")));
  EXPECT_EQ(1, PatchMsgLinks(Path("mail").c_str(), 2, list, &header));  // unfilled slot
  EXPECT_FALSE(FileExists(Path("mail/0.MSG")));
  // 100 bytes end before offset 184, so writing the links would lengthen the file.
  WriteBytes(Path("mail/4.MSG"), std::vector<uint8_t>(100, 'x'));
  EXPECT_EQ(1, PatchMsgLinks(Path("mail").c_str(), 1, list, &header));
  EXPECT_EQ(std::vector<uint8_t>(100, 'x'), ReadBytes(Path("mail/4.MSG")));
}

}  // namespace
