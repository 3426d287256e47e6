// The run driver end to end: banner, command line, log frame, configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/config_builder.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

// Runs the program through RunDravIn in the test's folder and compares exit code, console text,
// error output and log file with literal expectations. Exit code 0 stands for a completed run or a
// help or version request, 1 for a bad command line, 2 for an unusable configuration, and 3 for a
// file pattern without matches or a toss list that can't be opened. Files a run needs are written
// before it, and the log is appended to, so a test that compares a whole log must start without
// one. The usage text is kept here once because both the command line errors and the help requests
// must print it word for word after the banner.
std::string Usage() {
  return "Usage: DRAV <command> [<parameters>]\n\n"
         "<command>:\n"
         "  LINK [-f<tossfile>] [-c<cfgfile>] [-l<logfile>] [-n] [-a]\n"
         "     -f: only link areas listed in <tossfile>. Default: IMPORT.SQ\n"
         "     -c: use <cfgfile> as Fastecho configuration file. Default: FASTECHO.CFG\n"
         "     -l: log messages in <logfile>. Default: DRAV.LOG\n"
         "     -n: also link primary netmail area\n"
         "     -a: link all areas\n"
         "     -s: speed up linking\n"
         "     -d: log debug messages\n"
         "     -v: verbose logging\n\n"
         "  PACK [-f<tossfile>] [-c<cfgfile>] [-l<logfile>] [-u]\n"
         "     -f: only pack areas listed in <tossfile>. Default: all areas\n"
         "     -c: use <cfgfile> as Fastecho configuration file. Default: FASTECHO.CFG\n"
         "     -l: log messages in <logfile>. Default: DRAV.LOG\n"
         "     -u: don't delete unsent local messages\n"
         "     -d: log debug messages\n"
         "     -v: verbose logging\n\n"
         "  PACKFILE <filespec> [-l<logfile>] [-u]\n"
         "     -l: log messages in <logfile>. Default: DRAV.LOG\n"
         "     -u: don't delete unsent local messages\n"
         "     -d: log debug messages\n"
         "     -v: verbose logging\n\n";
}

using Lines = std::vector<std::string>;

}  // namespace

class DriverE2E : public TempDirTest {};

// Output is compared whole, so each rejected command line must give exactly the banner, its own
// lead and the usage text. The lowercase packfile case gets as far as the missing parameter
// message, which shows that command words are accepted in any case, and the escape character must
// come out as the visible text \x1B.
TEST_F(DriverE2E, CommandLineErrorsPrintUsageAndLogNothing) {
  static const struct {
    std::vector<std::string> args;
    // Text expected between banner and usage; empty when the program is started without arguments,
    // where the usage text alone is the answer.
    const char* lead;
  } cases[] = {
      {{}, ""},
      {{"SCAN"}, "Invalid parameter!\n'SCAN': not a command (LINK, PACK or PACKFILE)\n\n"},
      {{"-v", "LINK"}, "Invalid parameter!\n'-v': not a command (LINK, PACK or PACKFILE)\n\n"},
      {{"LINK", "-u"}, "Invalid parameter!\n'-u': LINK takes no option -u\n\n"},
      {{"LINK", "-a", "-Xyz"}, "Invalid parameter!\n'-Xyz': LINK takes no option -X\n\n"},
      {{"LINK", "-c"},
       "Invalid parameter!\n'-c': a value must follow the letter, without a blank (-cVALUE)\n\n"},
      {{"LINK", "-"}, "Invalid parameter!\n'-': an option letter must follow the minus sign\n\n"},
      {{"PACK", "AREA"},
       "Invalid parameter!\n'AREA': PACK takes no argument without a minus sign\n\n"},
      {{"PACK", "--help"}, "Invalid parameter!\n'--help': PACK takes no such option\n\n"},
      {{"PACKFILE", "-cX"}, "Invalid parameter!\n'-cX': PACKFILE takes no option -c\n\n"},
      {{"PACKFILE", "A", "B"},
       "Invalid parameter!\n'B': PACKFILE takes one file pattern, and has 'A' already "
       "(quote a pattern, or the shell expands it)\n\n"},
      {{"LINK", "x\x1b[2J"},
       "Invalid parameter!\n'x\\x1B[2J': LINK takes no argument without a minus sign\n\n"},
      {{"packfile"}, "Required parameter(s) missing!\n\n"},
      {{"PACKFILE", "-v"}, "Required parameter(s) missing!\n\n"},
  };
  for (const auto& c : cases) {
    // The empty case needs its own label, since args[0] does not exist there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    DravRun run = RunDravIn(dir_, c.args);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kBanner) + c.lead + Usage(), run.output);
    EXPECT_EQ("", run.errors);
    // All cases share one folder, so a file left behind by one case would also fail those after
    // it.
    EXPECT_EQ(Lines{}, ListFolder(dir_));  // no log file
  }
}

