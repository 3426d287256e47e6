// LINK and PACK end to end on a small system with a text configuration: the
// built program, on Squish bases and *.MSG folders built here. The retention
// rule reads the real date: message dates are set relative to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/config_builder.h"
#include "support/jam_builder.h"
#include "support/msg_folder_builder.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

std::string Area(const std::string& name) { return Formatted("%-30s: ", name.c_str()); }

// A linked area's line when the output is no terminal.
std::string AreaLinked(unsigned messages, unsigned links) {
  return Formatted("%5u Message(s), %5u link(s) established.\n", messages, links);
}

// The system: the configuration file "config", which includes "areas.cfg"
// (the folder comes from a variable, echo defaults give a purge age of 30
// days), and these areas, in this order:
//
//   NETMAIL    NetmailArea, *.MSG folder net/: 2 messages, 1 link
//   NET.SQ     NetmailArea, Squish netsq: 1 message of 2000, kept (no purge age)
//   ECHO.ONE   EchoArea, Squish echo (keep_days 0): 3 messages, 2 links; the
//              first, of 2000, goes with the purge age 30
//   ECHO.KEEP  EchoArea -p 60, Squish keep with keep_days 30: the area's -p
//              wins, the message of 45 days stays
//   LOCAL      LocalArea, *.MSG folder local/: 2 messages, 1 link
//   BAD        BadArea, Squish "Bad", on disk bad.sqd: empty
//   DUPES      DupeArea passthrough: never worked on
//   JAM.AREA   EchoArea -b Jam, JAM base jam: 3 messages, 2 links; undated,
//              they stay under the purge age
class FidoConfigE2e : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteText(Path("config"),
              "# the text configuration of a test system\n"
              "Address 2:5020/1\n"
              "set SPOOL=" + dir_ + "\n"
              "if \"[SPOOL]\"!=\"\"\n"
              "  include areas.cfg\n"
              "endif\n");
    WriteText(Path("areas.cfg"),
              "NetmailArea NETMAIL [SPOOL]/net -b Msg\n"
              "NetmailArea NET.SQ  [SPOOL]/netsq\n"
              "EchoAreaDefaults -b Squish -p 30 -dupeCheck move\n"
              "EchoArea ECHO.ONE  [SPOOL]/echo 2:5020/2 2:5020/3\n"
              "EchoArea ECHO.KEEP [SPOOL]/keep -p 60\n"
              "LocalArea LOCAL    [SPOOL]/local -b Msg   # a *.MSG folder\n"
              "BadArea BAD        [SPOOL]/Bad\n"
              "DupeArea DUPES     passthrough\n"
              "EchoArea JAM.AREA  [SPOOL]/jam -b Jam\n");
    MsgFolder("net", "1:1/1 1");
    MsgFolder("local", "2:5020/1 aa");

    TestMessage old_net = DatedMessage("netmail\r", MakeStamp(1, 1, 2000));
    netsq_.Add(old_net).Write(Path("netsq"));

    echo_.base.uid = 10;
    const uint32_t recent = DaysAgo(2), old = MakeStamp(1, 1, 2000);
    TestMessage m = DatedMessage("first\r", old);
    m.control = Kludges("2:5020/1 1");
    echo_.Add(m);
    m = DatedMessage("second\r", recent);
    m.control = Kludges("2:5020/2 2", "2:5020/1 1");
    echo_.Add(m);
    m = DatedMessage("third\r", recent);
    m.control = Kludges("", "2:5020/2 2");
    echo_.Add(m);
    echo_.Write(Path("echo"));

    ThreeMessageBase(DaysAgo(2), DaysAgo(45), &keep_, &keep_packed_);
    keep_.Write(Path("keep"));
    // Under -p 60 all three stay; only the spare space goes.
    keep_packed_ = SquishBuilder();
    keep_packed_.base = keep_.base;
    for (TestMessage m : keep_.messages) {
      m.spare = 0;
      keep_packed_.Add(m);
    }
    SquishBuilder().Write(Path("bad"), ".sqd", ".sqi");

    JamTestMessage j;
    j.msgid = "2:5020/1 11";
    jam_.Add(j);
    j.msgid = "2:5020/2 12";
    j.reply = "2:5020/1 11";
    jam_.Add(j);
    j.msgid = "";
    j.reply = "2:5020/1 11";
    jam_.Add(j);
    jam_.Write(Path("jam"));
  }
  // The header file of JAM.AREA as LINK must leave it.
  std::vector<uint8_t> LinkedJam() {
    std::vector<uint8_t> jhr = jam_.jhr;
    SetJamLinks(&jhr, jam_.hdr_offsets[0], 0, 2, 0);
    SetJamLinks(&jhr, jam_.hdr_offsets[1], 1, 0, 3);
    SetJamLinks(&jhr, jam_.hdr_offsets[2], 1, 0, 0);
    PutLe32(&jhr[JAMBASE_MOD_COUNTER_OFS], 1);
    return jhr;
  }

  // Two message files, 1.MSG and 2.MSG, the second answering the first.
  void MsgFolder(const std::string& folder, const std::string& msgid) {
    mkdir(Path(folder).c_str(), 0755);
    TestMsgFile m;
    m.text = MsgText(msgid);
    WriteBytes(Path(folder + "/1.MSG"), BuildMsgFile(m));
    m.text = MsgText("", msgid);
    WriteBytes(Path(folder + "/2.MSG"), BuildMsgFile(m));
  }
  uint16_t ReplyTo(const std::string& msg_file) { return GetLe16(&ReadBytes(Path(msg_file))[184]); }
  UMSGID SquishReplyTo(const std::string& data_file, int k, const SquishBuilder& b) {
    return GetLe32(&ReadBytes(Path(data_file))[size_t(b.frame_offsets[k]) + SQHDR_SIZE + XMSG_REPLYTO_OFS]);
  }

  DravRun Run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    DravRun run = RunDravIn(dir_, args, env);
    EXPECT_EQ("", run.errors);
    return run;
  }
  Lines Log() { return LogMessages(Path("DRAV.LOG")); }

  SquishBuilder netsq_, echo_, keep_, keep_packed_;
  JamBuilder jam_;
};

}  // namespace

