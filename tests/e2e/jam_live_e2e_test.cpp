// drav beside a JAM tosser, end to end: the tosser stand-in (jam_writer)
// stores messages in batches while PACK, PACKFILE and LINK run over and over
// on the same base, and runs killed at random moments are completed by the
// next. Every message must be in the base exactly once, with its number, the
// base whole and its links right.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jam/formats.h"
#include "platform/le.h"
#include "support/jam_builder.h"
#include "support/jam_check.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A packed copy or a journal of a pack: ".TMH", ".TMT" or ".TMJ" in the
// case of the base's files.
bool IsPackLeftover(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && strncasecmp(name.c_str() + dot, ".tm", 3) == 0;
}

class JamLiveE2e : public TempDirTest {
 protected:
  // A base of `count` messages with tokens base-1, base-2, ..., each with a
  // MSGID, from the second on replying to message n / 2, every tenth
  // deleted; and a configuration that names it.
  void BuildBase(int count, size_t text_size = 200) {
    JamBuilder b;
    for (int n = 1; n <= count; ++n) {
      JamTestMessage m;
      const std::string token = "base-" + std::to_string(n);
      m.msgid = "2:5020/9 " + token;
      if (n > 1) m.reply = "2:5020/9 base-" + std::to_string(n / 2);
      m.text = "TOKEN:" + token + "\r" + std::string(text_size, 'x');
      if (n % 10 == 0) {
        m.attribute = JAM_MSG_DELETED;
      } else {
        kept_.push_back(token);
        numbers_.push_back(uint32_t(n));
      }
      b.Add(m);
    }
    b.Write(Path("ECHO"));
    WriteText(Path("config"), "EchoArea ECHO " + Path("ECHO") + " -b Jam\n");
  }

  // Marks `count` of the messages kept so far deleted, at random, as a reader
  // deletes them.
  void DeleteSome(std::mt19937* random, int count) {
    std::vector<uint8_t> jhr = ReadBytes(Path("ECHO.jhr"));
    const std::vector<uint8_t> jdx = ReadBytes(Path("ECHO.jdx"));
    const uint32_t base = GetLe32(&jhr[JAMBASE_BASE_MSG_NUM_OFS]);
    for (int i = 0; i < count && !kept_.empty(); ++i) {
      const size_t k = (*random)() % kept_.size();
      const size_t record = numbers_[k] - base;
      const uint32_t at = GetLe32(&jdx[record * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS]);
      PutLe32(&jhr[at + JAMHDR_ATTRIBUTE_OFS],
              GetLe32(&jhr[at + JAMHDR_ATTRIBUTE_OFS]) | JAM_MSG_DELETED);
      kept_.erase(kept_.begin() + long(k));
      numbers_.erase(numbers_.begin() + long(k));
    }
    PutLe32(&jhr[JAMBASE_ACTIVE_MSGS_OFS], uint32_t(kept_.size()));
    WriteBytes(Path("ECHO.jhr"), jhr);
  }

  // The base is whole, holds the messages it was built with (those not
  // deleted) with their numbers, then those the writer stored, each once,
  // and no temporary file is left.
  void ExpectWholeWith(const std::vector<std::string>& stored, bool linked) {
    JamBaseReport report = CheckJamBase(Path("ECHO"), linked);
    EXPECT_TRUE(report.ok) << report.problem;
    const size_t built = std::min(kept_.size(), report.tokens.size());
    EXPECT_TRUE(std::equal(kept_.begin(), kept_.begin() + long(built), report.tokens.begin()) &&
                built == kept_.size())
        << "a message the base was built with is missing or moved";
    EXPECT_TRUE(std::equal(numbers_.begin(), numbers_.begin() + long(built),
                           report.numbers.begin()))
        << "a message the base was built with changed its number";
    std::vector<std::string> added(report.tokens.begin() + long(built), report.tokens.end());
    EXPECT_EQ(stored, added);  // in the order stored, every one once
    for (const auto& name : ListFolder(dir_)) {
      EXPECT_FALSE(IsPackLeftover(name)) << name << " left behind";
    }
  }

  std::vector<std::string> kept_;
  std::vector<uint32_t> numbers_;
};

}  // namespace

TEST_F(JamLiveE2e, TosserBesidePackAndLinkLosesNothing) {
  for (const char* command : {"PACK", "PACKFILE", "LINK"}) {
    SCOPED_TRACE(command);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    kept_.clear();
    numbers_.clear();
    BuildBase(400);
    // Tosses of five messages, 30 ms apart: a pack finds the files closed
    // between two of them.
    pid_t writer = Spawn(JAM_WRITER_BINARY, {Path("ECHO"), "150", "w", "1500", "5:30"}, dir_,
                         Path("writer.out"));
    std::vector<std::string> args = {command};
    if (std::string(command) == "PACKFILE") args.push_back(Path("*.jhr"));
    if (std::string(command) == "PACK") args.push_back("-cconfig");
    if (std::string(command) == "LINK") args.insert(args.end(), {"-a", "-cconfig"});
    int runs = 0, writer_exit = -1;
    while (Running(writer, &writer_exit)) {
      DravRun run = RunDravIn(dir_, args);
      EXPECT_EQ(0, run.exit_code) << run.output;
      ++runs;
    }
    EXPECT_EQ(0, writer_exit) << ReadText(Path("writer.out"));
    EXPECT_GE(runs, 1);
    const std::vector<std::string> stored = TextLines(ReadText(Path("writer.out")));
    EXPECT_EQ(150u, stored.size());
    ExpectWholeWith(stored, false);
    // The only errors: the base passed over while the tosser had it.
    for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
      if (line[0] == '*') {
        EXPECT_NE(std::string::npos, line.find("is in use by another program")) << line;
      }
    }
    // Once the tosser is done, a pack and a link: every reply linked.
    EXPECT_EQ(0, RunDravIn(dir_, {"PACK", "-cconfig"}).exit_code);
    EXPECT_EQ(0, RunDravIn(dir_, {"LINK", "-a", "-cconfig"}).exit_code);
    ExpectWholeWith(stored, true);
  }
}

TEST_F(JamLiveE2e, PacksKilledAtRandomMomentsAreCompletedByTheNextRun) {
  BuildBase(20000, 300);  // about 8 MB: a pack takes some tens of milliseconds
  std::mt19937 random(20261218);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DeleteSome(&random, 50);  // so that every pack has work
    pid_t run = Spawn(DRAV_BINARY, {"PACK", "-cconfig"}, dir_, Path("run.out"));
    struct timespec pause = {0, long(random() % 80000) * 1000};
    nanosleep(&pause, nullptr);
    kill(run, SIGKILL);
    WaitExit(run);
    bool leftovers = false;
    for (const auto& name : ListFolder(dir_)) {
      if (IsPackLeftover(name)) leftovers = true;
    }
    // Half the time the next run is a LINK: it too puts the base right
    // before it reads it.
    remove(Path("DRAV.LOG").c_str());
    DravRun next = round % 2 ? RunDravIn(dir_, {"LINK", "-a", "-cconfig"})
                             : RunDravIn(dir_, {"PACK", "-cconfig"});
    EXPECT_EQ(0, next.exit_code) << next.output;
    bool mentioned = false;
    for (const auto& line : LogMessages(Path("DRAV.LOG"))) {
      if (line.find("interrupted") != std::string::npos) mentioned = true;
      EXPECT_NE('*', line[0]) << line;
    }
    EXPECT_EQ(leftovers, mentioned);
    ExpectWholeWith({}, false);
  }
}
