/*
 * These tests write a small JAM base into a temporary folder, open it through OpenMessageArea and
 * check reading, damage detection, locking and link writing. Messages are addressed by position
 * from 1, and a message's number is the base number plus the position minus 1, so position 4 of a
 * base starting at 5 is number 8. The fixture keeps the builder after writing, because its header
 * offsets tell a test which bytes to patch and its file images are what the files are compared
 * with afterwards. A message has to be read with ReadJamLinkInfo before WriteJamLinks accepts it.
 */
#include "msgbase/jam_area.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base_lock.h"
#include "platform/le.h"
#include "support/jam_builder.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

// Gives an absent value its own text, so that it can't be mistaken for a value of length 0. The
// length is passed on because the bytes need not end with a NUL.
std::string JamValue(const uint8_t* p, uint32_t n) {
  return p == nullptr ? "<none>" : std::string(reinterpret_cast<const char*>(p), n);
}

class JamAreaTest : public TempDirTest {
 protected:
  // Numbers 5 to 9: a message with a MSGID; a number not in use; a deleted
  // message with stale links; a reply whose PATH subfield is longer than the
  // read window; a message with an empty text.
  void Build(bool reverse = false) {
    // Starts from an empty builder, so a test can call Build again and get the same five positions
    // instead of ten.
    builder_ = JamBuilder();
    builder_.base.base_msg_num = 5;
    builder_.reverse_layout = reverse;
    JamTestMessage a;
    a.msgid = "2:5020/1 0001";
    a.text = "first text\r";
    builder_.Add(a).AddAbsent();
    JamTestMessage deleted;
    deleted.attribute = JAM_MSG_DELETED;
    deleted.msgid = "2:5020/1 0003";
    deleted.reply_to = 5;
    deleted.reply_next = 99;
    builder_.Add(deleted);
    JamTestMessage b;
    b.reply = "2:5020/1 0001";
    // The explicit length 14 keeps the bytes behind the NUL: 11 characters, the NUL and "zz".
    // Without it the string would end at the NUL by itself and the cut would not be tested.
    b.msgid = std::string("2:5020/2 00\0zz", 14);  // taken up to its NUL
    b.subfields.push_back({JAMSF_PATH2D, std::string(1100 * 1024, 'p')});
    b.subfields.push_back({JAMSF_MSGID, "2:5020/9 second"});  // the first one counts
    b.reply_to = 5;
    builder_.Add(b);
    JamTestMessage c;
    c.text = "";
    builder_.Add(c);
    builder_.Write(Path("echo"));
  }
  // Returns null when the area does not open. Otherwise the caller has to close it.
  MsgArea* Open(const std::string& name = "echo") {
    return OpenMessageArea(Path(name).c_str(), MSGAREA_MODE_NORMAL, MSGTYPE_JAM);
  }
  // Builds the base, lets `damage` change its files, and reads position 1 to
  // num_msg: the code of each, and the damage of `pos`.
  std::vector<int> Codes(const std::function<void()>& damage, uint32_t pos, int* damage_code) {
    // Rebuilding before the damage keeps one case from leaking into the next. Offsets taken from
    // an earlier default Build stay valid, since the same messages are laid out again.
    Build();
    damage();
    std::vector<int> codes;
    MsgArea* area = Open();
    // An area that did not open yields an empty list, which differs from any list of five codes,
    // so the case fails without touching a null area.
    if (area == nullptr) return codes;
    for (uint32_t p = 1; p <= area->num_msg; ++p) {
      JamLinkInfo info;
      codes.push_back(ReadJamLinkInfo(area, p, &info));
      if (p == pos) *damage_code = info.damage;
    }
    EXPECT_EQ(0, area->ops->CloseMessageArea(area));
    return codes;
  }
  std::vector<uint8_t> Jhr() { return ReadBytes(Path("echo.jhr")); }
  // Overwrites four bytes in little-endian order and leaves the file size alone. The offset must
  // leave room for all four bytes inside the file.
  void PatchJhr(uint32_t ofs, uint32_t value) {
    std::vector<uint8_t> jhr = Jhr();
    PutLe32(&jhr[ofs], value);
    WriteBytes(Path("echo.jhr"), jhr);
  }
  void PatchJdx(uint32_t pos, uint32_t hdr_offset) {
    std::vector<uint8_t> jdx = ReadBytes(Path("echo.jdx"));
    // Positions count from 1 and records from 0, so position 4 skips three records. Only the
    // header offset changes; the other field of the record keeps its value.
    PutLe32(&jdx[(pos - 1) * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS], hdr_offset);
    WriteBytes(Path("echo.jdx"), jdx);
  }
  JamBuilder builder_;
};

