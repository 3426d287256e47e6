// The replace transaction with a set of three replaced files, as a format
// with a header file, a text file and an index (and a last-read file that is
// only leased) gives it: a kill or a power loss anywhere leaves the set old or
// new once the next run has put it right, each file rolled back or completed;
// a group goes on when another program opens one of its bases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base_files.h"
#include "platform/base_lock.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "support/files.h"
#include "support/power_loss.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

// A header file whose first 16 bytes are its head, a text file replaced with
// it, an index of 4-byte records, and a last-read file.
const BaseLayout kThreeFiles = {
    {".HDR", ".HNW", "header file"},
    {{".TXT", ".TNW", "text file"}},
    {".IDX", ".JNL", "index"},
    {{".LRD", nullptr, "last-read file"}},
    ".RLK",
    16,
    4,
    nullptr,
};

std::vector<uint8_t> TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

// The files of a base named `name` before and after its pack.
struct ThreeFileSet {
  std::vector<uint8_t> header, text, index;
};

ThreeFileSet OldSet(const std::string& name) {
  return {TextBytes("HEAD old " + name + "     " + std::string(40, 'h')),
          TextBytes("old text of " + name + std::string(300, 't')),
          TextBytes("i001i002i003i004")};
}

ThreeFileSet NewSet(const std::string& name) {
  return {TextBytes("HEAD new " + name + "     " + std::string(20, 'H')),
          TextBytes("new text of " + name + std::string(100, 'T')), TextBytes("I001I002")};
}

const std::vector<uint8_t> kLastRead = TextBytes("lastread");

FolderFiles SetFiles(const std::string& name, const ThreeFileSet& set) {
  return {{name + ".HDR", set.header},
          {name + ".TXT", set.text},
          {name + ".IDX", set.index},
          {name + ".LRD", kLastRead}};
}

// Writes the packed set of base `name` into the temporary files and the
// journal. 0, or 1.
int WritePacked(BaseFiles* f, const std::string& name) {
  const ThreeFileSet packed = NewSet(name);
  int rc = SysPwrite(f->primary.temp_fd, packed.header.data(), packed.header.size(), 0) ==
                       ssize_t(packed.header.size()) &&
                   SysPwrite(f->further[0].temp_fd, packed.text.data(), packed.text.size(), 0) ==
                       ssize_t(packed.text.size()) &&
                   SysPwrite(f->journal_fd, packed.index.data(), packed.index.size(),
                             off_t(JournalRecordsAt(*f))) == ssize_t(packed.index.size())
               ? 0
               : 1;
  if (rc == 0 && !f->grouped) {
    rc = SysFsync(f->primary.temp_fd) == 0 && SysFsync(f->further[0].temp_fd) == 0 &&
                 SysFsync(f->journal_fd) == 0
             ? 0
             : 1;
  }
  return rc;
}

void LogNotes(FILE* log, const std::vector<BaseNote>& notes) {
  for (const BaseNote& note : notes) fprintf(log, "%c%s\n", note.mark, note.text.c_str());
}

// Packs the base at `base` (its name `name`). 0, or 3.
int PackThree(const std::string& base, const std::string& name, FILE* log) {
  BaseFiles f;
  std::vector<BaseNote> notes;
  int rc = OpenBaseFiles(base.c_str(), kThreeFiles, OPEN_TO_REPLACE, &f, &notes) == BASE_OPENED
               ? 0
               : 3;
  if (rc == 0) {
    rc = BeginReplacement(&f) == TEMPS_MADE ? WritePacked(&f, name) : 3;
    if (PackedCopyWritten(&f) != 0) rc = 3;
    const ThreeFileSet packed = NewSet(name);
    if (rc == 0 && ReplaceBase(&f, packed.header.size(), packed.index.size(), &notes) != REPLACED) {
      rc = 3;
    }
    CloseBaseFiles(&f, &notes);
  }
  LogNotes(log, notes);
  return rc;
}

