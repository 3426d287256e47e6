#include "platform/write_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/read_window.h"
#include "platform/sys_file.h"
#include "support/processes.h"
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
    ASSERT_EQ(0, OpenReadWindow(&window_, fd_, kMappedFileSize, 1024, 1024 * 1024));
    OpenWriteMap(&w_, fd_, kMappedFileSize, &window_);
    SetFileFaultForTesting(CALL_ANY, 0, 0);  // counts calls from here
  }
  void TearDown() override {
    CloseWriteMap(&w_);
    CloseReadWindow(&window_);
    close(fd_);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    SetWriteBatchesOffForTesting(false);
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

  // True when the window reads what bytes_ holds at `ofs`.
  bool WindowReads(uint64_t ofs, size_t n) {
    std::vector<uint8_t> got(n);
    return ReadAt(&window_, ofs, got.data(), n) == 0 &&
           std::equal(got.begin(), got.end(), bytes_.begin() + long(ofs));
  }

  std::vector<uint8_t> bytes_;
  int fd_ = -1;
  ReadWindow window_;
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

// Where the kernel takes no batches, announced writes are stored through one
// mapping when they are dense (here ten a page), and written one by one when
// they are sparse (one in every other page) or do not ascend. Every store is
// one counted write, and the file differs in the bytes written only, also
// where writes lie outside the mapped stretch or straddle a page boundary.
TEST_F(WriteMapTest, AnnouncedWritesAreMappedWhereTheyAreDense) {
  SetWriteBatchesOffForTesting(true);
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
  SetWriteBatchesOffForTesting(true);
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
  SetWriteBatchesOffForTesting(true);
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

// Where the kernel takes batches, announced writes are held and made
// together: each is one counted write all the same, nothing is mapped, the
// window reads a held write at once, and a write that is not held (here one
// of another size over a held one, and one before any announcement) reaches
// the file after those held before it. Sparse, dense and descending writes,
// to the file's last byte and across page boundaries, alike.
TEST_F(WriteMapTest, AnnouncedWritesAreHeldAndMadeInTheirOrder) {
  if (!SysStartWriteBatches()) GTEST_SKIP() << "the kernel takes no batches of writes";
  static const struct {
    uint64_t step, from, to;
    bool descend;
  } cases[] = {
      {400, 70000, kMappedFileSize, false},
      {409, 4096 - 20, 900000, false},
      {8192, 100, kMappedFileSize, false},
      {400, 5000, 60000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<uint64_t> offsets = Every(c.step, c.from, c.to);
    if (c.descend) std::reverse(offsets.begin(), offsets.end());
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
    for (uint64_t ofs : offsets) {
      ASSERT_EQ(0, Write(ofs, 40)) << ofs;
      ASSERT_TRUE(WindowReads(ofs, 40)) << ofs;
    }
    ASSERT_EQ(0, Write(offsets[1] - 8, 64));  // not held: over a held write
    EXPECT_EQ(0u, FinishWrites(&w_));
    EXPECT_EQ(0u, FileCallsForTesting(CALL_OPEN));
    EXPECT_EQ(offsets.size() + 1, FileCallsForTesting(CALL_WRITE));
    EXPECT_TRUE(ReadBytes(Path("data")) == bytes_);
  }
  ExpectFile();
}

// A held write that the seam fails, and one beyond the file size limit of the
// process: FinishWrites counts them and says why the first failed, the others
// are made, and the window reads the file again.
TEST_F(WriteMapTest, FailedHeldWritesAreCountedWhenFinished) {
  if (!SysStartWriteBatches()) GTEST_SKIP() << "the kernel takes no batches of writes";
  const std::vector<uint64_t> offsets = Every(400, 1000, 300000);
  SetFileFaultForTesting(CALL_WRITE, 3, EIO);
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  std::vector<uint8_t> before = bytes_;
  for (size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(0, Write(offsets[i], 40));
  std::copy(before.begin() + long(offsets[2]), before.begin() + long(offsets[2]) + 40,
            bytes_.begin() + long(offsets[2]));  // the third is not made
  errno = 0;
  EXPECT_EQ(1u, FinishWrites(&w_));
  EXPECT_EQ(EIO, errno);
  EXPECT_TRUE(WindowReads(offsets[2], 40));
  EXPECT_EQ(0u, FinishWrites(&w_));

  WriteBytes(Path("data"), before);
  bytes_ = before;
  ForgetWindow(&window_);
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit limit = old_limit;
  limit.rlim_cur = 200000;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
  for (size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_EQ(0, Write(offsets[i], 40));
    if (offsets[i] + 40 > 200000) {
      std::copy(before.begin() + long(offsets[i]), before.begin() + long(offsets[i]) + 40,
                bytes_.begin() + long(offsets[i]));
    }
  }
  errno = 0;
  const uint64_t failed = FinishWrites(&w_);
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(size_t(std::count_if(offsets.begin(), offsets.end(),
                                 [](uint64_t ofs) { return ofs + 40 > 200000; })),
            failed);
  EXPECT_EQ(EFBIG, error);
  ExpectFile();
}

// Batches are started for writes that pay for it, and only for them: in a
// fresh process, neither a few hundred writes nor writes that a mapping
// serves well start them; many that would each be a pwrite (here, as they do
// not ascend) do, and from then on a few writes are held too.
TEST_F(WriteMapTest, BatchesStartWhereTheyPay) {
  if (!SysStartWriteBatches()) GTEST_SKIP() << "the kernel takes no batches of writes";
  const std::vector<uint64_t> few = Every(8192, 0, kMappedFileSize);
  const std::vector<uint64_t> dense = Every(100, 0, kMappedFileSize);
  std::vector<uint64_t> many = dense;
  std::reverse(many.begin(), many.end());
  pid_t pid = ForkQuietly();
  if (pid == 0) {
    int failed = SysWritesBatched() ? 1 : 0;  // a child starts without them
    WriteMap w;
    OpenWriteMap(&w, fd_, kMappedFileSize, nullptr);
    PrepareWrites(&w, few.data(), few.size(), 40);
    failed |= SysWritesBatched() || w.hold ? 2 : 0;
    PrepareWrites(&w, dense.data(), dense.size(), 40);
    failed |= SysWritesBatched() || w.hold ? 4 : 0;
    PrepareWrites(&w, many.data(), many.size(), 40);
    failed |= !SysWritesBatched() || !w.hold ? 8 : 0;
    PrepareWrites(&w, few.data(), 5, 40);
    failed |= !w.hold ? 16 : 0;
    CloseWriteMap(&w);
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Killed right after its Nth write, a process that holds writes has made
// exactly the first N of them, whichever batch N falls in; a forked child
// makes its batches in a context of its own.
TEST_F(WriteMapTest, KilledAfterTheNthHeldWriteTheFirstNAreMade) {
  if (!SysStartWriteBatches()) GTEST_SKIP() << "the kernel takes no batches of writes";
  const std::vector<uint64_t> offsets = Every(100, 0, 100 * (SYS_WRITE_BATCH + 40));
  const std::vector<uint8_t> original = bytes_;
  for (size_t n : {size_t(1), size_t(7), SYS_WRITE_BATCH, SYS_WRITE_BATCH + 1, offsets.size()}) {
    SCOPED_TRACE(n);
    WriteBytes(Path("data"), original);
    bytes_ = original;
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      SysStartWriteBatches();
      SetKillAfterFileCallForTesting(n);
      PrepareWrites(&w_, offsets.data(), offsets.size(), 40);
      for (uint64_t ofs : offsets) Write(ofs, 40);
      FinishWrites(&w_);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<uint8_t> want = original;
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < 40; ++k) want[offsets[i] + k] = uint8_t(offsets[i] + 3 * k + 1);
    }
    EXPECT_TRUE(ReadBytes(Path("data")) == want);
  }
  bytes_ = ReadBytes(Path("data"));
}

}  // namespace