// The expected log has no Command line between Begin and End: the configuration is read before the
// command is logged.
TEST_F(DriverE2E, ConfigurationFailuresEndWithExitCode2) {
  // Both byte images must be ready before the static table below, which copies them when it is
  // initialised.
  ConfigBuilder wrong;
  wrong.revision = 5;
  std::vector<uint8_t> cut = ConfigBuilder().Build();
  cut.resize(100);
  // A failed open or read is followed by the system's reason; a file that
  // is merely short or wrong has none.
  static const struct {
    const char* what;
    std::vector<uint8_t> bytes;  // empty with `missing` and `folder`
    // With neither flag set the bytes are written as they are, so the empty case makes a file of
    // length zero.
    bool missing, folder;
    Lines messages;
  } cases[] = {
      {"missing", {}, true, false,
       {"Can't open Fastecho configuration file FASTECHO.CFG!", "No such file or directory"}},
      {"a folder", {}, false, true, {"Error while reading FASTECHO.CFG!", "Is a directory"}},
      {"empty", {}, false, false, {"Error while reading FASTECHO.CFG!"}},
      {"wrong revision", wrong.Build(), false, false,
       {"FASTECHO.CFG is not a Fastecho configuration file, or wrong version!"}},
      {"too short", cut, false, false, {"FASTECHO.CFG is too short for the areas it lists!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* command : {"LINK", "PACK"}) {
      // Runs append to the log, and the whole log is compared below, so the one from the previous
      // pass has to go.
      unlink(Path("DRAV.LOG").c_str());
      unlink(Path("FASTECHO.CFG").c_str());
      // The previous pass may have left a file or a folder under this name. unlink removes only
      // the file and rmdir only the folder; the call that doesn't fit fails without harm.
      rmdir(Path("FASTECHO.CFG").c_str());
      if (c.folder) {
        mkdir(Path("FASTECHO.CFG").c_str(), 0755);
      } else if (!c.missing) {
        WriteBytes(Path("FASTECHO.CFG"), c.bytes);
      }
      DravRun run = RunDravIn(dir_, {command, std::string(command) == "LINK" ? "-a" : "-v"});
      EXPECT_EQ(2, run.exit_code);
      // Console and log are built from the same messages. The missing case gives two console lines
      // after the banner and four log lines: Begin, the two messages marked with *, and End.
      std::string console = kBanner;
      Lines log = {" Begin, version 1.04"};
      for (const std::string& m : c.messages) {
        console += m + "\n";
        log.push_back("*" + m);
      }
      log.push_back(" End.");
      EXPECT_EQ(console, run.output);
      EXPECT_EQ(log, LogMessages(Path("DRAV.LOG")));
    }
  }
}

TEST_F(DriverE2E, LogAppendsAcrossRunsAndHonoursDashL) {
  WriteBytes(Path("FASTECHO.CFG"), ConfigBuilder().Build());
  ASSERT_EQ(0, RunDravIn(dir_, {"PACK"}).exit_code);
  ASSERT_EQ(0, RunDravIn(dir_, {"LINK", "-a"}).exit_code);
  Lines log = LogMessages(Path("DRAV.LOG"));
  // Two runs of at least Begin, Command and End make six lines; stopping here keeps the indexing
  // below within the log.
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(" Begin, version 1.04", log[0]);
  EXPECT_EQ(" Command: PACK", log[1]);
  EXPECT_EQ(" End.", log.back());
  // The search starts after the first line, which is the first run's own Begin, and so finds where
  // the second run starts.
  auto second = std::find(log.begin() + 1, log.end(), " Begin, version 1.04");
  ASSERT_NE(log.end(), second);
  EXPECT_EQ(" End.", *(second - 1));
  EXPECT_EQ(" Command: LINK", *(second + 1));

  // When -l is given twice the last one counts, and the first name is not even created.
  ASSERT_EQ(0, RunDravIn(dir_, {"PACK", "-lA.LOG", "-lB.LOG"}).exit_code);
  EXPECT_FALSE(FileExists(Path("A.LOG")));
  EXPECT_EQ(" Command: PACK", LogMessages(Path("B.LOG")).at(1));
}

TEST_F(DriverE2E, UnopenableLogLetsTheRunGoOnAndErrorsStillShow) {
  const std::string cant_open_log =
      "Can't open log file no/such/dir/X.LOG! No such file or directory\n";
  // There is no configuration yet, so both failures must show on the console; the exit code 2
  // comes from the configuration.
  DravRun run = RunDravIn(dir_, {"PACK", "-lno/such/dir/X.LOG"});
  EXPECT_EQ(2, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + cant_open_log +
                "Can't open Fastecho configuration file FASTECHO.CFG!\n"
                "No such file or directory\n",
            run.output);

  WriteBytes(Path("FASTECHO.CFG"), ConfigBuilder().Build());
  run = RunDravIn(dir_, {"PACK", "-lno/such/dir/X.LOG"});
  // The same command with a configuration present ends with 0: a log that can't be opened does not
  // change the exit code.
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + cant_open_log, run.output);

  run = RunDravIn(dir_, {"PACKFILE", "*.sqd", "-lno/such/dir/X.LOG"});
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + cant_open_log + "No files found for '*.sqd'\n", run.output);

  // A log that can be opened but not written is said once, and the run goes on.
  run = RunDravIn(dir_, {"LINK", "-l/dev/full", "-fnone.lst"});
  // /dev/full opens normally but refuses every write for lack of space. The 3 comes from the
  // missing toss list, not from the log.
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ(std::string(kBanner) +
                "Can't write log file /dev/full: No space left on device\n"
                "Can't open none.lst!\nNo such file or directory\n",
            run.output);
}

