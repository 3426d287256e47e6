// Every file call of a PACK run (Squish and JAM) and of a LINK run (Squish and
// *.MSG) failed in turn, with ENOSPC, EIO and EINTR, and the process killed after each call:
// no crash, the base unchanged, done, or left for the next run to complete; a
// log line for every failure that shows; and a clean run afterwards that gives
// the clean result.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "driver/command_line.h"
#include "jam/formats.h"
#include "linker/link_area.h"
#include "msgbase/squish_files.h"
#include "packer/pack_area.h"
#include "platform/clock.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "support/jam_builder.h"
#include "support/msg_folder_builder.h"
#include "support/power_loss.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> Files;

struct Outcome {
  int rc;
  std::string log;
};

// The kind of each file call of the run the kill sweep learns from.
std::vector<FileCallKind> g_kinds;
void NoteKind(FileCallKind kind) { g_kinds.push_back(kind); }

bool EndsWith(const std::string& name, const char* ext) {
  const size_t n = strlen(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// A file a pack makes beside a base: a packed copy or a journal.
bool IsTemporary(const std::string& name) {
  for (const char* ext : {".TMP", ".TMI", ".TMH", ".TMT", ".TMJ"}) {
    if (EndsWith(name, ext)) return true;
  }
  return false;
}

// For the data file of a Squish base, or the header file of a JAM base, in
// `files`: the files whose contents make the base (the data file; the
// header, text and index files). Empty for any other name.
std::vector<std::string> FilesOfBase(const std::string& name, const Files& files) {
  if (EndsWith(name, ".SQD")) return {name};
  if (!EndsWith(name, ".jhr")) return {};
  const std::string stem = name.substr(0, name.size() - 4);
  std::vector<std::string> out = {name};
  for (const char* ext : {".jdt", ".jdx"}) {
    if (files.count(stem + ext)) out.push_back(stem + ext);
  }
  return out;
}

class FaultSweep : public DatedTempDirTest {
 protected:
  // The sweeps run a job hundreds of times; what a power loss leaves is
  // modelled from the syncs the job asks for, so the disk need not wait.
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetSyncsSkippedForTesting(true);
  }
  void TearDown() override {
    SetFileCallObserverForTesting(nullptr);
    SetSyncsSkippedForTesting(false);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    SetSwapByNameForTesting(true);
    DatedTempDirTest::TearDown();
  }

  Files Snapshot() {
    Files files;
    for (const auto& name : ListFolder(dir_)) {
      struct stat st;
      if (stat(Path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const auto& inner : ListFolder(Path(name))) {
          files[name + "/" + inner] = ReadBytes(Path(name + "/" + inner));
        }
      } else {
        files[name] = ReadBytes(Path(name));
      }
    }
    return files;
  }
  void Restore(const Files& files) {
    for (const auto& [name, bytes] : Snapshot()) remove(Path(name).c_str());
    for (const auto& [name, bytes] : files) WriteBytes(Path(name), bytes);
  }

  // Runs `job` with the log in memory and the console captured.
  Outcome Run(const std::function<int(FILE*)>& job) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* log = open_memstream(&buf, &len);
    testing::internal::CaptureStdout();
    int rc = job(log);
    testing::internal::GetCapturedStdout();
    fclose(log);
    Outcome out{rc, std::string(buf, len)};
    free(buf);
    return out;
  }

  // The sweep: `before` is the base, `after` what a clean run makes of it.
  // With `reasons`, a run whose log tells of a failure also gives the
  // system's reason for it.
  void Sweep(const Files& before, const std::function<int(FILE*)>& job, bool reasons = false) {
    Restore(before);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    ASSERT_EQ(0, Run(job).rc);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    ASSERT_GT(calls, 5u);
    // No code tells EIO from ENOSPC: the sanitizer build, which looks for
    // faults on the paths a failure takes, fails each call with one of them
    // and with EINTR, which is retried; the plain build checks the reason
    // given for all three.
    const std::vector<int> errors =
        kSanitizerBuild ? std::vector<int>{ENOSPC, EINTR} : std::vector<int>{ENOSPC, EIO, EINTR};
    for (int error : errors) {
      for (unsigned long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails with " +
                     strerror(error));
        Restore(before);
        SetFileFaultForTesting(CALL_ANY, n, error);
        Outcome faulted = Run(job);
        SetFileFaultForTesting(CALL_ANY, 0, 0);
        // (A look at the files that fails before the first write is taken for a
        // change by another program, which has no reason of its own to give.)
        if (reasons && error != EINTR && faulted.log.find_first_of("!*") != std::string::npos &&
            faulted.log.find("was changed by another program") == std::string::npos) {
          EXPECT_NE(std::string::npos, faulted.log.find(std::string(" DRAV ") + strerror(error)))
              << faulted.log;
        }
        Files now = Snapshot();
        if (now != after && now != before) {
          // Neither old nor done: only a state the next run completes, and
          // the failure must have been told.
          EXPECT_NE(std::string::npos, faulted.log.find_first_of("!*")) << faulted.log;
        }
        if (now == before && faulted.rc == 0) {
          // Nothing done: fine only when a line said why.
          EXPECT_NE(std::string::npos, faulted.log.find_first_of("!*")) << faulted.log;
        }
        Outcome clean = Run(job);
        EXPECT_EQ(0, clean.rc) << clean.log;
        EXPECT_TRUE(Snapshot() == after) << "faulted run:\n" << faulted.log << "clean run:\n"
                                         << clean.log;
      }
    }
  }

  // What a run finds in the folder: each file's name, mode, link count and
  // bytes.
  std::string Fingerprint() {
    std::string print;
    for (const auto& [name, bytes] : Snapshot()) {
      struct stat st;
      if (stat(Path(name).c_str(), &st) != 0) st = {};
      print += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
               std::to_string(bytes.size()) + ":";
      print.append(bytes.begin(), bytes.end());
    }
    return print;
  }

  // Kills the job after each file call in a child, then runs it clean. A
  // read, a look at a file's status, a lock or a sync changes no byte and no
  // name: killed after one, the run leaves what it left killed before it, so
  // it is killed only after the other calls (a first run, whole, tells their
  // kinds; the run is the same each time). The killed run is in a process of
  // its own, so this one is as it was before each clean run: a clean run on a
  // folder it has already completed, to the byte, would take the same path
  // again, and is left out.
  void KillSweep(const Files& before, const std::function<int(FILE*)>& job) {
    Restore(before);
    SetKillAfterFileCallForTesting(0);
    g_kinds.clear();
    SetFileCallObserverForTesting(NoteKind);
    ASSERT_EQ(0, Run(job).rc);
    SetFileCallObserverForTesting(nullptr);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    ASSERT_EQ(calls, g_kinds.size());
    std::set<std::string> completed;
    for (unsigned long n = 1; n <= calls; ++n) {
      const FileCallKind kind = g_kinds[n - 1];
      if (kind == CALL_READ || kind == CALL_STAT || kind == CALL_LOCK || kind == CALL_SYNC) continue;
      SCOPED_TRACE("killed after call " + std::to_string(n) + " of " + std::to_string(calls));
      Restore(before);
      pid_t pid = ForkQuietly();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        SetKillAfterFileCallForTesting(n);
        FILE* log = fopen("/dev/null", "w");
        _exit(job(log));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!completed.insert(Fingerprint()).second) continue;
      Outcome clean = Run(job);
      EXPECT_EQ(0, clean.rc) << clean.log;
      EXPECT_TRUE(Snapshot() == after) << clean.log;
    }
  }

  // Kills the job after each file call in a child, then builds every state a
  // power loss at that moment can leave (support/power_loss.h) and runs the
  // job clean on each: it must end with the clean result, and say so when it
  // found leftovers.
  void PowerLossSweep(const Files& before, const std::function<int(FILE*)>& job) {
    Restore(before);
    SetKillAfterFileCallForTesting(0);
    ASSERT_EQ(0, Run(job).rc);
    const Files after = Snapshot();
    const int states = ForEachPowerLossState(dir_, before, job, [&](const std::string& state) {
      SCOPED_TRACE(state);
      bool leftovers = false;
      for (const auto& name : ListFolder(dir_)) {
        if (IsTemporary(name)) leftovers = true;
      }
      Files lost = Snapshot();
      // A base whose files are all old or all new is whole; one that is
      // neither must have left what the next run completes it from.
      for (const auto& [name, bytes] : before) {
        const std::vector<std::string> files = FilesOfBase(name, before);
        if (files.empty()) continue;
        bool old_base = true, new_base = true;
        for (const std::string& f : files) {
          old_base = old_base && lost.count(f) && lost.at(f) == before.at(f);
          new_base = new_base && lost.count(f) && lost.at(f) == after.at(f);
        }
        EXPECT_TRUE(old_base || new_base || leftovers) << name << " is neither";
      }
      Outcome clean = Run(job);
      EXPECT_EQ(0, clean.rc) << clean.log;
      EXPECT_TRUE(Snapshot() == after) << clean.log;
      if (leftovers) {
        EXPECT_NE(std::string::npos, clean.log.find("interrupted")) << clean.log;
      }
    });
    EXPECT_GT(states, 10);
  }
};

