#include "support/squish_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/le.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/temp_dir.h"

namespace {

class SquishWriterTest : public TempDirTest {
 protected:
  std::string Base() const { return Path("ECHO"); }

  // Two messages of another program, with a gap in the umsgids.
  SquishBuilder TwoMessages() {
    SquishBuilder b;
    b.Add(TestMessage{}).Add(TestMessage{});
    b.messages[1].umsgid = 7;
    b.messages[1].text = "TOKEN:old\r";
    b.base.uid = 9;
    return b;
  }

  void Store(WriterMode mode, const std::vector<std::string>& tokens) {
    SquishWriter* w = OpenSquishWriter(Base(), mode);
    ASSERT_NE(nullptr, w);
    for (const auto& t : tokens) EXPECT_EQ(0, StoreMessage(w, t)) << t;
    CloseSquishWriter(w);
  }
};

// Holds the base lock the way drav takes it: an open-file-description lock,
// which conflicts with the writer's record lock even inside this process.
struct HeldLock {
  explicit HeldLock(const std::string& path) : fd(open(path.c_str(), O_RDWR)) {}
  ~HeldLock() { close(fd); }
  int Take() { return Set(F_WRLCK); }
  int Release() { return Set(F_UNLCK); }
  int Set(short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
  }
  int fd;
};

TEST_F(SquishWriterTest, AppendsToAMissingAndAnExistingBase) {
  SquishBuilder before = TwoMessages();
  before.Write(Base());
  std::vector<uint8_t> old_data = ReadBytes(Base() + ".SQD");
  Store(WRITER_KEEP_OPEN, {"a", "bb"});
  std::vector<uint8_t> data = ReadBytes(Base() + ".SQD");
  std::vector<uint8_t> index = ReadBytes(Base() + ".SQI");

  BaseReport r = CheckBase(Base());
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ((std::vector<std::string>{"old", "a", "bb"}), r.tokens);
  SQBASE b;
  DecodeSqbase(data.data(), &b);
  EXPECT_EQ(4u, b.num_msg);
  EXPECT_EQ(4u, b.high_msg);
  EXPECT_EQ(11u, b.uid);
  EXPECT_EQ(FOFS(data.size()), b.end_frame);

  // The frames before are untouched but for the old last frame's next_frame.
  FOFS first_new = FOFS(old_data.size());
  PutLe32(&old_data[before.frame_offsets[1] + SQHDR_NEXT_FRAME_OFS], uint32_t(first_new));
  EXPECT_TRUE(std::equal(old_data.begin() + SQBASE_SIZE, old_data.end(),
                         data.begin() + SQBASE_SIZE));

  SQHDR h;
  ASSERT_EQ(0, DecodeSqhdr(&data[first_new], &h));
  std::string control = "\001MSGID: 2:5020/1 00000009";
  EXPECT_EQ(before.frame_offsets[1], h.prev_frame);
  EXPECT_EQ(control.size(), h.clen);
  EXPECT_EQ(XMSG_SIZE + control.size() + strlen("TOKEN:a\r"), h.msg_length);
  EXPECT_EQ(h.msg_length, h.frame_length);
  XMSG x;
  DecodeXmsg(&data[first_new + SQHDR_SIZE], &x);
  EXPECT_STREQ("Writer", reinterpret_cast<char*>(x.from));
  EXPECT_STREQ("All", reinterpret_cast<char*>(x.to));
  EXPECT_EQ(9u, x.umsgid);
  EXPECT_NE(0u, StampDay(x.date_written));
  EXPECT_EQ(x.date_written, x.date_arrived);
  EXPECT_EQ(control, std::string(&data[first_new + SQHDR_SIZE + XMSG_SIZE],
                                 &data[first_new + SQHDR_SIZE + XMSG_SIZE + h.clen]));
  SQIDX last;
  ASSERT_EQ(size_t(4 * SQIDX_SIZE), index.size());
  DecodeSqidx(&index[3 * SQIDX_SIZE], &last);
  EXPECT_EQ(10u, last.umsgid);
  EXPECT_EQ(ReferenceHash("All", 0), last.hash);

  // A base that does not exist yet is created empty, then written to.
  std::string fresh = Path("NEW");
  SquishWriter* w = OpenSquishWriter(fresh, WRITER_REOPEN);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(0, StoreMessage(w, "first"));
  CloseSquishWriter(w);
  r = CheckBase(fresh);
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(1u, r.num_msg);
  EXPECT_EQ(std::vector<std::string>{"first"}, r.tokens);
  std::vector<uint8_t> fresh_data = ReadBytes(fresh + ".SQD");
  DecodeSqbase(fresh_data.data(), &b);
  EXPECT_EQ(SQBASE_SIZE, b.begin_frame);
  EXPECT_EQ(SQBASE_SIZE, b.last_frame);
  EXPECT_EQ(2u, b.uid);
  EXPECT_EQ(SQHDR_SIZE, b.sz_sqhdr);
}

TEST_F(SquishWriterTest, RereadsABaseRewrittenBetweenMessages) {
  TwoMessages().Write(Base());
  SquishWriter* w = OpenSquishWriter(Base(), WRITER_KEEP_OPEN);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(0, StoreMessage(w, "a"));
  // Another program compacts the base in place (same files, fewer bytes).
  SquishBuilder packed;
  packed.Add(TestMessage{});
  packed.messages[0].umsgid = 20;
  packed.Write(Base());
  EXPECT_EQ(0, StoreMessage(w, "b"));
  CloseSquishWriter(w);
  BaseReport r = CheckBase(Base());
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(2u, r.num_msg);
  EXPECT_EQ(std::vector<std::string>{"b"}, r.tokens);
}

TEST_F(SquishWriterTest, LockingModesWaitForAHeldLock) {
  static const struct { WriterMode mode; bool waits; } cases[] = {
      {WRITER_KEEP_OPEN, true},
      {WRITER_REOPEN, true},
      {WRITER_NO_LOCK, false},  // shows that the wait below is seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SquishBuilder().Write(Base());
    SquishWriter* w = OpenSquishWriter(Base(), c.mode);
    ASSERT_NE(nullptr, w);
    HeldLock lock(Base() + ".SQD");
    ASSERT_EQ(0, lock.Take());
    int rc = -1;
    std::thread store([&] { rc = StoreMessage(w, "t"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.waits ? 0u : 1u, ReadBytes(Base() + ".SQI").size() / SQIDX_SIZE);
    ASSERT_EQ(0, lock.Release());
    store.join();
    EXPECT_EQ(0, rc);
    // The writer let go of the lock after the message, files still open. (Its
    // record lock would also go with any close of the file in this process,
    // as CheckBase does: so this comes first.)
    EXPECT_EQ(0, lock.Take());
    EXPECT_EQ(1u, CheckBase(Base()).num_msg);
    CloseSquishWriter(w);
  }
}

// Three messages, the second without a token.
class SquishCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    builder_.Add(TestMessage{}).Add(TestMessage{}).Add(TestMessage{});
    builder_.messages[0].text = "TOKEN:a\r";
    builder_.messages[2].text = "Hello\rTOKEN:c\rmore\r";
    data_ = builder_.BuildData();
    index_ = builder_.BuildIndex();
  }
  FOFS Frame(int k) const { return builder_.frame_offsets[k]; }

  SquishBuilder builder_;
  std::vector<uint8_t> data_, index_;
};

TEST_F(SquishCheckTest, ListsTokensOfAWholeBase) {
  WriteBytes(Path("B.SQD"), data_);
  WriteBytes(Path("B.SQI"), index_);
  BaseReport r = CheckBase(Path("B"));
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(3u, r.num_msg);
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), r.tokens);
}

