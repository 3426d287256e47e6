#include "platform/read_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sys_file.h"
#include "support/temp_dir.h"

namespace {

const size_t kMin = 1024;
const size_t kMax = 64 * 1024;
const size_t kFileSize = 300 * 1024 + 17;

class ReadWindowTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bytes_.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) bytes_[i] = uint8_t((i * 2654435761u) >> 13);
    WriteBytes(Path("data"), bytes_);
    fd_ = open(Path("data").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(0, OpenReadWindow(&w_, fd_, kFileSize, kMin, kMax));
    SetFileFaultForTesting(CALL_ANY, 0, 0);  // counts calls from here
  }
  void TearDown() override {
    CloseReadWindow(&w_);
    close(fd_);
    TempDirTest::TearDown();
  }
  // Reads n bytes at ofs and checks them against the file.
  void ExpectRead(uint64_t ofs, size_t n) {
    std::vector<uint8_t> got(n);
    ASSERT_EQ(0, ReadAt(&w_, ofs, got.data(), n)) << ofs << "+" << n;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes_.begin() + ofs)) << ofs << "+" << n;
  }

  std::vector<uint8_t> bytes_;
  int fd_ = -1;
  ReadWindow w_;
};

TEST_F(ReadWindowTest, GivesTheFileBytesWhereverTheyAreAskedFor) {
  static const struct {
    uint64_t ofs;
    size_t n;
  } reads[] = {
      {0, 1},      {1000, 100},  {1020, 10},          // across the first window's end
      {5000, 0},   {kFileSize - 1, 1}, {kFileSize - 300, 300},  // up to the last byte
      {0, kMax},   {100, kMax + 5},                   // larger than the window
      {200000, 3}, {150, 10},                          // a jump back
  };
  for (const auto& r : reads) ExpectRead(r.ofs, r.n);
  srand(7);
  for (int i = 0; i < 3000; ++i) {
    uint64_t ofs = uint64_t(rand()) % kFileSize;
    size_t n = size_t(rand()) % std::min<uint64_t>(kFileSize - ofs, 3000);
    ExpectRead(ofs, n);
  }
}

TEST_F(ReadWindowTest, PeekGivesTheBytesInTheWindow) {
  for (uint64_t ofs : {uint64_t(0), uint64_t(5000), uint64_t(4999), uint64_t(200000),
                       uint64_t(kFileSize - 700)}) {
    const uint8_t* p = PeekAt(&w_, ofs, 700);
    ASSERT_NE(nullptr, p) << ofs;
    EXPECT_TRUE(std::equal(p, p + 700, bytes_.begin() + long(ofs))) << ofs;
  }
  EXPECT_EQ(nullptr, PeekAt(&w_, kFileSize - 699, 700));  // beyond the file
  EXPECT_EQ(nullptr, PeekAt(&w_, 0, kMax));                // more than the window
  ExpectRead(100, kMax + 5);                                // which ReadAt still reads
}

TEST_F(ReadWindowTest, ReadsBeyondTheFileFail) {
  uint8_t buf[16];
  EXPECT_EQ(1, ReadAt(&w_, kFileSize - 3, buf, 4));
  EXPECT_EQ(1, ReadAt(&w_, kFileSize + 1, buf, 0));
  EXPECT_EQ(1, ReadAt(&w_, UINT64_MAX - 2, buf, 8));
  EXPECT_EQ(0, FileCallsForTesting(CALL_READ));
  EXPECT_EQ(0, ReadAt(&w_, kFileSize, buf, 0));
}

// An ascending walk reads whole windows from the first read on; a walk
// backwards refills the small window at every record, and a walk forward
// after a jump grows it again.
TEST_F(ReadWindowTest, WholeWindowsOnlyWhileTheWalkGoesForward) {
  std::vector<uint8_t> rec(100);
  for (uint64_t ofs = 0; ofs + 100 <= kFileSize; ofs += 150) {
    ASSERT_EQ(0, ReadAt(&w_, ofs, rec.data(), rec.size()));
  }
  EXPECT_EQ(5u, FileCallsForTesting(CALL_READ));  // 300 KB in windows of 64 KB
  SetFileFaultForTesting(CALL_ANY, 0, 0);
  for (uint64_t ofs = 1000; ofs + 100 <= kFileSize; ofs += 150) {
    ASSERT_EQ(0, ReadAt(&w_, ofs, rec.data(), rec.size()));
  }
  EXPECT_EQ(10u, FileCallsForTesting(CALL_READ));  // 1, 2 ... 64 KB, then 3 windows
  ExpectRead(0, 10);
  SetFileFaultForTesting(CALL_ANY, 0, 0);
  unsigned records = 0;
  for (uint64_t ofs = kFileSize - 100; ofs >= 150; ofs -= 150, ++records) {
    ASSERT_EQ(0, ReadAt(&w_, ofs, rec.data(), rec.size()));
  }
  EXPECT_EQ(records, FileCallsForTesting(CALL_READ));
}

