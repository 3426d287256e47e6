// A base shared with other programs: its lock, a writer that ignores it, stop
// signals, owner and mode, links, and UMSGIDs that run out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "linker/link_area.h"
#include "msgbase/squish_files.h"
#include "packer/pack_area.h"
#include "platform/base_lock.h"
#include "platform/clock.h"
#include "platform/le.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/squish_check.h"
#include "support/squish_writer.h"
#include "support/temp_dir.h"

namespace {

struct JobRun {
  int rc;
  std::string console;
  std::vector<std::string> log;
};

std::string g_hook_base;
std::string g_hook_point;

// Plays a program that ignores the lock: it stores a message at the point.
void StoreWithoutLock(const char* point) {
  if (g_hook_point != point) return;
  g_hook_point.clear();  // once
  SquishWriter* w = OpenSquishWriter(g_hook_base, WRITER_NO_LOCK);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(0, StoreMessage(w, "sneaked"));
  CloseSquishWriter(w);
}

// Plays a program that changes one byte of message 2's header (its attr) and
// hides the change from the modification time: only the links may be written
// over it.
uint64_t g_attr_at = 0;
void ChangeAttrQuietly(const char* point) {
  if (std::string(point) != "links found") return;
  int fd = open((g_hook_base + ".SQD").c_str(), O_RDWR);
  struct stat st;
  fstat(fd, &st);
  uint8_t read = MSGREAD;
  ASSERT_EQ(1, pwrite(fd, &read, 1, off_t(g_attr_at)));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(fd, times);
  close(fd);
}

class LiveBaseTest : public DatedTempDirTest {
 protected:
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetLockWaitForTesting(100);
  }
  void TearDown() override {
    SetLockWaitForTesting(-1);
    SetStopSignalForTesting(0);
    SetTestPointHookForTesting(nullptr);
    SetSwapByNameForTesting(true);
    DatedTempDirTest::TearDown();
  }

  JobRun Pack(uint32_t flags = 0) {
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    options.flags = flags;
    int64_t total = 0;
    testing::internal::CaptureStdout();
    int rc = PackArea("AREA", Path("ECHO").c_str(), log, options, &total);
    std::string console = testing::internal::GetCapturedStdout();
    fclose(log);
    return {rc, console, LogMessages(Path("log"))};
  }

  JobRun Link() {
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    testing::internal::CaptureStdout();
    int rc = LinkArea(&options, "AREA", Path("ECHO").c_str(), STORAGE_SQUISH, log);
    std::string console = testing::internal::GetCapturedStdout();
    fclose(log);
    return {rc, console, LogMessages(Path("log"))};
  }

  void WriteThree() {
    in_ = SquishBuilder();
    SquishBuilder packed;
    ThreeMessageBase(kRecent, kOld, &in_, &packed);
    in_.Write(Path("ECHO"));
    data_ = ReadBytes(Path("ECHO.SQD"));
    index_ = ReadBytes(Path("ECHO.SQI"));
  }
  void ExpectUntouched() {
    EXPECT_EQ(data_, ReadBytes(Path("ECHO.SQD")));
    EXPECT_EQ(index_, ReadBytes(Path("ECHO.SQI")));
    EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
  }

  SquishBuilder in_;
  std::vector<uint8_t> data_, index_;
};

}  // namespace

TEST_F(LiveBaseTest, BaseLockedByAnotherProgramIsPassedOver) {
  WriteThree();
  ForeignLock lock(Path("ECHO.SQD"));
  ASSERT_TRUE(lock.taken());
  std::string line = "Area AREA is in use by another program (" + Path("ECHO.SQD") +
                     " is locked), skipped";
  JobRun pack = Pack();
  EXPECT_EQ(3, pack.rc);
  EXPECT_EQ(line + "\n", pack.console);
  EXPECT_EQ(std::vector<std::string>{"*" + line}, pack.log);
  ExpectUntouched();

  line = Path("ECHO") + " is in use by another program, skipped";
  JobRun link = Link();
  EXPECT_EQ(line + "\n", link.console);
  EXPECT_EQ(std::vector<std::string>{"*" + line}, link.log);
  ExpectUntouched();
}

