// A pack killed at every point where it changes the files, in both ways of
// putting the packed base in place: the base must be the old one, the packed
// one, or one that the next run (PACK or LINK) completes or undoes, with a log
// line, before it does anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "linker/link_area.h"
#include "msgbase/squish_files.h"
#include "packer/pack_area.h"
#include "platform/clock.h"
#include "platform/test_points.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/squish_writer.h"
#include "support/temp_dir.h"

namespace {

int g_kill_at = 0;
int g_points_seen = 0;
const char* g_kill_point = nullptr;

void KillAtPoint(const char* point) {
  if (g_kill_point != nullptr ? std::string(point) == g_kill_point : ++g_points_seen == g_kill_at) {
    raise(SIGKILL);
  }
}

class PackCrashTest : public DatedTempDirTest {
 protected:
  void SetUp() override {
    DatedTempDirTest::SetUp();
    ThreeMessageBase(kRecent, kOld, &in_, &packed_);
    old_data_ = in_.BuildData();
    old_index_ = in_.BuildIndex();
    new_data_ = packed_.BuildData();
    new_index_ = packed_.BuildIndex();
  }

  // Packs the base in a child process that dies at the k-th point. Returns
  // true when it died there, false when it finished first.
  bool PackKilledAt(int k, bool swap_by_name, bool with_index = true) {
    WriteBytes(Path("ECHO.SQD"), old_data_);
    WriteBytes(Path("ECHO.SQI"), old_index_);
    if (!with_index) remove(Path("ECHO.SQI").c_str());
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      SetSwapByNameForTesting(swap_by_name);
      g_kill_at = k;
      g_points_seen = 0;
      SetTestPointHookForTesting(KillAtPoint);
      FILE* log = fopen("/dev/null", "w");
      Options options{};
      int64_t total = 0;
      freopen("/dev/null", "w", stdout);
      int rc = PackArea("AREA", Path("ECHO").c_str(), log, options, &total);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(0, WEXITSTATUS(status));
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }

  bool IsOld(bool with_index = true) const {
    return ReadBytes(Path("ECHO.SQD")) == old_data_ &&
           (with_index ? ReadBytes(Path("ECHO.SQI")) == old_index_ : !FileExists(Path("ECHO.SQI")));
  }
  bool IsPacked() const {
    return ReadBytes(Path("ECHO.SQD")) == new_data_ && ReadBytes(Path("ECHO.SQI")) == new_index_;
  }
  bool HasLeftovers() const {
    return FileExists(Path("ECHO.TMP")) || FileExists(Path("ECHO.TMI"));
  }

  // The next run's log, its marks kept.
  std::vector<std::string> NextPack() {
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    int64_t total = 0;
    testing::internal::CaptureStdout();
    int rc = PackArea("AREA", Path("ECHO").c_str(), log, options, &total);
    testing::internal::GetCapturedStdout();
    fclose(log);
    EXPECT_EQ(0, rc) << testing::PrintToString(LogMessages(Path("log")));
    return LogMessages(Path("log"));
  }

  std::vector<std::string> NextLink() {
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    testing::internal::CaptureStdout();
    LinkArea(&options, "AREA", Path("ECHO").c_str(), STORAGE_SQUISH, log);
    testing::internal::GetCapturedStdout();
    fclose(log);
    return LogMessages(Path("log"));
  }

  SquishBuilder in_, packed_;
  std::vector<uint8_t> old_data_, old_index_, new_data_, new_index_;
};

bool MentionsLeftovers(const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    if (line.find("interrupted") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(PackCrashTest, KilledAtAnyPointThenPackedAgain) {
  for (bool with_index : {true, false}) {
    for (bool swap_by_name : {true, false}) {
      int points = 0;
      for (int k = 1; PackKilledAt(k, swap_by_name, with_index); ++k) {
        SCOPED_TRACE(std::string(swap_by_name ? "swap by name" : "rewrite in place") +
                     (with_index ? "" : ", no index") + ", killed at point " + std::to_string(k));
        points = k;
        bool leftovers = HasLeftovers();
        EXPECT_TRUE(IsOld(with_index) || IsPacked() || leftovers);
        std::vector<std::string> log = NextPack();
        EXPECT_EQ(leftovers, MentionsLeftovers(log)) << testing::PrintToString(log);
        EXPECT_TRUE(IsPacked());
        EXPECT_FALSE(HasLeftovers());
      }
      // Every point of the way taken was met: the sweep did reach the end.
      EXPECT_GE(points, 6);
    }
  }
}

TEST_F(PackCrashTest, MailStoredAfterAKillDuringTheJournalIsNeverOverwritten) {
  // A rewrite in place killed after its journal was committed, or half way
  // through: the lock is gone with the process, and a tosser stores a message
  // before the next run. That run must not complete the journal over it.
  for (const char* point : {"journal committed", "data file in place"}) {
    SCOPED_TRACE(point);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    g_kill_point = point;
    bool killed = PackKilledAt(0, false);
    g_kill_point = nullptr;
    ASSERT_TRUE(killed);
    ASSERT_TRUE(HasLeftovers());
    SquishWriter* w = OpenSquishWriter(Path("ECHO"), WRITER_REOPEN);
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(0, StoreMessage(w, "after"));
    CloseSquishWriter(w);
    const std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));

    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    int64_t total = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(3, PackArea("AREA", Path("ECHO").c_str(), log, options, &total));
    testing::internal::GetCapturedStdout();
    fclose(log);
    std::string line = "*Unable to complete the interrupted pack of " + Path("ECHO.SQD") +
                       ": the base was changed after the pack was interrupted; the base, " +
                       Path("ECHO.TMP") + " and " + Path("ECHO.TMI") + " are left as they are";
    EXPECT_EQ(std::vector<std::string>{line}, LogMessages(Path("log")));
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
    EXPECT_TRUE(HasLeftovers());
    // LINK leaves it alone as well.
    std::vector<std::string> link = NextLink();
    EXPECT_EQ(std::vector<std::string>{line}, link);
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  }
}

TEST_F(PackCrashTest, KilledAtAnyPointThenLinked) {
  for (bool swap_by_name : {true, false}) {
    for (int k = 1; PackKilledAt(k, swap_by_name); ++k) {
      SCOPED_TRACE(std::string(swap_by_name ? "swap by name" : "rewrite in place") +
                   ", killed at point " + std::to_string(k));
      bool leftovers = HasLeftovers();
      std::vector<std::string> log = NextLink();
      EXPECT_EQ(leftovers, MentionsLeftovers(log)) << testing::PrintToString(log);
      EXPECT_FALSE(HasLeftovers());
      // Old or packed, the base is whole and its index describes it.
      BaseReport report = CheckBase(Path("ECHO"));
      EXPECT_TRUE(report.ok) << report.problem;
      uint32_t n = report.num_msg;
      EXPECT_TRUE(n == 3 || n == 2) << n;
    }
  }
}
