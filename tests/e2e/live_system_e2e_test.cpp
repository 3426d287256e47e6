// drav beside a running tosser and beside another drav: writers that store
// messages by the lock while PACK, PACKFILE and LINK work on the same base,
// two runs at once, runs killed at random moments, and stop signals. Every
// stored message must be in the base exactly once, the base whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/config_builder.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/temp_dir.h"

namespace {

// Starts `program` with `args` in `cwd`, its standard output into `out_path`.
pid_t Spawn(const char* program, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

// Exit code, or 128 + signal number for a process that a signal ended.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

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

// A process that takes the base lock on `data_path` and holds it until it is
// killed; returns once the lock is taken.
pid_t HoldLock(const std::string& data_path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(data_path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    fcntl(fd, F_SETLK, &fl);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    sleep(60);
    _exit(0);
  }
  char c;
  if (read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  close(ready[1]);
  return pid;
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

// Kills and reaps a helper process when the test leaves, also early.
struct KillOnExit {
  ~KillOnExit() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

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

  void ExpectWholeWith(const std::vector<std::string>& stored) {
    BaseReport report = CheckBase(Path("ECHO"));
    EXPECT_TRUE(report.ok) << report.problem;
    std::vector<std::string> want = expected_;
    want.insert(want.end(), stored.begin(), stored.end());
    std::vector<std::string> got = report.tokens;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);  // every stored message once, none lost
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
    int runs = 0;
    while (Running(writer)) {
      DravRun run = RunDravIn(dir_, args);
      EXPECT_EQ(0, run.exit_code) << run.output;
      ++runs;
    }
    EXPECT_EQ(0, Wait(writer));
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
    EXPECT_EQ(0, Wait(first)) << ReadText(Path("one.out"));
    EXPECT_EQ(0, Wait(second)) << ReadText(Path("two.out"));
  }
  EXPECT_EQ(0, Wait(writer));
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
    Wait(run);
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
  pid_t holder = HoldLock(Path("ECHO.SQD"));
  ASSERT_GT(holder, 0);
  KillOnExit holder_guard{holder};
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
    EXPECT_EQ(128 + c.signal_number, Wait(run));
    std::vector<std::string> log = LogMessages(Path("DRAV.LOG"));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ("*Interrupted by signal " + std::to_string(c.signal_number), log[log.size() - 2]);
    EXPECT_EQ(" End.", log.back());
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  }
  kill(holder, SIGKILL);
  Wait(holder);
  holder_guard.pid = -1;
  ExpectWholeWith({});
}

TEST_F(LiveSystemE2e, BusyBaseIsPassedOverAndTheNextAreaPacked) {
  BuildBase(10);
  SquishBuilder other;
  other.Add(TestMessage{});
  other.Write(Path("OTHER"));
  ConfigBuilder config;
  config.Area("ECHO", 2, Path("ECHO")).Area("OTHER", 2, Path("OTHER"));
  WriteBytes(Path("FASTECHO.CFG"), config.Build());
  pid_t holder = HoldLock(Path("ECHO.SQD"));
  ASSERT_GT(holder, 0);
  DravRun run = RunDravIn(dir_, {"PACK"});
  kill(holder, SIGKILL);
  Wait(holder);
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
  EXPECT_EQ(0, Wait(writer));
  ExpectWholeWith({"h-1"});
  for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
    if (line[0] == '*') {
      EXPECT_NE(std::string::npos, line.find("is in use by another program")) << line;
    }
  }
}
