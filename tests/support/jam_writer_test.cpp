/*
 * Stores messages through the JAM writer into a base in a temporary folder, then judges the result
 * from the raw bytes on disk and from the report of CheckJamBase. The writer tests look at
 * numbering, at batches and at what each step of one store leaves behind. The checker tests start
 * from a sound, linked base held in memory, damage a copy, write it out and expect a matching
 * complaint. The last test runs the writer's command-line tool through the shell. A writer has to
 * be closed before its last toss shows in the header block.
 */
#include "support/jam_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jam/formats.h"
#include "platform/le.h"
#include "support/jam_check.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

class JamWriterTest : public TempDirTest {
 protected:
  std::string Base() const { return Path("ECHO"); }

  // One call is one toss, from open to close, so two calls raise mod_counter by two however many
  // messages they store. A failed ASSERT leaves this helper but not the test that called it.
  void Store(const std::vector<std::string>& tokens) {
    JamWriter* w = OpenJamWriter(Base());
    ASSERT_NE(nullptr, w);
    for (const auto& t : tokens) EXPECT_EQ(0, StoreJamMessage(w, Message(t))) << t;
    EXPECT_EQ(0, CloseJamWriter(w));
  }
  // `reply` is the token of the message answered, not its MSGID. Message("b", "a") carries the
  // REPLY "2:5020/9 a", which is the MSGID that Message("a") gets.
  static JamWriterMessage Message(const std::string& token, const std::string& reply = "") {
    JamWriterMessage m;
    m.token = token;
    m.msgid = "2:5020/9 " + token;
    if (!reply.empty()) m.reply = "2:5020/9 " + reply;
    return m;
  }
  // Reads the file anew at each call, so it shows what is on disk at that moment. A file shorter
  // than the block gives a block of zeros instead of a decode past the end.
  JAMBASE HeaderBlock() {
    JAMBASE b{};
    std::vector<uint8_t> jhr = ReadBytes(Base() + ".jhr");
    if (jhr.size() >= size_t(JAMBASE_SIZE)) DecodeJambase(jhr.data(), &b);
    return b;
  }
  off_t Size(const char* ext) { return off_t(ReadBytes(Base() + ext).size()); }
};

// What a step of the writer left: the sizes of the files, whether byte 0 of
// the header file is locked, the header block's mod_counter.
struct Seen {
  // A size is -1 when stat fails; jdt is -2 when the child's report did not arrive whole.
  off_t jdt, jhr, jdx;
  bool locked;
  uint32_t mod_counter;
};

// Looks from a child process: a close of any descriptor of the header file
// in the writer's process would let its lock go.
Seen Observe(const std::string& base) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    Seen s{};
    struct stat st;
    s.jdt = stat((base + ".jdt").c_str(), &st) == 0 ? st.st_size : -1;
    s.jhr = stat((base + ".jhr").c_str(), &st) == 0 ? st.st_size : -1;
    s.jdx = stat((base + ".jdx").c_str(), &st) == 0 ? st.st_size : -1;
    int fd = open((base + ".jhr").c_str(), O_RDWR);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // F_GETLK overwrites `fl`: its type becomes F_UNLCK when the lock could be had, else it
    // describes the lock in the way. Record locks are not inherited by fork, so the writer's lock
    // counts as another process's here.
    s.locked = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    uint8_t raw[JAMBASE_SIZE];
    JAMBASE b{};
    if (pread(fd, raw, sizeof raw, 0) == JAMBASE_SIZE) DecodeJambase(raw, &b);
    s.mod_counter = b.mod_counter;
    // _exit keeps the child from running the test program's exit handlers and from flushing output
    // buffers copied by the fork.
    _exit(write(out[1], &s, sizeof s) == ssize_t(sizeof s) ? 0 : 1);
  }
  // With this copy of the write end gone, the read below returns 0 if the child dies before it
  // reports, instead of waiting forever.
  close(out[1]);
  Seen s{};
  if (read(out[0], &s, sizeof s) != ssize_t(sizeof s)) s.jdt = -2;
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

