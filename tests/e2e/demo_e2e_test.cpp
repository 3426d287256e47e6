// The demo of `make demo` as a test: its script builds the sample system and
// runs every command on it, so a change that breaks the demo fails here.
#include <cstdio>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

class DemoE2e : public TempDirTest {
 protected:
  // Runs the demo script into the folder `sample`; what it printed.
  std::string RunDemo(const std::string& sample) {
    const std::string drav = DRAV_BINARY, source = DRAV_SOURCE_DIR;
    const std::string command =
        "sh '" + source + "/demo/run.sh' '" + drav + "' '" + sample + "' 2>&1";
    int status = -1;
    const std::string output = CommandOutput(command, &status);
    EXPECT_EQ(0, status) << output;
    return output;
  }
};

TEST_F(DemoE2e, RunsEveryCommandOnTheSampleAndSaysWhereItIs) {
  const std::string sample = Path("sample"), drav = DRAV_BINARY;
  const std::string output = RunDemo(sample);

  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: LINK",
                " NETMAIL:     1 link(s) established", " Reading file import.sq.",
                " FIDO.CHAT:     8 link(s) established", " LOCAL.TALK:     2 link(s) established",
                "!Area 'NO.SUCH.AREA' unknown", " End.",
                " Begin, version 1.04", " Command: LINK", " End.",
                " Begin, version 1.04", " Command: PACK", " FIDO.CHAT: kept 12 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                " FIDO.CHAT: 0% saved",
                // Named "ECHO/OLDNEWS" in the configuration, found as echo/oldnews.sqd.
                " OLD.NEWS: kept 10 message(s), dropped 20 for age, 0 over the maximum count, 0 read and 0 damaged",
                " OLD.NEWS: cleared the links of 1 message(s) to messages gone",
                " OLD.NEWS: 64% saved", " Summary: 2 areas, 6583 bytes saved.", " End.",
                " Begin, version 1.04", " Command: PACKFILE echo/*.SQD",
                " fidochat.sqd: kept 12 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                " fidochat.sqd: 0% saved", " oldnews.sqd: kept 10 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                " oldnews.sqd: 0% saved",
                " Summary: 2 areas, 0 bytes saved.", " End."}),
            LogMessages(sample + "/DRAV.LOG"));
  for (const char* line : {
           "$ drav --version\nDRAV 1.04\n",
           "   20 link(s) established.\n",
           "OLD.NEWS                      : Old:     10146; New:      3563; Saved: 64%\n",
           "oldnews.sqd                   : Old:      3563; New:      3563; Saved: 0%\n",
       }) {
    EXPECT_NE(std::string::npos, output.find(line)) << line;
  }
  // The sample stays, and the script says how to run drav on it by hand.
  EXPECT_TRUE(FileExists(sample + "/fastecho.cfg"));
  EXPECT_NE(std::string::npos, output.find("The sample system stays in " + sample + ";"));
  EXPECT_NE(std::string::npos,
            output.find("  cd " + sample + "\n  " + drav + " LINK -a -v\n"));
}

TEST_F(DemoE2e, ShowsTheFidoconfigSystemToo) {
  const std::string sample = Path("sample"), drav = DRAV_BINARY;
  const std::string output = RunDemo(sample);

  // Netmail with -n, the toss list, every other area with -a; PACK takes the
  // purge age of 60 days for RU.LINUX, whose base sets none.
  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: LINK",
                " NETMAIL:     1 link(s) established", " Reading file echotoss.log.",
                " RU.LINUX:    10 link(s) established", " FIDO.TALK:     4 link(s) established",
                " End.",
                " Begin, version 1.04", " Command: LINK", " End.",
                // The areas are packed in one group: what the packing of each
                // found comes first, then the report of each.
                " Begin, version 1.04", " Command: PACK",
                " JAM.ECHO: no message base yet (" + sample + "/fidoconfig/jam/jam.echo), passed over",
                " Area BADMAIL is empty",
                " RU.LINUX: kept 9 message(s), dropped 6 for age, 0 over the maximum count, 0 read and 0 damaged",
                " RU.LINUX: 37% saved",
                " FIDO.TALK: kept 6 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                " FIDO.TALK: 0% saved",
                " BADMAIL: kept 0 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged", " BADMAIL: 0% saved",
                " Summary: 3 areas, 1974 bytes saved.", " End."}),
            LogMessages(sample + "/fidoconfig/DRAV.LOG"));
  for (const char* line : {
           "SYSOP.NOTES                   :     2 Message(s), ",
           "RU.LINUX                      : Old:      5196; New:      3222; Saved: 37%\n",
       }) {
    EXPECT_NE(std::string::npos, output.find(line)) << line;
  }
  EXPECT_NE(std::string::npos, output.find("  cd " + sample + "/fidoconfig\n  FIDOCONFIG=" + sample +
                                           "/fidoconfig/config " + drav + " LINK -a -v\n"));
}