TEST_F(SquishCheckTest, FindsTheFirstInconsistency) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* name;
    std::function<void(Bytes*, Bytes*)> damage;
    const char* problem;
  } cases[] = {
      {"broken next link", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[Frame(0) + 4], 0); },
       "the chain holds 1 messages, num_msg says 3"},
      {"wrong prev link", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[Frame(2) + 8], Frame(0)); },
       "message 3: frame"},
      {"loop", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[Frame(2) + 4], uint32_t(Frame(1))); },
       "loops back"},
      {"bad frame id", [&](Bytes* d, Bytes*) { (*d)[Frame(1)] ^= 1; }, "message 2: frame"},
      {"link past the end", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[Frame(1) + 4], 1 << 20); },
       "outside the data file"},
      {"last_frame", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[108], uint32_t(Frame(1))); },
       "last_frame"},
      {"index ofs", [&](Bytes*, Bytes* i) { PutLe32(&(*i)[12], uint32_t(Frame(2))); },
       "index record 1"},
      {"index umsgid", [&](Bytes*, Bytes* i) { PutLe32(&(*i)[24 + 4], 9); }, "index record 2"},
      {"index short", [&](Bytes*, Bytes* i) { i->resize(24); }, "index holds 24 bytes"},
      {"umsgid order",
       [&](Bytes* d, Bytes*) { PutLe32(&(*d)[Frame(2) + SQHDR_SIZE + XMSG_UMSGID_OFS], 2); },
       "message 3: umsgid 2"},
      {"uid", [&](Bytes* d, Bytes*) { PutLe32(&(*d)[20], 3); }, "uid 3"},
      {"duplicate token",
       [&](Bytes* d, Bytes*) { memcpy(&(*d)[Frame(2) + SQHDR_SIZE + XMSG_SIZE + 6], "TOKEN:a", 7); },
       "token a in messages 1 and 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = data_, index = index_;
    c.damage(&data, &index);
    WriteBytes(Path("B.SQD"), data);
    WriteBytes(Path("B.SQI"), index);
    BaseReport r = CheckBase(Path("B"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.problem.find(c.problem)) << r.problem;
  }
}

// Runs a command, returns its standard output; `status` gets its exit code.
std::string RunTool(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int raw = pclose(p);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST_F(SquishWriterTest, ToolPrintsStoredTokensAndTheCheck) {
  std::string tool = SQUISH_WRITER_BINARY;
  int status = -1;
  EXPECT_EQ("t-1\nt-2\nt-3\n", RunTool(tool + " " + Base() + " reopen 3 t 10", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("ok 3\nt-1\nt-2\nt-3\n", RunTool(tool + " check " + Base(), &status));
  EXPECT_EQ(0, status);
  WriteBytes(Base() + ".SQI", {});
  EXPECT_EQ("bad index holds 0 bytes, num_msg 3 needs 36\nt-1\nt-2\nt-3\n",
            RunTool(tool + " check " + Base(), &status));
  EXPECT_EQ(1, status);
  EXPECT_EQ("", RunTool(tool + " " + Base() + " sideways 3 t 2>/dev/null", &status));
  EXPECT_EQ(1, status);
}

}  // namespace
