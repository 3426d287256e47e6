#include "support/squish_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/le.h"
#include "support/processes.h"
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
    // The last umsgid is 7 but the header's next one is 9. A writer that counted on from the last
    // message would store 8, while the tests expect 9 and then 10.
    b.messages[1].umsgid = 7;
    b.messages[1].text = "TOKEN:old\r";
    b.base.uid = 9;
    return b;
  }

  // A failed ASSERT returns from this helper only, so the calling test still goes on to its own
  // checks of the base.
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
  // A failed open leaves fd at -1; fcntl then fails too, so the caller sees it when it checks the
  // result of Take.
  explicit HeldLock(const std::string& path) : fd(open(path.c_str(), O_RDWR)) {}
  ~HeldLock() { close(fd); }
  int Take() { return Set(F_WRLCK); }
  int Release() { return Set(F_UNLCK); }
  // Returns 0 or -1 without waiting: F_OFD_SETLK fails at once when another owner has the byte.
  // The lock belongs to the open file description, so one thread may take it and another release
  // it, and the destructor's close drops it.
  int Set(short type) {
    struct flock fl;
    // Open-file-description locks require l_pid to be 0, and l_start must be 0 for the range to be
    // the first byte, the one the writer locks.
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
  // The two new messages used up 9 and 10, so the header now offers 11.
  EXPECT_EQ(11u, b.uid);
  EXPECT_EQ(FOFS(data.size()), b.end_frame);

  // The frames before are untouched but for the old last frame's next_frame.
  FOFS first_new = FOFS(old_data.size());
  // Patches the expected bytes, not the file: the second old frame was the last and must now point
  // at the first appended one. The comparison below can then demand equality for everything after
  // the base header, which changes on each store.
  PutLe32(&old_data[before.frame_offsets[1] + SQHDR_NEXT_FRAME_OFS], uint32_t(first_new));
  EXPECT_TRUE(std::equal(old_data.begin() + SQBASE_SIZE, old_data.end(),
                         data.begin() + SQBASE_SIZE));

  SQHDR h;
  ASSERT_EQ(0, DecodeSqhdr(&data[first_new], &h));
  // The control information is 25 bytes with no terminating NUL counted, and it ends in the same
  // number as the umsgid. With the 8 bytes of "TOKEN:a\r", msg_length must be XMSG_SIZE + 33, and
  // frame_length equals it, so the frame has no slack.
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
  // Record 3 is the fourth and last one, for "bb", which received umsgid 10.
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
  // With a single message the first and last frame are the same one, directly behind the base
  // header.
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
  // The rewritten base holds one message without a token, so "a" is gone and "b" must become
  // message 2. A writer still using the count or end offset it knew after "a" would put its frame
  // and index record in the wrong place.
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
    // Starts each mode from an empty base again, so the record count below is either 0 or 1.
    SquishBuilder().Write(Base());
    SquishWriter* w = OpenSquishWriter(Base(), c.mode);
    ASSERT_NE(nullptr, w);
    HeldLock lock(Base() + ".SQD");
    ASSERT_EQ(0, lock.Take());
    int rc = -1;
    // StoreMessage has to run on its own thread because it blocks until this thread releases the
    // lock. rc is read only after the join, which orders it after the write.
    std::thread store([&] { rc = StoreMessage(w, "t"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The index size shows whether the message got through: 0 records while the writer waits, 1
    // when it ignored the lock. The no-lock case also proves that 300 ms is long enough for a
    // store to finish.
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

// Descriptors of this process open on the file `path`.
int OpenDescriptors(const std::string& path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return -1;
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) {
    struct stat st;
    std::string fd = std::string("/proc/self/fd/") + e->d_name;
    // stat follows the link to the open file, and st is read only once that succeeded. The
    // descriptor opendir itself uses is listed too, but it refers to a directory and so does not
    // match.
    if (e->d_name[0] != '.' && stat(fd.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

// The data file with the text date of every indexed message blanked: two
// writers a second apart differ there only.
std::vector<uint8_t> DataWithoutTextDates(const std::string& base) {
  std::vector<uint8_t> data = ReadBytes(base + ".SQD");
  std::vector<uint8_t> index = ReadBytes(base + ".SQI");
  for (size_t at = 0; at + SQIDX_SIZE <= index.size(); at += SQIDX_SIZE) {
    SQIDX x;
    DecodeSqidx(&index[at], &x);
    size_t date = size_t(x.ofs) + SQHDR_SIZE + XMSG_FTSC_DATE_OFS;
    if (date + XMSG_FTSC_DATE_SIZE <= data.size()) {
      memset(&data[date], 0, XMSG_FTSC_DATE_SIZE);
    }
  }
  return data;
}

TEST_F(SquishWriterTest, ThreeStepEndsWithTheBaseOfAOneStepWriter) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty base" : "two messages");
    SquishBuilder start = empty ? SquishBuilder() : TwoMessages();
    start.Write(Path("ONE"));
    start.Write(Base());
    SquishWriter* one = OpenSquishWriter(Path("ONE"), WRITER_KEEP_OPEN);
    SquishWriter* three = OpenSquishWriter(Base(), WRITER_THREE_STEP);
    ASSERT_NE(nullptr, one);
    ASSERT_NE(nullptr, three);
    SetWriterBatch(three, 2);
    // Files open for two messages, closed, opened again for the next.
    const int open_after[] = {1, 0, 1};
    // The two writers take turns, message by message, so that their dates stay close together.
    for (int n = 0; n < 3; ++n) {
      std::string token = "t" + std::to_string(n);
      EXPECT_EQ(0, StoreMessage(one, token));
      EXPECT_EQ(0, StoreMessage(three, token));
      // With a batch of 2 the files are open after t0, closed after t1 completes the batch, and
      // open again after t2. Each file must have exactly one descriptor, so reopening may not
      // leave an older one behind.
      EXPECT_EQ(open_after[n], OpenDescriptors(Base() + ".SQD")) << token;
      EXPECT_EQ(open_after[n], OpenDescriptors(Base() + ".SQI")) << token;
    }
    CloseSquishWriter(one);
    CloseSquishWriter(three);
    BaseReport r = CheckBase(Base());
    EXPECT_TRUE(r.ok) << r.problem;
    std::vector<std::string> want = {"t0", "t1", "t2"};
    // Only the second of the two starting messages carries a token, so one entry is added, not
    // two.
    if (!empty) want.insert(want.begin(), "old");
    EXPECT_EQ(want, r.tokens);
    EXPECT_EQ(DataWithoutTextDates(Path("ONE")), DataWithoutTextDates(Base()));
    // The index holds no dates, so it is compared whole.
    EXPECT_EQ(ReadBytes(Path("ONE.SQI")), ReadBytes(Base() + ".SQI"));
  }
}

TEST_F(SquishWriterTest, EachHeldStepLeavesItsState) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty base" : "two messages");
    SquishBuilder start = empty ? SquishBuilder() : TwoMessages();
    start.Write(Base());
    const std::vector<uint8_t> data0 = ReadBytes(Base() + ".SQD");
    const std::vector<uint8_t> index0 = ReadBytes(Base() + ".SQI");
    SQBASE b0;
    DecodeSqbase(data0.data(), &b0);
    // A header uid of 0 is not handed out: the first message then gets 1 and the header moves on
    // to 2.
    const UMSGID reserved = b0.uid != 0 ? b0.uid : 1;
    // The new frame starts where the data file ended, because step a does not lengthen that file.
    const FOFS frame = FOFS(data0.size());
    std::vector<int> steps;

    SquishWriter* w = OpenSquishWriter(Base(), WRITER_THREE_STEP);
    ASSERT_NE(nullptr, w);
    // The hook runs on this thread inside StoreMessage, so capturing locals by reference is sound.
    // A failed ASSERT in it leaves only the hook, and the writer carries on with its next step.
    SetWriterStepHook(w, [&](int step) {
      steps.push_back(step);
      // Taken before the files are read, because any close of the data file in this process would
      // drop a record lock the writer still held and the check would pass wrongly. The destructor
      // releases it when the hook returns; otherwise step b would wait forever.
      HeldLock lock(Base() + ".SQD");
      EXPECT_EQ(0, lock.Take()) << "the lock is let go after step " << step;
      std::vector<uint8_t> data = ReadBytes(Base() + ".SQD");
      std::vector<uint8_t> index = ReadBytes(Base() + ".SQI");
      SQBASE b;
      DecodeSqbase(data.data(), &b);
      // The counts and the uid rise once, in step a, and must stay the same through steps b and c,
      // so these checks apply to every call.
      EXPECT_EQ(b0.num_msg + 1, b.num_msg);
      EXPECT_EQ(b0.num_msg + 1, b.high_msg);
      EXPECT_EQ(reserved + 1, b.uid);
      ASSERT_EQ(index0.size() + SQIDX_SIZE, index.size());
      EXPECT_TRUE(std::equal(index0.begin(), index0.end(), index.begin()));
      SQIDX last;
      DecodeSqidx(&index[index0.size()], &last);
      if (step == WRITER_STEP_RESERVED) {
        // The chain is as it was; only the counts and the uid rose.
        EXPECT_EQ(data0.size(), data.size());
        EXPECT_TRUE(std::equal(data0.begin() + SQBASE_SIZE, data0.end(),
                               data.begin() + SQBASE_SIZE));
        EXPECT_EQ(b0.last_frame, b.last_frame);
        EXPECT_EQ(b0.end_frame, b.end_frame);
      } else {
        // From step b the blank frame is at the end and in the chain.
        ASSERT_GT(data.size(), size_t(frame) + SQHDR_SIZE);
        SQHDR h;
        ASSERT_EQ(0, DecodeSqhdr(&data[frame], &h));
        // In an empty base the new frame also becomes the first; otherwise begin_frame must not
        // move.
        EXPECT_EQ(empty ? frame : b0.begin_frame, b.begin_frame);
        EXPECT_EQ(frame, b.last_frame);
        EXPECT_EQ(FOFS(data.size()), b.end_frame);
        EXPECT_EQ(b0.last_frame, h.prev_frame);
        EXPECT_EQ(0, h.next_frame);
        EXPECT_EQ(h.msg_length, h.frame_length);
        // Step b already gives the frame its final size, header aside, so step c only fills bytes
        // and never changes a length or a link.
        EXPECT_EQ(data.size() - frame - SQHDR_SIZE, h.msg_length);
        EXPECT_EQ(FRAME_NORMAL, h.frame_type);
        if (!empty) {
          EXPECT_EQ(uint32_t(frame), GetLe32(&data[b0.last_frame + SQHDR_NEXT_FRAME_OFS]));
        }
      }
      // The placeholder outlives step b. Until step c replaces it the chain and the index
      // disagree, so CheckBase has to reject the base.
      if (step != WRITER_STEP_WRITTEN) {
        EXPECT_EQ(PLACEHOLDER_OFS, last.ofs);
        EXPECT_EQ(PLACEHOLDER_UMSGID, last.umsgid);
        EXPECT_EQ(PLACEHOLDER_HASH, last.hash);
        EXPECT_FALSE(CheckBase(Base()).ok);
      }
      if (step == WRITER_STEP_LINKED) {
        // A blank message: header, control information and text to come.
        std::vector<uint8_t> zeros(data.size() - frame - SQHDR_SIZE);
        EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), data.begin() + frame + SQHDR_SIZE));
      }
      if (step == WRITER_STEP_WRITTEN) {
        EXPECT_EQ(frame, last.ofs);
        EXPECT_EQ(reserved, last.umsgid);
        EXPECT_EQ(ReferenceHash("All", 0), last.hash);
        BaseReport r = CheckBase(Base());
        EXPECT_TRUE(r.ok) << r.problem;
        EXPECT_EQ("new", r.tokens.back());
      }
    });
    EXPECT_EQ(0, StoreMessage(w, "new"));
    CloseSquishWriter(w);
    // Proves that the hook ran once per step and in order. Without this, a writer that never
    // called it would skip all the checks above and pass.
    EXPECT_EQ((std::vector<int>{WRITER_STEP_RESERVED, WRITER_STEP_LINKED, WRITER_STEP_WRITTEN}),
              steps);
  }
}

