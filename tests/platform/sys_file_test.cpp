#include "platform/sys_file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/temp_dir.h"

namespace {

class CloseFreedFileTest : public TempDirTest {
 protected:
  // A file of a few pages, open, and with no name left.
  int OpenNamelessFile() {
    WriteBytes(Path("old"), std::vector<uint8_t>(64 * 1024, 'x'));
    int fd = open(Path("old").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, unlink(Path("old").c_str()));
    return fd;
  }
  void TearDown() override {
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    TempDirTest::TearDown();
  }
};

// The descriptor is gone here, the close counted as one, and no child is left
// for this process to wait for; a close the seam fails still releases it.
TEST_F(CloseFreedFileTest, ClosesHereAndLeavesNoChild) {
  int fd = OpenNamelessFile();
  SetFileFaultForTesting(CALL_ANY, 0, 0);
  EXPECT_EQ(0, SysCloseFreedFile(fd));
  EXPECT_EQ(1u, FileCallsForTesting(CALL_CLOSE));
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);

  fd = OpenNamelessFile();
  SetFileFaultForTesting(CALL_CLOSE, 1, EIO);
  errno = 0;
  EXPECT_EQ(-1, SysCloseFreedFile(fd));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

}  // namespace