// What opening the base to read it (as LINK does) puts right: its notes.
std::string Recover(const std::string& base) {
  BaseFiles f;
  std::vector<BaseNote> notes;
  const int opened = OpenBaseFiles(base.c_str(), kThreeFiles, OPEN_TO_LINK, &f, &notes);
  if (opened == BASE_OPENED) CloseBaseFiles(&f, &notes);
  std::string text = opened == BASE_OPENED ? "" : "not opened: " + std::to_string(opened) + "\n";
  for (const BaseNote& note : notes) text += note.mark + note.text + "\n";
  return text;
}

class BaseFilesTest : public DatedTempDirTest {
 protected:
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetSyncsSkippedForTesting(true);
  }
  void TearDown() override {
    SetSyncsSkippedForTesting(false);
    SetSwapByNameForTesting(true);
    SetTestPointHookForTesting(nullptr);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    SetKillAfterFileCallForTesting(0);
    DatedTempDirTest::TearDown();
  }

  void Lay(const FolderFiles& files) {
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    for (const auto& [name, bytes] : files) WriteBytes(Path(name), bytes);
  }

  // "old" or "new" when the folder holds base `name` as it was or as packed,
  // each of its files and nothing else; else what it holds.
  // Only its files are read: another base's may be leased. Its run lock,
  // which a killed run leaves behind, is none of the set.
  std::string SetState(const std::string& name = "ECHO") {
    std::string listing;
    FolderFiles now;
    for (const auto& file : ListFolder(dir_)) {
      if (file.compare(0, name.size() + 1, name + ".") != 0 || file == name + ".RLK") continue;
      listing += file + " ";
      now[file] = ReadBytes(Path(file));
    }
    return now == SetFiles(name, OldSet(name))   ? "old"
           : now == SetFiles(name, NewSet(name)) ? "new"
                                                 : "neither: " + listing;
  }

  // What a reader finds under the base's names: "old", "new" or "neither".
  std::string AsRead(const std::string& name) {
    ThreeFileSet now = {ReadBytes(Path(name + ".HDR")), ReadBytes(Path(name + ".TXT")),
                        ReadBytes(Path(name + ".IDX"))};
    auto same = [&](const ThreeFileSet& set) {
      return now.header == set.header && now.text == set.text && now.index == set.index;
    };
    return same(OldSet(name)) ? "old" : same(NewSet(name)) ? "new" : "neither";
  }

  bool Leftovers(const std::string& name = "ECHO") {
    for (const char* ext : {".HNW", ".TNW", ".JNL"}) {
      if (FileExists(Path(name + ext))) return true;
    }
    return false;
  }

  FolderFiles Snapshot() {
    FolderFiles files;
    for (const auto& name : ListFolder(dir_)) files[name] = ReadBytes(Path(name));
    return files;
  }

  // After a kill or a power loss: the set is old or new, or a journal is
  // there; the next run puts it right, old or new, with a note when there
  // was something to put right; a pack then gives the packed set.
  void CheckPutRight() {
    const bool leftovers = Leftovers();
    if (!leftovers) {
      const std::string state = SetState();
      EXPECT_TRUE(state == "old" || state == "new") << state;
    }
    const std::string notes = Recover(Path("ECHO"));
    const std::string state = SetState();
    EXPECT_TRUE(state == "old" || state == "new") << state << "\n" << notes;
    EXPECT_EQ(leftovers, notes.find("interrupted") != std::string::npos) << notes;
    FILE* log = fopen("/dev/null", "w");
    EXPECT_EQ(0, PackThree(Path("ECHO"), "ECHO", log));
    fclose(log);
    EXPECT_EQ("new", SetState());
  }

  // Packs ECHO in a child killed when test point `point` is first reached.
  // True when it was killed there.
  bool PackKilledAt(const char* point) {
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      static const char* kill_point;
      kill_point = point;
      SetTestPointHookForTesting([](const char* at) {
        if (std::string(at) == kill_point) _exit(99);
      });
      FILE* log = fopen("/dev/null", "w");
      _exit(PackThree(Path("ECHO"), "ECHO", log));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 99;
  }
};

}  // namespace