TEST_F(DriverE2E, HelpAndVersionGoToStandardOutputWithExitCode0) {
  static const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"--help"}, false}, {{"-h"}, false},   {{"-H"}, false},
      {{"-?"}, false},     {{"--version"}, true},
      {{"-h", "PACK"}, false},  // the request decides; nothing runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    DravRun run = RunDravIn(dir_, c.args);
    EXPECT_EQ(0, run.exit_code);
    // The version line stands alone, without the banner that precedes the help text.
    EXPECT_EQ(c.version ? std::string("DRAV 1.04\n") : std::string(kBanner) + Usage(),
              run.output);
    EXPECT_EQ("", run.errors);
    EXPECT_EQ(Lines{}, ListFolder(dir_));  // no log file
  }
  // After the command word they are options like any other: invalid.
  DravRun run = RunDravIn(dir_, {"PACK", "--help"});
  EXPECT_EQ(1, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "Invalid parameter!\n'--help': PACK takes no such option\n\n" +
                Usage(),
            run.output);
}

TEST_F(DriverE2E, PresetNamesAreFoundInOtherCaseTypedNamesAreNot) {
  WriteBytes(Path("fastecho.cfg"), ConfigBuilder().Build());
  // The line already in the file shows that the run appends to the log it found under the other
  // case instead of replacing it.
  WriteText(Path("drav.log"), "earlier line\n");
  DravRun run = RunDravIn(dir_, {"PACK"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_FALSE(FileExists(Path("DRAV.LOG")));
  Lines log = LogMessages(Path("drav.log"));
  EXPECT_EQ("earlier line", log.at(0));
  EXPECT_EQ(" Begin, version 1.04", log.at(1));

  // fastecho.cfg is still in the folder, but a name typed after -c is taken letter for letter, so
  // this run fails.
  run = RunDravIn(dir_, {"PACK", "-cFASTECHO.CFG"});
  EXPECT_EQ(2, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "Can't open Fastecho configuration file FASTECHO.CFG!\n"
                                   "No such file or directory\n",
            run.output);
}

TEST_F(DriverE2E, PackFileNeedsNoConfiguration) {
  DravRun run = RunDravIn(dir_, {"PACKFILE", "nothing*.sqd"});
  // The folder holds no configuration, yet the result is 3 and not 2, and no message mentions one.
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "No files found for 'nothing*.sqd'\n", run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACKFILE nothing*.sqd",
                   "*No files found for 'nothing*.sqd'", " End."}),
            LogMessages(Path("DRAV.LOG")));
}
