// PACK and PACKFILE run as the built program, on bases built here. The
// retention rule reads the real date: message dates are set relative to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/le.h"
#include "support/config_builder.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

// A message with this date is dropped for age where a base sets keep_days (10 and 30 in the tests
// below). It stays in PackedBase, which sets no limit, and that is why that base packs to itself.
const uint32_t kYear2000 = MakeStamp(1, 1, 2000);

// The three-message base (1218 bytes) and what it packs into (798 bytes).
void ThreeMessageBase(SquishBuilder* in, SquishBuilder* packed) {
  // The call with four arguments picks another overload, so this is no recursion. The current date
  // is taken at each call and both builders get the same one, so the expected base matches the
  // input of the same test.
  ThreeMessageBase(DaysAgo(0), kYear2000, in, packed);
}

// An already packed base of one message (528 bytes): packs to itself.
void PackedBase(SquishBuilder* b) {
  b->Add(DatedMessage("hello\r", kYear2000));
  b->BuildData();
}

// Fixture for tests that run the program inside dir_, a folder that also receives the log. Log()
// returns lines that keep their leading mark: ' ', '#', '!' or '*' in the expected lists below.
class PackE2eTest : public TempDirTest {
 protected:
  void WriteConfig(const ConfigBuilder& config) { WriteBytes(Path("FASTECHO.CFG"), config.Build()); }
  std::vector<std::string> Log() { return LogMessages(Path("DRAV.LOG")); }
};

// The saving is (1218 - 798) / 1218 = 420 / 1218, about 34.5%, shown as 34%. The padding is part
// of the comparison: a change in the width of the name column breaks every test that uses these
// lines.
const std::string kOneLine = "ECHO.ONE                      : Old:      1218; New:       798; Saved: 34%\n";
const std::string kTwoLine = "ECHO.TWO                      : Old:       528; New:       528; Saved: 0%\n";

}  // namespace

TEST_F(PackE2eTest, PacksEverySquishAreaOfTheConfiguration) {
  SquishBuilder one, one_packed, two;
  ThreeMessageBase(&one, &one_packed);
  PackedBase(&two);
  one.Write(Path("one"));
  // Lower-case extensions here and upper-case ones for the first base: the configuration names
  // both bases without an extension, so the program has to find either spelling and keep it.
  two.Write(Path("two"), ".sqd", ".sqi");
  // Taken before the run, since packing must give back the very same bytes for this base.
  std::vector<uint8_t> two_data = two.BuildData();
  mkdir(Path("msgs").c_str(), 0755);
  WriteConfig(ConfigBuilder()
                  .Area("ECHO.ONE", 2, "one")
                  .Area("LOCAL.MSG", 1, "msgs")
                  .Area("ECHO.TWO", 2, "two"));

  // The option -v brings the "kept ..." and "... saved" lines into the log. The toss list test
  // below runs without it and expects neither.
  DravRun run = RunDravIn(dir_, {"PACK", "-v"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + kOneLine + kTwoLine, run.output);
  // The total is the sum over both areas: (1218 - 798) + (528 - 528) = 420. The area LOCAL.MSG, of
  // the other type, is neither printed nor counted.
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: PACK",
                                      " ECHO.ONE: kept 2 message(s), dropped 1 for age, 0 over the maximum count, 0 read and 0 damaged",
                                      " ECHO.ONE: 34% saved",
                                      " ECHO.TWO: kept 1 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                                      " ECHO.TWO: 0% saved",
                                      " Summary: 2 areas, 420 bytes saved.", " End."}),
            Log());
  EXPECT_EQ(one_packed.BuildData(), ReadBytes(Path("one.SQD")));
  EXPECT_EQ(one_packed.BuildIndex(), ReadBytes(Path("one.SQI")));
  EXPECT_EQ(two_data, ReadBytes(Path("two.sqd")));
  EXPECT_EQ(two.BuildIndex(), ReadBytes(Path("two.sqi")));
  // The whole folder is compared, so a temporary file left behind by the packing fails the test,
  // and so does a renamed extension.
  EXPECT_EQ((std::vector<std::string>{"DRAV.LOG", "FASTECHO.CFG", "msgs", "one.SQD", "one.SQI",
                                      "two.sqd", "two.sqi"}),
            ListFolder(dir_));
}

