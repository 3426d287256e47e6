// Bases packed in one group: a base that another program opens mid-way leaves
// the group, with its line, and the others are packed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"
#include "packer/pack_area.h"
#include "platform/base_lock.h"
#include "platform/test_points.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/squish_writer.h"
#include "support/temp_dir.h"

namespace {

// The writer that ignores the lock stores a message into g_base at the
// g_nth time the pack passes g_point: it opens the base's files, which
// breaks the leases the pack holds on them.
std::string g_base;
std::string g_point;
int g_nth = 0;

void StoreAtNthPoint(const char* point) {
  if (g_point != point || g_nth <= 0 || --g_nth != 0) return;
  SquishWriter* w = OpenSquishWriter(g_base, WRITER_NO_LOCK);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(0, StoreMessage(w, "sneaked"));
  CloseSquishWriter(w);
}

class PackGroupTest : public DatedTempDirTest {
 protected:
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetLockWaitForTesting(100);
  }
  void TearDown() override {
    SetTestPointHookForTesting(nullptr);
    SetLockWaitForTesting(-1);
    DatedTempDirTest::TearDown();
  }
};

TEST_F(PackGroupTest, ABaseOpenedMidWayIsPassedOverAndTheOthersArePacked) {
  // Base 2 is opened just after its own packed copy is written, and, in the
  // second case, once base 3's is written too: its copy is done, its commit
  // not yet begun.
  struct Case {
    const char* what;
    int nth_packed;
  };
  for (const Case& c : {Case{"at its own packed copy", 2}, Case{"at the next base's", 3}}) {
    SCOPED_TRACE(c.what);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    for (int b = 1; b <= 3; ++b) {
      SquishBuilder in, packed;
      ThreeMessageBase(kRecent, kOld, &in, &packed);
      in.Write(Path("ECHO" + std::to_string(b)));
    }

    std::vector<PackRequest> requests;
    for (int b = 1; b <= 3; ++b) {
      std::string base = Path("ECHO" + std::to_string(b));
      requests.push_back({"AREA" + std::to_string(b), [base](std::string* path, Options* options) {
                            printf("%-30s: ", "AREA");
                            *path = base;
                            *options = Options{};
                            return true;
                          }});
    }
    g_base = Path("ECHO2");
    g_point = "packed";
    g_nth = c.nth_packed;
    SetTestPointHookForTesting(StoreAtNthPoint);
    FILE* log = fopen(Path("log").c_str(), "w");
    int areas = 0;
    int64_t saved = 0;
    bool failed_call = false;
    testing::internal::CaptureStdout();
    PackAreas(requests, log, &areas, &saved, &failed_call);
    std::string console = testing::internal::GetCapturedStdout();
    fclose(log);
    SetTestPointHookForTesting(nullptr);

    EXPECT_EQ(0, g_nth) << "the writer never ran";
    EXPECT_FALSE(failed_call);
    EXPECT_NE(std::string::npos,
              console.find("Area AREA2 is in use by another program (" + Path("ECHO2.SQD") +
                           " was opened while it was packed), skipped\n"))
        << console;
    // Base 2 holds its three messages and the writer's, as the writer left it.
    BaseReport two = CheckBase(Path("ECHO2"));
    EXPECT_TRUE(two.ok) << two.problem;
    EXPECT_EQ(4u, two.num_msg);
    EXPECT_EQ(std::vector<std::string>{"sneaked"}, two.tokens);
    for (int b : {1, 3}) {
      BaseReport r = CheckBase(Path("ECHO" + std::to_string(b)));
      EXPECT_TRUE(r.ok) << r.problem;
      EXPECT_EQ(2u, r.num_msg) << "base " << b << " was not packed";
    }
    EXPECT_EQ((std::vector<std::string>{"ECHO1.SQD", "ECHO1.SQI", "ECHO2.SQD", "ECHO2.SQI",
                                        "ECHO3.SQD", "ECHO3.SQI", "log"}),
              ListFolder(dir_));
  }
}

}  // namespace
