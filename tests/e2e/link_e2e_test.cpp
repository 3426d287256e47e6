// LINK end to end: the built program on configurations, Squish bases and *.MSG
// folders that the tests build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/toss_list.h"
#include "platform/le.h"
#include "support/config_builder.h"
#include "support/msg_folder_builder.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

// The console text that completes a linked area's line, when the output is
// no terminal: without the progress words.
std::string Linked(unsigned messages, unsigned links) {
  return Formatted("%5u Message(s), %5u link(s) established.\n", messages, links);
}

// The same on a terminal: the progress words, each erased with backspaces.
std::string LinkedOnTerminal(unsigned messages, unsigned links) {
  return Formatted("%5u Message(s), Read...\b\b\b\b\b\b\bLink...\b\b\b\b\b\b\b"
                "Write...\b\b\b\b\b\b\b\b%5u link(s) established.\n",
                messages, links);
}

std::string AreaLine(const std::string& name) { return Formatted("%-30s: ", name.c_str()); }

class LinkE2e : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    BuildEcho();
    BuildLocal();
    BuildNetmail();
    config_.netmail_path = Path("net");
    config_.Area("ECHO.ONE", 2, Path("echo"))
        .Area("PASSTHRU", 0, Path("pass"))
        .Area("LOCAL", 1, Path("local"))
        .Area("EMPTY", 2, Path("empty"));
    SquishBuilder().Write(Path("empty"));
    WriteConfig();
  }
  void WriteConfig() { WriteBytes(Path("FASTECHO.CFG"), config_.Build()); }

  // Five messages with UMSGIDs 100 to 500; stale links in the first two.
  void BuildEcho() {
    const struct { const char* msgid; const char* reply; UMSGID replyto, first; } m[] = {
        {"2:5020/1 0001", "", 77, 66},  // answered by 3: its stale links go
        {"", "", 55, 44},               // takes no part: its links name no message here and go
        {"2:5020/2 0002", "2:5020/1 0001", 0, 0},
        {"", "2:5020/2 0002", 0, 0},
        {"", "2:5020/9 9999", 0, 0},    // answers nothing here
    };
    for (int k = 0; k < 5; ++k) {
      TestMessage t;
      t.umsgid = UMSGID(100 * (k + 1));
      t.control = Kludges(m[k].msgid, m[k].reply) + "\001CHRS: CP866 2";
      t.replyto = m[k].replyto;
      t.replies[0] = m[k].first;
      t.spare = k == 1 ? 30 : 0;
      echo_.Add(t);
    }
    echo_.reverse_layout = true;
    echo_.Write(Path("echo"), ".sqd", ".sqi");
    echo_data_ = ReadBytes(Path("echo.sqd"));
    echo_index_ = ReadBytes(Path("echo.sqi"));
  }
  // The data file as linking must leave it: message k's links set, no other byte.
  std::vector<uint8_t> LinkedEcho() {
    std::vector<uint8_t> data = echo_data_;
    auto set = [&](int k, UMSGID replyto, UMSGID first) {
      size_t at = size_t(echo_.frame_offsets[k]) + SQHDR_SIZE;
      PutLe32(&data[at + XMSG_REPLYTO_OFS], replyto);
      PutLe32(&data[at + XMSG_REPLIES_OFS], first);
    };
    set(0, 0, 300);
    set(1, 0, 0);
    set(2, 100, 400);
    set(3, 300, 0);
    return data;
  }

  // Files 2.MSG, 5.msg, 9.MSG and NOTES.MSG: positions 2 to 4 are 2, 5, 9.
  void BuildLocal() {
    mkdir(Path("local").c_str(), 0755);
    TestMsgFile m;
    m.reply_to = 0x1111;
    m.next_reply = 0x2222;
    m.text = MsgText("2:5020/1 aaaa");
    local_["2.MSG"] = BuildMsgFile(m);
    m.text = MsgText("2:5020/1 bbbb", "2:5020/1 aaaa");
    local_["5.msg"] = BuildMsgFile(m);
    m.text = MsgText("", "2:5020/1 bbbb");
    local_["9.MSG"] = BuildMsgFile(m);
    m.text = "Notes\r";
    local_["NOTES.MSG"] = BuildMsgFile(m);
    for (const auto& [name, bytes] : local_) WriteBytes(Path("local/" + name), bytes);
  }
  std::map<std::string, std::vector<uint8_t>> LinkedLocal() {
    auto files = local_;
    auto set = [&](const std::string& name, uint16_t reply_to, uint16_t next_reply) {
      PutLe16(&files[name][184], reply_to);
      PutLe16(&files[name][188], next_reply);
    };
    set("2.MSG", 0, 5);
    set("5.msg", 2, 9);
    set("9.MSG", 5, 0);
    return files;
  }
  void ExpectLocal(const std::map<std::string, std::vector<uint8_t>>& files) {
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(bytes, ReadBytes(Path("local/" + name)));
    }
  }

  void BuildNetmail() {
    mkdir(Path("net").c_str(), 0755);
    TestMsgFile m;
    m.text = MsgText("1:1/1 1");
    WriteBytes(Path("net/1.MSG"), BuildMsgFile(m));
    m.text = MsgText("", "1:1/1 1");
    WriteBytes(Path("net/2.MSG"), BuildMsgFile(m));
  }

  DravRun Run(const std::vector<std::string>& args) {
    DravRun run = RunDravIn(dir_, args);
    EXPECT_EQ("", run.errors);
    return run;
  }
  std::vector<std::string> Log() { return LogMessages(Path("DRAV.LOG")); }

  ConfigBuilder config_;
  SquishBuilder echo_;
  std::vector<uint8_t> echo_data_, echo_index_;
  std::map<std::string, std::vector<uint8_t>> local_;
};

