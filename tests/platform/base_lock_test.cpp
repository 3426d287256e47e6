// The answer to a lease break: at once, whatever the thread that took the
// lease is doing, unless the leases are held through a change.
#include "platform/base_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/timed_open.h"

namespace {

// Far more than an answer takes, far less than an opener left waiting (the
// kernel's own lease-break time is tens of seconds).
const int kAnswerMs = 500;
const int kGiveUpMs = 3000;

// Every signal of the calling thread blocked while it lives, as in a call
// that no signal interrupts (a sync that waits for the device).
struct DeafToSignals {
  DeafToSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~DeafToSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

// Takes a lease on `path` and lets another process open the file while this
// thread is deaf to signals. 0 when the open returned at once and the lease
// went; else 1 (no lease), 2 (the open waited) or 3 (the lease is still there).
int BreakWhileDeaf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  ResetLeaseBreak();
  if (fd < 0 || TakeWriteLease(fd) != 0) return 1;
  long took;
  {
    DeafToSignals deaf;
    TimedOpen opener(path);
    took = opener.Wait(kGiveUpMs);
  }
  const bool gone = LeaseBroken() && LeaseState(fd) == LEASE_GONE;
  ReleaseLease(fd);
  close(fd);
  if (took < 0 || took >= kAnswerMs) return 2;
  return gone ? 0 : 3;
}

class BaseLockTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteBytes(Path("ECHO.SQD"), std::vector<uint8_t>(256, 0));
  }
  // A break seen here must not be taken by a later test of this process for
  // one of its own.
  void TearDown() override {
    HoldLeasesThroughBreaks(false);
    ResetLeaseBreak();
    TempDirTest::TearDown();
  }
};

TEST_F(BaseLockTest, BreakIsAnsweredWhileTheLeaseHolderHearsNoSignal) {
  EXPECT_EQ(0, BreakWhileDeaf(Path("ECHO.SQD")));
  // A child forked by a process that answers breaks has no thread of its own
  // yet: its first lease must start one.
  pid_t pid = fork();
  if (pid == 0) _exit(BreakWhileDeaf(Path("ECHO.SQD")));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "in the forked child";
}

TEST_F(BaseLockTest, HeldLeasesMakeTheOpenerWaitUntilTheyAreReleased) {
  const int fd = open(Path("ECHO.SQD").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ResetLeaseBreak();
  ASSERT_EQ(0, TakeWriteLease(fd));
  HoldLeasesThroughBreaks(true);
  TimedOpen opener(Path("ECHO.SQD"));
  EXPECT_EQ(-1, opener.Wait(300));
  // The change that holds them sees the break, and may not begin.
  EXPECT_TRUE(LeaseBroken());
  EXPECT_EQ(LEASE_GONE, LeaseState(fd));
  ReleaseLease(fd);
  EXPECT_GE(opener.Wait(kGiveUpMs), 0);
  HoldLeasesThroughBreaks(false);
  close(fd);
}

}  // namespace
