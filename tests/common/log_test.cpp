#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

// Captures what LogWrite puts into a log stream and on standard output.
struct Captured {
  std::string log;
  std::string console;
};

template <typename Write>
Captured Capture(Write write) {
  Captured c;
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  testing::internal::CaptureStdout();
  write(log);
  c.console = testing::internal::GetCapturedStdout();
  fclose(log);
  c.log.assign(buf, len);
  free(buf);
  return c;
}

}  // namespace

TEST(LogWrite, WritesPrefixedLine) {
  Captured c = Capture([](FILE* log) {
    EXPECT_EQ(0, LogWrite(log, MARK_INFO, "Begin, version %s", "1.04"));
  });
  ASSERT_FALSE(c.log.empty());
  EXPECT_EQ('\n', c.log.back());
  EXPECT_EQ(" Begin, version 1.04", LogMessage(c.log.substr(0, c.log.size() - 1))) << c.log;
  EXPECT_EQ("", c.console);
}

TEST(LogWrite, EchoesOnlyErrorsOnTheConsole) {
  static const struct {
    char mark;
    const char* console;
  } cases[] = {
      {MARK_ERROR, "Can't open X!\n"},
      {MARK_WARNING, ""},
      {MARK_DEBUG, ""},
      {MARK_INFO, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mark);
    Captured c = Capture([&](FILE* log) { LogWrite(log, k.mark, "Can't open %s!", "X"); });
    EXPECT_EQ(k.console, c.console);
    ASSERT_GE(c.log.size(), 24u);
    EXPECT_EQ(k.mark, c.log[0]);
    EXPECT_EQ(" DRAV Can't open X!\n", c.log.substr(17));
  }
}

TEST(LogWrite, WithoutStreamStillShowsErrors) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, LogWrite(nullptr, MARK_ERROR, "Can't open %s!", "X"));
  EXPECT_EQ(1, LogWrite(nullptr, MARK_WARNING, "%s: Skipped.", "X"));
  EXPECT_EQ(1, LogWrite(nullptr, MARK_INFO, "End."));
  EXPECT_EQ("Can't open X!\n", testing::internal::GetCapturedStdout());
}