TEST_F(LinkE2e, LinksNetmailAndEveryArea) {
  DravRun run = Run({"LINK", "-n", "-a", "-v", "-fMISSING.SQ"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "NETMAIL: " + Linked(2, 1) + AreaLine("ECHO.ONE") +
                Linked(5, 2) + AreaLine("LOCAL") + Linked(4, 2) + AreaLine("EMPTY") +
                "Empty.\n",
            run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: LINK",
                                      " NETMAIL:     1 link(s) established",
                                      " ECHO.ONE:     2 link(s) established",
                                      " LOCAL:     2 link(s) established", " EMPTY: Empty.",
                                      " End."}),
            Log());
  EXPECT_EQ(LinkedEcho(), ReadBytes(Path("echo.sqd")));
  EXPECT_EQ(echo_index_, ReadBytes(Path("echo.sqi")));
  ExpectLocal(LinkedLocal());
  std::vector<uint8_t> net2 = ReadBytes(Path("net/2.MSG"));
  EXPECT_EQ(1, GetLe16(&net2[184]));

  // A second run finds the same links and changes no byte.
  run = Run({"LINK", "-n", "-a"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(LinkedEcho(), ReadBytes(Path("echo.sqd")));
  ExpectLocal(LinkedLocal());
  EXPECT_EQ(net2, ReadBytes(Path("net/2.MSG")));
}

TEST_F(LinkE2e, ProgressWordsAreShownOnATerminalOnly) {
  DravRun run = RunDravOnTerminal(dir_, {"LINK", "-n", "-a"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "NETMAIL: " + LinkedOnTerminal(2, 1) + AreaLine("ECHO.ONE") +
                LinkedOnTerminal(5, 2) + AreaLine("LOCAL") + LinkedOnTerminal(4, 2) +
                AreaLine("EMPTY") + "Empty.\n",
            run.output);
  // An error line still ends the area's line, on a terminal or not.
  remove(Path("echo.sqd").c_str());
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    run = terminal ? RunDravOnTerminal(dir_, {"LINK", "-a"}) : Run({"LINK", "-a"});
    EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + "Can't open " + Path("echo") +
                  "!\nNo such file or directory\n" + AreaLine("LOCAL") +
                  (terminal ? LinkedOnTerminal(4, 2) : Linked(4, 2)) + AreaLine("EMPTY") +
                  "Empty.\n",
              run.output);
  }
}

TEST_F(LinkE2e, TossListNamesTheAreas) {
  WriteText(Path("areas.lst"), "echo.one\r\nNOSUCH extra words\n\n  local\nPASSTHRU\nEcho.One\n");
  DravRun run = Run({"link", "-fareas.lst"});
  EXPECT_EQ(0, run.exit_code);
  // An area named twice is linked once.
  EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + Linked(5, 2) + AreaLine("LOCAL") +
                Linked(4, 2),
            run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: LINK",
                                      " Reading file areas.lst.", "!Area 'NOSUCH' unknown",
                                      "!Area 'PASSTHRU' unknown", " End."}),
            Log());
  EXPECT_EQ(LinkedEcho(), ReadBytes(Path("echo.sqd")));
  ExpectLocal(LinkedLocal());
}