TEST_F(FidoConfigE2e, LinkAllLinksEveryAreaButTheNetmailAreas) {
  DravRun run = Run({"LINK", "-a", "-cconfig", "-v"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + Area("ECHO.ONE") + AreaLinked(3, 2) + Area("ECHO.KEEP") +
                AreaLinked(3, 0) + Area("LOCAL") + AreaLinked(2, 1) + Area("BAD") + "Empty.\n" +
                Area("JAM.AREA") + AreaLinked(3, 2),
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " ECHO.ONE:     2 link(s) established",
                   " ECHO.KEEP:     0 link(s) established", " LOCAL:     1 link(s) established",
                   " BAD: Empty.", " JAM.AREA:     2 link(s) established", " End."}),
            Log());
  EXPECT_EQ(1u, SquishReplyTo("echo.SQD", 1, echo_));
  EXPECT_EQ(2u, SquishReplyTo("echo.SQD", 2, echo_));
  EXPECT_EQ(1, ReplyTo("local/2.MSG"));
  EXPECT_EQ(0, ReplyTo("net/2.MSG"));
  EXPECT_EQ(LinkedJam(), ReadBytes(Path("jam.jhr")));
}

TEST_F(FidoConfigE2e, LinkNetmailLinksTheNetmailAreasFirstThenTheTossList) {
  // Names of any kind, in any case; passthrough areas are unknown.
  WriteText(Path("echotoss.log"), "local\njam.area\nnet.sq\nDUPES\necho.one\n");
  DravRun run = Run({"LINK", "-n", "-cconfig", "-fechotoss.log"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + Area("NETMAIL") + AreaLinked(2, 1) + Area("NET.SQ") + AreaLinked(1, 0) +
                Area("LOCAL") + AreaLinked(2, 1) + Area("JAM.AREA") + AreaLinked(3, 2) +
                Area("NET.SQ") + AreaLinked(1, 0) + Area("ECHO.ONE") + AreaLinked(3, 2),
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " Reading file echotoss.log.",
                   "!Area 'DUPES' unknown", " End."}),
            Log());
  EXPECT_EQ(LinkedJam(), ReadBytes(Path("jam.jhr")));
  EXPECT_EQ(1, ReplyTo("net/2.MSG"));
  EXPECT_EQ(1, ReplyTo("local/2.MSG"));
  EXPECT_EQ(2u, SquishReplyTo("echo.SQD", 2, echo_));
}

