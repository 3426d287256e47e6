// LINK of JAM areas end to end: the built program on text configurations and
// JAM bases built here, their files compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/le.h"
#include "support/jam_builder.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

std::string JamArea(const std::string& name) { return Formatted("%-30s: ", name.c_str()); }

std::string JamLinked(unsigned messages, unsigned links) {
  return Formatted("%5u Message(s), %5u link(s) established.\n", messages, links);
}

// One message of a test base: its kludges, the links its header carries
// before LINK, and those it must carry after, for a run without and with -s.
struct JamCase {
  bool absent;
  bool deleted;
  const char* msgid;
  const char* reply;
  uint32_t before[3];
  uint32_t after[3];
  uint32_t after_fast[3];
};

// The main base, numbers 11 to 21 (BaseMsgNum 11, as a pack leaves it):
// message A (11) answered by 12, 16 and 19, whose chain passes through all
// three; B (12) answered by 15; D (19) by 20; E (21) by 18, which is stored
// before it (with -s not linked). 13 is a number without a message, 14 a
// deleted reply to A that takes no part and keeps its stale links. 17's
// links name the deleted 14, a number before the base and one past it: all
// go. 18's stale
// link to 12 names a message and stays where 18 gains nothing (-s).
const JamCase kTalk[] = {
    {false, false, "2:5020/1 a", "", {0, 0, 0}, {0, 12, 0}, {0, 12, 0}},              // 11
    {false, false, "2:5020/1 b", "2:5020/1 a", {0, 0, 0}, {11, 15, 16}, {11, 15, 16}},  // 12
    {true, false, "", "", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},                            // 13
    {false, true, "2:5020/1 c", "2:5020/1 a", {11, 0, 99}, {11, 0, 99}, {11, 0, 99}},   // 14
    {false, false, "", "2:5020/1 b", {0, 0, 0}, {12, 0, 0}, {12, 0, 0}},               // 15
    {false, false, "", "2:5020/1 a", {0, 0, 13}, {11, 0, 19}, {11, 0, 19}},            // 16
    {false, false, "", "", {14, 5, 200}, {0, 0, 0}, {0, 0, 0}},                        // 17
    {false, false, "", "2:5020/1 e", {12, 0, 0}, {21, 0, 0}, {12, 0, 0}},              // 18
    {false, false, "2:5020/1 d", "2:5020/1 a", {0, 0, 0}, {11, 20, 0}, {11, 20, 0}},    // 19
    {false, false, "", "2:5020/1 d", {0, 0, 0}, {19, 0, 0}, {19, 0, 0}},               // 20
    {false, false, "2:5020/1 e", "", {0, 0, 0}, {0, 18, 0}, {0, 0, 0}},                // 21
};

