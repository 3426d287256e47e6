// Every file call of a PACK run and of a LINK run (Squish and *.MSG) failed in
// turn, with ENOSPC, EIO and EINTR, and the process killed after each call:
// no crash, the base unchanged, done, or left for the next run to complete; a
// log line for every failure that shows; and a clean run afterwards that gives
// the clean result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "driver/command_line.h"
#include "linker/link_area.h"
#include "packer/pack_area.h"
#include "platform/clock.h"
#include "platform/sys_file.h"
#include "support/msg_folder_builder.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> Files;

struct Outcome {
  int rc;
  std::string log;
};

class FaultSweep : public DatedTempDirTest {
 protected:
  void TearDown() override {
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
    for (int error : {ENOSPC, EIO, EINTR}) {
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

  // Kills the job after each file call in a child, then runs it clean.
  void KillSweep(const Files& before, const std::function<int(FILE*)>& job) {
    Restore(before);
    SetKillAfterFileCallForTesting(0);
    ASSERT_EQ(0, Run(job).rc);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    for (unsigned long n = 1; n <= calls; ++n) {
      SCOPED_TRACE("killed after call " + std::to_string(n) + " of " + std::to_string(calls));
      Restore(before);
      pid_t pid = fork();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        SetKillAfterFileCallForTesting(n);
        FILE* log = fopen("/dev/null", "w");
        _exit(job(log));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      Outcome clean = Run(job);
      EXPECT_EQ(0, clean.rc) << clean.log;
      EXPECT_TRUE(Snapshot() == after) << clean.log;
    }
  }
};

int PackJob(const std::string& base, FILE* log) {
  Options options{};
  int64_t total = 0;
  return PackArea("AREA", base.c_str(), log, options, &total);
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
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, PackRewritingInPlace) {
  SetSwapByNameForTesting(false);
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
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

TEST_F(FaultSweep, PackKilledAfterEveryCall) {
  for (bool swap_by_name : {true, false}) {
    SetSwapByNameForTesting(swap_by_name);
    KillSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
  }
}

TEST_F(FaultSweep, LinkKilledAfterEveryCall) {
  KillSweep(LinkBase(), [&](FILE* log) { return LinkJob(Path("ECHO"), STORAGE_SQUISH, log); });
}

TEST_F(FaultSweep, LinkMsgFolderKilledAfterEveryCall) {
  mkdir(Path("local").c_str(), 0755);
  KillSweep(MsgFolder(), [&](FILE* log) { return LinkJob(Path("local"), STORAGE_MSG, log); });
}