// Steps a and b wait for the lock; step c does not take it.
TEST_F(SquishWriterTest, ThreeStepLocksForTheFirstTwoStepsOnly) {
  TwoMessages().Write(Base());
  SquishWriter* w = OpenSquishWriter(Base(), WRITER_THREE_STEP);
  ASSERT_NE(nullptr, w);
  HeldLock lock(Base() + ".SQD");
  std::atomic<int> done{0};
  // Each held point takes the lock again before the writer goes on.
  SetWriterStepHook(w, [&](int step) {
    // Runs on the writer's thread, before done is set. Once the main thread sees the new step, the
    // lock is already held again, so the writer cannot slip into the next locked step in between.
    if (step != WRITER_STEP_WRITTEN) {
      EXPECT_EQ(0, lock.Take());
    }
    done = step;
  });
  auto num_msg = [&] { return GetLe32(&ReadBytes(Base() + ".SQD")[SQBASE_NUM_MSG_OFS]); };
  auto wait_for = [&](int step) {
    // Gives up after 200 rounds of 10 ms, about 2 seconds, and returns the step reached, so a
    // stuck writer shows up as a failed comparison.
    for (int i = 0; i < 200 && done < step; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done.load();
  };
  // Three takes pair with three releases: this one holds back step a, the hook's first holds back
  // step b, and its second is in force while step c runs.
  ASSERT_EQ(0, lock.Take());
  int rc = -1;
  std::thread store([&] { rc = StoreMessage(w, "t"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, done.load());
  // The header still counts the two old messages, so nothing was reserved while the lock was held.
  // After step a it reads 3.
  EXPECT_EQ(2u, num_msg());
  ASSERT_EQ(0, lock.Release());
  EXPECT_EQ(WRITER_STEP_RESERVED, wait_for(WRITER_STEP_RESERVED));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(WRITER_STEP_RESERVED, done.load()) << "step b ran without the lock";
  EXPECT_EQ(3u, num_msg());
  ASSERT_EQ(0, lock.Release());
  // Step c runs while the lock is held by another.
  EXPECT_EQ(WRITER_STEP_WRITTEN, wait_for(WRITER_STEP_WRITTEN)) << "step c waited for the lock";
  ASSERT_EQ(0, lock.Release());
  store.join();
  EXPECT_EQ(0, rc);
  CloseSquishWriter(w);
  EXPECT_TRUE(CheckBase(Base()).ok);
}

TEST_F(SquishWriterTest, StepBGivesUpWhenItsReservationIsUndone) {
  TwoMessages().Write(Base());
  const std::vector<uint8_t> data0 = ReadBytes(Base() + ".SQD");
  const std::vector<uint8_t> index0 = ReadBytes(Base() + ".SQI");
  // Each half of the reservation is undone alone as well as together, since losing either one must
  // stop step b.
  static const struct { const char* name; bool header; bool index; } cases[] = {
      {"header count set back, index record dropped", true, true},
      {"index record dropped", false, true},
      {"header count set back", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Base() + ".SQD", data0);
    WriteBytes(Base() + ".SQI", index0);
    SquishWriter* w = OpenSquishWriter(Base(), WRITER_THREE_STEP);
    ASSERT_NE(nullptr, w);
    std::vector<uint8_t> data_undone, index_undone;
    SetWriterStepHook(w, [&](int step) {
      // Interferes only after step a, between the two locked steps.
      if (step != WRITER_STEP_RESERVED) return;
      // Another program rewrites the files in place.
      if (c.header) {
        std::vector<uint8_t> data = ReadBytes(Base() + ".SQD");
        PutLe32(&data[SQBASE_NUM_MSG_OFS], 2);
        WriteBytes(Base() + ".SQD", data);
      }
      if (c.index) {
        std::vector<uint8_t> index = ReadBytes(Base() + ".SQI");
        // Cuts the index back to its old length, which removes just the placeholder at its end.
        index.resize(index0.size());
        WriteBytes(Base() + ".SQI", index);
      }
      // Taken after the interference. Comparing with these copies at the end shows that step b
      // wrote nothing before it gave up.
      data_undone = ReadBytes(Base() + ".SQD");
      index_undone = ReadBytes(Base() + ".SQI");
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, StoreMessage(w, "t"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("the index record reserved in step a is gone")) << err;
    CloseSquishWriter(w);
    EXPECT_EQ(data_undone, ReadBytes(Base() + ".SQD"));
    EXPECT_EQ(index_undone, ReadBytes(Base() + ".SQI"));
  }
}

// Three messages, the second without a token.
class SquishCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    builder_.Add(TestMessage{}).Add(TestMessage{}).Add(TestMessage{});
    builder_.messages[0].text = "TOKEN:a\r";
    // The token stands on the second line of the text, so CheckBase has to look beyond the first
    // one.
    builder_.messages[2].text = "Hello\rTOKEN:c\rmore\r";
    data_ = builder_.BuildData();
    index_ = builder_.BuildIndex();
  }
  FOFS Frame(int k) const { return builder_.frame_offsets[k]; }

  SquishBuilder builder_;
  std::vector<uint8_t> data_, index_;
};

// All three messages count in num_msg, but the one without a token adds nothing to the list.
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
    // Receives the data file and the index, in that order, and changes a few bytes of one of them.
    // Within a frame header, offset 4 is the next link and 8 the previous one; index records are
    // 12 bytes with the umsgid at offset 4.
    std::function<void(Bytes*, Bytes*)> damage;
    // Part of the expected report. Messages are numbered from 1 but index records from 0: Frame(2)
    // is "message 3", while index byte 12 starts "index record 1". For the duplicate token, the
    // offset of 6 skips "Hello\r", and the 7 bytes written replace "TOKEN:c" without changing a
    // length.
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
    // Works on fresh copies, so the damage of one case does not carry over into the next.
    Bytes data = data_, index = index_;
    c.damage(&data, &index);
    WriteBytes(Path("B.SQD"), data);
    WriteBytes(Path("B.SQI"), index);
    BaseReport r = CheckBase(Path("B"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.problem.find(c.problem)) << r.problem;
  }
}

TEST_F(SquishWriterTest, ToolPrintsStoredTokensAndTheCheck) {
  std::string tool = SQUISH_WRITER_BINARY;
  int status = -1;
  EXPECT_EQ("t-1\nt-2\nt-3\n", CommandOutput(tool + " " + Base() + " reopen 3 t 10", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("ok 3\nt-1\nt-2\nt-3\n", CommandOutput(tool + " check " + Base(), &status));
  EXPECT_EQ(0, status);
  // Empties the index only. Three messages need 3 * 12 = 36 bytes, so the check fails with status
  // 1, yet it still lists the tokens because they are read from the data file.
  WriteBytes(Base() + ".SQI", {});
  EXPECT_EQ("bad index holds 0 bytes, num_msg 3 needs 36\nt-1\nt-2\nt-3\n",
            CommandOutput(tool + " check " + Base(), &status));
  EXPECT_EQ(1, status);
  EXPECT_EQ("s-1\ns-2\ns-3\n", CommandOutput(tool + " " + Path("NEW") + " three-step:2:10 3 s", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("ok 3\ns-1\ns-2\ns-3\n", CommandOutput(tool + " check " + Path("NEW"), &status));
  EXPECT_EQ(0, status);
  // Malformed modes and hold arguments must end with status 1 and nothing on standard output. The
  // shell discards standard error, so CommandOutput sees only tokens, if there were any.
  for (const char* args : {"sideways 3 t", "three-step:x 3 t", "three-step: 3 t",
                           "three-step:2: 3 t", "reopen 3 t 0 b:5", "three-step 3 t 0 d:5",
                           "three-step 3 t 0 b5", "three-step 3 t 0 :5"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ("", CommandOutput(tool + " " + Base() + " " + args + " 2>/dev/null", &status));
    EXPECT_EQ(1, status);
  }
}

TEST_F(SquishWriterTest, ToolHoldsAtAStepUntilAStopSignal) {
  const char* tool = SQUISH_WRITER_BINARY;
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  if (pid == 0) {
    // Both output streams go into one pipe, so the parent reads the notice of the hold and the
    // stored tokens in the order they were written.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execl(tool, tool, Base().c_str(), "three-step", "5", "h", "0", "b:60000", nullptr);
    // Reached only when execl fails. _exit keeps the forked copy from running the test program's
    // exit handlers.
    _exit(127);
  }
  // While the parent kept a write end open, the reading loop below would never see the end of the
  // pipe.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[256];
  // Blocks until the tool reports the hold, so the base is inspected at that point without a timed
  // wait.
  ASSERT_NE(nullptr, fgets(line, sizeof line, in));
  EXPECT_STREQ("squish_writer: h-1 held after step b\n", line);
  // Held after step b: the blank frame is linked, the placeholder indexed.
  BaseReport held = CheckBase(Base());
  // The base started empty, so the placeholder is record 0, and its umsgid 0xFFFFFFFF prints as
  // 4294967295.
  EXPECT_FALSE(held.ok);
  EXPECT_NE(std::string::npos, held.problem.find("index record 0 names 0x0 umsgid 4294967295"))
      << held.problem;
  // Five messages were asked for and the first is half stored. The signal has to end the hold and
  // the run, but not before step c has completed h-1.
  kill(pid, SIGTERM);
  std::string rest;
  while (fgets(line, sizeof line, in) != nullptr) rest += line;
  fclose(in);
  int status = 0;
  // The pipe has reached its end by now, so this collects the child's status. A death by the
  // signal itself would fail the WIFEXITED test.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("h-1\n", rest);  // the held message finished, no other begun
  BaseReport r = CheckBase(Base());
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(std::vector<std::string>{"h-1"}, r.tokens);
}

}  // namespace
