#include "platform/write_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/sys_file.h"
#include "support/temp_dir.h"

namespace {

const size_t kWindow = 64 * 1024;
const size_t kMappedFileSize = 3 * 1024 * 1024 + 17;

class WriteMapTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bytes_.resize(kMappedFileSize);
    for (size_t i = 0; i < kMappedFileSize; ++i) bytes_[i] = uint8_t((i * 2654435761u) >> 13);
    WriteBytes(Path("data"), bytes_);
    fd_ = open(Path("data").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    OpenWriteMap(&w_, fd_, kMappedFileSize, kWindow);
    SetFileFaultForTesting(CALL_ANY, 0, 0);  // counts calls from here
  }
  void TearDown() override {
    CloseWriteMap(&w_);
    close(fd_);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    TempDirTest::TearDown();
  }
  // Writes n bytes of a pattern at ofs, into the file and into bytes_.
  int Write(uint64_t ofs, size_t n) {
    std::vector<uint8_t> patch(n);
    for (size_t i = 0; i < n; ++i) patch[i] = uint8_t(ofs + 3 * i + 1);
    int rc = WriteMapped(&w_, ofs, patch.data(), n);
    if (rc == 0) std::copy(patch.begin(), patch.end(), bytes_.begin() + long(ofs));
    return rc;
  }
  void ExpectFile() {
    CloseWriteMap(&w_);
    EXPECT_TRUE(ReadBytes(Path("data")) == bytes_);
  }

  std::vector<uint8_t> bytes_;
  int fd_ = -1;
  WriteMap w_;
};

// Ascending, descending and scattered offsets, the first and the last bytes:
// the file afterwards differs from before in the bytes written only, and an
// ascending walk maps each window once.
TEST_F(WriteMapTest, StoresTheBytesWrittenAndNoOthers) {
  for (uint64_t ofs = 0; ofs + 40 <= kMappedFileSize; ofs += 1601) ASSERT_EQ(0, Write(ofs, 40));
  EXPECT_LE(FileCallsForTesting(CALL_OPEN), kMappedFileSize / (kWindow - 4096) + 2);
  ASSERT_EQ(0, Write(kMappedFileSize - 40, 40));
  ASSERT_EQ(0, Write(kMappedFileSize - 1, 1));
  for (uint64_t ofs = kMappedFileSize - 7000; ofs > 250000; ofs -= 250000) ASSERT_EQ(0, Write(ofs, 40));
  srand(3);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, Write(uint64_t(rand()) % (kMappedFileSize - 40), 1 + size_t(rand()) % 40));
  }
  ASSERT_EQ(0, Write(4096 * 20 - 3, 8));  // across a page boundary
  ASSERT_EQ(0, Write(100, kWindow));      // more than half a window: written as it is
  EXPECT_EQ(0, Write(kMappedFileSize, 0));
  ExpectFile();
}

TEST_F(WriteMapTest, WritesWhereNoWindowCanBeMapped) {
  SetFileFaultForTesting(CALL_OPEN, 1, ENODEV);  // the first mmap is refused
  for (uint64_t ofs = 10; ofs < kMappedFileSize; ofs += 300001) ASSERT_EQ(0, Write(ofs, 40));
  EXPECT_EQ(1u, FileCallsForTesting(CALL_OPEN));  // no window tried again
  ExpectFile();
}

TEST_F(WriteMapTest, AFailedStoreChangesNothing) {
  ASSERT_EQ(0, Write(1000, 40));
  SetFileFaultForTesting(CALL_WRITE, 1, EIO);
  errno = 0;
  EXPECT_EQ(1, Write(2000, 40));
  EXPECT_EQ(EIO, errno);
  ASSERT_EQ(0, Write(3000, 40));
  ExpectFile();
}

// The kernel refuses a write beyond the file size limit of the process; a
// store would not be refused, so such a write goes through pwrite.
TEST_F(WriteMapTest, BeyondTheFileSizeLimitTheWriteIsRefused) {
  CloseWriteMap(&w_);
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit limit = old_limit;
  limit.rlim_cur = 100000;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  OpenWriteMap(&w_, fd_, kMappedFileSize, kWindow);
  int below = Write(50000, 40);
  errno = 0;
  int beyond = Write(200000, 40);
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(0, below);
  EXPECT_EQ(1, beyond);
  EXPECT_EQ(EFBIG, error);
  ExpectFile();
}

// Another program cuts the file short beneath a mapped window: the store
// there fails with EIO instead of killing the process.
TEST_F(WriteMapTest, AStoreBeyondTheCutFileFails) {
  ASSERT_EQ(0, Write(2 * 1024 * 1024, 40));  // maps the window
  ASSERT_EQ(0, ftruncate(fd_, 2 * 1024 * 1024 + 8192));
  bytes_.resize(2 * 1024 * 1024 + 8192);
  errno = 0;
  EXPECT_EQ(1, Write(2 * 1024 * 1024 + 20000, 40));
  EXPECT_EQ(EIO, errno);
  ASSERT_EQ(0, Write(2 * 1024 * 1024 + 100, 40));  // inside what is left
  ExpectFile();
}

// Writes announced ahead: a file of many stretches, thousands of writes in
// ascending order, one of them failed by the seam. Every store is still one
// counted write on the caller's thread, in one window; the file differs in
// the bytes written only; a write outside the window afterwards maps its own.
TEST_F(WriteMapTest, AnnouncedWritesStoreTheBytesWrittenAndNoOthers) {
  CloseWriteMap(&w_);
  const size_t size = 24 * 1024 * 1024 + 5;
  bytes_.resize(size);
  for (size_t i = 0; i < size; ++i) bytes_[i] = uint8_t((i * 40503u) >> 9);
  WriteBytes(Path("data"), bytes_);
  OpenWriteMap(&w_, fd_, size, kWindow);
  std::vector<uint64_t> offsets;
  srand(5);
  for (uint64_t ofs = 70000; ofs + 40 <= size; ofs += 1 + uint64_t(rand()) % 9000) {
    offsets.push_back(ofs);
  }
  offsets.push_back(size - 40);
  SetFileFaultForTesting(CALL_WRITE, 1000, EIO);
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  for (size_t i = 0; i < offsets.size(); ++i) {
    errno = 0;
    ASSERT_EQ(i == 999 ? 1 : 0, Write(offsets[i], 40)) << i;
    if (i == 999) {
      EXPECT_EQ(EIO, errno);
    }
  }
  EXPECT_EQ(offsets.size(), FileCallsForTesting(CALL_WRITE));
  EXPECT_EQ(1u, FileCallsForTesting(CALL_OPEN));
  ASSERT_EQ(0, Write(100, 40));
  EXPECT_EQ(2u, FileCallsForTesting(CALL_OPEN));
  ExpectFile();
}

}  // namespace