TEST_F(JamWriterTest, MakesABaseAndAppendsOneTossAfterAnother) {
  Store({"a", "b"});
  JAMBASE b = HeaderBlock();
  EXPECT_EQ(JAM_SIGNATURE, b.signature);
  EXPECT_EQ(1u, b.base_msg_num);
  // The counter goes up by toss, not by message: two messages stored, but 1 here.
  EXPECT_EQ(1u, b.mod_counter);
  EXPECT_EQ(2u, b.active_msgs);
  EXPECT_EQ(JAM_NO_CRC, b.password_crc);
  EXPECT_NE(0u, b.date_created);
  EXPECT_TRUE(FileExists(Base() + ".jlr"));
  Store({"c"});
  b = HeaderBlock();
  EXPECT_EQ(2u, b.mod_counter);
  EXPECT_EQ(3u, b.active_msgs);
  JamBaseReport r = CheckJamBase(Base());
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), r.tokens);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), r.numbers);
  // Each header right behind the one before, each text likewise.
  const std::vector<uint8_t> jdx = ReadBytes(Base() + ".jdx");
  const std::vector<uint8_t> jhr = ReadBytes(Base() + ".jhr");
  // Must stop the test on failure, since the lines below index into the second record.
  ASSERT_EQ(3u * JAMIDX_SIZE, jdx.size());
  EXPECT_EQ(uint32_t(JAMBASE_SIZE), GetLe32(&jdx[JAMIDX_HDR_OFFSET_OFS]));
  EXPECT_EQ(0xC4E78E22u, GetLe32(&jdx[JAMIDX_TO_CRC_OFS]));  // "All"
  JAMHDR h;
  DecodeJamhdr(&jhr[JAMBASE_SIZE], &h);
  EXPECT_EQ(GetLe32(&jdx[JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS]),
            JAMBASE_SIZE + JAMHDR_SIZE + h.subfield_len);
  EXPECT_EQ(0u, h.offset);
  EXPECT_EQ(8u, h.txt_len);  // "TOKEN:a\r"
}

TEST_F(JamWriterTest, NumbersGoOnFromTheBaseNumberAndTheIndex) {
  Store({"a"});
  std::vector<uint8_t> jhr = ReadBytes(Base() + ".jhr");
  // The number is changed in the header block and in the first message's header alike, so that the
  // base stays consistent. With base number 100 and one index record, the next message becomes 100
  // + 1 = 101.
  PutLe32(&jhr[JAMBASE_BASE_MSG_NUM_OFS], 100);
  PutLe32(&jhr[JAMBASE_SIZE + JAMHDR_MESSAGE_NUMBER_OFS], 100);
  WriteBytes(Base() + ".jhr", jhr);
  Store({"b"});
  JamBaseReport r = CheckJamBase(Base());
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), r.numbers);
}

TEST_F(JamWriterTest, EachHeldStepLeavesItsState) {
  Store({"a"});
  std::vector<Seen> seen;
  JamWriter* w = OpenJamWriter(Base());
  ASSERT_NE(nullptr, w);
  // The lambda refers to `seen`, and the hook still runs during CloseJamWriter, so `seen` has to
  // live until the writer is closed.
  SetJamWriterHook(w, [&](int step) {
    EXPECT_EQ(int(seen.size()) + 1, step);
    seen.push_back(Observe(Base()));
  });
  // Measured before the store: reading the header file in this process between the steps would
  // drop the writer's lock.
  const off_t jdt = Size(".jdt"), jhr = Size(".jhr"), jdx = Size(".jdx");
  ASSERT_EQ(0, StoreJamMessage(w, Message("b")));
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(0, CloseJamWriter(w));
  ASSERT_EQ(5u, seen.size());
  // text, header, index, each under the lock; then unlocked; the header
  // block last, without the lock.
  EXPECT_TRUE(seen[0].jdt > jdt && seen[0].jhr == jhr && seen[0].jdx == jdx);
  EXPECT_TRUE(seen[1].jhr > jhr && seen[1].jdx == jdx);
  EXPECT_EQ(jdx + JAMIDX_SIZE, seen[2].jdx);
  for (int k : {0, 1, 2}) EXPECT_TRUE(seen[size_t(k)].locked) << "step " << k + 1;
  for (int k : {3, 4}) EXPECT_FALSE(seen[size_t(k)].locked) << "step " << k + 1;
  // After step 4 the message is in the index while the header block still has the first toss's
  // counter; closing the writer brings it to 2.
  EXPECT_EQ(1u, seen[3].mod_counter);
  EXPECT_EQ(2u, seen[4].mod_counter);
}

