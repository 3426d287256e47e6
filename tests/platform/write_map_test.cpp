#include "platform/write_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/sys_file.h"
#include "support/temp_dir.h"

namespace {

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
    OpenWriteMap(&w_, fd_, kMappedFileSize);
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
  // Offsets of 40-byte writes `step` bytes apart, from `from` to below `to`.
  static std::vector<uint64_t> Every(uint64_t step, uint64_t from, uint64_t to) {
    std::vector<uint64_t> offsets;
    for (uint64_t ofs = from; ofs + 40 <= to; ofs += step) offsets.push_back(ofs);
    return offsets;
  }
  void ExpectFile() {
    CloseWriteMap(&w_);
    EXPECT_TRUE(ReadBytes(Path("data")) == bytes_);
  }

  std::vector<uint8_t> bytes_;
  int fd_ = -1;
  WriteMap w_;
};

// Unannounced writes, ascending, descending and scattered, the first and the
// last bytes: the file afterwards differs from before in the bytes written
// only, and nothing was mapped.
TEST_F(WriteMapTest, StoresTheBytesWrittenAndNoOthers) {
  for (uint64_t ofs = 0; ofs + 40 <= kMappedFileSize; ofs += 1601) ASSERT_EQ(0, Write(ofs, 40));
  ASSERT_EQ(0, Write(kMappedFileSize - 40, 40));
  ASSERT_EQ(0, Write(kMappedFileSize - 1, 1));
  for (uint64_t ofs = kMappedFileSize - 7000; ofs > 250000; ofs -= 250000) ASSERT_EQ(0, Write(ofs, 40));
  srand(3);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, Write(uint64_t(rand()) % (kMappedFileSize - 40), 1 + size_t(rand()) % 40));
  }
  ASSERT_EQ(0, Write(4096 * 20 - 3, 8));  // across a page boundary
  EXPECT_EQ(0, Write(kMappedFileSize, 0));
  EXPECT_EQ(0u, FileCallsForTesting(CALL_OPEN));
  ExpectFile();
}

// Announced writes are stored through one mapping when they are dense (here
// ten a page), and written one by one when they are sparse (one in every
// other page) or do not ascend. Every store is one counted write, and the
// file differs in the bytes written only, also where writes lie outside the
// mapped stretch or straddle a page boundary.
TEST_F(WriteMapTest, AnnouncedWritesAreMappedWhereTheyAreDense) {
  static const struct {
    uint64_t step, from, to;
    bool descend;
    unsigned long maps;
  } cases[] = {
      {400, 70000, kMappedFileSize, false, 1},   // to the file's last bytes
      {409, 4096 - 20, 900000, false, 1},        // across page boundaries
      {8192, 100, kMappedFileSize, false, 0},
      {400, 5000, 60000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<uint64_t> offsets = Every(c.step, c.from, c.to);
    if (c.descend) std::reverse(offsets.begin(), offsets.end());
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
    for (uint64_t ofs : offsets) ASSERT_EQ(0, Write(ofs, 40)) << ofs;
    ASSERT_EQ(0, Write(10, 40));  // outside the stretch
    EXPECT_EQ(c.maps, FileCallsForTesting(CALL_OPEN));
    EXPECT_EQ(offsets.size() + 1, FileCallsForTesting(CALL_WRITE));
  }
  ExpectFile();
}

// A store the seam fails, a mapping it refuses, and a store beyond the end of
// a file that another program cut short beneath the mapping: each write that
// fails says why (EIO; for the refused mapping none fails: they go through
// pwrite) and changes nothing; the others are made.
TEST_F(WriteMapTest, FailedStoresChangeNothing) {
  const std::vector<uint64_t> offsets = Every(400, 1000, 2 * 1024 * 1024 + 40000);
  SetFileFaultForTesting(CALL_OPEN, 1, ENODEV);  // the mapping is refused
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(0, Write(offsets[i], 40));
  EXPECT_EQ(1u, FileCallsForTesting(CALL_OPEN));

  SetFileFaultForTesting(CALL_WRITE, 2, EIO);
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  ASSERT_EQ(0, Write(offsets[0], 40));
  errno = 0;
  EXPECT_EQ(1, Write(offsets[1], 40));
  EXPECT_EQ(EIO, errno);
  ASSERT_EQ(0, Write(offsets[2], 40));

  ASSERT_EQ(0, ftruncate(fd_, 2 * 1024 * 1024 + 8192));
  bytes_.resize(2 * 1024 * 1024 + 8192);
  errno = 0;
  EXPECT_EQ(1, Write(2 * 1024 * 1024 + 20000, 40));  // beyond the cut, inside the stretch
  EXPECT_EQ(EIO, errno);
  ASSERT_EQ(0, Write(2 * 1024 * 1024 + 100, 40));  // inside what is left
  ExpectFile();
}

// The kernel refuses a write beyond the file size limit of the process; a
// store would not be refused, so writes that reach beyond it are not mapped.
TEST_F(WriteMapTest, BeyondTheFileSizeLimitTheWriteIsRefused) {
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit limit = old_limit;
  limit.rlim_cur = 100000;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const std::vector<uint64_t> offsets = Every(400, 50000, 200040);
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  int below = Write(50000, 40);
  errno = 0;
  int beyond = Write(200000, 40);
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(0, below);
  EXPECT_EQ(1, beyond);
  EXPECT_EQ(EFBIG, error);
  EXPECT_EQ(0u, FileCallsForTesting(CALL_OPEN));
  ExpectFile();
}

}  // namespace
