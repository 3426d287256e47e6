#include "linker/link_area.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "config/config_image.h"
#include "driver/command_line.h"
#include "linker/link_pass.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "support/jam_builder.h"
#include "support/msg_folder_builder.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

class LinkAreaTest : public TempDirTest {};

namespace {

// A Squish base of two messages, the second a reply to the first.
void WriteReplyPair(const std::string& base) {
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 aa");
  b.Add(m);
  m.control = Kludges("1:2/3 bb", "1:2/3 aa");
  b.Add(m);
  b.Write(base);
}

}  // namespace

TEST_F(LinkAreaTest, HeaderWriteFailureIsReported) {
  WriteReplyPair(Path("echo"));
  std::vector<uint8_t> before = ReadBytes(Path("echo.SQD"));

  // Writes past the first 256 bytes fail (EFBIG), as on a disk that refuses them.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 256;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  Options options;
  PresetOptions(&options);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  testing::internal::CaptureStdout();
  LinkArea(&options, "ECHO", Path("echo").c_str(), STORAGE_SQUISH, log);
  std::string console = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  fclose(log);
  std::string logged(buf, len);
  free(buf);

  std::string error = "Error writing " + Path("echo") + "!";
  EXPECT_NE(std::string::npos,
            console.find("    1 link(s) established.\n" + error + "\nFile too large\n"))
      << console;
  EXPECT_NE(std::string::npos, logged.find("* ")) << logged;
  EXPECT_NE(std::string::npos, logged.find(" DRAV " + error + "\n* ")) << logged;
  EXPECT_NE(std::string::npos, logged.find(" DRAV File too large\n")) << logged;
  EXPECT_EQ(before, ReadBytes(Path("echo.SQD")));
}

namespace {

struct LinkRun {
  std::string console;
  std::string log;
};

LinkRun LinkOne(const std::string& path, int type) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  Options options;
  PresetOptions(&options);
  testing::internal::CaptureStdout();
  LinkArea(&options, "AREA", path.c_str(), type, log);
  LinkRun run{testing::internal::GetCapturedStdout(), ""};
  fclose(log);
  run.log.assign(buf, len);
  free(buf);
  return run;
}

}  // namespace

TEST_F(LinkAreaTest, UnreadableMessageIsCountedAndItsNeighboursKeepTheirLinks) {
  // 2.MSG and 9.MSG were linked to 5.MSG, which can no longer be read (cut
  // short of its header): they keep those links instead of losing them.
  mkdir(Path("local").c_str(), 0755);
  TestMsgFile m;
  m.text = MsgText("2:5020/1 aaaa");
  m.next_reply = 5;
  WriteBytes(Path("local/2.MSG"), BuildMsgFile(m));
  WriteBytes(Path("local/5.MSG"), std::vector<uint8_t>(100, 'x'));
  m.text = MsgText("2:5020/1 cccc", "2:5020/1 aaaa");
  m.next_reply = 0;
  m.reply_to = 5;
  WriteBytes(Path("local/9.MSG"), BuildMsgFile(m));
  m.text = MsgText("", "2:5020/1 cccc");
  m.reply_to = 0;
  WriteBytes(Path("local/12.MSG"), BuildMsgFile(m));
  std::vector<uint8_t> two = ReadBytes(Path("local/2.MSG"));
  std::vector<uint8_t> nine = ReadBytes(Path("local/9.MSG"));

  LinkRun run = LinkOne(Path("local"), STORAGE_MSG);
  EXPECT_NE(std::string::npos, run.console.find("    2 link(s) established.\n")) << run.console;
  EXPECT_NE(std::string::npos,
            run.log.find("! ")) << run.log;
  EXPECT_NE(std::string::npos,
            run.log.find("AREA: 1 of 4 message(s) could not be read, 0 could not be written"))
      << run.log;
  EXPECT_EQ(two, ReadBytes(Path("local/2.MSG")));
  EXPECT_EQ(nine, ReadBytes(Path("local/9.MSG")));
  // 12.MSG named no unreadable message: it gets its link to 9.
  EXPECT_EQ(9, ReadBytes(Path("local/12.MSG"))[184]);
}

