// A pack that another program interrupts by opening the base while the
// pack's own thread is in a long call: the opener goes on at once, and the
// pack is given up.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"
#include "packer/pack_area.h"
#include "platform/sys_file.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"
#include "support/timed_open.h"

namespace {

std::string g_packed_copy;  // the .TMP file
std::string g_base_data;    // the .SQD file, which the other program opens
bool g_slow_sync_seen = false;
long g_slow_sync_open_ms = -1;

// The sync of the packed copy, made long: while it lasts another program
// opens the data file, and the thread hears no signal meanwhile, as no signal
// interrupts a sync that waits for the device.
void OpenDuringSyncOfPackedCopy(FileEvent event, int fd, const char*, const char*) {
  struct stat synced, copy;
  if (g_slow_sync_seen || event != EVENT_SYNC || fstat(fd, &synced) != 0 ||
      stat(g_packed_copy.c_str(), &copy) != 0 || synced.st_ino != copy.st_ino ||
      synced.st_dev != copy.st_dev) {
    return;
  }
  g_slow_sync_seen = true;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  {
    TimedOpen opener(g_base_data);
    g_slow_sync_open_ms = opener.Wait(3000);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class LeaseBreakTest : public DatedTempDirTest {};

TEST_F(LeaseBreakTest, OpenerIsNotHeldBehindASlowSyncAndThePackIsGivenUp) {
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.Write(Path("ECHO"));
  const std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
  const std::vector<uint8_t> index = ReadBytes(Path("ECHO.SQI"));
  g_slow_sync_seen = false;
  g_slow_sync_open_ms = -1;
  g_packed_copy = Path("ECHO.TMP");
  g_base_data = Path("ECHO.SQD");
  SetNameOrSyncObserverForTesting(OpenDuringSyncOfPackedCopy);
  FILE* log = fopen(Path("log").c_str(), "w");
  Options options{};
  int64_t total = 0;
  testing::internal::CaptureStdout();
  const int rc = PackArea("AREA", Path("ECHO").c_str(), log, options, &total);
  testing::internal::GetCapturedStdout();
  fclose(log);
  SetNameOrSyncObserverForTesting(nullptr);

  ASSERT_TRUE(g_slow_sync_seen) << "the packed copy was not synced";
  // Not a speed goal: an open held behind the sync would take all of it.
  EXPECT_GE(g_slow_sync_open_ms, 0) << "the open waited for the whole sync";
  EXPECT_LT(g_slow_sync_open_ms, 500);
  EXPECT_EQ(3, rc);
  const std::string line = "*Area AREA is in use by another program (" + Path("ECHO.SQD") +
                           " was opened while it was packed), skipped";
  EXPECT_EQ(std::vector<std::string>{line}, LogMessages(Path("log")));
  EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  EXPECT_EQ(index, ReadBytes(Path("ECHO.SQI")));
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
}

}  // namespace