class JamLinkE2e : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The configuration names the folder and the base in capitals; the disk
    // holds them in lower case, as the tosser on Linux writes them.
    WriteText(Path("config"),
              "EchoAreaDefaults -b Jam -p 30\n"
              "EchoArea JAM.TALK   " + dir_ + "/JamAreas/TALK\n"
              "EchoArea JAM.UPPER  " + dir_ + "/upper\n"
              "EchoArea JAM.EMPTY  " + dir_ + "/empty\n"
              "EchoArea JAM.NOLINK " + dir_ + "/nolink -nolink\n"
              "EchoArea JAM.NEW    " + dir_ + "/new\n"
              "EchoArea JAM.PASS   " + dir_ + "/upper -pass\n"
              "LocalArea SQUISH    " + dir_ + "/squish -b Squish -pass\n");
    mkdir(Path("jamareas").c_str(), 0755);
    talk_.base.base_msg_num = 11;
    for (const JamCase& c : kTalk) {
      JamTestMessage m;
      m.absent = c.absent;
      m.attribute = c.deleted ? JAM_MSG_DELETED : 0;
      m.msgid = c.msgid;
      m.reply = c.reply;
      m.reply_to = c.before[0];
      m.reply_1st = c.before[1];
      m.reply_next = c.before[2];
      m.text = std::string("text of ") + c.msgid + "\r";
      talk_.Add(m);
    }
    talk_.last_read.push_back({0x12345678, 1, 15, 17});
    talk_.Write(Path("jamareas/talk"));
    // Ten replies to one message, more than a Squish header could list; the
    // extensions in capitals.
    JamTestMessage m;
    m.msgid = "1:2/3 root";
    upper_.Add(m);
    m.msgid = "";
    m.reply = "1:2/3 root";
    for (int k = 0; k < 10; ++k) upper_.Add(m);
    upper_.Write(Path("upper"), ".JHR", ".JDT", ".JDX", ".JLR");
    JamBuilder().Write(Path("empty"));
    nolink_.Add(upper_.messages[0]).Add(upper_.messages[1]);
    nolink_.Write(Path("nolink"));
  }

  // The header file of JAM.TALK as LINK must leave it (`fast`: with -s).
  std::vector<uint8_t> TalkAfter(bool fast) const {
    std::vector<uint8_t> jhr = talk_.jhr;
    for (size_t k = 0; k < talk_.messages.size(); ++k) {
      if (kTalk[k].absent) continue;
      const uint32_t* l = fast ? kTalk[k].after_fast : kTalk[k].after;
      SetJamLinks(&jhr, talk_.hdr_offsets[k], l[0], l[1], l[2]);
    }
    PutLe32(&jhr[JAMBASE_MOD_COUNTER_OFS], 1);
    return jhr;
  }
  std::vector<uint8_t> UpperAfter() const {
    std::vector<uint8_t> jhr = upper_.jhr;
    SetJamLinks(&jhr, upper_.hdr_offsets[0], 0, 2, 0);
    for (uint32_t k = 1; k <= 10; ++k) {
      SetJamLinks(&jhr, upper_.hdr_offsets[k], 1, 0, k < 10 ? k + 2 : 0);
    }
    PutLe32(&jhr[JAMBASE_MOD_COUNTER_OFS], 1);
    return jhr;
  }
  // Every file of the bases but the header files is as it was built.
  void ExpectOnlyHeadersChanged() {
    EXPECT_EQ(talk_.jdt, ReadBytes(Path("jamareas/talk.jdt")));
    EXPECT_EQ(talk_.jdx, ReadBytes(Path("jamareas/talk.jdx")));
    EXPECT_EQ(std::vector<uint8_t>({0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 15, 0, 0, 0, 17, 0, 0, 0}),
              ReadBytes(Path("jamareas/talk.jlr")));
    EXPECT_EQ(upper_.jdt, ReadBytes(Path("upper.JDT")));
    EXPECT_EQ(upper_.jdx, ReadBytes(Path("upper.JDX")));
    EXPECT_EQ(nolink_.jhr, ReadBytes(Path("nolink.jhr")));
  }
  DravRun Run(const std::vector<std::string>& args) {
    DravRun run = RunDravIn(dir_, args);
    EXPECT_EQ("", run.errors);
    return run;
  }
  Lines Log() { return LogMessages(Path("DRAV.LOG")); }

  JamBuilder talk_, upper_, nolink_;
};

TEST_F(JamLinkE2e, LinksEveryJamAreaAndRelinkWritesNothing) {
  DravRun run = Run({"LINK", "-a", "-cconfig", "-v"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + JamArea("JAM.TALK") + JamLinked(10, 6) + JamArea("JAM.UPPER") +
                JamLinked(11, 10) + JamArea("JAM.EMPTY") + "Empty.\n" + JamArea("JAM.NOLINK") +
                "Not linked (-nolink).\n" + JamArea("JAM.NEW") + "No message base yet.\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " JAM.TALK:     6 link(s) established",
                   " JAM.UPPER:    10 link(s) established", " JAM.EMPTY: Empty.",
                   " JAM.NOLINK: not linked, the configuration says so (-nolink)",
                   " JAM.NEW: no message base yet (" + dir_ + "/new), passed over", " End."}),
            Log());
  EXPECT_EQ(TalkAfter(false), ReadBytes(Path("jamareas/talk.jhr")));
  EXPECT_EQ(UpperAfter(), ReadBytes(Path("upper.JHR")));
  ExpectOnlyHeadersChanged();

  // The links are in place: a second run writes no byte, ModCounter included.
  run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(std::string(kBanner) + JamArea("JAM.TALK") + JamLinked(10, 6) + JamArea("JAM.UPPER") +
                JamLinked(11, 10) + JamArea("JAM.EMPTY") + "Empty.\n",
            run.output);
  EXPECT_EQ(TalkAfter(false), ReadBytes(Path("jamareas/talk.jhr")));
  EXPECT_EQ(UpperAfter(), ReadBytes(Path("upper.JHR")));
}

