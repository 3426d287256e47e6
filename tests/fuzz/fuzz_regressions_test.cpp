// Inputs with which fuzzing found a fault, run again through the harness that
// found them (fuzz/): each must now pass all of its checks. The inputs are
// files under tests/fuzz/inputs/<target>/, in the harness's own layout.
#include <unistd.h>  // alarm

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/files.h"

namespace {

struct Regression {
  const char* input;  // under tests/fuzz/inputs/
  int (*harness)(const uint8_t* data, size_t size);
  const char* fault;  // what it showed
};

const Regression kRegressions[] = {
    {"squish_link/index-is-a-pipe", FuzzSquishLink,
     "an index that is a named pipe: opening the base waited for ever for a writer"},
    {"squish_link/index-is-a-pipe-beside-leftovers", FuzzSquishLink,
     "the same index beside leftovers of a pack: sorting them out waited for ever"},
    {"msg_folder/message-file-is-a-pipe", FuzzMsgFolder,
     "a named pipe 1.MSG beside the message 1a.MSG: patching message 1 waited for ever"},
};

TEST(FuzzRegressions, EveryInputPassesItsHarness) {
  for (const Regression& r : kRegressions) {
    SCOPED_TRACE(std::string(r.input) + ": " + r.fault);
    std::vector<uint8_t> bytes = ReadBytes(std::string(DRAV_SOURCE_DIR) + "/tests/fuzz/inputs/" + r.input);
    ASSERT_FALSE(bytes.empty());
    // A fault that is back as a hang ends the test by its default action.
    alarm(20);
    EXPECT_EQ(0, r.harness(bytes.data(), bytes.size()));
    alarm(0);
  }
}

}  // namespace