TEST_F(JamAreaTest, ReadsEveryPosition) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    // Both layouts must give the same answers. Each pass replaces the builder, so the file
    // comparison after the loop covers the second layout.
    Build(reverse);
    MsgArea* area = Open();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(MSGTYPE_JAM, area->type);
    EXPECT_EQ(5u, area->num_msg);
    EXPECT_EQ(5u, JamBaseMsgNum(area));
    JamLinkInfo info;
    ASSERT_EQ(JAM_FOUND, ReadJamLinkInfo(area, 1, &info));
    EXPECT_EQ(5u, info.number);
    EXPECT_EQ("2:5020/1 0001", JamValue(info.msgid, info.msgid_len));
    EXPECT_EQ("<none>", JamValue(info.reply, info.reply_len));
    EXPECT_EQ(JAM_NO_MESSAGE, ReadJamLinkInfo(area, 2, &info));
    // The number is filled in even where no message exists: 5 + 2 - 1 = 6.
    EXPECT_EQ(6u, info.number);
    ASSERT_EQ(JAM_DELETED, ReadJamLinkInfo(area, 3, &info));
    // A deleted message still reports its links, index 0 for reply_to and index 2 for reply_next,
    // but not its MSGID, although one was built into it.
    EXPECT_EQ(5u, info.links[0]);
    EXPECT_EQ(99u, info.links[2]);
    EXPECT_EQ(nullptr, info.msgid);
    ASSERT_EQ(JAM_FOUND, ReadJamLinkInfo(area, 4, &info));
    EXPECT_EQ(8u, info.number);
    // Neither the "zz" behind the NUL nor the second MSGID after the long PATH may show up here.
    EXPECT_EQ("2:5020/2 00", JamValue(info.msgid, info.msgid_len));
    EXPECT_EQ("2:5020/1 0001", JamValue(info.reply, info.reply_len));
    EXPECT_EQ(5u, info.links[0]);
    EXPECT_EQ(JAM_FOUND, ReadJamLinkInfo(area, 5, &info));
    // Positions 0 and 6 lie just outside the valid range of 1 to 5 and are answered as having no
    // message, not as damage.
    EXPECT_EQ(JAM_NO_MESSAGE, ReadJamLinkInfo(area, 0, &info));
    EXPECT_EQ(JAM_NO_MESSAGE, ReadJamLinkInfo(area, 6, &info));
    // The table gives the message number as identity and no message handle.
    EXPECT_EQ(8u, area->ops->NumberToUmsgid(area, 4));
    EXPECT_EQ(0u, area->ops->NumberToUmsgid(area, 6));
    EXPECT_EQ(nullptr, area->ops->OpenMessage(area, MSG_MODE_READ, 1));
    EXPECT_EQ(nullptr, area->ops->ReadLinkInfo);
    EXPECT_EQ(0, area->ops->CloseMessageArea(area));
  }
  // Reading wrote nothing, ModCounter included.
  EXPECT_EQ(builder_.jhr, Jhr());
}