TEST_F(JamLinkE2e, FastLinksLaterRepliesOnlyAndTossListNamesAreas) {
  WriteText(Path("echotoss.log"), "jam.talk\nJAM.NOLINK\nnosuch\njam.pass\n");
  DravRun run = Run({"LINK", "-cconfig", "-fechotoss.log", "-s"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + JamArea("JAM.TALK") + JamLinked(10, 5), run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " Reading file echotoss.log.",
                   "!Area 'nosuch' unknown", "!Area 'jam.pass' unknown", " End."}),
            Log());
  EXPECT_EQ(TalkAfter(true), ReadBytes(Path("jamareas/talk.jhr")));
  EXPECT_EQ(upper_.jhr, ReadBytes(Path("upper.JHR")));  // not named
  ExpectOnlyHeadersChanged();
}

TEST_F(JamLinkE2e, DamagedMessagesTakeNoPart) {
  // JAM.TALK: message 16's REPLY subfield runs past its header, 19's index
  // record points into the header block. 12 loses 16 from its chain; 19
  // is no parent any more, so 20 gains nothing, and what 20 and 16 carry
  // stays; 11's chain passes from 12 straight on to nothing.
  std::vector<uint8_t> jhr = talk_.jhr;
  const uint32_t h16 = talk_.hdr_offsets[5];
  PutLe32(&jhr[h16 + JAMHDR_SUBFIELD_LEN_OFS], GetLe32(&jhr[h16 + JAMHDR_SUBFIELD_LEN_OFS]) - 1);
  WriteBytes(Path("jamareas/talk.jhr"), jhr);
  std::vector<uint8_t> jdx = talk_.jdx;
  PutLe32(&jdx[8 * JAMIDX_SIZE + JAMIDX_HDR_OFFSET_OFS], 16);
  WriteBytes(Path("jamareas/talk.jdx"), jdx);
  // A link to a damaged message stays where a message gains nothing: 17
  // names 16 now.
  PutLe32(&jhr[talk_.hdr_offsets[6] + JAMHDR_REPLY_TO_OFS], 16);
  WriteBytes(Path("jamareas/talk.jhr"), jhr);
  DravRun run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + JamArea("JAM.TALK") + JamLinked(10, 3) + JamArea("JAM.UPPER") +
                JamLinked(11, 10) + JamArea("JAM.EMPTY") + "Empty.\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK",
                   "!JAM.TALK: 2 of 10 message(s) could not be read, 0 could not be written",
                   " End."}),
            Log());
  SetJamLinks(&jhr, talk_.hdr_offsets[0], 0, 12, 0);
  SetJamLinks(&jhr, talk_.hdr_offsets[1], 11, 15, 0);
  SetJamLinks(&jhr, talk_.hdr_offsets[4], 12, 0, 0);
  SetJamLinks(&jhr, talk_.hdr_offsets[6], 16, 0, 0);  // 5 and 200 go, 16 stays
  SetJamLinks(&jhr, talk_.hdr_offsets[7], 21, 0, 0);
  SetJamLinks(&jhr, talk_.hdr_offsets[10], 0, 18, 0);
  PutLe32(&jhr[JAMBASE_MOD_COUNTER_OFS], 1);
  EXPECT_EQ(jhr, ReadBytes(Path("jamareas/talk.jhr")));
}

TEST_F(JamLinkE2e, BasesThatCannotBeLinkedAreLeftAsTheyAre) {
  // JAM.TALK: an index of another base, whose records name headers of other
  // numbers. JAM.UPPER: no JAM signature.
  std::vector<uint8_t> jdx = talk_.jdx;
  for (size_t k = 0; k + 1 < talk_.messages.size(); ++k) {
    if (!talk_.messages[k].absent && !talk_.messages[k + 1].absent) {
      PutLe32(&jdx[k * JAMIDX_SIZE + 4], talk_.hdr_offsets[k + 1]);
    }
  }
  WriteBytes(Path("jamareas/talk.jdx"), jdx);
  std::vector<uint8_t> upper = upper_.jhr;
  upper[0] = 'X';
  WriteBytes(Path("upper.JHR"), upper);
  DravRun run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  const std::string index_line =
      "Index of " + dir_ + "/jamareas/talk does not match its data file, skipped";
  EXPECT_EQ(std::string(kBanner) + JamArea("JAM.TALK") + "   10 Message(s), " + index_line + "\n" + JamArea("JAM.UPPER") + "Can't open " +
                dir_ + "/upper!\n" + JamArea("JAM.EMPTY") + "Empty.\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK",
                   "!JAM.TALK: 8 of 10 message(s) could not be read, 0 could not be written",
                   "*" + index_line, "*Can't open " + dir_ + "/upper!", " End."}),
            Log());
  EXPECT_EQ(talk_.jhr, ReadBytes(Path("jamareas/talk.jhr")));
  EXPECT_EQ(upper, ReadBytes(Path("upper.JHR")));
}

}  // namespace
