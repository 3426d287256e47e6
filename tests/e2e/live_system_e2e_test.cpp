// drav beside a running tosser and beside another drav: writers that store
// messages by the lock while PACK, PACKFILE and LINK work on the same base,
// two runs at once, runs killed at random moments, and stop signals. Every
// stored message must be in the base exactly once, the base whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/config_builder.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/temp_dir.h"

namespace {

void SleepMicroseconds(long us) {
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Waits, up to 30 seconds, until the log at `path` holds a line with `text`.
bool WaitForLogLine(const std::string& path, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    for (const auto& line : LogMessages(path)) {
      if (line.find(text) != std::string::npos) return true;
    }
    SleepMicroseconds(5000);
  }
  return false;
}

class LiveSystemE2e : public TempDirTest {
 protected:
  // A base of `count` messages with tokens base-1, base-2, ... and a tosser
  // configuration that names it.
  void BuildBase(int count, size_t text_size = 200) {
    SquishBuilder b;
    for (int i = 1; i <= count; ++i) {
      TestMessage m;
      m.control = Kludges("2:5020/9 " + std::to_string(i), i > 1 ? "2:5020/9 1" : "");
      m.text = "TOKEN:base-" + std::to_string(i) + "\r" + std::string(text_size, 'x');
      b.Add(m);
      expected_.push_back("base-" + std::to_string(i));
    }
    b.Write(Path("ECHO"));
    ConfigBuilder config;
    config.Area("ECHO", 2, Path("ECHO"));
    WriteBytes(Path("FASTECHO.CFG"), config.Build());
  }

  // The base is whole and holds every message once: the messages it was built
  // with first, in their order (the writers append, a pack keeps the order),
  // then those the writers stored. A message a writer put into an old data
  // file comes into the base later, so the stored ones may come in any order.
  void ExpectWholeWith(std::vector<std::string> stored) {
    BaseReport report = CheckBase(Path("ECHO"));
    EXPECT_TRUE(report.ok) << report.problem;
    const std::vector<std::string>& got = report.tokens;
    const size_t built = std::min(expected_.size(), got.size());
    const auto differ = std::mismatch(expected_.begin(), expected_.begin() + built, got.begin());
    EXPECT_TRUE(differ.first == expected_.end())
        << "message " << (differ.first - expected_.begin() + 1) << " of the "
        << expected_.size() << " the base was built with is "
        << (differ.second == got.end() ? "missing" : *differ.second);
    std::vector<std::string> added(got.begin() + built, got.end());
    std::sort(added.begin(), added.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, added);  // every stored message once, none lost
    for (const auto& name : ListFolder(dir_)) {
      EXPECT_EQ(std::string::npos, name.find(".TM")) << name << " left behind";
    }
  }

  std::vector<std::string> expected_;
};

struct WriterCase {
  const char* mode;
  const char* command;
};

}  // namespace

TEST_F(LiveSystemE2e, WritersBesidePackAndLinkLoseNothing) {
  static const WriterCase cases[] = {
      {"keep-open", "PACKFILE"}, {"reopen", "PACKFILE"}, {"keep-open", "LINK"},
      {"reopen", "LINK"},        {"keep-open", "PACK"},  {"reopen", "PACK"},
      // A tosser that stores each message in three steps, the last without
      // the lock, and keeps its files open for a batch of five.
      {"three-step:5:30", "PACKFILE"}, {"three-step:5:30", "LINK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " writer beside " + c.command);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    expected_.clear();
    BuildBase(400);
    pid_t writer = Spawn(SQUISH_WRITER_BINARY, {Path("ECHO"), c.mode, "150", "w", "1500"}, dir_,
                         Path("writer.out"));
    std::vector<std::string> args = {c.command};
    if (std::string(c.command) == "PACKFILE") args.push_back(Path("*.SQD"));
    if (std::string(c.command) == "LINK") args.push_back("-a");
    int runs = 0, writer_exit = -1;
    while (Running(writer, &writer_exit)) {
      DravRun run = RunDravIn(dir_, args);
      EXPECT_EQ(0, run.exit_code) << run.output;
      ++runs;
    }
    EXPECT_EQ(0, writer_exit);
    std::vector<std::string> stored = SplitLines(ReadText(Path("writer.out")));
    EXPECT_EQ(150u, stored.size()) << ReadText(Path("writer.out"));
    // A pack waits while the keep-open writer has the files open: it may
    // get only one run, which ends when the writer closes them.
    EXPECT_GE(runs, 1);
    ExpectWholeWith(stored);
    // The only errors: the base passed over while another program had it open.
    for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
      if (line[0] == '*') {
        EXPECT_NE(std::string::npos, line.find("is in use by another program")) << line;
      }
    }
    remove(Path("DRAV.LOG").c_str());
  }
}

