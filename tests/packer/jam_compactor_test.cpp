/*
 * Exercises the packing of a JAM base by building small bases in memory, running the compactor on
 * their files and comparing the three output files byte for byte with a base built as the expected
 * result. Most tests go through Compact, which writes the input, opens the descriptors, calls
 * CompactJamBase and collects return code, bytes, counts and log, and then through ExpectPackedAs.
 * One test calls JudgeJamBase directly, to ask whether packing would change a base at all. Damage
 * is applied to the built bytes, so a base has to be built before it is damaged and must not be
 * built again afterwards.
 */
#include "packer/jam_compactor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "jam/formats.h"
#include "platform/le.h"
#include "platform/signals.h"
#include "support/jam_builder.h"
#include "support/jam_check.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

using JamBytes = std::vector<uint8_t>;

// Dates as the tosser writes them; "today" is 10 March 2024.
const uint32_t kJamDay = 86400;
// Seconds since 1970: day 19792 is 10 March 2024, at midnight.
const uint32_t kJamToday = 19792 * kJamDay;
// Two days back, well inside the 30-day limit the cases use.
const uint32_t kJamRecent = kJamToday - 2 * kJamDay;
// 400 days back, so a 30-day limit drops such a message, while a limit of 0 keeps it.
const uint32_t kJamOld = kJamToday - 400 * kJamDay;

// The date written is fixed at a day before kJamRecent whatever `processed` is. A message
// processed at kJamOld thus still looks recently written, and a purge that went by the wrong date
// would keep it and fail the test.
JamTestMessage JamMsg(const std::string& text, uint32_t attribute = 0,
                   uint32_t processed = kJamRecent) {
  JamTestMessage m;
  m.text = text;
  m.attribute = attribute;
  m.date_written = kJamRecent - kJamDay;
  m.date_processed = processed;
  return m;
}

// What one run gave: the return code is carried along rather than checked in Compact, so that
// tests of refused bases can use the same path.
struct JamPacked {
  int rc;
  JamBytes jhr, jdt, jdx;
  JamCompactStats stats;
  std::vector<std::string> log;
};

class JamCompactorTest : public DatedTempDirTest {
 protected:
  // The stop signal is global state that outlives a test. Without the reset here, the compactions
  // of later tests in the same process would stop too.
  void TearDown() override {
    SetStopSignalForTesting(0);
    DatedTempDirTest::TearDown();
  }

  // Takes the three files as raw bytes, so a test can pass a base that no builder would make.
  // Input goes to B.*, output to out.*, and the name "B.jhr" handed to the compactor is the one
  // its log lines bear.
  JamPacked Compact(const JamBytes& jhr, const JamBytes& jdt, const JamBytes& jdx,
                 const Options& options = Options{}) {
    WriteBytes(Path("B.jhr"), jhr);
    WriteBytes(Path("B.jdt"), jdt);
    WriteBytes(Path("B.jdx"), jdx);
    int fds[3];
    // The order header, text, index is shared by `fds`, `out` and the arguments of CompactJamBase;
    // changing it in one place mixes up the files.
    const char* exts[3] = {".jhr", ".jdt", ".jdx"};
    for (int i = 0; i < 3; ++i) fds[i] = open(Path(std::string("B") + exts[i]).c_str(), O_RDONLY);
    FILE* out[3];
    for (int i = 0; i < 3; ++i) out[i] = fopen(Path(std::string("out") + exts[i]).c_str(), "wb");
    FILE* log = fopen(Path("log").c_str(), "w");
    JamPacked p;
    p.rc = CompactJamBase(fds[0], fds[1], fds[2], out[0], out[1], out[2], "B.jhr", log, options,
                          &p.stats);
    // The outputs and the log are stdio streams: they must be closed, and so flushed, before they
    // are read back below, or the tail of a file could be missing.
    for (int i = 0; i < 3; ++i) {
      fclose(out[i]);
      close(fds[i]);
    }
    fclose(log);
    p.jhr = ReadBytes(Path("out.jhr"));
    p.jdt = ReadBytes(Path("out.jdt"));
    p.jdx = ReadBytes(Path("out.jdx"));
    p.log = LogMessages(Path("log"));
    return p;
  }
  // Builds `in` in place, hence the non-const reference: the caller can go on to use the built
  // base for its expectation. Since it builds anew, damage done to in.jhr or in.jdx by hand must
  // go through the other overload.
  JamPacked Compact(JamBuilder& in, const Options& options = Options{}) {
    in.Build();
    return Compact(in.jhr, in.jdt, in.jdx, options);
  }
};