TEST_F(PackE2eTest, PacksTheAreasOfATossListInItsOrder) {
  SquishBuilder two;
  PackedBase(&two);
  two.Write(Path("two"));
  WriteConfig(ConfigBuilder().Area("ECHO.TWO", 2, "two").Area("LOCAL.MSG", 1, "msgs"));
  // Twice (in other case, CR LF, more words: packed once), unknown names and
  // a *.MSG area.
  WriteText(Path("toss.lst"), "ECHO.TWO\n  echo.two more words\r\nNO.SUCH\nLOCAL.MSG\n\nECHO\tTWO");

  // The file name is joined to -f without a blank and is found relative to the folder of the run.
  DravRun run = RunDravIn(dir_, {"PACK", "-ftoss.lst"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + kTwoLine, run.output);
  // One area is counted although the list names ECHO.TWO twice, and the unknown names leave no
  // line in the log.
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: PACK",
                                      " Reading file toss.lst.",
                                      " Summary: 1 areas, 0 bytes saved.", " End."}),
            Log());
}

TEST_F(PackE2eTest, CommandFailuresBeforeTheFirstBase) {
  // The expected texts hold only what differs between the cases: console follows the banner, and
  // log stands between the "Begin" and "End" lines that the loop adds. There is no summary line,
  // as the run ends before any base is packed.
  const struct {
    std::vector<std::string> args;
    std::string console;
    std::vector<std::string> log;
  } cases[] = {
      // The system's reason follows a failed open or listing.
      {{"PACK", "-fNOPE.SQ"}, "Can't open NOPE.SQ!\nNo such file or directory\n",
       {" Command: PACK", " Reading file NOPE.SQ.", "*Can't open NOPE.SQ!",
        "*No such file or directory"}},
      {{"PACKFILE", "*.sqd", "-d"}, "No files found for '*.sqd'\n",
       {" Command: PACKFILE *.sqd", "#DosFindFirst(): 18", "*No files found for '*.sqd'"}},
      {{"PACKFILE", "nofolder/*.sqd"},
       "No files found for 'nofolder/*.sqd'\nNo such file or directory\n",
       {" Command: PACKFILE nofolder/*.sqd", "*No files found for 'nofolder/*.sqd'",
        "*No such file or directory"}},
      // Only the other files of a base match: there is no base to pack.
      {{"PACKFILE", "echo/*.SQI"}, "No files found for 'echo/*.SQI'\n",
       {" Command: PACKFILE echo/*.SQI", "*No files found for 'echo/*.SQI'"}},
  };
  // The PACKFILE tests below run without a configuration, so this one is there for the PACK case.
  WriteConfig(ConfigBuilder().Area("LOCAL.MSG", 1, "msgs"));
  mkdir(Path("echo").c_str(), 0755);
  WriteText(Path("echo/fidochat.sqi"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // All cases run in one folder; without this, lines of the case before could stand in the log
    // that is compared.
    remove(Path("DRAV.LOG").c_str());
    DravRun run = RunDravIn(dir_, c.args);
    // Failing before the first base gives exit code 3. A base that fails during a PACKFILE run
    // leaves the code at 0, as PackFileGoesOnAfterABaseThatFails expects.
    EXPECT_EQ(3, run.exit_code);
    EXPECT_EQ(std::string(kBanner) + c.console, run.output);
    std::vector<std::string> log = {" Begin, version 1.04"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    log.push_back(" End.");
    EXPECT_EQ(log, Log());
  }
}

TEST_F(PackE2eTest, NoSquishAreasAndOverlongPathsPackNothing) {
  // The path expands beyond 255 characters: the area is passed over, never cut.
  WriteConfig(ConfigBuilder().Area("LOCAL.MSG", 1, "msgs").Area("ECHO.LONG", 2, "%LONG%/echo"));
  // The third argument sets the environment of the run. %LONG%/echo becomes 300 + 5 = 305
  // characters, over the limit of 255; the warning goes to the log alone, and the exit code stays
  // 0.
  DravRun run = RunDravIn(dir_, {"PACK"}, {{"LONG", std::string(300, 'd')}});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(kBanner, run.output);
  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: PACK",
                "!Path of area ECHO.LONG is longer than 255 characters, skipped",
                " Summary: 0 areas, 0 bytes saved.", " End."}),
            Log());
}