TEST_F(LiveSystemE2e, TwoRunsOnOneBaseBesideAWriter) {
  BuildBase(3000);
  pid_t writer = Spawn(SQUISH_WRITER_BINARY, {Path("ECHO"), "reopen", "100", "w", "2000"}, dir_,
                       Path("writer.out"));
  for (int round = 0; round < 5; ++round) {
    pid_t first = Spawn(DRAV_BINARY, {"PACKFILE", Path("*.SQD"), "-lone.log"}, dir_,
                        Path("one.out"));
    std::vector<std::string> link = {"LINK", "-a", "-ltwo.log"};
    std::vector<std::string> pack = {"PACKFILE", Path("*.SQD"), "-ltwo.log"};
    pid_t second = Spawn(DRAV_BINARY, round % 2 ? pack : link, dir_, Path("two.out"));
    EXPECT_EQ(0, WaitExit(first)) << ReadText(Path("one.out"));
    EXPECT_EQ(0, WaitExit(second)) << ReadText(Path("two.out"));
  }
  EXPECT_EQ(0, WaitExit(writer));
  ExpectWholeWith(SplitLines(ReadText(Path("writer.out"))));
}

TEST_F(LiveSystemE2e, RunsKilledAtRandomMomentsAreCompletedByTheNext) {
  BuildBase(20000, 300);  // about 11 MB: a pack takes some tens of milliseconds
  std::mt19937 random(20261216);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t run = Spawn(DRAV_BINARY, {"PACKFILE", Path("*.SQD")}, dir_, Path("run.out"));
    SleepMicroseconds(long(random() % 120000));
    kill(run, SIGKILL);
    WaitExit(run);
    bool leftovers = FileExists(Path("ECHO.TMP")) || FileExists(Path("ECHO.TMI"));
    // Half the time the next run is a LINK: it too must put the base right
    // before it reads it.
    remove(Path("DRAV.LOG").c_str());
    DravRun next = round % 2 ? RunDravIn(dir_, {"LINK", "-a"})
                             : RunDravIn(dir_, {"PACKFILE", Path("*.SQD")});
    EXPECT_EQ(0, next.exit_code) << next.output;
    bool mentioned = false;
    for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
      if (line.find("interrupted") != std::string::npos) mentioned = true;
      EXPECT_NE('*', line[0]) << line;
    }
    EXPECT_EQ(leftovers, mentioned);
    ExpectWholeWith({});
  }
}