TEST_F(JamAreaTest, DamagedMessagesAreFoundNotRead) {
  // Offsets of message 4 (the long reply) and 5 (the last one) in the
  // header file as Build lays them out.
  Build();
  // hdr_offsets counts from 0, so index 3 belongs to position 4.
  const uint32_t h4 = builder_.hdr_offsets[3], h5 = builder_.hdr_offsets[4];
  const uint32_t jhr_size = uint32_t(builder_.jhr.size());
  const uint32_t jdt_size = uint32_t(builder_.jdt.size());
  const uint32_t sub4 = h4 + JAMHDR_SIZE;  // its first subfield: the sender
  const int F = JAM_FOUND, N = JAM_NO_MESSAGE, X = JAM_DELETED, D = JAM_DAMAGED;
  // Damage in one header must leave the codes of the other positions as they were. Damage also
  // outranks deletion: a deleted message with a bad signature reports JAM_DAMAGED, not
  // JAM_DELETED.
  const struct {
    const char* what;
    // Several cases sit on a boundary. A JAM header has 76 bytes, so one at jhr_size - 75 would
    // end one byte past the file. A text offset equal to jdt_size is damage for position 4 but
    // fine for the empty text of position 5. A text length of 0xFFFFFFFF added to the offset in 32
    // bits would wrap to the offset minus 1 and look valid, so the range check must not wrap.
    std::function<void()> damage;
    // An index entry pointing at another intact header is caught by the number: position 4 expects
    // 8 and the header at h5 says 9.
    std::vector<int> codes;  // of positions 1 to 5
    uint32_t pos;            // whose damage is checked
    int damage_code;
  } cases[] = {
      {"index into the header block", [&] { PatchJdx(4, 1000); }, {F, N, X, D, F}, 4,
       JAMHDR_OUT_OF_FILE},
      {"index past the file", [&] { PatchJdx(4, jhr_size - 75); }, {F, N, X, D, F}, 4,
       JAMHDR_OUT_OF_FILE},
      {"index at 0xFFFFFFFF alone", [&] { PatchJdx(4, 0xFFFFFFFF); }, {F, N, X, D, F}, 4,
       JAMHDR_OUT_OF_FILE},
      {"index to another header", [&] { PatchJdx(4, h5); }, {F, N, X, D, F}, 4,
       JAMHDR_BAD_NUMBER},
      {"signature", [&] { PatchJhr(h4, 0x004D414B); }, {F, N, X, D, F}, 4, JAMHDR_BAD_SIGNATURE},
      {"signature of a deleted message", [&] { PatchJhr(builder_.hdr_offsets[2], 0); },
       {F, N, D, F, F}, 3, JAMHDR_BAD_SIGNATURE},
      {"subfields past the file", [&] { PatchJhr(h5 + JAMHDR_SUBFIELD_LEN_OFS, 0x7FFFFFFF); },
       {F, N, X, F, D}, 5, JAMHDR_SUBFIELDS_OUT_OF_FILE},
      {"message number", [&] { PatchJhr(h4 + JAMHDR_MESSAGE_NUMBER_OFS, 7); }, {F, N, X, D, F},
       4, JAMHDR_BAD_NUMBER},
      {"text past the file", [&] { PatchJhr(h4 + JAMHDR_OFFSET_OFS, jdt_size); },
       {F, N, X, D, F}, 4, JAMHDR_TEXT_OUT_OF_FILE},
      {"empty text at the file's end", [&] { PatchJhr(h5 + JAMHDR_OFFSET_OFS, jdt_size); },
       {F, N, X, F, F}, 5, 0},
      {"text length wraps", [&] { PatchJhr(h4 + JAMHDR_TXT_LEN_OFS, 0xFFFFFFFF); },
       {F, N, X, D, F}, 4, JAMHDR_TEXT_OUT_OF_FILE},
      {"subfield past its header", [&] { PatchJhr(sub4 + JAMSUBFIELD_DAT_LEN_OFS, 0x00FFFFFF); },
       {F, N, X, D, F}, 4, JAMHDR_SUBFIELD_DAMAGED},
      {"subfield length cut", [&] { PatchJhr(h5 + JAMHDR_SUBFIELD_LEN_OFS, 3); },
       {F, N, X, F, D}, 5, JAMHDR_SUBFIELD_DAMAGED},
      {"text file cut short", [&] { WriteBytes(Path("echo.jdt"), {'x'}); }, {D, N, D, D, D}, 1,
       JAMHDR_TEXT_OUT_OF_FILE},
      {"header file cut in a header",
       [&] {
         std::vector<uint8_t> jhr = Jhr();
         // Leaves 40 of the last header's 76 bytes. The cut touches only position 5 because its
         // header comes last in this layout.
         jhr.resize(h5 + 40);
         WriteBytes(Path("echo.jhr"), jhr);
       },
       {F, N, X, F, D}, 5, JAMHDR_OUT_OF_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays at -1 if the checked position is never read, while 0 is the result for a message
    // without damage.
    int damage_code = -1;
    EXPECT_EQ(c.codes, Codes(c.damage, c.pos, &damage_code));
    EXPECT_EQ(c.damage_code, damage_code);
  }
}

TEST_F(JamAreaTest, BasesThatDoNotOpen) {
  const struct {
    const char* what;
    // Each change must make the whole base fail to open, unlike damage to a single message. A
    // header block of 1023 bytes is one short of the full 1024.
    std::function<void()> damage;
  } cases[] = {
      {"no header file", [&] { unlink(Path("echo.jhr").c_str()); }},
      {"no index", [&] { unlink(Path("echo.jdx").c_str()); }},
      {"no text file", [&] { unlink(Path("echo.jdt").c_str()); }},
      {"index is a folder",
       [&] {
         // The file has to go first, since mkdir fails while the name is in use.
         unlink(Path("echo.jdx").c_str());
         mkdir(Path("echo.jdx").c_str(), 0755);
       }},
      {"header block cut short", [&] { WriteBytes(Path("echo.jhr"), std::vector<uint8_t>(1023)); }},
      {"no signature", [&] { PatchJhr(0, 0); }},
      {"BaseMsgNum 0", [&] { PatchJhr(JAMBASE_BASE_MSG_NUM_OFS, 0); }},
      {"numbers past 2^32 - 1", [&] { PatchJhr(JAMBASE_BASE_MSG_NUM_OFS, 0xFFFFFFFC); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    c.damage();
    EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(MSGERR_CANT_OPEN, MsgApiError());
    // Removes the folder left by one of the cases, so that the next Build can write its index
    // there. In the other cases there is no folder to remove and the call fails without effect.
    rmdir(Path("echo.jdx").c_str());
  }
  // The last number may be 2^32 - 1.
  Build();
  // With five positions the last number is 0xFFFFFFFB + 4 = 0xFFFFFFFF, which still fits. The
  // refused 0xFFFFFFFC would need 2^32.
  PatchJhr(JAMBASE_BASE_MSG_NUM_OFS, 0xFFFFFFFB);
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  JamLinkInfo info;
  EXPECT_EQ(JAM_DAMAGED, ReadJamLinkInfo(area, 5, &info));  // its header says 9
  // The number comes from the base number and the position, not from the header, so it is set even
  // though the two disagree.
  EXPECT_EQ(0xFFFFFFFFu, info.number);
  area->ops->CloseMessageArea(area);
}

TEST_F(JamAreaTest, PartOfAnIndexRecordIsNoMessage) {
  Build();
  std::vector<uint8_t> jdx = ReadBytes(Path("echo.jdx"));
  // Five records of 8 bytes plus 5 stray bytes make 45, and only the 5 whole records may count.
  jdx.resize(jdx.size() + 5, 0x11);
  WriteBytes(Path("echo.jdx"), jdx);
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(5u, area->num_msg);
  area->ops->CloseMessageArea(area);
}

TEST_F(JamAreaTest, FindsFilesInAnyLetterCase) {
  Build();
  builder_.Write(Path("UPPER"), ".JHR", ".JDT", ".JDX", ".JLR");
  // Each extension here has capitals in a different place, so finding one file says nothing about
  // how the others are spelled.
  builder_.Write(Path("Mixed"), ".Jhr", ".jdT", ".jDx", nullptr);
  for (const char* name : {"UPPER", "Mixed"}) {
    SCOPED_TRACE(name);
    MsgArea* area = Open(name);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(5u, area->num_msg);
    area->ops->CloseMessageArea(area);
  }
}

TEST_F(JamAreaTest, WritesOnlyTheLinksAndRaisesModCounterOnce) {
  Build();
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  JamLinkInfo info;
  // Reads all positions first, so the refusals further down are due to what was found there and
  // not to a missing read.
  for (uint32_t p = 1; p <= 5; ++p) ReadJamLinkInfo(area, p, &info);
  const uint32_t first[3] = {0, 8, 0}, fourth[3] = {5, 0, 9};
  const uint32_t positions[] = {1, 4};
  // Names the positions about to be written before the first WriteJamLinks call.
  PrepareJamLinks(area, positions, 2);
  EXPECT_EQ(0, WriteJamLinks(area, 1, first));
  EXPECT_EQ(0, WriteJamLinks(area, 4, fourth));
  // Only messages read whole are written: not a deleted one, not a number
  // without a message.
  EXPECT_EQ(1, WriteJamLinks(area, 3, first));
  EXPECT_EQ(1, WriteJamLinks(area, 2, first));
  EXPECT_EQ(1, WriteJamLinks(area, 6, first));
  EXPECT_EQ(0, area->ops->CloseMessageArea(area));
  // The expected file is the original image with just the links of two headers and the counter
  // changed, so a stray write anywhere else shows up as a difference.
  std::vector<uint8_t> expected = builder_.jhr;
  SetJamLinks(&expected, builder_.hdr_offsets[0], 0, 8, 0);
  SetJamLinks(&expected, builder_.hdr_offsets[3], 5, 0, 9);
  // The counter is 1 after two written messages, so it does not count messages.
  PutLe32(&expected[JAMBASE_MOD_COUNTER_OFS], 1);
  EXPECT_EQ(expected, Jhr());
  EXPECT_EQ(builder_.jdx, ReadBytes(Path("echo.jdx")));
  EXPECT_EQ(builder_.jdt, ReadBytes(Path("echo.jdt")));
}

TEST_F(JamAreaTest, WritesNothingIntoABaseChangedBehindTheLock) {
  Build();
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  JamLinkInfo info;
  ASSERT_EQ(JAM_FOUND, ReadJamLinkInfo(area, 1, &info));
  // A program that ignores the lock appends a record to the index.
  std::vector<uint8_t> jdx = ReadBytes(Path("echo.jdx"));
  // The index grows from five records to six while the open area still counts five.
  jdx.resize(jdx.size() + JAMIDX_SIZE, 0xFF);
  WriteBytes(Path("echo.jdx"), jdx);
  const uint32_t links[3] = {0, 8, 0};
  // Position 1 was read whole, so only the changed index can be the reason for the refusal.
  EXPECT_EQ(1, WriteJamLinks(area, 1, links));
  EXPECT_EQ(MSGERR_CHANGED, MsgApiError());
  EXPECT_EQ(0, area->ops->CloseMessageArea(area));
  EXPECT_EQ(builder_.jhr, Jhr());
}

TEST_F(JamAreaTest, WaitsForTheTossersLock) {
  Build();
  // The setting is not tied to an area or the fixture, so it is set again at the end to keep 100
  // from reaching later tests.
  SetLockWaitForTesting(100);
  {
    // The inner block ends this lock's life, which lets the Open after it succeed on the same
    // base.
    ForeignLock lock(Path("echo.jhr"));
    ASSERT_TRUE(lock.taken());
    EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(MSGERR_BUSY, MsgApiError());
  }
  MsgArea* area = Open();
  ASSERT_NE(nullptr, area);
  // Held while the area is open: another program's lock is refused.
  struct flock fl = {};
  // The zeroed struct leaves l_whence at SEEK_SET, so the range is the first byte of the header
  // file.
  fl.l_type = F_WRLCK;
  fl.l_start = 0;
  fl.l_len = 1;
  // POSIX record locks belong to a process and never conflict within it, so the attempt has to
  // come from a child, which does not inherit its parent's locks.
  pid_t child = ForkQuietly();
  if (child == 0) {
    int fd = open(Path("echo.jhr").c_str(), O_RDWR);
    // F_SETLK fails at once instead of waiting. Exit code 0 means the lock was refused; a failed
    // open gives 1, so it can't pass for a refusal. _exit skips the exit handlers copied from the
    // test program.
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) != 0 ? 0 : 1);
  }
  EXPECT_EQ(0, WaitExit(child));
  area->ops->CloseMessageArea(area);
  SetLockWaitForTesting(-1);
}

}  // namespace