int PackJob(const std::string& base, FILE* log, bool jam = false) {
  Options options{};
  int64_t total = 0;
  return PackArea("AREA", base.c_str(), log, options, &total, jam);
}

int LinkJob(const std::string& path, int type, FILE* log) {
  Options options;
  PresetOptions(&options);
  return LinkArea(&options, "AREA", path.c_str(), type, log);
}

Files PackBase() {
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  return {{"ECHO.SQD", in.BuildData()}, {"ECHO.SQI", in.BuildIndex()}};
}

// Two bases packed in one group.
int PackGroupJob(const std::string& dir, FILE* log) {
  std::vector<PackRequest> requests;
  for (std::string name : {"ECHO", "TWO"}) {
    requests.push_back({name, [dir, name](std::string* base, Options* options) {
                          *base = dir + "/" + name;
                          *options = Options{};
                          return true;
                        }});
  }
  int areas = 0;
  int64_t saved = 0;
  bool failed_call = false;
  PackAreas(requests, log, &areas, &saved, &failed_call);
  return failed_call ? PACK_CALL_FAILED : 0;
}

Files GroupBase() {
  Files files = PackBase();
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.messages[0].text = "another\r";
  files["TWO.SQD"] = in.BuildData();
  files["TWO.SQI"] = in.BuildIndex();
  return files;
}

