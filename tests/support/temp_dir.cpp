#include "support/temp_dir.h"

#include <ftw.h>     // nftw: removing the folder tree
#include <time.h>    // localtime_r
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/file_search.h"  // ForgetFolderListings

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

void TempDirTest::SetUp() {
  // Each test is a run of its own: a folder listing kept by an earlier test
  // (of the current folder, say) must not answer for this one.
  ForgetFolderListings();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/drav-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  dir_ = buf.data();
}

void TempDirTest::TearDown() {
  // Depth first, without following links out of the folder.
  nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void DatedTempDirTest::SetUp() {
  TempDirTest::SetUp();
  SetCurrentDateForTesting(10, 3, 2024);
}

void DatedTempDirTest::TearDown() {
  SetCurrentDateForTesting(0, 0, 0);
  TempDirTest::TearDown();
}

uint32_t DaysAgo(int days) {
  time_t t = time(nullptr) - time_t(days) * 86400;
  struct tm local;
  localtime_r(&t, &local);
  return MakeStamp(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}