TEST_F(LiveSystemE2e, StopSignalsEndTheRunWithTheBaseWhole) {
  BuildBase(50);
  std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
  // A writer that holds the lock: drav waits for it, and is stopped meanwhile.
  ForeignLock lock(Path("ECHO.SQD"));
  ASSERT_TRUE(lock.taken());
  static const struct { const char* command; int signal_number; } cases[] = {
      {"PACKFILE", SIGTERM}, {"PACK", SIGINT}, {"LINK", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    remove(Path("DRAV.LOG").c_str());
    std::vector<std::string> args = {c.command};
    if (std::string(c.command) == "PACKFILE") args.push_back(Path("*.SQD"));
    if (std::string(c.command) == "LINK") args.push_back("-a");
    pid_t run = Spawn(DRAV_BINARY, args, dir_, Path("run.out"));
    // Once the command is logged, drav takes stop signals; a busy machine may
    // take long to get it there.
    EXPECT_TRUE(WaitForLogLine(Path("DRAV.LOG"), " Command: "));
    SleepMicroseconds(100000);  // mostly into the wait for the lock
    kill(run, c.signal_number);
    EXPECT_EQ(128 + c.signal_number, WaitExit(run));
    std::vector<std::string> log = LogMessages(Path("DRAV.LOG"));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ("*Interrupted by signal " + std::to_string(c.signal_number), log[log.size() - 2]);
    EXPECT_EQ(" End.", log.back());
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  }
  lock.Release();
  ExpectWholeWith({});
}

TEST_F(LiveSystemE2e, BusyBaseIsPassedOverAndTheNextAreaPacked) {
  if (kSanitizerBuild) GTEST_SKIP() << "waits out the real lock wait: the plain build runs it";
  BuildBase(10);
  SquishBuilder other;
  other.Add(TestMessage{});
  other.Write(Path("OTHER"));
  ConfigBuilder config;
  config.Area("ECHO", 2, Path("ECHO")).Area("OTHER", 2, Path("OTHER"));
  WriteBytes(Path("FASTECHO.CFG"), config.Build());
  ForeignLock lock(Path("ECHO.SQD"));
  ASSERT_TRUE(lock.taken());
  DravRun run = RunDravIn(dir_, {"PACK"});
  lock.Release();
  EXPECT_EQ(0, run.exit_code);
  std::string line = "Area ECHO is in use by another program (" + Path("ECHO.SQD") +
                     " is locked), skipped";
  EXPECT_NE(std::string::npos, run.output.find("ECHO                          : " + line + "\n"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("OTHER                         : Old: "))
      << run.output;
  std::vector<std::string> log = LogMessages(Path("DRAV.LOG"));
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "*" + line));
}

TEST_F(LiveSystemE2e, TosserHeldBetweenItsStepsIsLeftToFinish) {
  // The tosser has reserved and linked a frame, and not yet written it: the
  // pack passes the base over, the link leaves the frame alone, and the
  // message is whole once the tosser goes on.
  if (kSanitizerBuild) GTEST_SKIP() << "waits out the real lease wait: the plain build runs it";
  BuildBase(20);
  pid_t writer = Spawn(SQUISH_WRITER_BINARY, {Path("ECHO"), "three-step", "1", "h", "0", "b:60000"},
                       dir_, Path("writer.out"));
  for (int waited = 0; ReadText(Path("writer.out")).find("held after step b") == std::string::npos;
       ++waited) {
    ASSERT_LT(waited, 500) << ReadText(Path("writer.out"));
    SleepMicroseconds(10000);
  }
  const std::vector<uint8_t> held = ReadBytes(Path("ECHO.SQD"));
  DravRun pack = RunDravIn(dir_, {"PACKFILE", Path("*.SQD")});
  EXPECT_EQ(0, pack.exit_code);
  EXPECT_NE(std::string::npos,
            pack.output.find("Area ECHO.SQD is in use by another program (" + Path("ECHO.SQD") +
                             " is open), skipped\n"))
      << pack.output;
  EXPECT_EQ(held, ReadBytes(Path("ECHO.SQD")));
  DravRun link = RunDravIn(dir_, {"LINK", "-a"});
  EXPECT_EQ(0, link.exit_code) << link.output;
  kill(writer, SIGTERM);
  EXPECT_EQ(0, WaitExit(writer));
  ExpectWholeWith({"h-1"});
  for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
    if (line[0] == '*') {
      EXPECT_NE(std::string::npos, line.find("is in use by another program")) << line;
    }
  }
}
