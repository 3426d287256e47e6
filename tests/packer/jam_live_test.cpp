// PACK and LINK of a JAM base beside a tosser that is held after each step of
// storing a message: under its lock (text, header, index), after it, and
// after its unlocked last write of the header block. Nothing may be lost,
// the base must stay whole, and the links right.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/fido_config.h"  // STORAGE_JAM
#include "driver/command_line.h"
#include "jam/formats.h"
#include "linker/link_area.h"
#include "msgbase/base_files.h"
#include "packer/pack_area.h"
#include "platform/base_lock.h"
#include "support/jam_builder.h"
#include "support/jam_check.h"
#include "support/jam_writer.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

struct HeldRun {
  int rc = -1;
  std::vector<std::string> log;
};

class JamLiveTest : public DatedTempDirTest {
 protected:
  // Runs PACK or LINK of the base in a child process: this one holds the
  // tosser's lock, which its own calls would share, and drop at a close.
  HeldRun RunBeside(bool link) {
    remove(Path("log").c_str());
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(90);
      SetLockWaitForTesting(100);
      SetLeaseWaitForTesting(50);
      FILE* log = fopen(Path("log").c_str(), "w");
      Options options;
      PresetOptions(&options);
      int64_t saved = 0;
      const int rc = link ? LinkArea(&options, "AREA", Path("ECHO").c_str(), STORAGE_JAM, log)
                          : PackArea("AREA", Path("ECHO").c_str(), log, options, &saved, true);
      fclose(log);
      _exit(rc);
    }
    HeldRun run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.rc = WEXITSTATUS(status);
    run.log = LogMessages(Path("log"));
    return run;
  }

  // A base of three messages: "root", a deleted one, and "b" that replies to
  // root; linked.
  void WriteBase() {
    JamBuilder b;
    JamTestMessage m;
    m.msgid = "2:5020/9 root";
    m.text = "TOKEN:root\r";
    m.reply_1st = 3;
    b.Add(m);
    m = JamTestMessage();
    m.attribute = JAM_MSG_DELETED;
    b.Add(m);
    m = JamTestMessage();
    m.msgid = "2:5020/9 b";
    m.reply = "2:5020/9 root";
    m.text = "TOKEN:b\r";
    m.reply_to = 1;
    b.Add(m);
    b.Write(Path("ECHO"));
  }

  static JamWriterMessage Reply(const std::string& token) {
    JamWriterMessage m;
    m.token = token;
    m.msgid = "2:5020/9 " + token;
    m.reply = "2:5020/9 root";
    return m;
  }
};

}  // namespace

TEST_F(JamLiveTest, TosserHeldAfterEachStepLosesNothing) {
  for (bool link : {false, true}) {
    for (int step = JAM_STEP_TEXT; step <= JAM_STEP_HEADER_BLOCK; ++step) {
      SCOPED_TRACE(std::string(link ? "LINK" : "PACK") + " after step " + std::to_string(step));
      for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
      WriteBase();
      JamWriter* w = OpenJamWriter(Path("ECHO"));
      ASSERT_NE(nullptr, w);
      HeldRun run;
      bool held = false;
      SetJamWriterHook(w, [&](int at) {
        if (at != step || held) return;
        held = true;
        run = RunBeside(link);
      });
      ASSERT_EQ(0, StoreJamMessage(w, Reply("held")));
      ASSERT_EQ(0, StoreJamMessage(w, Reply("next")));
      ASSERT_EQ(0, CloseJamWriter(w));
      ASSERT_TRUE(held);
      const bool locked = step <= JAM_STEP_INDEX;
      if (link) {
        // Under the tosser's lock LINK waits, then passes the base over; once
        // the lock is let go it links what it finds, the files open or not.
        EXPECT_EQ(0, run.rc);
        ASSERT_EQ(locked ? 1u : 0u, run.log.size()) << run.log[0];
      } else {
        // The tosser has the files open: PACK passes the base over.
        EXPECT_EQ(3, run.rc);
        const std::string line = "*Area AREA is in use by another program (" + Path("ECHO.jhr") +
                                 (locked ? " is locked" : " is open") + "), skipped";
        EXPECT_EQ(std::vector<std::string>{line}, run.log);
      }
      JamBaseReport report = CheckJamBase(Path("ECHO"));
      EXPECT_TRUE(report.ok) << report.problem;
      EXPECT_EQ((std::vector<std::string>{"root", "b", "held", "next"}), report.tokens);
      EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 5}), report.numbers);
      EXPECT_EQ(4u, report.active_msgs);
      EXPECT_EQ((std::vector<std::string>{"ECHO.jdt", "ECHO.jdx", "ECHO.jhr", "ECHO.jlr", "log"}),
                ListFolder(dir_));

      // Once the tosser is done, a pack and a link leave every message, with
      // its number, linked.
      run = RunBeside(false);
      EXPECT_EQ(0, run.rc) << (run.log.empty() ? "" : run.log[0]);
      run = RunBeside(true);
      EXPECT_EQ(0, run.rc);
      report = CheckJamBase(Path("ECHO"), true);
      EXPECT_TRUE(report.ok) << report.problem;
      EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 5}), report.numbers);
      EXPECT_EQ(1u, report.base_msg_num);
      EXPECT_EQ(6u, report.next_number);
    }
  }
}