TEST_F(LinkAreaTest, UnreadableSquishMessageLeavesTheHeadersThatNameItAlone) {
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 aa");
  m.replies[0] = 2;  // linked to the message that will be damaged
  b.Add(m);
  m = TestMessage{};
  m.control = Kludges("1:2/3 bb", "1:2/3 aa");
  m.replyto = 1;
  b.Add(m);
  m = TestMessage{};
  m.control = Kludges("1:2/3 cc", "1:2/3 aa");
  b.Add(m);
  std::vector<uint8_t> data = b.BuildData();
  data[size_t(b.frame_offsets[1])] ^= 0xFF;  // the frame id of message 2
  WriteBytes(Path("echo.SQD"), data);
  WriteBytes(Path("echo.SQI"), b.BuildIndex());

  LinkRun run = LinkOne(Path("echo"), STORAGE_SQUISH);
  EXPECT_NE(std::string::npos,
            run.log.find("AREA: 1 of 3 message(s) could not be read, 0 could not be written"))
      << run.log;
  std::vector<uint8_t> after = ReadBytes(Path("echo.SQD"));
  // Message 1 names message 2 among its replies: it is left as it was, rather
  // than lose that link for the new one to message 3.
  const size_t first = size_t(b.frame_offsets[0]) + SQHDR_SIZE;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + first + XMSG_SIZE, after.begin()));
  // Message 3 gets its link to message 1.
  EXPECT_EQ(1u, GetLe32(&after[size_t(b.frame_offsets[2]) + SQHDR_SIZE + XMSG_REPLYTO_OFS]));
}

TEST_F(LinkAreaTest, NoMemoryForTheKludgesIsReportedAndNothingWritten) {
  WriteReplyPair(Path("echo"));
  std::vector<uint8_t> before = ReadBytes(Path("echo.SQD"));

  SetKludgePoolLimitForTesting(1);
  LinkRun run = LinkOne(Path("echo"), STORAGE_SQUISH);
  SetKludgePoolLimitForTesting(0);

  EXPECT_NE(std::string::npos, run.log.find("* ")) << run.log;
  EXPECT_NE(std::string::npos, run.log.find("Not enough memory to link AREA!")) << run.log;
  EXPECT_NE(std::string::npos, run.console.find("Not enough memory to link AREA!\n"))
      << run.console;
  EXPECT_EQ(std::string::npos, run.console.find("established")) << run.console;
  EXPECT_EQ(before, ReadBytes(Path("echo.SQD")));
}

namespace {

// A base whose link writes six headers: a message and five replies to it.
void WriteThread(const std::string& base, int type) {
  if (type == STORAGE_JAM) {
    JamBuilder b;
    JamTestMessage m;
    m.msgid = "1:2/3 a0";
    b.Add(m);
    for (int k = 1; k <= 5; ++k) {
      m.msgid = "1:2/3 a" + std::to_string(k);
      m.reply = "1:2/3 a0";
      b.Add(m);
    }
    b.Write(base);
    return;
  }
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 a0");
  b.Add(m);
  for (int k = 1; k <= 5; ++k) {
    m.control = Kludges("1:2/3 a" + std::to_string(k), "1:2/3 a0");
    b.Add(m);
  }
  b.Write(base);
}

// The log without the date and time of its lines.
std::string Undated(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t text = line.find(" DRAV ");
    out += (text == std::string::npos ? line : line.substr(0, 1) + line.substr(text)) + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace

// Link writes held and made together fail as writes made one by one do: with
// any write failed, a link gives the same console, log and files whether the
// kernel takes its writes in batches or not.
TEST_F(LinkAreaTest, HeldWritesFailAsWritesMadeOneByOne) {
  static const struct {
    int type;
    std::vector<std::string> files;
  } cases[] = {
      {STORAGE_JAM, {"echo.jhr", "echo.jdt", "echo.jdx", "echo.jlr"}},
      {STORAGE_SQUISH, {"echo.SQD", "echo.SQI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    WriteThread(Path("echo"), c.type);
    LinkOne(Path("echo"), c.type);
    const unsigned long writes = FileCallsForTesting(CALL_WRITE);
    ASSERT_GE(writes, 6u);
    bool failed_a_link = false;
    for (unsigned long n = 1; n <= writes; ++n) {
      SCOPED_TRACE(n);
      std::string seen[2];
      for (bool off : {true, false}) {
        WriteThread(Path("echo"), c.type);
        SetWriteBatchesOffForTesting(off);
        if (!off && !SysStartWriteBatches()) GTEST_SKIP() << "the kernel takes no batches";
        SetFileFaultForTesting(CALL_WRITE, n, EIO);
        LinkRun run = LinkOne(Path("echo"), c.type);
        SetFileFaultForTesting(CALL_ANY, 0, 0);
        SetWriteBatchesOffForTesting(false);
        seen[off] = run.console + Undated(run.log);
        for (const std::string& file : c.files) {
          const std::vector<uint8_t> bytes = ReadBytes(Path(file));
          seen[off] += file + ":" + std::string(bytes.begin(), bytes.end());
        }
        failed_a_link = failed_a_link || run.log.find("1 could not be written") != std::string::npos;
      }
      EXPECT_TRUE(seen[0] == seen[1]) << seen[1].substr(0, 400) << "\n--\n" << seen[0].substr(0, 400);
    }
    EXPECT_TRUE(failed_a_link);
  }
}