TEST_F(PackE2eTest, PackFileGoesOnAfterABaseThatFails) {
  mkdir(Path("bases").c_str(), 0755);
  WriteBytes(Path("bases/A.SQD"), std::vector<uint8_t>(100, 0));  // shorter than a header
  SquishBuilder in, packed;
  ThreeMessageBase(&in, &packed);
  // The name with its extension has 36 characters, more than the name column holds: it is printed
  // uncut and pushes the colon to the right.
  in.Write(Path("bases/A_VERY_LONG_NAME_OF_AN_ECHO_BASE"), ".sqd", ".sqi");
  mkdir(Path("bases/C.SQD").c_str(), 0755);  // folders are not listed
  WriteText(Path("bases/notes.txt"), "x");

  DravRun run = RunDravIn(dir_, {"PACKFILE", "bases/*.SQD", "-d"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "A.SQD                         : Skipped.\n" +
                "A_VERY_LONG_NAME_OF_AN_ECHO_BASE.sqd: Old:      1218; New:       798; Saved: 34%\n",
            run.output);
  std::vector<std::string> log = Log();
  std::vector<std::string> shown;
  for (const auto& line : log) {
    // rfind(prefix, 0) == 0 tests whether the line starts with the prefix. These lines of the -d
    // output are left out of the comparison; "#First Frame" stays, because it does not begin with
    // "#Frame".
    if (line.rfind("#Frame", 0) != 0 && line.rfind("#New Index", 0) != 0 &&
        line.rfind("#Number", 0) != 0) {
      shown.push_back(line);
    }
  }
  // The end frame 0x31e is 798, the size of the packed file. The summary counts two areas because
  // the skipped base is counted too, while its saving adds nothing.
  EXPECT_EQ((std::vector<std::string>{
                " Begin, version 1.04", " Command: PACKFILE bases/*.SQD", "#Found File: A.SQD",
                "!Error reading from data file", "!A.SQD: Skipped.", "#First Frame: 00000100",
                "#Last Frame:  0000020e", "#End Frame:   0000031e", "#UID:         0000000a",
                " Summary: 2 areas, 420 bytes saved.", " End."}),
            shown);
  // A base that can't be read must be left exactly as it was.
  EXPECT_EQ(std::vector<uint8_t>(100, 0), ReadBytes(Path("bases/A.SQD")));
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("bases/A_VERY_LONG_NAME_OF_AN_ECHO_BASE.sqd")));
  EXPECT_EQ(packed.BuildIndex(), ReadBytes(Path("bases/A_VERY_LONG_NAME_OF_AN_ECHO_BASE.sqi")));
  EXPECT_EQ((std::vector<std::string>{"A.SQD", "A_VERY_LONG_NAME_OF_AN_ECHO_BASE.sqd",
                                      "A_VERY_LONG_NAME_OF_AN_ECHO_BASE.sqi", "C.SQD", "notes.txt"}),
            ListFolder(Path("bases")));
}