// `expected` is taken by value because Build fills in its files. The sizes in the stats are held
// against the bytes really written, so a count that drifts from the output fails even when the
// files are right.
void ExpectPackedAs(const JamPacked& p, JamBuilder expected) {
  expected.Build();
  EXPECT_EQ(0, p.rc);
  EXPECT_EQ(expected.jhr, p.jhr);
  EXPECT_EQ(expected.jdt, p.jdt);
  EXPECT_EQ(expected.jdx, p.jdx);
  EXPECT_EQ(p.jhr.size(), p.stats.jhr_bytes);
  EXPECT_EQ(p.jdt.size(), p.stats.jdt_bytes);
  EXPECT_EQ(p.jdx.size(), p.stats.index_bytes);
}

}  // namespace

// Each case: the messages, the area's rules, which messages survive, and the
// counts of kept, deleted, age, over the maximum, read.
TEST_F(JamCompactorTest, KeepsTheNumbersOfTheMessagesThatSurvive) {
  const JamTestMessage recent = JamMsg("r\r"), old = JamMsg("o\r", 0, kJamOld);
  // Processed date 0 makes the age rule fall back on the date written, which is therefore the old
  // one here.
  JamTestMessage written_old = old;
  written_old.date_processed = 0;
  written_old.date_written = kJamOld;
  JamTestMessage absent;
  absent.absent = true;
  // Gives every message a text of its own, by its place in the list. With equal texts, keeping the
  // wrong message of two alike could go unnoticed in the byte comparison.
  auto numbered = [](std::vector<JamTestMessage> ms) {
    for (size_t k = 0; k < ms.size(); ++k) ms[k].text = "m" + std::to_string(k + 1) + "\r";
    return ms;
  };
  const uint32_t kDel = JAM_MSG_DELETED, kRead = JAM_MSG_READ;
  const struct {
    const char* what;
    std::vector<JamTestMessage> messages;
    uint32_t base_msg_num, purge_days, max_msgs, flags;
    bool kill_read;
    // Places in `messages` counted from 0, not message numbers: with base_msg_num 7, place 1 is
    // message 8.
    std::vector<size_t> kept;
    std::vector<uint32_t> counts;  // kept, deleted, age, over, read
  } cases[] = {
      {"nothing goes", numbered({recent, recent, recent}), 1, 0, 0, 0, false, {0, 1, 2},
       {3, 0, 0, 0, 0}},
      {"a deleted one leaves its number unused", numbered({recent, JamMsg("", kDel), recent}), 1, 0,
       0, 0, false, {0, 2}, {2, 1, 0, 0, 0}},
      {"the lowest number kept becomes the base's", numbered({JamMsg("", kDel), recent, recent}), 7,
       0, 0, 0, false, {1, 2}, {2, 1, 0, 0, 0}},
      {"-p by the date processed", numbered({old, recent, old}), 1, 30, 0, 0, false, {1},
       {1, 0, 2, 0, 0}},
      {"-p by the date written when never processed", numbered({written_old, recent}), 1, 30, 0,
       0, false, {1}, {1, 0, 1, 0, 0}},
      {"no -p: no age limit", numbered({old, recent}), 1, 0, 0, 0, false, {0, 1},
       {2, 0, 0, 0, 0}},
      {"-$m keeps the newest", numbered({recent, recent, recent, recent}), 1, 0, 2, 0, false,
       {2, 3}, {2, 0, 0, 2, 0}},
      {"-$m counts after the other rules", numbered({recent, old, recent, JamMsg("", kDel), recent}),
       1, 30, 2, 0, false, {2, 4}, {2, 1, 1, 1, 0}},
      {"-killRead, not locked mail", numbered({JamMsg("", kRead), JamMsg("", kRead | JAM_MSG_LOCKED),
                                               recent}),
       1, 0, 0, 0, true, {1, 2}, {2, 0, 0, 0, 1}},
      {"-u keeps old unsent local mail", numbered({JamMsg("", JAM_MSG_LOCAL, kJamOld), old}), 1, 30,
       0, OPT_KEEP_UNSENT, false, {0}, {1, 0, 1, 0, 0}},
      {"the last numbers stay in the index when their messages go",
       numbered({recent, recent, JamMsg("", kDel), old}), 1, 30, 0, 0, false, {0, 1},
       {2, 1, 1, 0, 0}},
      {"numbers of no message stay so", numbered({recent, absent, absent, recent}), 100, 0, 0, 0,
       false, {0, 3}, {2, 0, 0, 0, 0}},
      {"leading numbers of no message go", numbered({absent, absent, recent}), 1, 0, 0, 0, false,
       {2}, {1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JamBuilder in;
    in.base.base_msg_num = c.base_msg_num;
    in.base.mod_counter = 41;
    in.base.password_crc = 0x12345678;
    in.base.rsvd[999] = 0x5A;  // kept as it is
    for (const JamTestMessage& m : c.messages) in.Add(m);
    Options options{};
    options.purge_days = c.purge_days;
    // The maximum applies to what the other rules leave. In the case with five messages, the
    // second goes for age and the fourth is deleted; three remain, the limit is 2, so the first
    // goes as well and the counts are 2 kept, 1 deleted, 1 for age, 1 over.
    options.max_msgs = c.max_msgs;
    options.flags = c.flags;
    options.kill_read = c.kill_read;
    JamPacked p = Compact(in, options);
    ExpectPackedAs(p, PackedJamBase(in, c.kept));
    const JamCompactStats& s = p.stats;
    EXPECT_EQ(c.counts, (std::vector<uint32_t>{s.kept, s.dropped_deleted, s.dropped_for_age,
                                               s.dropped_over_max, s.dropped_read}));
    EXPECT_EQ(0u, s.dropped_damaged);
    // The streamed p.log[0] is evaluated only when the check fails, which means the log has a
    // line; with an empty log it is not touched.
    EXPECT_TRUE(p.log.empty()) << p.log[0];
  }
}

TEST_F(JamCompactorTest, ABaseThatKeepsNothingGoesOnWithTheNextNumber) {
  // Both an empty base and one whose three messages are all deleted, as the two reach an empty
  // result by different ways.
  for (size_t messages : {0, 3}) {
    SCOPED_TRACE(messages);
    JamBuilder in;
    in.base.base_msg_num = 5;
    for (size_t k = 0; k < messages; ++k) in.Add(JamMsg("gone\r", JAM_MSG_DELETED));
    JamPacked p = Compact(in);
    JamBuilder want;
    want.base = in.base;
    want.base.mod_counter = 1;
    // Numbers once given out are not used again: from 5, three deleted messages had 5, 6 and 7, so
    // the base goes on at 8. With no messages it stays at 5.
    want.base.base_msg_num = uint32_t(5 + messages);
    ExpectPackedAs(p, want);
    // Nothing but the header block is left in the header file.
    EXPECT_EQ(size_t(JAMBASE_SIZE), p.jhr.size());
  }
}

// Whether packing would change anything but mod_counter: the pack job
// leaves a base as it is when not.
TEST_F(JamCompactorTest, TellsABaseThatPackingWouldNotChange) {
  const struct {
    const char* what;
    // Null leaves the base as built. The change is made before Build, so it yields a well-formed
    // base that packing may or may not alter.
    std::function<void(JamBuilder*)> change;  // of a packed base of three messages
    bool unchanged;
  } cases[] = {
      {"packed", nullptr, true},
      {"empty", [](JamBuilder* b) { b->messages.clear(); }, true},
      {"linked", [](JamBuilder* b) { b->messages[0].reply_1st = 2; b->messages[1].reply_to = 1; },
       true},
      {"a deleted message", [](JamBuilder* b) { b->messages[1].attribute = JAM_MSG_DELETED; },
       false},
      {"a number of no message", [](JamBuilder* b) { b->messages[1].absent = true; }, true},
      {"a link to a message gone",
       [](JamBuilder* b) {
         // Message 2 does not exist, yet message 3 says it answers it. The missing number alone
         // would leave the base unchanged, as the case above shows; it is the dangling link that
         // packing would clear.
         b->messages[1].absent = true;
         b->messages[2].reply_to = 2;
       },
       false},
      {"the layout", [](JamBuilder* b) { b->reverse_layout = true; }, false},
      {"the active count", [](JamBuilder* b) {
         // The header block claims 9 active messages where the base holds three, so packing would
         // write another count.
         b->keep_active_msgs = true;
         b->base.active_msgs = 9;
       }, false},
      {"the first number of no message",
       [](JamBuilder* b) {
         JamTestMessage none;
         none.absent = true;
         // Put in front, the unused number is one that packing removes by raising the base number,
         // unlike an unused number between two messages, which stays.
         b->messages.insert(b->messages.begin(), none);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JamBuilder in;
    in.Add(JamMsg("a\r")).Add(JamMsg("b\r")).Add(JamMsg("c\r"));
    if (c.change) c.change(&in);
    in.Build();
    // The same base again with one stray byte after the end of each file in turn. Packing would
    // cut that byte off, so these forms count as changed even when the messages themselves need no
    // work.
    const struct {
      const char* what;
      JamBytes jhr, jdt, jdx;
    } forms[] = {
        {"as built", in.jhr, in.jdt, in.jdx},
        {"a byte past the headers", [&] { JamBytes b = in.jhr; b.push_back(0); return b; }(),
         in.jdt, in.jdx},
        {"a byte past the texts", in.jhr, [&] { JamBytes b = in.jdt; b.push_back(0); return b; }(),
         in.jdx},
        {"part of a record", in.jhr, in.jdt, [&] { JamBytes b = in.jdx; b.push_back(0); return b; }()},
    };
    for (const auto& f : forms) {
      SCOPED_TRACE(f.what);
      WriteBytes(Path("B.jhr"), f.jhr);
      WriteBytes(Path("B.jdt"), f.jdt);
      WriteBytes(Path("B.jdx"), f.jdx);
      int fds[3];
      const char* exts[3] = {".jhr", ".jdt", ".jdx"};
      for (int i = 0; i < 3; ++i) fds[i] = open(Path(std::string("B") + exts[i]).c_str(), O_RDONLY);
      Options options{};
      JamCompaction* judged = nullptr;
      // Judging only reads the three files and hands back an object that the caller must release
      // with FreeJamCompaction; here there is no log to write to.
      ASSERT_EQ(0, JudgeJamBase(fds[0], fds[1], fds[2], "B.jhr", nullptr, options, &judged));
      // Unchanged is expected only for the first form of a case that allows it. The test compares
      // addresses, so `f` has to stay a reference into `forms`; a copy would never match.
      EXPECT_EQ(c.unchanged && &f == &forms[0], JamBaseUnchanged(judged));
      FreeJamCompaction(judged);
      for (int fd : fds) close(fd);
    }
  }
}

TEST_F(JamCompactorTest, PacksInNumberOrderWhateverTheLayout) {
  JamBuilder in;
  // The input is laid out in another order than its numbers, while the expected base is in number
  // order.
  in.reverse_layout = true;
  in.Add(JamMsg("first\r")).Add(JamMsg("", JAM_MSG_DELETED)).Add(JamMsg("third\r"));
  // Texts and subfields larger than a read window are copied whole too.
  in.messages[2].text = std::string(1500000, 't') + "\r";
  in.messages[2].subfields.push_back({JAMSF_SEENBY2D, std::string(1200000, 's')});
  JamPacked p = Compact(in);
  ExpectPackedAs(p, PackedJamBase(in, {0, 2}));
}

TEST_F(JamCompactorTest, DropsDamagedMessagesAndSaysWhy) {
  JamBuilder in;
  in.Add(JamMsg("m1\r")).Add(JamMsg("m2\r")).Add(JamMsg("m3\r"));
  in.Build();
  // Offsets are known only once the base is built. The index is reached by position instead: its
  // records take 8 bytes, so message 2's begins at byte 8.
  const uint32_t second = in.hdr_offsets[1];
  const struct {
    const char* what;
    std::function<void(JamBytes* jhr, JamBytes* jdx)> damage;
    const char* why;  // empty: a deleted message, no warning
  } cases[] = {
      {"index record past the header file",
       [](JamBytes*, JamBytes* jdx) { PutLe32(&(*jdx)[8 + JAMIDX_HDR_OFFSET_OFS], 1 << 20); },
       "its index record names no header in the header file"},
      {"index record into the header block",
       [](JamBytes*, JamBytes* jdx) { PutLe32(&(*jdx)[8 + JAMIDX_HDR_OFFSET_OFS], 100); },
       "its index record names no header in the header file"},
      {"signature", [&](JamBytes* jhr, JamBytes*) { (*jhr)[second] = 'X'; },
       "its header has no signature"},
      {"subfields past the file",
       [&](JamBytes* jhr, JamBytes*) {
         // A length equal to the whole header file, counted from a point inside it, must end past
         // its end.
         PutLe32(&(*jhr)[second + JAMHDR_SUBFIELD_LEN_OFS], uint32_t(jhr->size()));
       },
       "its subfields run past the end of the header file"},
      {"a subfield past its header",
       [&](JamBytes* jhr, JamBytes*) {
         // The first subfield is made to claim as much data as all subfields together take. Its
         // own header comes on top of that, so it overruns the message header while still lying
         // within the length the header gives.
         const uint32_t len = GetLe32(&(*jhr)[second + JAMHDR_SUBFIELD_LEN_OFS]);
         PutLe32(&(*jhr)[second + JAMHDR_SIZE + JAMSUBFIELD_DAT_LEN_OFS], len);
       },
       "a subfield runs past the end of its header"},
      {"number", [&](JamBytes* jhr, JamBytes*) { PutLe32(&(*jhr)[second + JAMHDR_MESSAGE_NUMBER_OFS], 7); },
       "its header bears another number"},
      {"text past the file",
       [&](JamBytes* jhr, JamBytes*) { PutLe32(&(*jhr)[second + JAMHDR_TXT_LEN_OFS], 1 << 20); },
       "its text runs past the end of the text file"},
      {"deleted, and its text past the file",
       [&](JamBytes* jhr, JamBytes*) {
         // The deletion mark wins over the damage: the message would be dropped anyway, so it
         // counts as deleted and draws no warning.
         PutLe32(&(*jhr)[second + JAMHDR_TXT_LEN_OFS], 1 << 20);
         PutLe32(&(*jhr)[second + JAMHDR_ATTRIBUTE_OFS], JAM_MSG_DELETED);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JamBytes jhr = in.jhr, jdx = in.jdx;
    c.damage(&jhr, &jdx);
    // Uses the overload for raw bytes, since building the base again would undo the damage. The
    // text file is passed intact in all cases.
    JamPacked p = Compact(jhr, in.jdt, jdx);
    ExpectPackedAs(p, PackedJamBase(in, {0, 2}));
    const bool deleted = *c.why == '\0';
    EXPECT_EQ(deleted ? 0u : 1u, p.stats.dropped_damaged);
    EXPECT_EQ(deleted ? 1u : 0u, p.stats.dropped_deleted);
    // A damaged message still counts as an active one found, a deleted one does not: 3 against 2
    // here.
    EXPECT_EQ(deleted ? 2u : 3u, p.stats.active_found);
    std::vector<std::string> want;
    if (!deleted) want.push_back(std::string("!B.jhr: message 2 is damaged (") + c.why + "), dropped");
    EXPECT_EQ(want, p.log);
  }
}

TEST_F(JamCompactorTest, ABaseItCannotReadIsNotPacked) {
  JamBuilder in;
  in.Add(JamMsg("m1\r"));
  in.Build();
  JamBytes no_signature = in.jhr;
  // Turns the "JAM" at the start of the header block into "JOM".
  no_signature[1] = 'O';
  JamBuilder numbers_out;
  // The two messages would be numbered 4294967294 and 4294967295, the last a 32-bit number can
  // hold, and the compactor refuses the base.
  numbers_out.base.base_msg_num = 0xFFFFFFFE;
  numbers_out.Add(JamMsg("a\r")).Add(JamMsg("b\r"));
  numbers_out.Build();
  JamBuilder from_zero;
  // In a link 0 stands for no message, so a message numbered 0 could not be linked to.
  from_zero.base.base_msg_num = 0;
  from_zero.Add(JamMsg("a\r"));
  from_zero.Build();
  const struct {
    const char* what;
    JamBytes jhr, jdx;
    std::vector<std::string> log;
  } cases[] = {
      {"no signature", no_signature, in.jdx,
       {"*B.jhr is not a JAM base: its header block has no signature"}},
      {"shorter than a header block", JamBytes(in.jhr.begin(), in.jhr.begin() + 1000), in.jdx,
       {"*B.jhr is not a JAM base: it is shorter than a header block"}},
      {"numbered from 0", from_zero.jhr, from_zero.jdx,
       {"*B.jhr: its header block numbers the messages from 0, a number no link can name"}},
      {"more records than numbers", numbers_out.jhr, numbers_out.jdx,
       {"*B.jhr: its index holds more records than message numbers are left above 4294967294"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JamPacked p = Compact(c.jhr, in.jdt, c.jdx);
    EXPECT_EQ(1, p.rc);
    // The whole log is compared, so a refusal gives exactly one line. It begins with "*", where a
    // dropped message gives a "!" line and packing goes on.
    EXPECT_EQ(c.log, p.log);
  }
}

TEST_F(JamCompactorTest, StopsAtAStopSignal) {
  JamBuilder in;
  in.Add(JamMsg("m1\r"));
  // Set before the run begins, with no real signal raised. The result is a code of its own, which
  // tells an interrupted run from a refused base; TearDown clears the signal.
  SetStopSignalForTesting(SIGTERM);
  EXPECT_EQ(JAM_COMPACT_INTERRUPTED, Compact(in).rc);
}

// A thread: 1 answered by 2, 3 and 4 (in this order), 2 by 5, 5 by 6.
// Each case drops some of them and gives the links of those left.
TEST_F(JamCompactorTest, RethreadsTheLinksAroundMessagesGone) {
  // Message numbers, 0 for none: the message answered, the first reply to this one, and the next
  // reply to the same message. {1, 5, 3} at the second place reads: message 2 answers 1, is
  // answered first by 5, and is followed by 3.
  struct Links {
    uint32_t to, first, next;
  };
  const std::vector<Links> thread = {
      {0, 2, 0}, {1, 5, 3}, {1, 0, 4}, {1, 0, 0}, {2, 6, 0}, {5, 0, 0}};
  const struct {
    const char* what;
    // Counted from 0, while the links hold numbers from 1: {2} deletes message 3, and message 2's
    // next reply turns from 3 into 4.
    std::vector<size_t> gone;          // indexes of messages deleted
    std::vector<Links> changes;        // links for the thread, when not as above
    std::vector<Links> want;           // of every message; those gone unread
    // Links altered in the messages kept. With message 2 gone, message 1's first reply becomes 3
    // and message 5 no longer answers anything, which makes 2.
    uint32_t changed;
    // The default is no index at all, so cases that leave it out damage nothing.
    size_t damaged = SIZE_MAX;         // index of a message whose text is cut off
    bool bad_signature = false;        // ... or whose signature is damaged
  } cases[] = {
      {"a reply between two", {2}, {},
       {{0, 2, 0}, {1, 5, 4}, {}, {1, 0, 0}, {2, 6, 0}, {5, 0, 0}}, 1},
      {"the first reply, which has replies of its own", {1}, {},
       {{0, 3, 0}, {}, {1, 0, 4}, {1, 0, 0}, {0, 6, 0}, {5, 0, 0}}, 2},
      {"the first two replies", {1, 2}, {},
       {{0, 4, 0}, {}, {}, {1, 0, 0}, {0, 6, 0}, {5, 0, 0}}, 2},
      {"the last reply", {3}, {},
       {{0, 2, 0}, {1, 5, 3}, {1, 0, 0}, {}, {2, 6, 0}, {5, 0, 0}}, 1},
      {"every reply", {1, 2, 3}, {},
       {{0, 0, 0}, {}, {}, {}, {0, 6, 0}, {5, 0, 0}}, 2},
      {"the message answered", {0}, {},
       {{}, {0, 5, 3}, {0, 0, 4}, {0, 0, 0}, {2, 6, 0}, {5, 0, 0}}, 3},
      {"an only reply", {4}, {},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}, {}, {0, 0, 0}}, 2},
      {"replies gone that loop", {1, 2},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 2}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{0, 0, 0}, {}, {}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1},
      {"a damaged reply whose header is ours", {}, {},
       {{0, 3, 0}, {}, {1, 0, 4}, {1, 0, 0}, {0, 6, 0}, {5, 0, 0}}, 2, 1},
      {"a damaged reply whose header is not", {}, {},
       {{0, 0, 0}, {}, {1, 0, 4}, {1, 0, 0}, {0, 6, 0}, {5, 0, 0}}, 2, 1, true},
      {"links to numbers of no message", {},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 77}, {9, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Links>& links = c.changes.empty() ? thread : c.changes;
    JamBuilder in;
    for (size_t k = 0; k < links.size(); ++k) {
      JamTestMessage m = JamMsg("m" + std::to_string(k + 1) + "\r");
      m.reply_to = links[k].to;
      m.reply_1st = links[k].first;
      m.reply_next = links[k].next;
      in.Add(m);
    }
    std::vector<size_t> kept;
    for (size_t k = 0; k < links.size(); ++k) {
      if (std::find(c.gone.begin(), c.gone.end(), k) != c.gone.end()) {
        // A damaged message is neither marked deleted nor listed as kept: the compactor has to
        // find the damage itself and drop it.
        in.messages[k].attribute = JAM_MSG_DELETED;
      } else if (k != c.damaged) {
        kept.push_back(k);
      }
    }
    in.Build();
    if (c.damaged != SIZE_MAX) {
      const uint32_t at = in.hdr_offsets[c.damaged];
      if (c.bad_signature) {
        // Without a signature the header's links are not followed. Message 1 then loses its first
        // reply altogether, although 3 and 4 still answer it, because the way to them led through
        // message 2.
        in.jhr[at] = 'X';
      } else {
        // Only the text length is wrong, so the header still tells the next reply, and message 1
        // is led on from 2 to 3.
        PutLe32(&in.jhr[at + JAMHDR_TXT_LEN_OFS], 1 << 20);
      }
    }
    JamPacked p = Compact(in.jhr, in.jdt, in.jdx);
    JamBuilder want = PackedJamBase(in, kept);
    for (size_t k : kept) {
      // The expected base has no entries for the messages gone before the first one kept, while
      // later gaps keep theirs; the difference in size is that shift. With message 1 gone, 6 - 5 =
      // 1, so k = 1 finds entry 0.
      JamTestMessage& m = want.messages[k - (in.messages.size() - want.messages.size())];
      m.reply_to = c.want[k].to;
      m.reply_1st = c.want[k].first;
      m.reply_next = c.want[k].next;
    }
    ExpectPackedAs(p, want);
    EXPECT_EQ(c.changed, p.stats.links_changed);
  }
}