TEST_F(LiveBaseTest, StopSignalLeavesTheBaseWhole) {
  WriteThree();
  SetStopSignalForTesting(SIGINT);
  JobRun run = Pack();
  EXPECT_EQ(3, run.rc);
  EXPECT_EQ("Interrupted.\n", run.console);
  EXPECT_EQ(std::vector<std::string>{"!AREA: interrupted, left as it was."}, run.log);
  ExpectUntouched();
}

TEST_F(LiveBaseTest, UmsgidsThatWouldWrapStopTheArea) {
  static const struct { std::vector<UMSGID> ids; uint32_t uid; } cases[] = {
      {{0xFFFFFFFF, 5}, 0},  // the repair of the second would give it 0
      {{0xFFFFFFFF}, 0},     // uid would wrap to 0
  };
  for (const auto& c : cases) {
    SquishBuilder b;
    for (UMSGID id : c.ids) {
      TestMessage m = DatedMessage("x\r", kRecent);
      m.umsgid = id;
      b.Add(m);
    }
    b.base.uid = c.uid;
    b.Write(Path("ECHO"));
    data_ = ReadBytes(Path("ECHO.SQD"));
    index_ = ReadBytes(Path("ECHO.SQI"));
    JobRun run = Pack();
    EXPECT_EQ(3, run.rc);
    std::string line = "UMSGIDs exhausted: no id is left above ffffffff";
    EXPECT_EQ(line + "\nSkipped.\n", run.console);
    EXPECT_EQ((std::vector<std::string>{"*" + line, "!AREA: Skipped."}), run.log);
    ExpectUntouched();
  }
}

TEST_F(LiveBaseTest, ProgramThatOpensTheBaseWhileItIsPackedIsLetGoAndNothingIsLost) {
  // A writer that ignores the lock opens the files while the pack reads or
  // when it has packed: the leases break, its open goes on at once, and the
  // pack is thrown away.
  for (const char* point : {"frame read", "packed"}) {
    SCOPED_TRACE(point);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    SquishBuilder in;
    for (int i = 0; i < 3; ++i) in.Add(DatedMessage(std::string(40000, 'x') + "\r", kRecent));
    in.Write(Path("ECHO"));
    g_hook_base = Path("ECHO");
    g_hook_point = point;
    SetTestPointHookForTesting(StoreWithoutLock);
    JobRun run = Pack();
    SetTestPointHookForTesting(nullptr);
    EXPECT_EQ(3, run.rc);
    std::string line = "Area AREA is in use by another program (" + Path("ECHO.SQD") +
                       " was opened while it was packed), skipped";
    EXPECT_EQ(line + "\n", run.console);
    EXPECT_EQ(std::vector<std::string>{"*" + line}, run.log);
    BaseReport report = CheckBase(Path("ECHO"));
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(4u, report.num_msg);
    EXPECT_EQ(std::vector<std::string>{"sneaked"}, report.tokens);
    EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
  }
}

TEST_F(LiveBaseTest, OwnerGroupAndModeAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files away";
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    WriteThree();
    for (const char* name : {"ECHO.SQD", "ECHO.SQI"}) {
      ASSERT_EQ(0, chown(Path(name).c_str(), 65534, 65534));
      ASSERT_EQ(0, chmod(Path(name).c_str(), 0660));
    }
    SetSwapByNameForTesting(swap_by_name);
    EXPECT_EQ(0, Pack().rc);
    for (const char* name : {"ECHO.SQD", "ECHO.SQI"}) {
      struct stat st;
      ASSERT_EQ(0, stat(Path(name).c_str(), &st));
      EXPECT_EQ(65534u, st.st_uid) << name;
      EXPECT_EQ(65534u, st.st_gid) << name;
      EXPECT_EQ(0660u, st.st_mode & 07777) << name;
    }
    EXPECT_NE(data_, ReadBytes(Path("ECHO.SQD")));
  }
}