TEST_F(BaseFilesTest, PacksTheSetAndLeasesTheLastReadFile) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "exchange" : "in place");
    SetSwapByNameForTesting(swap_by_name);
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    FILE* log = fopen("/dev/null", "w");
    EXPECT_EQ(0, PackThree(Path("ECHO"), "ECHO", log));
    fclose(log);
    EXPECT_EQ("new", SetState());
  }
  // A reader that holds the last-read file open keeps the base from being
  // replaced.
  Lay(SetFiles("ECHO", OldSet("ECHO")));
  SetLeaseWaitForTesting(50);
  int reader = open(Path("ECHO.LRD").c_str(), O_RDONLY);
  ASSERT_LE(0, reader);
  BaseFiles f;
  std::vector<BaseNote> notes;
  EXPECT_EQ(BASE_IN_USE, OpenBaseFiles(Path("ECHO").c_str(), kThreeFiles, OPEN_TO_REPLACE, &f,
                                       &notes));
  close(reader);
  SetLeaseWaitForTesting(-1);
  EXPECT_EQ("old", SetState());
}

namespace {
// The kind of each file call of a whole run.
std::vector<FileCallKind> g_call_kinds;
}  // namespace

TEST_F(BaseFilesTest, KilledAfterAnyCallTheSetIsPutRightOldOrNew) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "exchange" : "in place");
    SetSwapByNameForTesting(swap_by_name);
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    SetKillAfterFileCallForTesting(0);
    g_call_kinds.clear();
    SetFileCallObserverForTesting([](FileCallKind kind) { g_call_kinds.push_back(kind); });
    FILE* log = fopen("/dev/null", "w");
    ASSERT_EQ(0, PackThree(Path("ECHO"), "ECHO", log));
    fclose(log);
    SetFileCallObserverForTesting(nullptr);
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    ASSERT_GT(calls, 20u);
    ASSERT_EQ(calls, g_call_kinds.size());
    for (unsigned long n = 1; n <= calls; ++n) {
      // Killed after a call that changes no byte and no name, the run leaves
      // what it left killed before it.
      const FileCallKind kind = g_call_kinds[n - 1];
      if (kind == CALL_READ || kind == CALL_STAT || kind == CALL_LOCK || kind == CALL_SYNC) continue;
      SCOPED_TRACE("killed after call " + std::to_string(n) + " of " + std::to_string(calls));
      Lay(SetFiles("ECHO", OldSet("ECHO")));
      pid_t pid = ForkQuietly();
      if (pid == 0) {
        SetKillAfterFileCallForTesting(n);
        FILE* child_log = fopen("/dev/null", "w");
        _exit(PackThree(Path("ECHO"), "ECHO", child_log));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      SetKillAfterFileCallForTesting(0);
      CheckPutRight();
    }
  }
}

TEST_F(BaseFilesTest, PowerLostAfterAnyCallTheSetIsPutRightOldOrNew) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "exchange" : "in place");
    SetSwapByNameForTesting(swap_by_name);
    const int states = ForEachPowerLossState(
        dir_, SetFiles("ECHO", OldSet("ECHO")),
        [&](FILE* log) { return PackThree(Path("ECHO"), "ECHO", log); },
        [&](const std::string& state) {
          SCOPED_TRACE(state);
          CheckPutRight();
        });
    EXPECT_GT(states, 10);
  }
}

TEST_F(BaseFilesTest, EveryFailedCallLeavesTheSetOldOrNewOrForTheNextRun) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "exchange" : "in place");
    SetSwapByNameForTesting(swap_by_name);
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    FILE* log = fopen("/dev/null", "w");
    ASSERT_EQ(0, PackThree(Path("ECHO"), "ECHO", log));
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    for (unsigned long n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails");
      Lay(SetFiles("ECHO", OldSet("ECHO")));
      SetFileFaultForTesting(CALL_ANY, n, EIO);
      PackThree(Path("ECHO"), "ECHO", log);
      SetFileFaultForTesting(CALL_ANY, 0, 0);
      CheckPutRight();
    }
    fclose(log);
  }
}

