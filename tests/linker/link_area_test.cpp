#include "linker/link_area.h"

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "config/config_image.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

class LinkAreaTest : public TempDirTest {};

TEST_F(LinkAreaTest, HeaderWriteFailureIsReported) {
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 aa");
  b.Add(m);
  m.control = Kludges("1:2/3 bb", "1:2/3 aa");
  b.Add(m);
  b.Write(Path("echo"));
  std::vector<uint8_t> before = ReadBytes(Path("echo.SQD"));

  // Writes past the first 256 bytes fail (EFBIG), as on a disk that refuses them.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 256;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  Options options;
  PresetOptions(&options);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  testing::internal::CaptureStdout();
  LinkArea(&options, "ECHO", Path("echo").c_str(), STORAGE_SQUISH, log);
  std::string console = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  fclose(log);
  std::string logged(buf, len);
  free(buf);

  std::string error = "Error writing " + Path("echo") + "!";
  EXPECT_NE(std::string::npos, console.find("    1 link(s) established.\n" + error + "\n"))
      << console;
  EXPECT_NE(std::string::npos, logged.find("* ")) << logged;
  EXPECT_NE(std::string::npos, logged.find(error)) << logged;
  EXPECT_EQ(before, ReadBytes(Path("echo.SQD")));
}
