// A fresh temporary folder per test, removed afterwards, with file helpers.
#ifndef SUPPORT_TEMP_DIR_H_
#define SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <string>

#include "squish/formats.h"  // MakeStamp
#include "support/files.h"

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Path of `name` inside the folder.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A temp-dir test on which "today" is 10 March 2024 for the retention rule.
class DatedTempDirTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Arrival dates on that day: two days before it, kept by any base that keeps
// messages at all; and years before it, dropped by any that drops by age.
inline const uint32_t kRecent = MakeStamp(8, 3, 2024);
inline const uint32_t kOld = MakeStamp(1, 1, 2020);

// The date `days` before today by the real clock, for the end-to-end tests:
// the program they run has no test date.
uint32_t DaysAgo(int days);

#endif  // SUPPORT_TEMP_DIR_H_