TEST_F(BaseFilesTest, RecoveryCompletesOrRollsBackEachFile) {
  struct Case {
    const char* killed_at;
    bool swap_by_name;
    std::function<void()> then;  // what happened before the next run
    const char* state;                         // what the next run leaves
    const char* note;                          // the start of its note
  };
  // The name change of a text file kept in another folder may be lost by a
  // power loss while the header file's is not.
  auto lose_text_exchange = [this] {
    ASSERT_EQ(0, ExchangeNames(Path("ECHO.TNW"), Path("ECHO.TXT")));
  };
  auto store_text = [this] {
    int fd = open(Path("ECHO.TXT").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(1, write(fd, "+", 1));
    close(fd);
  };
  const Case cases[] = {
      {"further file exchanged", true, nullptr, "old", "!Removed "},
      {"data file exchanged", true, nullptr, "new", "!Completed the interrupted pack"},
      {"data file exchanged", true, lose_text_exchange, "new", "!Completed the interrupted pack"},
      {"further file in place", false, nullptr, "new", "!Completed the interrupted pack"},
      {"journal committed", false, nullptr, "new", "!Completed the interrupted pack"},
      {"journal committed", true, nullptr, "old", "!Removed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.killed_at) + (c.swap_by_name ? ", exchange" : ", in place") +
                 (c.then ? ", then changed" : ""));
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    SetSwapByNameForTesting(c.swap_by_name);
    ASSERT_TRUE(PackKilledAt(c.killed_at));
    ASSERT_TRUE(Leftovers());
    if (c.then) c.then();
    const std::string notes = Recover(Path("ECHO"));
    EXPECT_EQ(0u, notes.find(c.note)) << notes;
    EXPECT_EQ(c.state, SetState());
    EXPECT_FALSE(Leftovers());
  }
  // Text stored into the packed text file after a kill half way through the
  // exchange: a roll back would lose it, and the base is left alone.
  Lay(SetFiles("ECHO", OldSet("ECHO")));
  SetSwapByNameForTesting(true);
  ASSERT_TRUE(PackKilledAt("further file exchanged"));
  store_text();
  remove(Path("ECHO.RLK").c_str());  // the killed run's
  const FolderFiles stored = Snapshot();
  const std::string notes = Recover(Path("ECHO"));
  EXPECT_EQ("not opened: " + std::to_string(BASE_LEFT_ALONE) + "\n*Unable to complete the " +
                "interrupted pack of " + Path("ECHO.HDR") + ": the base was changed after the " +
                "pack was interrupted; the base, " + Path("ECHO.HNW") + ", " + Path("ECHO.TNW") +
                " and " + Path("ECHO.JNL") + " are left as they are\n",
            notes);
  EXPECT_TRUE(Snapshot() == stored);
}

TEST_F(BaseFilesTest, ACopyIsNotDoneAgainOverWhatAnotherProgramAppended) {
  // A program that stores mail appends to each file of the set and may leave
  // the head as it was. After a kill during the copy in place (or, for the
  // index, after the exchange) it appends to one file; the next run leaves
  // everything as it is, with a line that names that file.
  auto appended_to = [this](const std::string& file) {
    return "not opened: " + std::to_string(BASE_LEFT_ALONE) +
           "\n*Unable to complete the interrupted pack of " + Path("ECHO.HDR") +
           ": another program wrote to " + file + " after the pack was interrupted, which " +
           "completing it would overwrite; the base, " + Path("ECHO.HNW") + ", " +
           Path("ECHO.TNW") + " and " + Path("ECHO.JNL") + " are left as they are. The base " +
           "is passed over until " + Path("ECHO.JNL") + " is moved away by hand: save the " +
           "mail stored at the end of " + file + " first\n";
  };
  auto append = [this](const std::string& name, size_t bytes) {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_APPEND);
    const std::string mail(bytes, 'm');
    ASSERT_EQ(ssize_t(bytes), write(fd, mail.data(), bytes));
    close(fd);
  };
  // Old and packed sizes: header file 58 and 38 (its head the first 16),
  // text file 316 and 116, index 16 and 8.
  static const struct {
    const char* killed_at;
    bool swap_by_name;
    const char* file;
    size_t bytes;
  } cases[] = {
      {"journal committed", false, "ECHO.TXT", 1},
      {"journal committed", false, "ECHO.HDR", 1},
      {"journal committed", false, "ECHO.IDX", 4},
      {"further file in place", false, "ECHO.TXT", 1},
      // Cut to its packed size, then back to its old one: only the bytes
      // that the copy cut off tell.
      {"further file in place", false, "ECHO.TXT", 200},
      {"further file in place", false, "ECHO.IDX", 4},
      {"data file in place", false, "ECHO.HDR", 20},
      {"data file in place", false, "ECHO.IDX", 4},
      {"index in place", false, "ECHO.IDX", 8},
      {"data file exchanged", true, "ECHO.IDX", 4},
      {"index in place", true, "ECHO.IDX", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.killed_at) + (c.swap_by_name ? ", exchange, " : ", in place, ") +
                 c.file + " + " + std::to_string(c.bytes));
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    SetSwapByNameForTesting(c.swap_by_name);
    ASSERT_TRUE(PackKilledAt(c.killed_at));
    append(c.file, c.bytes);
    remove(Path("ECHO.RLK").c_str());  // the killed run's
    const FolderFiles stored = Snapshot();
    EXPECT_EQ(appended_to(Path(c.file)), Recover(Path("ECHO")));
    EXPECT_TRUE(Snapshot() == stored);
  }

  // A text file that the pack makes longer (50 bytes, packed 116): the copy
  // leaves it of any size between, the packed bytes past the old end.
  ThreeFileSet shorter = OldSet("ECHO");
  shorter.text.resize(50);
  const std::vector<uint8_t> packed_text = NewSet("ECHO").text;
  static const struct {
    size_t copied;    // bytes of the packed text file over the old one
    size_t appended;  // then by another program
  } growing[] = {
      {80, 0},
      {0, 0},
      {0, 10},
      {80, 36},  // up to the packed size
      {116, 1},
  };
  SetSwapByNameForTesting(false);
  for (const auto& c : growing) {
    SCOPED_TRACE(std::to_string(c.copied) + " copied, " + std::to_string(c.appended) +
                 " appended");
    Lay(SetFiles("ECHO", shorter));
    ASSERT_TRUE(PackKilledAt("journal committed"));
    const int fd = open(Path("ECHO.TXT").c_str(), O_WRONLY);
    ASSERT_EQ(ssize_t(c.copied), pwrite(fd, packed_text.data(), c.copied, 0));
    close(fd);
    if (c.appended > 0) append("ECHO.TXT", c.appended);
    remove(Path("ECHO.RLK").c_str());
    const FolderFiles stored = Snapshot();
    const std::string notes = Recover(Path("ECHO"));
    if (c.appended == 0) {
      EXPECT_EQ(0u, notes.find("!Completed the interrupted pack")) << notes;
      EXPECT_EQ("new", AsRead("ECHO"));
      EXPECT_FALSE(Leftovers());
    } else {
      EXPECT_EQ(appended_to(Path("ECHO.TXT")), notes);
      EXPECT_TRUE(Snapshot() == stored);
    }
  }
}