TEST_F(FidoConfigE2e, PackPacksEverySquishAreaWithTheAreasPurgeAge) {
  const std::vector<uint8_t> netsq_data = ReadBytes(Path("netsq.SQD"));
  // ECHO.ONE loses its first message to the purge age; the header keeps 0.
  SquishBuilder echo_packed;
  echo_packed.base = echo_.base;
  for (int k : {1, 2}) {
    TestMessage m = echo_.messages[size_t(k)];
    m.umsgid = UMSGID(k + 1);
    echo_packed.Add(m);
  }
  const std::vector<uint8_t> echo_expected = echo_packed.BuildData();

  DravRun run = Run({"PACK", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  // ECHO.ONE drops a message of 290 bytes, ECHO.KEEP 150 bytes of spare space.
  EXPECT_EQ(std::string(kBanner) +
                "NET.SQ                        : Old:       530; New:       530; Saved: 0%\n"
                "ECHO.ONE                      : Old:      1145; New:       855; Saved: 25%\n"
                "ECHO.KEEP                     : Old:      1218; New:      1068; Saved: 12%\n"
                "BAD                           : Old:       256; New:       256; Saved: 0%\n"
                "JAM.AREA                      : Old:      1490; New:      1490; Saved: 0%\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACK", " Summary: 5 areas, 440 bytes saved.",
                   " End."}),
            Log());
  EXPECT_EQ(netsq_data, ReadBytes(Path("netsq.SQD")));  // netmail takes no echo defaults
  EXPECT_EQ(echo_expected, ReadBytes(Path("echo.SQD")));
  EXPECT_EQ(echo_packed.BuildIndex(), ReadBytes(Path("echo.SQI")));
  EXPECT_EQ(0, GetLe16(&ReadBytes(Path("echo.SQD"))[SQBASE_KEEP_DAYS_OFS]));
  // ECHO.KEEP's header says 30 days, its area 60: the area's counts, and the
  // header keeps its own.
  EXPECT_EQ(keep_packed_.BuildData(), ReadBytes(Path("keep.SQD")));
  // JAM.AREA keeps every message, where it is: nothing is written.
  EXPECT_EQ(jam_.jhr, ReadBytes(Path("jam.jhr")));
  EXPECT_EQ(jam_.jdt, ReadBytes(Path("jam.jdt")));
  EXPECT_EQ(jam_.jdx, ReadBytes(Path("jam.jdx")));
}

TEST_F(FidoConfigE2e, PackTossListNamesSquishAndJamAreasOfAnyKind) {
  WriteText(Path("echotoss.log"), "Net.Sq\nNETMAIL\nJAM.AREA\nbad\n");
  DravRun run = Run({"PACK", "-cconfig", "-fechotoss.log", "-v"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) +
                "NET.SQ                        : Old:       530; New:       530; Saved: 0%\n"
                "JAM.AREA                      : Old:      1490; New:      1490; Saved: 0%\n"
                "BAD                           : Old:       256; New:       256; Saved: 0%\n",
            run.output);
  // Packed in one group: what the packing found, then the reports.
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACK", " Reading file echotoss.log.",
                   " Area BAD is empty",
                   " NET.SQ: kept 1 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                   " NET.SQ: 0% saved",
                   " JAM.AREA: kept 3 message(s), dropped 0 deleted, 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                   " JAM.AREA: 0% saved",
                   " BAD: kept 0 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged", " BAD: 0% saved", " Summary: 3 areas, 0 bytes saved.",
                   " End."}),
            Log());
  EXPECT_TRUE(FileExists(Path("bad.sqd")));
  EXPECT_EQ(echo_.BuildData(), ReadBytes(Path("echo.SQD")));  // not named: untouched
}