TEST_F(PackE2eTest, PackFilePassesOverTheOtherFilesOfABase) {
  // 'echo/*' matches the index, the temporary files and a lock file too; in
  // any letter case they are no bases of their own.
  mkdir(Path("echo").c_str(), 0755);
  SquishBuilder in, packed;
  ThreeMessageBase(&in, &packed);
  in.Write(Path("echo/fidochat"), ".sqd", ".sqi");
  // None of these has a data file beside it, so taking any of them for a base would add an output
  // line and raise the count of areas above 1.
  for (const char* name : {"other.tmp", "OTHER.TMI", "other.SqL", "other.sqi"}) {
    WriteText(Path(std::string("echo/") + name), "");
  }
  DravRun run = RunDravIn(dir_, {"PACKFILE", "echo/*"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) +
                "fidochat.sqd                  : Old:      1218; New:       798; Saved: 34%\n",
            run.output);
  EXPECT_EQ((std::vector<std::string>{" Begin, version 1.04", " Command: PACKFILE echo/*",
                                      " Summary: 1 areas, 420 bytes saved.", " End."}),
            Log());
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("echo/fidochat.sqd")));
}

// A base large enough that the freeing of its replaced data file is left to
// a process of its own: the run ends with the packed base in place, its
// output whole, and nothing else of the base left in the folder.
TEST_F(PackE2eTest, ALargeBaseIsPackedAndItsOldDataFileFreedApart) {
  SquishBuilder in, packed;
  in.base.keep_days = 30;
  const uint32_t n = 1800;
  in.base.uid = n + 1;
  // The copy has to follow the settings of keep_days and uid, or the header of the expected base
  // would differ from the packed one.
  packed.base = in.base;
  for (uint32_t i = 0; i < n; ++i) {
    TestMessage m = DatedMessage(std::string(10000, char('a' + i % 26)) + "\r",
                                 i % 10 == 3 ? kYear2000 : DaysAgo(0));
    // Numbers are given explicitly because the kept messages must keep theirs: with i = 3 dropped,
    // the expected base goes from 3 to 5. The base's uid, 1801, lies just past the last one.
    m.umsgid = i + 1;
    in.Add(m);
    // One message in ten is old, so 180 of the 1800 go and 1620 are expected to stay.
    if (i % 10 != 3) packed.Add(m);
  }
  in.Write(Path("big"));
  // Guards the premise of the test: 1800 texts of 10001 bytes make about 18.0 million bytes, over
  // 16 MiB (16777216). With fewer or shorter messages the test would stop covering a large base.
  ASSERT_GT(ReadBytes(Path("big.SQD")).size(), 16u << 20);
  DravRun run = RunDravIn(dir_, {"PACKFILE", "big.SQD"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_NE(std::string::npos, run.output.find("big.SQD                       : Old:")) << run.output;
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("big.SQD")));
  EXPECT_EQ(packed.BuildIndex(), ReadBytes(Path("big.SQI")));
  EXPECT_EQ((std::vector<std::string>{"DRAV.LOG", "big.SQD", "big.SQI"}), ListFolder(dir_));
}

TEST_F(PackE2eTest, KeepUnsentSparesOldLocalMail) {
  // Of three messages two are older than the 10 days kept. Without -u only the new one stays; with
  // -u the old one marked MSGLOCAL stays as well.
  const struct { std::vector<std::string> args; uint32_t kept; } cases[] = {
      {{"PACKFILE", "local.sqd"}, 1},
      {{"PACKFILE", "local.sqd", "-u"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    // Built anew for each case, as the run before has already packed the files of the same name.
    SquishBuilder in;
    in.base.keep_days = 10;
    TestMessage unsent = DatedMessage("mine\r", kYear2000);
    unsent.attr = MSGLOCAL;
    in.Add(unsent).Add(DatedMessage("new\r", DaysAgo(0))).Add(DatedMessage("theirs\r", kYear2000));
    in.Write(Path("local"), ".sqd", ".sqi");
    DravRun run = RunDravIn(dir_, c.args);
    EXPECT_EQ(0, run.exit_code);
    // The number of messages stands at offset 4 of the data file's header, as a little-endian
    // 32-bit value.
    EXPECT_EQ(c.kept, GetLe32(&ReadBytes(Path("local.sqd"))[4]));
    // An index entry takes 12 bytes, so the index must shrink with the base: 12 bytes for one
    // message, 24 for two.
    EXPECT_EQ(12 * c.kept, ReadBytes(Path("local.sqi")).size());
  }
}