TEST_F(LiveBaseTest, LinkedFilesStayLinksAndTheirTargetsArePacked) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    for (const auto& name : ListFolder(dir_)) std::filesystem::remove_all(Path(name));
    ASSERT_EQ(0, mkdir(Path("store").c_str(), 0755));
    SquishBuilder in, packed;
    ThreeMessageBase(kRecent, kOld, &in, &packed);
    in.Write(Path("store/real"), ".sqd", ".sqi");
    ASSERT_EQ(0, symlink("store/real.sqd", Path("ECHO.SQD").c_str()));
    ASSERT_EQ(0, symlink(Path("store/real.sqi").c_str(), Path("ECHO.SQI").c_str()));
    SetSwapByNameForTesting(swap_by_name);
    EXPECT_EQ(0, Pack().rc);
    struct stat st;
    ASSERT_EQ(0, lstat(Path("ECHO.SQD").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, lstat(Path("ECHO.SQI").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(packed.BuildData(), ReadBytes(Path("store/real.sqd")));
    EXPECT_EQ(packed.BuildIndex(), ReadBytes(Path("store/real.sqi")));
    EXPECT_EQ((std::vector<std::string>{"real.sqd", "real.sqi"}), ListFolder(Path("store")));
  }
}

TEST_F(LiveBaseTest, LinkWritesTheReplyLinksAndNoOtherByte) {
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 aa");
  b.Add(m);
  m.control = "";
  b.Add(m);
  m.control = Kludges("1:2/3 cc", "1:2/3 aa");
  b.Add(m);
  b.Write(Path("ECHO"));
  std::vector<uint8_t> want = ReadBytes(Path("ECHO.SQD"));
  const size_t first = size_t(b.frame_offsets[0]) + SQHDR_SIZE;
  const size_t third = size_t(b.frame_offsets[2]) + SQHDR_SIZE;
  g_attr_at = uint64_t(b.frame_offsets[1]) + SQHDR_SIZE;
  PutLe32(&want[first + XMSG_REPLIES_OFS], 3);
  PutLe32(&want[third + XMSG_REPLYTO_OFS], 1);
  want[g_attr_at] = MSGREAD;
  g_hook_base = Path("ECHO");
  SetTestPointHookForTesting(ChangeAttrQuietly);
  JobRun run = Link();
  EXPECT_EQ("    3 Message(s),     1 link(s) established.\n", run.console);
  EXPECT_EQ(want, ReadBytes(Path("ECHO.SQD")));
}

TEST_F(LiveBaseTest, LinkNoticesAWriterThatIgnoresTheLock) {
  SquishBuilder b;
  TestMessage m;
  m.control = Kludges("1:2/3 aa");
  b.Add(m);
  m.control = Kludges("1:2/3 bb", "1:2/3 aa");
  b.Add(m);
  b.Write(Path("ECHO"));
  g_hook_base = Path("ECHO");
  g_hook_point = "links found";
  SetTestPointHookForTesting(StoreWithoutLock);
  JobRun run = Link();
  std::string line = Path("ECHO") +
                     " was changed by another program while it was linked; left as it is";
  EXPECT_EQ(std::vector<std::string>{"*" + line}, run.log);
  BaseReport report = CheckBase(Path("ECHO"));
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(3u, report.num_msg);
  // No link was written: the old headers are as they were.
  std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
  EXPECT_EQ(0u, GetLe32(&data[size_t(b.frame_offsets[0]) + SQHDR_SIZE + XMSG_REPLIES_OFS]));
}

TEST_F(LiveBaseTest, LinkPassesOverAnIndexOfAnotherDataFile) {
  // The index of the base before a pack beside the packed data file: the
  // first message was dropped, so no record names a frame of the new file.
  SquishBuilder in;
  in.Add(DatedMessage("old\r", kOld));
  for (int i = 0; i < 4; ++i) in.Add(DatedMessage("new\r", kRecent));
  in.base.keep_days = 30;
  in.Write(Path("ECHO"));
  std::vector<uint8_t> old_index = ReadBytes(Path("ECHO.SQI"));
  ASSERT_EQ(0, Pack().rc);
  WriteBytes(Path("ECHO.SQI"), old_index);
  std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
  JobRun run = Link();
  std::string line = "Index of " + Path("ECHO") + " does not match its data file, skipped";
  EXPECT_EQ(std::vector<std::string>{"*" + line}, run.log);
  EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  EXPECT_EQ(old_index, ReadBytes(Path("ECHO.SQI")));
}

TEST_F(LiveBaseTest, BaseThatGrowsIsRewrittenInPlace) {
  // An index one record short gets its record back: the new index is longer
  // than the old, and room is made for it before the rewrite.
  SetSwapByNameForTesting(false);
  SquishBuilder in;
  for (int i = 0; i < 3; ++i) in.Add(DatedMessage("x\r", kRecent));
  in.Write(Path("ECHO"));
  std::vector<uint8_t> index = ReadBytes(Path("ECHO.SQI"));
  std::vector<uint8_t> full = index;
  index.resize(index.size() - SQIDX_SIZE);
  WriteBytes(Path("ECHO.SQI"), index);
  JobRun run = Pack();
  EXPECT_EQ(0, run.rc) << run.console;
  EXPECT_EQ(full, ReadBytes(Path("ECHO.SQI")));
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
}

namespace {

// Runs a pack or a link of the base at a held step of a tosser that stores in
// three steps and keeps its files open meanwhile.
struct HeldStepRun {
  int step;
  bool link;
  JobRun run;
};

}  // namespace

TEST_F(LiveBaseTest, TosserHeldBetweenItsStepsLosesNothing) {
  SetLeaseWaitForTesting(50);
  for (bool link : {false, true}) {
    for (int step : {WRITER_STEP_RESERVED, WRITER_STEP_LINKED, WRITER_STEP_WRITTEN}) {
      SCOPED_TRACE(std::string(link ? "LINK" : "PACK") + " at step " + std::to_string(step));
      for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
      SquishBuilder in;
      TestMessage first;
      first.control = Kludges("2:5020/1 1");
      in.Add(first);
      TestMessage old = DatedMessage("old\r", kOld);
      in.Add(old);
      in.base.keep_days = 30;  // a pack would drop the old one and move the frames
      in.Write(Path("ECHO"));
      SquishWriter* w = OpenSquishWriter(Path("ECHO"), WRITER_THREE_STEP);
      ASSERT_NE(nullptr, w);
      JobRun run{-1, "", {}};
      bool held = false;
      SetWriterStepHook(w, [&](int at) {
        if (at == step && !held) run = link ? Link() : Pack();
        if (at == step) held = true;
      });
      ASSERT_EQ(0, StoreMessage(w, "held"));
      ASSERT_EQ(0, StoreMessage(w, "next"));
      CloseSquishWriter(w);
      if (link) {
        // The message being stored names no message yet: it cannot be read,
        // and nothing else is left out.
        EXPECT_EQ(0, run.rc) << run.console;
        std::vector<std::string> want;
        if (step != WRITER_STEP_WRITTEN) {
          want.push_back("!AREA: 1 of 3 message(s) could not be read, 0 could not be written");
        }
        EXPECT_EQ(want, run.log);
      } else {
        // The tosser has the files open: the base is passed over.
        EXPECT_EQ(3, run.rc);
        std::string line = "Area AREA is in use by another program (" + Path("ECHO.SQD") +
                           " is open), skipped";
        EXPECT_EQ(std::vector<std::string>{"*" + line}, run.log);
      }
      BaseReport report = CheckBase(Path("ECHO"));
      EXPECT_TRUE(report.ok) << report.problem;
      EXPECT_EQ(4u, report.num_msg);
      EXPECT_EQ((std::vector<std::string>{"held", "next"}), report.tokens);
      EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
    }
  }
  SetLeaseWaitForTesting(-1);
}

namespace {

// Another program that opens `path` while the hook runs: it forks, the child
// opens the file (waiting for as long as the kernel makes it) and reports
// through a pipe what it found once its open returned.
int g_report = -1;
std::string g_open_path;
std::vector<uint8_t> g_want_data, g_want_index;

void OpenDuringExchange(const char* point) {
  if (std::string(point) != "data file exchanged") return;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int fd = open(g_open_path.c_str(), O_RDWR);
    struct stat opened, named;
    char same = 0;
    if (fd >= 0 && fstat(fd, &opened) == 0 && stat((g_hook_base + ".SQD").c_str(), &named) == 0) {
      same = opened.st_ino == named.st_ino ? 1 : 0;
    }
    // What the opener finds under the names once its open returned.
    char whole = ReadBytes(g_hook_base + ".SQD") == g_want_data &&
                 ReadBytes(g_hook_base + ".SQI") == g_want_index;
    char out[2] = {same, whole};
    if (write(fds[1], out, 2) != 2) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  g_report = fds[0];
  usleep(100000);  // the child is in its open by now
}

}  // namespace

TEST_F(LiveBaseTest, ProgramThatOpensADataFileDuringTheExchangeFindsAWholeBase) {
  // After the names were exchanged and before the index is in place: an
  // opener of the old data file (it had looked up the name just before) makes
  // the old file take its name back; an opener of the new one waits until the
  // whole packed base is in place.
  for (bool old_file : {true, false}) {
    SCOPED_TRACE(old_file ? "old data file" : "new data file");
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    SquishBuilder in, packed;
    ThreeMessageBase(kRecent, kOld, &in, &packed);
    in.Write(Path("ECHO"));
    const std::vector<uint8_t> old_data = ReadBytes(Path("ECHO.SQD"));
    g_want_data = old_file ? old_data : packed.BuildData();
    g_want_index = old_file ? ReadBytes(Path("ECHO.SQI")) : packed.BuildIndex();
    g_hook_base = Path("ECHO");
    // After the exchange the old file is named .TMP and the new one .SQD.
    g_open_path = Path(old_file ? "ECHO.TMP" : "ECHO.SQD");
    SetTestPointHookForTesting(OpenDuringExchange);
    JobRun run = Pack();
    SetTestPointHookForTesting(nullptr);
    char report[2] = {0, 0};
    ASSERT_EQ(2, read(g_report, report, 2));
    close(g_report);
    wait(nullptr);
    EXPECT_EQ(1, report[0]) << "the opener's file is not the one under the name";
    EXPECT_EQ(1, report[1]) << "the opener found a base that is not whole";
    if (old_file) {
      EXPECT_EQ(3, run.rc);
      std::string line = "Area AREA is in use by another program (" + Path("ECHO.SQD") +
                         " was opened while it was packed), skipped";
      EXPECT_EQ(std::vector<std::string>{"*" + line}, run.log);
      EXPECT_EQ(old_data, ReadBytes(Path("ECHO.SQD")));
    } else {
      EXPECT_EQ(0, run.rc) << run.console;
      EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
    }
    EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
  }
}

namespace {

// A tosser that had looked up the old data file's name just before the
// exchange, and a reader that opens the new one right after: both opens wait
// on the leases. The tosser (child `g_stranded_writer`) then keeps its files
// open, through links that name the old data file and a copy of the old index
// (the test writer checks its base whole, and the old data file beside the
// packed index is not), and stores one message when told to through
// `g_stranded_go`.
pid_t g_stranded_writer = -1;
int g_stranded_go = -1;

void OpenOldAndNewDuringExchange(const char* point) {
  if (std::string(point) != "data file exchanged") return;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  g_stranded_writer = fork();
  if (g_stranded_writer == 0) {
    close(go[1]);
    SquishWriter* w = OpenSquishWriter(g_hook_base + "/stranded/ECHO", WRITER_KEEP_OPEN);
    char c;
    if (w == nullptr || read(go[0], &c, 1) != 1) _exit(1);
    const int stored = StoreMessage(w, "stranded");
    if (read(go[0], &c, 1) != 1) _exit(1);  // told to let the files go
    CloseSquishWriter(w);
    _exit(stored == 0 ? 0 : 1);
  }
  close(go[0]);
  g_stranded_go = go[1];
  if (fork() == 0) {
    int fd = open((g_hook_base + "/ECHO.SQD").c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    _exit(0);
  }
  usleep(200000);  // both are in their opens by now
}

}  // namespace

TEST_F(LiveBaseTest, MailStoredIntoAnOldDataFileThatLostItsNameIsCarriedIntoTheBase) {
  // The old data file cannot take its name back (the new one is open too):
  // it stays as ECHO.TMP, recorded in the journal, while the tosser has it.
  SetLeaseWaitForTesting(100);
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.Write(Path("ECHO"));
  ASSERT_EQ(0, mkdir(Path("stranded").c_str(), 0755));
  ASSERT_EQ(0, symlink(Path("ECHO.TMP").c_str(), Path("stranded/ECHO.SQD").c_str()));
  WriteBytes(Path("stranded/OLD.SQI"), ReadBytes(Path("ECHO.SQI")));
  ASSERT_EQ(0, symlink(Path("stranded/OLD.SQI").c_str(), Path("stranded/ECHO.SQI").c_str()));
  g_hook_base = dir_;
  SetTestPointHookForTesting(OpenOldAndNewDuringExchange);
  JobRun run = Pack();
  SetTestPointHookForTesting(nullptr);
  wait(nullptr);  // the reader
  EXPECT_EQ(0, run.rc);
  ASSERT_EQ(1u, run.log.size());
  EXPECT_EQ("*Another program opened " + Path("ECHO.SQD") +
                " while it was exchanged for the packed one; the old data file stays as " +
                Path("ECHO.TMP"),
            run.log[0]);
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
  JournalHeader j;
  std::vector<uint8_t> journal = ReadBytes(Path("ECHO.TMI"));
  ASSERT_LE(size_t(JOURNAL_HEADER_SIZE), journal.size());
  ASSERT_EQ(0, DecodeJournalHeader(journal.data(), &j));
  EXPECT_EQ(JOURNAL_KEPT, j.state);

  // While the tosser has its files open, both commands pass the base over.
  EXPECT_EQ(3, Pack().rc);
  Link();
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));

  // It stores a message into the old file, and lets the files go.
  ASSERT_EQ(1, write(g_stranded_go, "s", 1));
  ASSERT_EQ(1, write(g_stranded_go, "c", 1));
  close(g_stranded_go);
  int status = 0;
  ASSERT_EQ(g_stranded_writer, waitpid(g_stranded_writer, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status));

  // The next pack carries the message into the base, then packs it.
  run = Pack(OPT_VERBOSE);
  EXPECT_EQ(0, run.rc) << run.console;
  ASSERT_LE(2u, run.log.size());
  EXPECT_EQ("!Carried 1 message(s) into " + Path("ECHO.SQD") + " from " + Path("ECHO.TMP") +
                ", its old data file, which another program had open when it was packed",
            run.log[0]);
  BaseReport report = CheckBase(Path("ECHO"));
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(std::vector<std::string>{"stranded"}, report.tokens);
  EXPECT_EQ(3u, report.num_msg);
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log", "stranded"}),
            ListFolder(dir_));
  SetLeaseWaitForTesting(-1);
}