TEST_F(JamWriterTest, BatchesEndTheirTosses) {
  JamWriter* w = OpenJamWriter(Base());
  ASSERT_NE(nullptr, w);
  SetJamWriterBatch(w, 2);
  for (const char* t : {"a", "b", "c"}) ASSERT_EQ(0, StoreJamMessage(w, Message(t)));
  // The first toss ended with two messages; the third is in a toss still open.
  EXPECT_EQ(2u, HeaderBlock().active_msgs);
  EXPECT_EQ(0, CloseJamWriter(w));
  EXPECT_EQ(3u, HeaderBlock().active_msgs);
  // One toss for "a" and "b", a second for "c", ended by the close.
  EXPECT_EQ(2u, HeaderBlock().mod_counter);
}

// Keeps the header file and the index as byte vectors that a test edits in memory; nothing reaches
// the disk until Check writes them. Messages 2 and 3 both answer message 1.
class JamCheckTest : public JamWriterTest {
 public:  // the cases' damage reaches the files
  void SetUp() override {
    JamWriterTest::SetUp();
    JamWriter* w = OpenJamWriter(Base());
    ASSERT_NE(nullptr, w);
    for (const auto& [t, reply] : std::vector<std::pair<std::string, std::string>>{
             {"a", ""}, {"b", "a"}, {"c", "a"}}) {
      ASSERT_EQ(0, StoreJamMessage(w, Message(t, reply)));
    }
    ASSERT_EQ(0, CloseJamWriter(w));
    // Read after the close, because the header block is written last.
    jhr_ = ReadBytes(Base() + ".jhr");
    jdx_ = ReadBytes(Base() + ".jdx");
    // Linked: a <- b, c.
    SetLinks(1, 0, 2, 0);
    // Message 2 answers 1, has no replies itself, and hands the chain on to 3, which ends it.
    SetLinks(2, 1, 0, 3);
    SetLinks(3, 1, 0, 0);
  }
  // Offset of a message's header, taken from its index record. Numbers start at 1: for message 2
  // the field is at (2 - 1) * 8 + 4 = 12 and for message 3 at 20, the places the damage cases
  // below overwrite.
  uint32_t Header(uint32_t number) const {
    return GetLe32(&jdx_[(number - 1) * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS]);
  }
  // Finds the header through jdx_, so the index must be intact when this is called. A link of 0
  // means none.
  void SetLinks(uint32_t number, uint32_t to, uint32_t first, uint32_t next) {
    uint8_t* h = &jhr_[Header(number)];
    PutLe32(h + JAMHDR_REPLY_TO_OFS, to);
    PutLe32(h + JAMHDR_REPLY_1ST_OFS, first);
    PutLe32(h + JAMHDR_REPLY_NEXT_OFS, next);
  }
  // Writes both files whole, so damage left on disk by an earlier case is gone.
  JamBaseReport Check(bool linked = true) {
    WriteBytes(Base() + ".jhr", jhr_);
    WriteBytes(Base() + ".jdx", jdx_);
    return CheckJamBase(Base(), linked);
  }
  std::vector<uint8_t> jhr_, jdx_;
};

TEST_F(JamCheckTest, PassesALinkedBase) {
  JamBaseReport r = Check();
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(3u, r.messages);
  EXPECT_EQ(3u, r.active_msgs);
  EXPECT_EQ(4u, r.next_number);
}