TEST_F(LinkE2e, TossListLineOfAnyLengthIsOneNameAndJunkIsEscaped) {
  // A long line names no area by its tail; a tab before a name is a blank;
  // a 1 MB word is one unknown name; control bytes are shown as \xNN.
  WriteText(Path("areas.lst"), std::string(99, '#') + "ECHO.ONE\n\tLOCAL\n" +
                                   std::string(1 << 20, 'x') + " ECHO.ONE\nBIN\x01\x1b[2J\n");
  DravRun run = Run({"LINK", "-fareas.lst"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + AreaLine("LOCAL") + Linked(4, 2), run.output);
  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: LINK", " Reading file areas.lst.",
                "!Area '" + std::string(99, '#') + "ECHO.ONE' unknown",
                "!Area '" + std::string(TOSS_NAME_MAX, 'x') + "...' unknown",
                "!Area 'BIN\\x01\\x1B[2J' unknown", " End."}),
            Log());
  EXPECT_EQ(echo_data_, ReadBytes(Path("echo.sqd")));
}

TEST_F(LinkE2e, FailuresAndEdgeCases) {
  // Netmail first, then the default toss list, which is missing: exit code 3.
  DravRun run = Run({"LINK", "-n"});
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "NETMAIL: " + Linked(2, 1) +
                "Can't open IMPORT.SQ!\nNo such file or directory\n",
            run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: LINK",
                                      " Reading file IMPORT.SQ.", "*Can't open IMPORT.SQ!",
                                      "*No such file or directory", " End."}),
            Log());
  remove(Path("DRAV.LOG").c_str());

  // An empty toss list, found in lower case as the default name.
  WriteText(Path("import.sq"), "");
  run = Run({"LINK"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(kBanner, run.output);
  remove(Path("DRAV.LOG").c_str());

  // Areas that cannot be opened, a path too long, a netmail path left as is.
  config_ = ConfigBuilder();
  config_.netmail_path = "%NETDIR%";
  config_.Area("GONE", 2, Path("gone"))
      .Area("NOFOLDER", 1, Path("nofolder"))
      .Area("LONG", 2, "%LONG%/base")
      .Area("ECHO.ONE", 2, Path("echo"));
  WriteConfig();
  run = RunDravIn(dir_, {"LINK", "-a", "-n"},
                  {{"NETDIR", Path("net")}, {"LONG", std::string(300, 'x')}});
  EXPECT_EQ(0, run.exit_code);
  const std::string missing = "No such file or directory";
  EXPECT_EQ(std::string(kBanner) + "NETMAIL: Can't open %NETDIR%!\n" + missing + "\n" +
                AreaLine("GONE") + "Can't open " + Path("gone") + "!\n" + missing + "\n" +
                AreaLine("NOFOLDER") + "Can't open " + Path("nofolder") + "!\n" + missing +
                "\n" + AreaLine("ECHO.ONE") + Linked(5, 2),
            run.output);
  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: LINK", "*Can't open %NETDIR%!", "*" + missing,
                "*Can't open " + Path("gone") + "!", "*" + missing,
                "*Can't open " + Path("nofolder") + "!", "*" + missing,
                "!Path of area LONG is longer than 255 characters, skipped", " End."}),
            Log());
  remove(Path("DRAV.LOG").c_str());

  // A configuration without usable areas: nothing to say.
  config_ = ConfigBuilder();
  config_.Area("PASSTHRU", 0, Path("pass"));
  WriteConfig();
  run = Run({"LINK", "-a"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(kBanner, run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: LINK", " End."}), Log());
}

TEST_F(LinkE2e, ControlBytesOfADamagedConfigurationAreShownEscaped) {
  config_ = ConfigBuilder();
  config_.netmail_path = Path("net\x1b[2J");
  config_.Area("BAD\aNAME", 2, Path("gone\x01\x7f"));
  WriteConfig();
  DravRun run = Run({"LINK", "-n", "-a"});
  EXPECT_EQ(0, run.exit_code);
  const std::string missing = "No such file or directory";
  EXPECT_EQ(std::string(kBanner) + "NETMAIL: Can't open " + Path("net\\x1B[2J") + "!\n" +
                missing + "\n" + AreaLine("BAD\\x07NAME") + "Can't open " +
                Path("gone\\x01\\x7F") + "!\n" + missing + "\n",
            run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: LINK",
                                      "*Can't open " + Path("net\\x1B[2J") + "!", "*" + missing,
                                      "*Can't open " + Path("gone\\x01\\x7F") + "!",
                                      "*" + missing, " End."}),
            Log());
}