// A JAM base of four messages: the second deleted; the fourth replies to
// the first through the second. A reader has a place in its last-read file.
Files JamPackBase() {
  JamBuilder b;
  JamTestMessage m;
  m.text = "first\r";
  m.reply_1st = 2;
  b.Add(m);
  m = JamTestMessage();
  m.attribute = JAM_MSG_DELETED;
  m.reply_to = 1;
  m.reply_next = 4;
  b.Add(m);
  m = JamTestMessage();
  m.text = "third\r";
  b.Add(m);
  m = JamTestMessage();
  m.text = "fourth\r";
  m.reply_to = 1;
  b.Add(m);
  b.last_read.push_back({0x1234, 1, 3, 4});
  b.Build();
  std::vector<uint8_t> jlr(JAMLREAD_SIZE);
  EncodeJamlread(&b.last_read[0], jlr.data());
  return {{"ECHO.jhr", b.jhr}, {"ECHO.jdt", b.jdt}, {"ECHO.jdx", b.jdx}, {"ECHO.jlr", jlr}};
}

// A JAM base and a Squish base packed in one group.
int PackMixedGroupJob(const std::string& dir, FILE* log) {
  std::vector<PackRequest> requests;
  for (std::string name : {"ECHO", "TWO"}) {
    requests.push_back({name,
                        [dir, name](std::string* base, Options* options) {
                          *base = dir + "/" + name;
                          *options = Options{};
                          return true;
                        },
                        name == "ECHO"});
  }
  int areas = 0;
  int64_t saved = 0;
  bool failed_call = false;
  PackAreas(requests, log, &areas, &saved, &failed_call);
  return failed_call ? PACK_CALL_FAILED : 0;
}

Files MixedGroupBase() {
  Files files = JamPackBase();
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  files["TWO.SQD"] = in.BuildData();
  files["TWO.SQI"] = in.BuildIndex();
  return files;
}

Files LinkBase() {
  SquishBuilder b;
  for (const char* id : {"aa", "bb", "cc"}) {
    TestMessage m;
    m.control = Kludges(std::string("1:2/3 ") + id, id[0] == 'a' ? "" : "1:2/3 aa");
    b.Add(m);
  }
  return {{"ECHO.SQD", b.BuildData()}, {"ECHO.SQI", b.BuildIndex()}};
}