TEST_F(ReadWindowTest, BytesWrittenAreReadBackFromTheWindow) {
  ExpectRead(4000, 10);  // the window now holds the first 68 KB
  const uint8_t patch[4] = {1, 2, 3, 4};
  ASSERT_EQ(4, pwrite(fd_, patch, 4, 4100));
  NoteWritten(&w_, 4100, patch, 4);
  ASSERT_EQ(4, pwrite(fd_, patch, 4, 90000));
  NoteWritten(&w_, 90000, patch, 4);  // outside the window: nothing to do
  std::copy(patch, patch + 4, bytes_.begin() + 4100);
  std::copy(patch, patch + 4, bytes_.begin() + 90000);
  unsigned long before = FileCallsForTesting(CALL_READ);
  ExpectRead(4090, 30);
  EXPECT_EQ(before, FileCallsForTesting(CALL_READ));
  ExpectRead(89990, 30);
}

// A write that covers only a part of what the window holds, at its start, at
// its end or beyond both: the bytes of it that the window holds read back as
// written.
TEST_F(ReadWindowTest, WritesOverlappingTheWindowInPartAreReadBack) {
  enum Where { ACROSS_START, ACROSS_END, OVER_ALL };
  static const struct {
    bool walk;  // a walk through three windows; else one read
    Where where;
  } cases[] = {
      {false, ACROSS_START}, {false, ACROSS_END}, {false, OVER_ALL},
      {true, ACROSS_START},  {true, ACROSS_END},  {true, OVER_ALL},
  };
  uint8_t mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.walk) + " " + std::to_string(c.where));
    CloseReadWindow(&w_);
    ASSERT_EQ(0, OpenReadWindow(&w_, fd_, kFileSize, kMin, kMax));
    if (c.walk) {
      for (uint64_t ofs = 0; ofs < 3 * kMax; ofs += 150) ExpectRead(ofs, 100);
    } else {
      ExpectRead(100000, 10);
    }
    const uint64_t start = w_.start, end = w_.start + w_.len;
    const uint64_t ofs = c.where == ACROSS_END ? end - 8 : start - 8;
    std::vector<uint8_t> patch(c.where == OVER_ALL ? w_.len + 16 : 16);
    for (uint8_t& b : patch) b = ++mark;
    ASSERT_EQ(ssize_t(patch.size()), pwrite(fd_, patch.data(), patch.size(), off_t(ofs)));
    NoteWritten(&w_, ofs, patch.data(), patch.size());
    std::copy(patch.begin(), patch.end(), bytes_.begin() + long(ofs));
    ExpectRead(start, 100);
    ExpectRead(end - 100, 100);
    ExpectRead(end - 8, 16);  // on beyond the window: a refill
  }
}

// A walk forward through a file of many windows, with reads across the
// windows' ends, peeks, jumps back and ahead, and writes just beyond the
// window: every read gives the file's bytes as they are then.
TEST_F(ReadWindowTest, AWalkGivesTheFileBytes) {
  CloseReadWindow(&w_);
  const size_t size = 40 * kMax + 333;
  bytes_.resize(size);
  for (size_t i = 0; i < size; ++i) bytes_[i] = uint8_t((i * 40503u) >> 7);
  ASSERT_EQ(ssize_t(size), pwrite(fd_, bytes_.data(), size, 0));
  ASSERT_EQ(0, OpenReadWindow(&w_, fd_, size, kMin, kMax));
  srand(11);
  uint64_t ofs = 0;
  for (int step = 0; ofs + 3000 < size; ++step) {
    const size_t n = 1 + size_t(rand()) % 3000;
    if (step % 97 == 50) {  // a jump back, then on from there
      ExpectRead(ofs / 2, n);
    } else if (step % 211 == 100) {  // a jump far ahead
      ofs += 5 * kMax;
      continue;
    } else if (step % 53 == 7) {  // bytes written where the walk goes next
      const uint64_t at = std::min<uint64_t>(ofs + kMax + 100, size - 4);
      const uint8_t patch[4] = {9, 8, 7, 6};
      ASSERT_EQ(4, pwrite(fd_, patch, 4, off_t(at)));
      std::copy(patch, patch + 4, bytes_.begin() + long(at));
      NoteWritten(&w_, at, patch, 4);
    }
    if (step % 2 == 0) {
      ExpectRead(ofs, n);
    } else {
      const uint8_t* p = PeekAt(&w_, ofs, n);
      ASSERT_NE(nullptr, p) << ofs;
      ASSERT_TRUE(std::equal(p, p + n, bytes_.begin() + long(ofs))) << ofs << "+" << n;
    }
    ofs += n + size_t(rand()) % 2000;
  }
}

// A refill that fails fails the read that asked for it, with the call's
// errno; the next read makes it again.
TEST_F(ReadWindowTest, AFailedRefillFailsTheReadAndIsMadeAgain) {
  std::vector<uint8_t> rec(100);
  auto walk = [&](uint64_t to) {
    for (uint64_t ofs = 0; ofs + 100 <= to; ofs += 150) {
      if (ReadAt(&w_, ofs, rec.data(), rec.size()) != 0) return ofs;
    }
    return uint64_t(0);
  };
  walk(kFileSize);
  const unsigned long reads = FileCallsForTesting(CALL_READ);
  CloseReadWindow(&w_);
  ASSERT_EQ(0, OpenReadWindow(&w_, fd_, kFileSize, kMin, kMax));
  SetFileFaultForTesting(CALL_READ, reads, EIO);  // the last window of the walk
  const uint64_t failed = walk(kFileSize);
  EXPECT_GT(failed, kFileSize - kMax - 4096);
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(reads, FileCallsForTesting(CALL_READ));
  ExpectRead(failed, 100);  // tried again, it is read
}

}  // namespace