namespace {

// A group of bases packed together, each step for every base and then one
// sync, as PACK does it; `between` is called after each step with its name.
struct GroupBase {
  std::string name;
  BaseFiles files;
  int rc = 0;  // 0 while in the group; else the result that took it out
};

void RunGroup(std::vector<GroupBase>& bases, const std::string& dir,
              const std::function<void(const std::string& step)>& between) {
  auto for_each = [&](const std::function<int(GroupBase&, int)>& step) {
    for (size_t k = 0; k < bases.size(); ++k) {
      if (bases[k].rc != 0) continue;
      UseLeaseSet(int(k));
      bases[k].rc = step(bases[k], int(k));
    }
    UseLeaseSet(0);
    for (GroupBase& b : bases) {
      if (b.rc == 0 && SyncFileSystemOf(b.files.primary.fd) != 0) b.rc = -1;
    }
  };
  std::vector<BaseNote> notes;
  for_each([&](GroupBase& b, int) {
    ResetLeaseBreak();
    const std::string base = dir + "/" + b.name;
    int rc = OpenBaseFiles(base.c_str(), kThreeFiles, OPEN_TO_REPLACE, &b.files, &notes);
    if (rc != BASE_OPENED) return 100 + rc;
    b.files.grouped = true;
    return BeginJournal(&b.files) == TEMPS_MADE ? 0 : -1;
  });
  for_each([&](GroupBase& b, int) {
    if (MakeTempData(&b.files) != TEMPS_MADE || WritePacked(&b.files, b.name) != 0) return -1;
    return PackedCopyWritten(&b.files) == 0 ? 0 : -1;
  });
  between("packed copies written");
  for_each([&](GroupBase& b, int) {
    const ThreeFileSet packed = NewSet(b.name);
    return CommitReplacement(&b.files, packed.header.size(), packed.index.size());
  });
  for_each([&](GroupBase& b, int) { return ConfirmCommit(&b.files); });
  for_each([&](GroupBase& b, int) { return ChangeBase(&b.files, &notes); });
  between("changed");
  for_each([&](GroupBase& b, int) { return PutIndexIn(&b.files); });
  for_each([&](GroupBase& b, int) { return CloseReplacement(&b.files, &notes); });
  for_each([&](GroupBase& b, int) {
    DropReplacedTemps(&b.files, &notes);
    return 0;
  });
  for (size_t k = 0; k < bases.size(); ++k) {
    UseLeaseSet(int(k));
    if (bases[k].files.primary.fd >= 0) CloseBaseFiles(&bases[k].files, &notes);
  }
  UseLeaseSet(0);
}

}  // namespace