Files MsgFolder() {
  Files files;
  TestMsgFile m;
  m.text = MsgText("2:5020/1 aaaa");
  files["local/1.MSG"] = BuildMsgFile(m);
  m.text = MsgText("2:5020/1 bbbb", "2:5020/1 aaaa");
  files["local/2.MSG"] = BuildMsgFile(m);
  m.text = MsgText("", "2:5020/1 bbbb");
  files["local/5.MSG"] = BuildMsgFile(m);
  return files;
}

}  // namespace

TEST_F(FaultSweep, PackSwappingByName) {
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); }, true);
}

TEST_F(FaultSweep, PackRewritingInPlace) {
  SetSwapByNameForTesting(false);
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); }, true);
}

// A group: every step is made durable for both bases at once.
TEST_F(FaultSweep, PackGroup) {
  Sweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); }, true);
}

TEST_F(FaultSweep, PackGroupKilledAfterEveryCall) {
  KillSweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); });
}

TEST_F(FaultSweep, PackGroupPowerLostAfterEveryCall) {
  PowerLossSweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); });
}

TEST_F(FaultSweep, LinkSquish) {
  Sweep(LinkBase(), [&](FILE* log) { return LinkJob(Path("ECHO"), STORAGE_SQUISH, log); },
        true);
}

TEST_F(FaultSweep, LinkMsgFolder) {
  mkdir(Path("local").c_str(), 0755);
  Sweep(MsgFolder(), [&](FILE* log) { return LinkJob(Path("local"), STORAGE_MSG, log); },
        true);
}

// The sweeps of a job in both ways of exchanging a base's files are tests of
// their own, so that ctest runs them side by side.
TEST_F(FaultSweep, PackKilledAfterEveryCallSwappingByName) {
  KillSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, PackKilledAfterEveryCallRewritingInPlace) {
  SetSwapByNameForTesting(false);
  KillSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, LinkKilledAfterEveryCall) {
  KillSweep(LinkBase(), [&](FILE* log) { return LinkJob(Path("ECHO"), STORAGE_SQUISH, log); });
}

TEST_F(FaultSweep, LinkMsgFolderKilledAfterEveryCall) {
  mkdir(Path("local").c_str(), 0755);
  KillSweep(MsgFolder(), [&](FILE* log) { return LinkJob(Path("local"), STORAGE_MSG, log); });
}

TEST_F(FaultSweep, PackPowerLostAfterEveryCallSwappingByName) {
  PowerLossSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, PackPowerLostAfterEveryCallRewritingInPlace) {
  SetSwapByNameForTesting(false);
  PowerLossSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

// A base without an index: the new one is made, not copied over.
TEST_F(FaultSweep, PackPowerLostAfterEveryCallWithoutIndex) {
  Files base = PackBase();
  base.erase("ECHO.SQI");
  PowerLossSweep(base, [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, PackJamSwappingByName) {
  Sweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); }, true);
}

TEST_F(FaultSweep, PackJamRewritingInPlace) {
  SetSwapByNameForTesting(false);
  Sweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); }, true);
}

TEST_F(FaultSweep, PackJamKilledAfterEveryCallSwappingByName) {
  KillSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
}

TEST_F(FaultSweep, PackJamKilledAfterEveryCallRewritingInPlace) {
  SetSwapByNameForTesting(false);
  KillSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
}

TEST_F(FaultSweep, PackJamPowerLostAfterEveryCallSwappingByName) {
  PowerLossSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
}

TEST_F(FaultSweep, PackJamPowerLostAfterEveryCallRewritingInPlace) {
  SetSwapByNameForTesting(false);
  PowerLossSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
}

// A JAM base and a Squish base in one group: every step made durable for
// both at once.
TEST_F(FaultSweep, PackMixedGroup) {
  Sweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); }, true);
}

TEST_F(FaultSweep, PackMixedGroupKilledAfterEveryCall) {
  KillSweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); });
}

TEST_F(FaultSweep, PackMixedGroupPowerLostAfterEveryCall) {
  PowerLossSweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); });
}
