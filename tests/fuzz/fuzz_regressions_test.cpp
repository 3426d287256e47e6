// Inputs with which fuzzing found a fault, run again through the harness that
// found them (fuzz/): each must now pass all of its checks. The inputs are
// files under tests/fuzz/inputs/<target>/, in the harness's own layout.
#include <unistd.h>  // alarm

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/files.h"
#include "support/jam_builder.h"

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

// The JAM link harness on a base of every kind of message and on many
// damaged copies of it, each with a few bytes of its files changed at
// random: the library and LINK keep every promise the harness checks, in
// every build, without a fuzzing run.
TEST(FuzzHarnesses, JamLinkKeepsItsPromisesOnDamagedBases) {
  JamBuilder b;
  b.base.base_msg_num = 3;
  const char* ids[] = {"1:2/3 a", "1:2/3 b", "1:2/3 c"};
  for (int k = 0; k < 12; ++k) {
    JamTestMessage m;
    if (k == 4) {
      b.AddAbsent();
      continue;
    }
    m.msgid = k % 5 == 3 ? "" : ids[k % 3];
    m.reply = k == 0 ? "" : ids[(k + 1) % 3];
    m.attribute = k == 7 ? JAM_MSG_DELETED : 0;
    m.reply_to = k == 9 ? 6 : 0;
    m.reply_next = k == 10 ? 40 : 0;
    b.Add(m);
  }
  b.Build();
  JamInput in;
  in.jhr = b.jhr;
  in.jdx = b.jdx;
  in.jdt = b.jdt;
  in.jdx_kind = in.jdt_kind = KIND_FILE;
  std::mt19937 rnd(24);
  for (int round = 0; round < 300; ++round) {
    JamInput damaged = in;
    damaged.fast = round % 2 == 1;
    for (int flips = round == 0 ? 0 : 1 + int(rnd() % 4); flips > 0; --flips) {
      std::vector<uint8_t>* file = rnd() % 4 == 0 ? &damaged.jdx : &damaged.jhr;
      const size_t at = rnd() % file->size();
      (*file)[at] = rnd() % 2 == 0 ? uint8_t(rnd()) : uint8_t((*file)[at] ^ (1u << (rnd() % 8)));
    }
    if (round % 50 == 49) damaged.jdt.resize(damaged.jdt.size() / 2);
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = JoinJamInput(damaged);
    ASSERT_EQ(0, FuzzJamLink(bytes.data(), bytes.size()));
  }
}

// The JAM compactor harness alike, on a base of every kind of message packed
// with every kind of rule.
TEST(FuzzHarnesses, JamCompactorKeepsItsPromisesOnDamagedBases) {
  JamBuilder b;
  b.base.base_msg_num = 3;
  const uint32_t day = 86400, today = 19792 * day;  // the harness's "today"
  for (int k = 0; k < 12; ++k) {
    if (k == 4) {
      b.AddAbsent();
      continue;
    }
    JamTestMessage m;
    m.text = std::string(size_t(k * 5), 'x') + "\r";
    m.attribute = k == 7 ? JAM_MSG_DELETED : k == 8 ? JAM_MSG_READ : 0;
    m.date_processed = k % 4 == 1 ? today - 90 * day : today - day;
    m.reply_to = k == 0 ? 0 : 3;
    m.reply_1st = k == 0 ? 4 : 0;
    m.reply_next = k == 0 || k == 11 ? 0 : uint32_t(3 + k + 1);
    b.Add(m);
  }
  b.Build();
  JamInput in;
  in.jhr = b.jhr;
  in.jdx = b.jdx;
  in.jdt = b.jdt;
  in.jdx_kind = in.jdt_kind = KIND_FILE;
  // Whole bases that need packing although nothing goes: one laid out in
  // reverse, one with bytes past its texts.
  JamBuilder whole;
  for (int k = 0; k < 4; ++k) whole.Add(JamTestMessage());
  whole.reverse_layout = true;
  whole.Build();
  JamInput odd = in;
  odd.jhr = whole.jhr;
  odd.jdx = whole.jdx;
  odd.jdt = whole.jdt;
  std::vector<uint8_t> bytes = JoinJamInput(odd);
  EXPECT_EQ(0, FuzzJamCompactor(bytes.data(), bytes.size()));
  whole.reverse_layout = false;
  whole.Build();
  odd.jhr = whole.jhr;
  odd.jdx = whole.jdx;
  odd.jdt = whole.jdt;
  odd.jdt.push_back('!');
  bytes = JoinJamInput(odd);
  EXPECT_EQ(0, FuzzJamCompactor(bytes.data(), bytes.size()));

  std::mt19937 rnd(2024);
  for (int round = 0; round < 300; ++round) {
    JamInput damaged = in;
    // The options: -u, -killRead, the purge age, the largest count.
    damaged.jhr[24] = uint8_t(round % 4);
    damaged.jhr[25] = uint8_t(round % 3 == 0 ? 30 : 0);
    damaged.jhr[26] = uint8_t(round % 5 == 0 ? 4 : 0);
    for (int flips = round < 10 ? 0 : 1 + int(rnd() % 4); flips > 0; --flips) {
      std::vector<uint8_t>* file = rnd() % 4 == 0 ? &damaged.jdx : &damaged.jhr;
      const size_t at = rnd() % file->size();
      if (file == &damaged.jhr && at >= 24 && at < 1024) continue;  // the options stay
      (*file)[at] = rnd() % 2 == 0 ? uint8_t(rnd()) : uint8_t((*file)[at] ^ (1u << (rnd() % 8)));
    }
    if (round % 50 == 49) damaged.jdt.resize(damaged.jdt.size() / 2);
    SCOPED_TRACE(round);
    bytes = JoinJamInput(damaged);
    ASSERT_EQ(0, FuzzJamCompactor(bytes.data(), bytes.size()));
  }
}

}  // namespace