namespace {

const char* g_carry_kill_point = nullptr;
void KillAtCarryPoint(const char* point) {
  if (g_carry_kill_point != nullptr && std::string(point) == g_carry_kill_point) _exit(99);
}

// Runs `job` in a child that is killed at test point `point`. Returns the
// child's exit code: 99 when it was killed there.
int KilledAt(const char* point, const std::function<void()>& job) {
  g_carry_kill_point = point;
  pid_t pid = ForkQuietly();
  if (pid == 0) {
    SetTestPointHookForTesting(KillAtCarryPoint);
    job();
    _exit(0);
  }
  int status = 0;
  const bool waited = waitpid(pid, &status, 0) == pid;
  g_carry_kill_point = nullptr;
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(LiveBaseTest, ACarryCutShortAnywhereIsCompletedByTheNextRun) {
  // The state a keep leaves: the packed base, the old data file as ECHO.TMP
  // with a message stored into it since, and the journal that records it.
  for (const char* point : {"carry recorded", "carried frames written",
                            "carried header written", "mail carried"}) {
    SCOPED_TRACE(point);
    for (const auto& name : ListFolder(dir_)) std::filesystem::remove_all(Path(name));
    SquishBuilder in, packed;
    ThreeMessageBase(kRecent, kOld, &in, &packed);
    in.Write(Path("OLD"));
    packed.Write(Path("ECHO"));
    std::vector<uint8_t> old_header = ReadBytes(Path("OLD.SQD"));
    old_header.resize(SQBASE_SIZE);
    JournalHeader j;
    j.state = JOURNAL_KEPT;
    j.way = JOURNAL_EXCHANGE;
    j.data_bytes = ReadBytes(Path("OLD.SQD")).size();
    j.old_hash = HashBaseHeader(old_header.data());
    j.index_bytes = GetLe32(&old_header[SQBASE_UID_OFS]);
    SquishWriter* w = OpenSquishWriter(Path("OLD"), WRITER_REOPEN);
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(0, StoreMessage(w, "stranded"));
    CloseSquishWriter(w);
    ASSERT_EQ(0, rename(Path("OLD.SQD").c_str(), Path("ECHO.TMP").c_str()));
    remove(Path("OLD.SQI").c_str());
    struct stat st;
    ASSERT_EQ(0, stat(Path("ECHO.TMP").c_str(), &st));
    j.new_inode = st.st_ino;
    std::vector<uint8_t> journal(JOURNAL_HEADER_SIZE);
    EncodeJournalHeader(j, journal.data());
    WriteBytes(Path("ECHO.TMI"), journal);

    EXPECT_EQ(99, KilledAt(point, [&] { Pack(); }));

    JobRun run = Pack();
    EXPECT_EQ(0, run.rc) << run.console;
    BaseReport report = CheckBase(Path("ECHO"));
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(std::vector<std::string>{"stranded"}, report.tokens);
    EXPECT_EQ(3u, report.num_msg);
    EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
  }
}

TEST_F(LiveBaseTest, AnOpenerDuringARecoveryWaitsForTheWholeBase) {
  // A pack copying in place, killed once its journal was committed; the next
  // run redoes the copy while another program opens the data file.
  SetSwapByNameForTesting(false);
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.Write(Path("ECHO"));
  ASSERT_EQ(99, KilledAt("journal committed", [&] { Pack(); }));

  // The opener comes half-way through the redo, between data file and index.
  g_hook_base = Path("ECHO");
  g_want_data = packed.BuildData();
  g_want_index = packed.BuildIndex();
  g_open_path = Path("ECHO.SQD");
  SetTestPointHookForTesting([](const char* point) {
    if (std::string(point) == "journal redone in part") OpenDuringExchange("data file exchanged");
  });
  JobRun run = Link();
  SetTestPointHookForTesting(nullptr);
  char report[2] = {0, 0};
  ASSERT_EQ(2, read(g_report, report, 2));
  close(g_report);
  wait(nullptr);
  EXPECT_EQ(1, report[1]) << "the opener found a base that is not whole";
  EXPECT_EQ(0, run.rc);
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
}

TEST_F(LiveBaseTest, ACopyInPlaceThatWouldOutlastTheLeaseIsNotBegun) {
  // The kernel keeps an opener waiting no longer than fs.lease-break-time: a
  // copy in place that could take longer is not begun.
  SetSwapByNameForTesting(false);
  SetLeaseBreakSecondsForTesting(0);
  WriteThree();
  JobRun run = Pack();
  SetLeaseBreakSecondsForTesting(-1);
  EXPECT_EQ(3, run.rc);
  ASSERT_EQ(1u, run.log.size());
  EXPECT_EQ(0u, run.log[0].rfind("*Area AREA skipped: its packed base must be copied in place, "
                                 "which would keep another program that opens it waiting longer "
                                 "than the kernel allows (0 s, fs.lease-break-time)",
                                 0))
      << run.log[0];
  ExpectUntouched();
}

TEST_F(LiveBaseTest, AFailedFolderSyncIsReportedAndSaysSoInTheResult) {
  // The last sync of a pack makes the removal of its temporary files durable.
  WriteThree();
  SetFileFaultForTesting(CALL_SYNC, 0, 0);
  JobRun clean = Pack();
  ASSERT_EQ(0, clean.rc);
  const unsigned long syncs = FileCallsForTesting(CALL_SYNC);
  WriteThree();
  SetFileFaultForTesting(CALL_SYNC, syncs, EIO);
  JobRun run = Pack();
  SetFileFaultForTesting(CALL_ANY, 0, 0);
  EXPECT_EQ(PACK_CALL_FAILED, run.rc);
  ASSERT_EQ(2u, run.log.size());
  EXPECT_EQ("*Unable to make the change of names in the folder of " + Path("ECHO.SQD") +
                " durable",
            run.log[0]);
  EXPECT_EQ("*Input/output error", run.log[1]);
}

TEST_F(LiveBaseTest, LinkBesideARunningPackWaitsForIt) {
  // Two runs on one base never meet in its files: the link waits for the
  // pack (held a moment once it has begun) instead of breaking its leases.
  SetLeaseWaitForTesting(-1);
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.Write(Path("ECHO"));
  int begun[2];
  ASSERT_EQ(0, pipe(begun));
  pid_t pid = fork();
  if (pid == 0) {
    close(begun[0]);
    g_report = begun[1];
    SetTestPointHookForTesting([](const char* point) {
      if (std::string(point) != "temporary files made") return;
      if (write(g_report, "b", 1) != 1) _exit(2);
      usleep(300000);
    });
    _exit(Pack().rc);
  }
  close(begun[1]);
  char c;
  ASSERT_EQ(1, read(begun[0], &c, 1));
  close(begun[0]);
  JobRun link = Link();
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the pack did not complete";
  EXPECT_EQ(0, link.rc);
  EXPECT_TRUE(link.log.empty()) << link.log[0];
  EXPECT_EQ(0u, link.console.find("    2 Message(s)")) << link.console;
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
}