TEST_F(FidoConfigE2e, AFaultyConfigurationStopsTheRunWithExitCode2) {
  WriteText(Path("areas.cfg"), "EchoArea A [SPOOL]/a\nEchoArea B [SPOOL]/b -b Hudson\n");
  const std::string fault =
      "Error in areas.cfg, line 2: unknown storage type 'Hudson' after -b (Squish, Msg or Jam)";
  for (const char* command : {"LINK", "PACK"}) {
    SCOPED_TRACE(command);
    unlink(Path("DRAV.LOG").c_str());
    DravRun run = Run({command, "-cconfig", std::string(command) == "LINK" ? "-a" : "-v"});
    EXPECT_EQ(2, run.exit_code);
    EXPECT_EQ(std::string(kBanner) + fault + "\n", run.output);
    EXPECT_EQ((Lines{" Begin, version 1.04", "*" + fault, " End."}), Log());
  }
  // A command in back quotes is not run; the run goes on.
  WriteText(Path("areas.cfg"), "EchoArea A `touch ran`\n");
  unlink(Path("DRAV.LOG").c_str());
  DravRun run = Run({"PACK", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_FALSE(FileExists(Path("ran")));
  EXPECT_EQ((Lines{" Begin, version 1.04",
                   "!areas.cfg, line 1: command in back quotes not run, line passed over",
                   " Command: PACK", " Summary: 0 areas, 0 bytes saved.", " End."}),
            Log());
}

TEST_F(FidoConfigE2e, FidoconfigNamesTheFileOnlyWhenNoDefaultFileExists) {
  WriteText(Path("echotoss.log"), "");
  const std::vector<std::pair<std::string, std::string>> env = {{"FIDOCONFIG", Path("config")}};
  // No FASTECHO.CFG in any letter case: FIDOCONFIG is read.
  DravRun run = Run({"LINK", "-a", "-fechotoss.log"}, env);
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + Area("ECHO.ONE") + AreaLinked(3, 2) + Area("ECHO.KEEP") +
                AreaLinked(3, 0) + Area("LOCAL") + AreaLinked(2, 1) + Area("BAD") + "Empty.\n" +
                Area("JAM.AREA") + AreaLinked(3, 2),
            run.output);

  // -c is used as given, even when it names nothing.
  run = Run({"PACK", "-cnone.cfg"}, env);
  EXPECT_EQ(2, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + "Can't open Fastecho configuration file none.cfg!\nNo such file or directory\n", run.output);

  // A default file in another letter case is the configuration.
  WriteBytes(Path("fastecho.cfg"), ConfigBuilder().Area("BIN", 2, Path("bin")).Build());
  run = Run({"PACK"}, env);
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + Area("BIN") + "Unable to open data file for area BIN (" +
                Path("bin") + ".SQD)\nNo such file or directory\n",
            run.output);
  unlink(Path("fastecho.cfg").c_str());

  // Neither: today's message; an empty FIDOCONFIG is none.
  for (const auto& none : {std::vector<std::pair<std::string, std::string>>{},
                           std::vector<std::pair<std::string, std::string>>{{"FIDOCONFIG", ""}}}) {
    run = Run({"PACK"}, none);
    EXPECT_EQ(2, run.exit_code);
    EXPECT_EQ(std::string(kBanner) + "Can't open Fastecho configuration file FASTECHO.CFG!\nNo such file or directory\n",
              run.output);
  }
}
