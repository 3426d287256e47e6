// Paths from the configuration in other letter case than the files on disk:
// LINK and PACK find them, and pass over an area with two spellings.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/config_builder.h"
#include "support/msg_folder_builder.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The paths are spelled as on disk and relative, not as configured. The console shows this line as
// it stands, the log with '*' before it.
const std::string kTwoSpellings =
    "Path of area ECHO.TWO is ambiguous: echo/TWO.sqd and echo/two.sqd, skipped";

}  // namespace

class LetterCaseE2e : public TempDirTest {
 protected:
  // ECHO/ONE, NETMAIL and LOCAL name echo/one.sqd, netmail/ and local/;
  // echo/TWO.sqd and echo/two.sqd both fit ECHO/Two.
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* folder : {"echo", "netmail", "local"}) mkdir(Path(folder).c_str(), 0755);
    SquishBuilder one;
    one.Add(Message("2:5020/1 0001", ""));
    // Answers the first message, which gives the one link that LINK must report for this area.
    one.Add(Message("2:5020/1 0002", "2:5020/1 0001"));
    one.Write(Path("echo/one"), ".sqd", ".sqi");
    SquishBuilder two;
    two.Add(Message("2:5020/1 0003", ""));
    // Both spellings get the same content, so nothing but the name tells them apart. This needs a
    // file system that distinguishes letter case; elsewhere the second write would replace the
    // first and no path would be ambiguous.
    two.Write(Path("echo/two"), ".sqd", ".sqi");
    two.Write(Path("echo/TWO"), ".sqd", ".sqi");
    for (const char* folder : {"netmail", "local"}) {
      TestMsgFile m;
      m.text = MsgText("2:5020/1 0004");
      WriteBytes(Path(folder) + "/1.msg", BuildMsgFile(m));
      m.text = MsgText("2:5020/1 0005", "2:5020/1 0004");
      WriteBytes(Path(folder) + "/2.msg", BuildMsgFile(m));
    }
    ConfigBuilder config;
    config.netmail_path = "NETMAIL";
    // Type 2 goes with the Squish bases and type 1 with the *.MSG folder. With FIDO set to "./"
    // the last path becomes "./LOCAL", which must then be found as local/.
    config.Area("ECHO.ONE", 2, "ECHO/ONE").Area("ECHO.TWO", 2, "ECHO/Two")
        .Area("LOCAL", 1, "%FIDO%LOCAL");
    WriteBytes(Path("FASTECHO.CFG"), config.Build());
  }

  static TestMessage Message(const std::string& msgid, const std::string& reply) {
    TestMessage m;
    m.control = Kludges(msgid, reply);
    return m;
  }

  DravRun Run(const std::vector<std::string>& args) {
    return RunDravIn(dir_, args, {{"FIDO", "./"}});  // expanded first, then looked up
  }
};

TEST_F(LetterCaseE2e, LinkFindsAreasAndNetmailInOtherCase) {
  DravRun run = Run({"LINK", "-n", "-a", "-v"});
  // The ambiguous area is logged as an error, yet the run goes on to LOCAL and ends with 0.
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "NETMAIL:     2 Message(s),     1 link(s) established.\n" +
                "ECHO.ONE                      :     2 Message(s),     1 link(s) established.\n" +
                kTwoSpellings + "\n" +
                "LOCAL                         :     2 Message(s),     1 link(s) established.\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK",
                   " NETMAIL:     1 link(s) established", " ECHO.ONE:     1 link(s) established",
                   "*" + kTwoSpellings, " LOCAL:     1 link(s) established",
                   " End."}),
            LogMessages(Path("DRAV.LOG")));
}

TEST_F(LetterCaseE2e, PackFindsTheBaseAndNewFilesFollowItsCase) {
  std::vector<uint8_t> two = ReadBytes(Path("echo/two.sqd"));
  DravRun run = Run({"PACK"});
  EXPECT_EQ(0, run.exit_code);
  // The sizes are padded to nine places. The blanks written out here fit a size of three digits,
  // so messages that bring the base to 1000 bytes would need one blank less.
  EXPECT_EQ(std::string(kBanner) + "ECHO.ONE                      : Old:       " +
                std::to_string(ReadBytes(Path("echo/one.sqd")).size()) + "; New:       " +
                std::to_string(ReadBytes(Path("echo/one.sqd")).size()) + "; Saved: 0%\n" +
                kTwoSpellings + "\n",
            run.output);
  // One area only: ECHO.TWO was passed over, and LOCAL, a folder of *.MSG files, is not packed and
  // gets no line.
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACK", "*" + kTwoSpellings,
                   " Summary: 1 areas, 0 bytes saved.", " End."}),
            LogMessages(Path("DRAV.LOG")));
  EXPECT_EQ((Lines{"TWO.sqd", "TWO.sqi", "one.sqd", "one.sqi", "two.sqd", "two.sqi"}),
            ListFolder(Path("echo")));
  // Taken before the run, so this shows that a skipped base is not touched.
  EXPECT_EQ(two, ReadBytes(Path("echo/two.sqd")));

  // Typed on the command line, a path is taken as typed.
  run = Run({"PACKFILE", "ECHO/*.SQD"});
  // The folder is echo/ on disk. Had the lookup used for configured paths been applied here, the
  // pattern would have found bases; instead nothing matches and the exit code is 3.
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "No files found for 'ECHO/*.SQD'\nNo such file or directory\n",
            run.output);
}