TEST_F(LinkE2e, FastLooksForRepliesAfterTheMessageOnly) {
  // The reply stands before the message it answers: linked only without -s.
  SquishBuilder b;
  TestMessage reply, original;
  reply.control = Kludges("", "1:1/1 1");
  original.control = Kludges("1:1/1 1");
  b.Add(reply).Add(original);
  b.Write(Path("echo"));
  remove(Path("echo.sqd").c_str());
  remove(Path("echo.sqi").c_str());
  std::vector<uint8_t> before = ReadBytes(Path("echo.SQD"));
  config_ = ConfigBuilder();
  config_.Area("ECHO.ONE", 2, Path("echo"));
  WriteConfig();

  DravRun run = Run({"LINK", "-a", "-s"});
  EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + Linked(2, 0), run.output);
  EXPECT_EQ(before, ReadBytes(Path("echo.SQD")));

  run = Run({"LINK", "-a"});
  EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + Linked(2, 1), run.output);
  std::vector<uint8_t> after = ReadBytes(Path("echo.SQD"));
  EXPECT_EQ(2u, GetLe32(&after[b.frame_offsets[0] + SQHDR_SIZE + XMSG_REPLYTO_OFS]));
  EXPECT_EQ(1u, GetLe32(&after[b.frame_offsets[1] + SQHDR_SIZE + XMSG_REPLIES_OFS]));
}

TEST_F(LinkE2e, DamagedBaseIsLinkedAsFarAsItCanBeRead) {
  // An index one record short of the five messages, and the frame identifier
  // of message 4, the last indexed, destroyed. While the header counts five,
  // the index is not the data file's: nothing is written.
  std::vector<uint8_t> data = echo_data_;
  PutLe32(&data[size_t(echo_.frame_offsets[3])], 0);
  WriteBytes(Path("echo.sqd"), data);
  std::vector<uint8_t> index(echo_index_.begin(), echo_index_.end() - SQIDX_SIZE);
  WriteBytes(Path("echo.sqi"), index);
  DravRun run = Run({"LINK", "-a"});
  EXPECT_EQ(0, run.exit_code);
  std::string line = "Index of " + Path("echo") + " does not match its data file, skipped";
  EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + line + "\n" + AreaLine("LOCAL") +
                Linked(4, 2) + AreaLine("EMPTY") + "Empty.\n",
            run.output);
  EXPECT_EQ(data, ReadBytes(Path("echo.sqd")));

  // With the count mended, 1 to 3 are read and 3 answers 1; 4, which answers
  // 3, cannot be read. In a base that cannot be read whole, no link is
  // cleared for naming a message not found: 2 keeps its links.
  PutLe32(&data[SQBASE_NUM_MSG_OFS], 4);
  WriteBytes(Path("echo.sqd"), data);
  run = Run({"LINK", "-a"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + AreaLine("ECHO.ONE") + Linked(4, 1) + AreaLine("LOCAL") +
                Linked(4, 2) + AreaLine("EMPTY") + "Empty.\n",
            run.output);
  size_t first = size_t(echo_.frame_offsets[0]) + SQHDR_SIZE;
  PutLe32(&data[first + XMSG_REPLYTO_OFS], 0);
  PutLe32(&data[first + XMSG_REPLIES_OFS], 300);
  PutLe32(&data[size_t(echo_.frame_offsets[2]) + SQHDR_SIZE + XMSG_REPLYTO_OFS], 100);
  EXPECT_EQ(data, ReadBytes(Path("echo.sqd")));
  EXPECT_EQ(index, ReadBytes(Path("echo.sqi")));
}

}  // namespace