TEST_F(JamCheckTest, FindsTheFirstInconsistency) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* name;
    // Gets the fixture as a pointer because the table's lambdas capture nothing.
    std::function<void(JamCheckTest*)> damage;
    const char* problem;
    bool linked;
  } cases[] = {
      {"signature", [](JamCheckTest* t) { t->jhr_[0] = 'X'; }, "no header block", true},
      {"index outside", [](JamCheckTest* t) { PutLe32(&t->jdx_[12], 1 << 20); },
       "message 2 names no header", true},
      {"number", [](JamCheckTest* t) { PutLe32(&t->jhr_[t->Header(3) + 48], 7); },
       "message 3 at", true},
      {"header twice", [](JamCheckTest* t) { PutLe32(&t->jdx_[20], t->Header(2)); },
       "message 3 at", true},  // its number is 2
      {"partial record", [](JamCheckTest* t) { t->jdx_.push_back(0); }, "part of a record", true},
      {"link out", [](JamCheckTest* t) { t->SetLinks(3, 1, 9, 0); }, "not in the base", true},
      {"reply missing from the chain", [](JamCheckTest* t) { t->SetLinks(2, 1, 0, 0); },
       "chain of message 1", true},
      {"chain loops", [](JamCheckTest* t) { t->SetLinks(3, 1, 0, 2); }, "loop", true},
      {"ReplyTo to another MSGID", [](JamCheckTest* t) {
         // The links agree with each other: 1 stands alone and 3 is the first reply to 2. But the
         // REPLY of message 3 names the MSGID of message 1.
         t->SetLinks(1, 0, 0, 0);
         t->SetLinks(2, 0, 3, 0);
         t->SetLinks(3, 2, 0, 0);
       }, "whose MSGID is not its REPLY", true},
      {"not linked", [](JamCheckTest* t) {
         // The chain of message 1 now ends properly at 2, so what remains to be found is the REPLY
         // of message 3 without a link.
         t->SetLinks(2, 1, 0, 0);
         t->SetLinks(3, 0, 0, 0);
       }, "message 3 replies to message 1 but is not linked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies to go back to, so that each case damages the sound base and not the remains of the
    // one before.
    const Bytes jhr = jhr_, jdx = jdx_;
    c.damage(this);
    JamBaseReport r = Check(c.linked);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.problem.find(c.problem)) << r.problem;
    jhr_ = jhr;
    jdx_ = jdx;
  }
  // Unlinked replies pass unless links are asked for.
  SetLinks(1, 0, 0, 0);
  SetLinks(2, 0, 0, 0);
  SetLinks(3, 0, 0, 0);
  EXPECT_TRUE(Check(false).ok);
}

TEST_F(JamWriterTest, ToolStoresRepliesAndChecks) {
  std::string tool = JAM_WRITER_BINARY;
  int status = -1;
  EXPECT_EQ("t-1\nt-2\nt-3\n", CommandOutput(tool + " " + Base() + " 3 t 10 2:5", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("ok 3\nt-1\nt-2\nt-3\n", CommandOutput(tool + " check " + Base(), &status));
  EXPECT_EQ(0, status);
  // t-2 and t-3 reply to t-1, and nothing has linked them.
  EXPECT_EQ("bad message 2 replies to message 1 but is not linked to it\nt-1\nt-2\nt-3\n",
            CommandOutput(tool + " check " + Base() + " linked", &status));
  EXPECT_EQ(1, status);
  EXPECT_EQ(2u, HeaderBlock().mod_counter);  // two tosses
  // A count that is no number, a missing argument, a bad third argument, and pairs lacking a side
  // or the colon: each must end with 1 and print nothing on standard output.
  for (const char* args : {"x t", "3", "3 t x", "3 t 0 2:", "3 t 0 :5", "3 t 0 2x5"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ("", CommandOutput(tool + " " + Base() + " " + args + " 2>/dev/null", &status));
    EXPECT_EQ(1, status);
  }
}

}  // namespace
