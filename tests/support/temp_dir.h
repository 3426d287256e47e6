// A fresh temporary folder per test, removed afterwards, with file helpers.
#ifndef SUPPORT_TEMP_DIR_H_
#define SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <string>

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

#endif  // SUPPORT_TEMP_DIR_H_