TEST_F(BaseFilesTest, AGroupGoesOnWhenAnotherProgramOpensOneOfItsBases) {
  // Another program opens the text file of base TWO: before the change, its
  // pack is given up at once and the opener goes on; once the change has
  // begun, the opener waits for the whole packed base. The other bases are
  // packed either way.
  static const struct {
    const char* step;
    int two_rc;
    const char* two_state;
  } cases[] = {
      {"packed copies written", REPLACE_ABANDONED, "old"},
      {"changed", 0, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FolderFiles all;
    for (const char* name : {"ONE", "TWO", "THREE"}) {
      for (const auto& [file, bytes] : SetFiles(name, OldSet(name))) all[file] = bytes;
    }
    Lay(all);
    std::vector<GroupBase> bases(3);
    bases[0].name = "ONE";
    bases[1].name = "TWO";
    bases[2].name = "THREE";
    int report = -1;
    pid_t opener = -1;
    RunGroup(bases, dir_, [&](const std::string& step) {
      if (step != c.step) return;
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      opener = ForkQuietly();
      if (opener == 0) {
        close(fds[0]);
        int fd = open(Path("TWO.TXT").c_str(), O_RDWR);
        // What the opener finds once its open returned: a whole base.
        const std::string state = AsRead("TWO");
        const char whole = fd >= 0 && (state == "old" || state == "new") ? 1 : 0;
        if (write(fds[1], &whole, 1) != 1) _exit(1);
        _exit(0);
      }
      close(fds[1]);
      report = fds[0];
      usleep(100000);  // the opener is in its open by now
    });
    ASSERT_LE(0, report);
    char whole = 0;
    EXPECT_EQ(1, read(report, &whole, 1));
    close(report);
    EXPECT_EQ(0, WaitExit(opener));
    EXPECT_EQ(1, whole) << "the opener found base TWO neither old nor new";
    EXPECT_EQ(0, bases[0].rc);
    EXPECT_EQ(c.two_rc, bases[1].rc);
    EXPECT_EQ(0, bases[2].rc);
    EXPECT_EQ("new", SetState("ONE"));
    EXPECT_EQ(c.two_state, SetState("TWO"));
    EXPECT_EQ("new", SetState("THREE"));
    EXPECT_FALSE(Leftovers("TWO"));
  }
}

namespace {

// A program that opens the old text file just as it is exchanged (it had
// looked its name up before), and one that opens the new one at the same
// moment: the first (child `g_holder`) keeps it open, appends a byte when
// told 'w', and closes it when told 'c' through `g_holder_go`.
pid_t g_holder = -1;
int g_holder_go = -1;
std::string g_old_text, g_new_text;

void OpenOldAndNewText(const char* point) {
  if (std::string(point) != "further file exchanged") return;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  g_holder = fork();
  if (g_holder == 0) {
    // Nothing of the pack's own descriptors: only the old text file.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != go[0]) close(fd);
    }
    const int fd = open(g_old_text.c_str(), O_RDWR | O_APPEND);
    for (char c; fd >= 0 && read(go[0], &c, 1) == 1 && c == 'w';) {
      if (write(fd, "+", 1) != 1) _exit(1);
    }
    _exit(fd >= 0 ? 0 : 1);
  }
  close(go[0]);
  g_holder_go = go[1];
  if (fork() == 0) {
    const int fd = open(g_new_text.c_str(), O_RDONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  usleep(200000);  // both are in their opens by now
}

}  // namespace

TEST_F(BaseFilesTest, AnOldFileKeptForAnotherProgramIsSettledOnceItIsClosed) {
  // Without a carry, a kept file is removed once it is closed unchanged; one
  // that was written meanwhile is left for the sysop, and the base is not
  // packed until it has been moved away.
  SetLeaseWaitForTesting(50);
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written meanwhile" : "unchanged");
    Lay(SetFiles("ECHO", OldSet("ECHO")));
    g_old_text = Path("ECHO.TNW");  // the old text file's name after the exchange
    g_new_text = Path("ECHO.TXT");
    SetTestPointHookForTesting(OpenOldAndNewText);
    FILE* log = fopen(Path("log").c_str(), "w");
    EXPECT_EQ(0, PackThree(Path("ECHO"), "ECHO", log));
    fclose(log);
    SetTestPointHookForTesting(nullptr);
    wait(nullptr);  // the reader of the new text file
    EXPECT_EQ("*Another program opened " + Path("ECHO.TXT") +
                  " while it was exchanged for the packed one; the old text file stays as " +
                  Path("ECHO.TNW") + "\n",
              ReadText(Path("log")));
    remove(Path("log").c_str());
    EXPECT_EQ("new", AsRead("ECHO"));
    ASSERT_TRUE(FileExists(Path("ECHO.TNW")) && FileExists(Path("ECHO.JNL")));

    // While it is open, a link goes on and a pack passes the base over.
    const std::string open_note = "!" + Path("ECHO.TNW") + ", the old text file of " +
                                  Path("ECHO.HDR") + ", is still open in another program; the "
                                  "base is not packed until it is closed\n";
    EXPECT_EQ(open_note, Recover(Path("ECHO")));
    FILE* pack_log = fopen(Path("log").c_str(), "w");
    EXPECT_EQ(3, PackThree(Path("ECHO"), "ECHO", pack_log));
    fclose(pack_log);
    EXPECT_EQ(open_note, ReadText(Path("log")));
    remove(Path("log").c_str());

    if (written) {
      ASSERT_EQ(1, write(g_holder_go, "w", 1));
    }
    ASSERT_EQ(1, write(g_holder_go, "c", 1));
    close(g_holder_go);
    EXPECT_EQ(0, WaitExit(g_holder));
    if (written) {
      const std::string changed_note =
          "*" + Path("ECHO.TNW") + ", the old text file of " + Path("ECHO.HDR") +
          ", which another program had open when it was packed, was changed since: mail may "
          "have been stored into it. It is left as it is, and the base is not packed until it "
          "is moved away\n";
      EXPECT_EQ(changed_note, Recover(Path("ECHO")));
      EXPECT_TRUE(FileExists(Path("ECHO.TNW")));
      rename(Path("ECHO.TNW").c_str(), Path("moved").c_str());  // by the sysop
    }
    const std::string kept_for =
        ", kept while another program had the base open when it was packed: nothing was "
        "stored into it\n";
    EXPECT_EQ("!Removed " + Path("ECHO.HNW") + ", the old header file of " + Path("ECHO.HDR") +
                  kept_for +
                  (written ? "" : "!Removed " + Path("ECHO.TNW") + ", the old text file of " +
                                      Path("ECHO.HDR") + kept_for),
              Recover(Path("ECHO")));
    remove(Path("moved").c_str());
    EXPECT_EQ("new", SetState());
  }
  SetLeaseWaitForTesting(-1);
}
