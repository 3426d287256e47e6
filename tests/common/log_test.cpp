/*
 * Tests the log functions by comparing what they put into the log with what they show on the
 * console. Most cases hand a lambda to Capture, which runs it on an in-memory log stream while
 * standard output is captured, and then examine both texts. The cases about opening and failing
 * logs use real paths and capture standard output themselves.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

// Captures what LogWrite puts into a log stream and on standard output.
struct Captured {
  std::string log;
  std::string console;
};

// A failed EXPECT inside `write` prints to standard output too, so its message lands in `console`
// and may make that comparison fail as well.
template <typename Write>
Captured Capture(Write write) {
  Captured c;
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  testing::internal::CaptureStdout();
  write(log);
  c.console = testing::internal::GetCapturedStdout();
  // The stream is closed before buf and len are read: open_memstream brings them up to date only
  // on a flush or close. The buffer is then ours to free.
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
  // Stops here on an empty log, since back() and size() - 1 need at least one character.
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
    // The mark is checked at 0 and the text from 17; what stands between them is not compared. The
    // size check above keeps substr from throwing on a short line.
    EXPECT_EQ(" DRAV Can't open X!\n", c.log.substr(17));
  }
}

TEST(LogWrite, WithoutStreamStillShowsErrors) {
  testing::internal::CaptureStdout();
  // Without a stream each call returns 1, yet the error text is still echoed.
  EXPECT_EQ(1, LogWrite(nullptr, MARK_ERROR, "Can't open %s!", "X"));
  EXPECT_EQ(1, LogWrite(nullptr, MARK_WARNING, "%s: Skipped.", "X"));
  EXPECT_EQ(1, LogWrite(nullptr, MARK_INFO, "End."));
  EXPECT_EQ("Can't open X!\n", testing::internal::GetCapturedStdout());
}

TEST(LogWrite, WritesControlBytesEscaped) {
  Captured c = Capture([](FILE* log) {
    LogWrite(log, MARK_ERROR, "Can't open %s!", "net\tmail\x1b[2J\x7f/\xc3\xa4");
  });
  // Bytes of 0x80 and above are letters of some code page: they stay.
  EXPECT_EQ("Can't open net\\x09mail\\x1B[2J\\x7F/\xc3\xa4!\n", c.console);
  EXPECT_EQ(" DRAV Can't open net\\x09mail\\x1B[2J\\x7F/\xc3\xa4!\n", c.log.substr(17));
  // The length 4 is given because the string holds a NUL, which would end it early; the newline is
  // escaped as well.
  EXPECT_EQ("a\\x00b\\x0A", Printable(std::string("a\0b\n", 4)));
}

TEST(LogReason, FollowsWithTheSystemsTextAndTheSameMark) {
  Captured c = Capture([](FILE* log) {
    EXPECT_EQ(0, LogReason(log, MARK_ERROR, ENOSPC));
    EXPECT_EQ(0, LogReason(log, MARK_WARNING, EACCES));
    EXPECT_EQ(1, LogReason(log, MARK_WARNING, 0));  // no call failed: no line
  });
  EXPECT_EQ("No space left on device\n", c.console);
  ASSERT_EQ(2, std::count(c.log.begin(), c.log.end(), '\n')) << c.log;
  EXPECT_EQ('*', c.log[0]);
  // The '!' after the newline is the mark of the second line, so the warning follows the error
  // directly.
  EXPECT_NE(std::string::npos, c.log.find(" DRAV No space left on device\n!"));
  EXPECT_NE(std::string::npos, c.log.find(" DRAV Permission denied\n"));
}

TEST(LogWrite, ReportsTheFirstFailedWriteOnceAndGoesOn) {
  testing::internal::CaptureStdout();
  // Linux lets /dev/full be opened but fails each write to it with ENOSPC.
  FILE* log = OpenLog("/dev/full");
  ASSERT_NE(nullptr, log);
  EXPECT_EQ(0, LogWrite(log, MARK_INFO, "Begin, version %s", "1.04"));
  LogWrite(log, MARK_ERROR, "Can't open %s!", "X");
  LogWrite(log, MARK_INFO, "End.");
  CloseLog(log);
  // The failure is told once for three lines, and ahead of the echoed error; the log's trouble
  // does not stop the echo.
  EXPECT_EQ("Can't write log file /dev/full: No space left on device\nCan't open X!\n",
            testing::internal::GetCapturedStdout());
}

TEST(OpenLog, SaysWhyOnTheSameLine) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, OpenLog("/no/such/dir/X.LOG"));
  EXPECT_EQ("Can't open log file /no/such/dir/X.LOG! No such file or directory\n",
            testing::internal::GetCapturedStdout());
}

TEST(ConsoleProgress, IsLeftOutWhenOutputIsNoTerminal) {
  testing::internal::CaptureStdout();  // a file, not a terminal
  ConsolePrint("%5u Message(s), ", 3u);
  ConsoleProgress("Read...");
  ConsolePrint("done\n");
  EXPECT_EQ("    3 Message(s), done\n", testing::internal::GetCapturedStdout());
}
