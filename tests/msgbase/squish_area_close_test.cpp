// Closing a Squish area stops the helper that reads its data file ahead
// before the file is closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "msgbase/msgbase.h"
#include "platform/read_window.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

std::atomic<int> g_close_reads_ahead{0};  // begun
std::atomic<bool> g_close_reading_ahead{false};
std::atomic<int> g_close_wrong_reads{0};  // reads ahead of a closed or other file
ino_t g_close_data_ino = 0;

// Makes each read ahead last long enough for the area to be closed meanwhile,
// then looks at the descriptor it reads from.
void SlowReadAhead(int fd) {
  ++g_close_reads_ahead;
  g_close_reading_ahead = true;
  usleep(300000);
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != g_close_data_ino) ++g_close_wrong_reads;
  g_close_reading_ahead = false;
}

class SquishAreaCloseTest : public TempDirTest {
 protected:
  void TearDown() override {
    SetReadAheadHookForTesting(nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(SquishAreaCloseTest, ReadAheadEndsBeforeTheDataFileIsClosed) {
  // Messages of 40 KB: a walk in file order reaches the largest window, which
  // reads the next one ahead, after a dozen.
  SquishBuilder b;
  for (int i = 0; i < 64; ++i) b.Add(DatedMessage(std::string(40000, 'x') + "\r", kRecent));
  b.Write(Path("ECHO"));
  struct stat st;
  ASSERT_EQ(0, stat(Path("ECHO.SQD").c_str(), &st));
  g_close_data_ino = st.st_ino;
  g_close_reads_ahead = 0;
  g_close_wrong_reads = 0;
  SetReadAheadHookForTesting(SlowReadAhead);
  MsgArea* area = OpenMessageArea(Path("ECHO").c_str(), MSGAREA_MODE_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(nullptr, area);
  // Messages in file order until the helper is in a read ahead.
  for (uint32_t number = 1; number <= area->num_msg; ++number) {
    MsgHandle* msg = area->ops->OpenMessage(area, MSG_MODE_READ, number);
    ASSERT_NE(nullptr, msg) << number;
    area->ops->CloseMessage(msg);
    if (g_close_reads_ahead == 0) continue;
    // Reads are asked for ahead now: the helper takes up the next at once.
    for (int ms = 0; ms < 1000 && !g_close_reading_ahead; ++ms) usleep(1000);
    if (g_close_reading_ahead) break;
  }
  EXPECT_TRUE(g_close_reading_ahead) << "no read was made ahead";
  EXPECT_EQ(0, area->ops->CloseMessageArea(area));
  EXPECT_EQ(0, g_close_wrong_reads.load());
}

}  // namespace
