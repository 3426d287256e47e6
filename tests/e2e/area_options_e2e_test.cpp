// What the area options of a text configuration make PACK and LINK do, end to
// end on bases built here: which messages survive and which links stay. Also
// the bases a damaged header count or index would cost, and the areas a
// configuration names before the tosser made their bases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

std::string NamedArea(const std::string& name) { return Formatted("%-30s: ", name.c_str()); }

// One message of a packed base, as its frame holds it.
struct StoredMessage {
  std::string text;
  UMSGID umsgid;
  UMSGID replyto;
  std::vector<UMSGID> replies;  // the slots up to the last used one
};

// The messages of the base at `data_path`, along its chain.
std::vector<StoredMessage> ChainMessages(const std::string& data_path) {
  const std::vector<uint8_t> data = ReadBytes(data_path);
  std::vector<StoredMessage> out;
  if (data.size() < size_t(SQBASE_SIZE)) return out;
  FOFS at = FOFS(GetLe32(&data[SQBASE_BEGIN_FRAME_OFS]));
  while (at != 0 && size_t(at) + SQHDR_SIZE + XMSG_SIZE <= data.size() && out.size() < 100) {
    const uint8_t* frame = &data[size_t(at)];
    const uint8_t* msg = frame + SQHDR_SIZE;
    const uint32_t msg_length = GetLe32(frame + 16), clen = GetLe32(frame + 20);
    StoredMessage s;
    const size_t text_at = size_t(at) + SQHDR_SIZE + XMSG_SIZE + clen;
    s.text.assign(data.begin() + long(text_at), data.begin() + long(size_t(at) + SQHDR_SIZE + msg_length));
    s.umsgid = GetLe32(msg + XMSG_UMSGID_OFS);
    s.replyto = GetLe32(msg + XMSG_REPLYTO_OFS);
    for (int k = 0; k < MAX_REPLY; ++k) s.replies.push_back(GetLe32(msg + XMSG_REPLIES_OFS + 4 * k));
    while (!s.replies.empty() && s.replies.back() == 0) s.replies.pop_back();
    out.push_back(s);
    at = FOFS(GetLe32(frame + 4));
  }
  return out;
}

std::vector<std::string> ChainTexts(const std::string& data_path) {
  std::vector<std::string> texts;
  for (const StoredMessage& s : ChainMessages(data_path)) texts.push_back(s.text);
  return texts;
}

class AreaOptionsE2e : public TempDirTest {
 protected:
  DravRun Run(const std::vector<std::string>& args) {
    DravRun run = RunDravIn(dir_, args);
    EXPECT_EQ("", run.errors);
    return run;
  }
  Lines Log() { return LogMessages(Path("DRAV.LOG")); }
  void Config(const std::string& areas) { WriteText(Path("config"), areas); }
};

}  // namespace

// Each case: one area line's options, the base header's keep_days and
// skip_msg, the messages (age in days, attributes), and the texts that PACK
// keeps, with the -v line that counts the causes.
TEST_F(AreaOptionsE2e, PackAppliesTheAreaOptions) {
  struct Msg {
    int age;
    uint32_t attr;
  };
  const struct {
    const char* what;
    const char* options;
    uint16_t keep_days;
    uint32_t skip;
    std::vector<Msg> messages;
    Lines kept;
    const char* counts;  // kept, age, over, read, damaged
  } cases[] = {
      {"-p is the age limit whatever the header says: shorter", "-p 30", 60, 0,
       {{45, 0}, {2, 0}}, {"m2\r"}, "1, 1, 0, 0"},
      {"-p is the age limit whatever the header says: longer", "-p 60", 30, 0,
       {{45, 0}, {2, 0}}, {"m1\r", "m2\r"}, "2, 0, 0, 0"},
      {"without -p the header's keep_days counts", "", 30, 0,
       {{45, 0}, {2, 0}}, {"m2\r"}, "1, 1, 0, 0"},
      {"-$m keeps the newest", "-$m 2", 0, 0,
       {{4, 0}, {3, 0}, {2, 0}, {1, 0}}, {"m3\r", "m4\r"}, "2, 0, 2, 0"},
      {"-$m 0 is no limit", "-$m 0", 0, 0, {{4, 0}, {3, 0}}, {"m1\r", "m2\r"}, "2, 0, 0, 0"},
      {"-$m after the age rule", "-p 10 -$m 2", 0, 0,
       {{40, 0}, {4, 0}, {3, 0}, {2, 0}}, {"m3\r", "m4\r"}, "2, 1, 1, 0"},
      {"-$m counts the skip count's messages and spares them", "-$m 2", 0, 1,
       {{4, 0}, {3, 0}, {2, 0}, {1, 0}}, {"m1\r", "m4\r"}, "2, 0, 2, 0"},
      {"-$m below the skip count keeps the skip count", "-$m 1", 0, 2,
       {{4, 0}, {3, 0}, {2, 0}}, {"m1\r", "m2\r"}, "2, 0, 1, 0"},
      {"-killRead drops received mail, not locked mail", "-killRead", 0, 0,
       {{3, MSGREAD}, {2, MSGREAD | MSGLOCKED}, {1, 0}}, {"m2\r", "m3\r"}, "2, 0, 0, 1"},
      {"options in any letter case", "-KILLREAD -$M 1", 0, 0,
       {{3, MSGREAD}, {2, 0}, {1, 0}}, {"m3\r"}, "1, 0, 1, 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config(std::string("EchoArea AREA ") + Path("area") + " -b Squish " + c.options + "\n");
    SquishBuilder b;
    b.base.keep_days = c.keep_days;
    b.base.skip_msg = c.skip;
    int k = 0;
    for (const Msg& m : c.messages) {
      TestMessage t = DatedMessage("m" + std::to_string(++k) + "\r", DaysAgo(m.age));
      t.attr = m.attr;
      b.Add(t);
    }
    b.Write(Path("area"));
    unlink(Path("DRAV.LOG").c_str());
    DravRun run = Run({"PACK", "-cconfig", "-v"});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(c.kept, ChainTexts(Path("area.SQD")));
    unsigned kept, age, over, read;
    ASSERT_EQ(4, sscanf(c.counts, "%u, %u, %u, %u", &kept, &age, &over, &read));
    const Lines log = Log();
    ASSERT_LE(3u, log.size());
    EXPECT_EQ(Formatted(" AREA: kept %u message(s), dropped %u for age, %u over the maximum "
                        "count, %u read and 0 damaged",
                        kept, age, over, read),
              log[2]);
    // The header keeps its own age limit.
    EXPECT_EQ(c.keep_days, GetLe16(&ReadBytes(Path("area.SQD"))[SQBASE_KEEP_DAYS_OFS]));
  }
}

// -nopack, -pass, -nolink and an area whose base the tosser has not made yet:
// passed over, each with the line it gives, and nothing of theirs changed.
TEST_F(AreaOptionsE2e, AreasPassedOverAndWhatTheySay) {
  Config("EchoArea KEEP " + Path("keep") + " -b Squish -p 60 -nopack\n"
         "EchoArea THROUGH " + Path("through") + " -b Squish -pass\n"
         "EchoArea NOLINK " + Path("nolink") + " -b Squish -nolink\n"
         "BadArea BAD " + Path("bad") + " -b Squish\n"
         "DupeArea DUPE " + Path("dupes") + " -b Msg\n");
  SquishBuilder keep;
  for (int k = 0; k < 3; ++k) keep.Add(DatedMessage("old\r", MakeStamp(1, 1, 2000)));
  keep.Write(Path("keep"));
  const std::vector<uint8_t> keep_data = ReadBytes(Path("keep.SQD"));
  SquishBuilder nolink;
  TestMessage m = DatedMessage("a\r", DaysAgo(1));
  m.control = Kludges("1:2/3 1");
  nolink.Add(m);
  m.control = Kludges("", "1:2/3 1");
  nolink.Add(m);
  nolink.Write(Path("nolink"));
  const std::vector<uint8_t> nolink_data = ReadBytes(Path("nolink.SQD"));

  DravRun run = Run({"PACK", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  const size_t size = nolink_data.size();
  EXPECT_EQ(std::string(kBanner) + NamedArea("KEEP") + "Not packed: never purged (-nopack).\n" +
                NamedArea("NOLINK") + Formatted("Old: %9zu; New: %9zu; Saved: 0%%\n", size, size),
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACK",
                   Formatted(" Summary: 1 areas, 0 bytes saved."), " End."}),
            Log());
  EXPECT_EQ(keep_data, ReadBytes(Path("keep.SQD")));

  unlink(Path("DRAV.LOG").c_str());
  run = Run({"PACK", "-cconfig", "-v"});
  EXPECT_EQ(std::string(kBanner) + NamedArea("KEEP") + "Not packed: never purged (-nopack).\n" +
                NamedArea("NOLINK") + Formatted("Old: %9zu; New: %9zu; Saved: 0%%\n", size, size) +
                NamedArea("BAD") + "No message base yet.\n",
            run.output);
  // Areas passed over say so in their turn; a packed one reports when its
  // group is done.
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: PACK",
                   " KEEP: not packed, the configuration says never purge it (-nopack)",
                   " BAD: no message base yet (" + Path("bad") + "), passed over",
                   " NOLINK: kept 2 message(s), dropped 0 for age, 0 over the maximum count, 0 "
                   "read and 0 damaged",
                   " NOLINK: 0% saved",
                   " Summary: 1 areas, 0 bytes saved.", " End."}),
            Log());

  unlink(Path("DRAV.LOG").c_str());
  run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + NamedArea("KEEP") +
                Formatted("%5u Message(s), %5u link(s) established.\n", 3u, 0u),
            run.output);
  EXPECT_EQ(nolink_data, ReadBytes(Path("nolink.SQD")));
  unlink(Path("DRAV.LOG").c_str());
  run = Run({"LINK", "-a", "-cconfig", "-v"});
  EXPECT_EQ(std::string(kBanner) + NamedArea("KEEP") +
                Formatted("%5u Message(s), %5u link(s) established.\n", 3u, 0u) + NamedArea("NOLINK") +
                "Not linked (-nolink).\n" + NamedArea("BAD") + "No message base yet.\n" + NamedArea("DUPE") +
                "No message base yet.\n",
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " KEEP:     0 link(s) established",
                   " NOLINK: not linked, the configuration says so (-nolink)",
                   " BAD: no message base yet (" + Path("bad") + "), passed over",
                   " DUPE: no message base yet (" + Path("dupes") + "), passed over", " End."}),
            Log());
  EXPECT_EQ(nolink_data, ReadBytes(Path("nolink.SQD")));
  EXPECT_FALSE(FileExists(Path("through.SQD")));
}

// A toss list that names an area once per toss: the area is worked on once.
TEST_F(AreaOptionsE2e, AnAreaNamedTwiceInATossListIsWorkedOnOnce) {
  Config("EchoArea AREA " + Path("area") + " -b Squish\n");
  SquishBuilder b;
  b.Add(DatedMessage("a\r", DaysAgo(1)));
  b.Write(Path("area"));
  WriteText(Path("toss.log"), "AREA\narea\nUNKNOWN\nAREA\nunknown\n");
  DravRun run = Run({"LINK", "-cconfig", "-ftoss.log"});
  EXPECT_EQ(std::string(kBanner) + NamedArea("AREA") +
                Formatted("%5u Message(s), %5u link(s) established.\n", 1u, 0u),
            run.output);
  EXPECT_EQ((Lines{" Begin, version 1.04", " Command: LINK", " Reading file toss.log.",
                   "!Area 'UNKNOWN' unknown", " End."}),
            Log());
  run = Run({"PACK", "-cconfig", "-ftoss.log"});
  const size_t size = ReadBytes(Path("area.SQD")).size();
  EXPECT_EQ(std::string(kBanner) + NamedArea("AREA") +
                Formatted("Old: %9zu; New: %9zu; Saved: 0%%\n", size, size),
            run.output);
}

// After PACK no reply link names a message that is gone, and LINK clears
// such links where an earlier program left them.
TEST_F(AreaOptionsE2e, NoLinkNamesAMessageThatIsGone) {
  Config("EchoArea AREA " + Path("area") + " -b Squish -p 30\n");
  // 1 (old) <- 2 <- 3, and 2 also answered by 4; 5 names 9, which never was.
  SquishBuilder b;
  TestMessage m = DatedMessage("m1\r", DaysAgo(40));
  m.control = Kludges("1:2/3 1");
  m.replies[0] = 2;
  b.Add(m);
  m = DatedMessage("m2\r", DaysAgo(3));
  m.control = Kludges("1:2/3 2", "1:2/3 1");
  m.replyto = 1;
  m.replies[0] = 3;
  m.replies[1] = 4;
  b.Add(m);
  m = DatedMessage("m3\r", DaysAgo(2));
  m.control = Kludges("1:2/3 3", "1:2/3 2");
  m.replyto = 2;
  m.replies[0] = m.replies[1] = 0;
  b.Add(m);
  m.text = "m4\r";
  m.control = Kludges("1:2/3 4", "1:2/3 2");
  b.Add(m);
  m = DatedMessage("m5\r", DaysAgo(1));
  m.replyto = 9;
  m.replies[0] = 2;
  m.replies[1] = 9;
  m.replies[2] = 3;
  b.Add(m);
  b.Write(Path("area"));

  // LINK first: 5's link to 9 goes; the rest stays (every other link is right).
  DravRun run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  std::vector<StoredMessage> s = ChainMessages(Path("area.SQD"));
  ASSERT_EQ(5u, s.size());
  EXPECT_EQ(0u, s[4].replyto);
  EXPECT_EQ((std::vector<UMSGID>{2, 3}), s[4].replies);
  EXPECT_EQ((std::vector<UMSGID>{3, 4}), s[1].replies);

  // PACK drops 1: 2 no longer answers anything.
  run = Run({"PACK", "-cconfig", "-v"});
  EXPECT_EQ(0, run.exit_code);
  s = ChainMessages(Path("area.SQD"));
  ASSERT_EQ(4u, s.size());
  EXPECT_EQ("m2\r", s[0].text);
  EXPECT_EQ(0u, s[0].replyto);
  EXPECT_EQ((std::vector<UMSGID>{3, 4}), s[0].replies);
  EXPECT_EQ(2u, s[1].replyto);
  EXPECT_EQ(2u, s[2].replyto);
  EXPECT_EQ(0u, s[3].replyto);
  EXPECT_EQ((std::vector<UMSGID>{2, 3}), s[3].replies);
  const Lines log = Log();
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                 " AREA: cleared the links of 1 message(s) to messages gone"));
}

// A header count of 0 before a chain of messages is a damaged count: PACKFILE
// keeps every message and says it repaired the count; LINK links them by the
// index.
TEST_F(AreaOptionsE2e, AHeaderCountOfZeroLosesNoMail) {
  SquishBuilder b;
  for (int k = 1; k <= 5; ++k) {
    TestMessage m = DatedMessage("m" + std::to_string(k) + "\r", DaysAgo(1));
    m.control = k == 1 ? Kludges("1:2/3 1") : Kludges("1:2/3 " + std::to_string(k), "1:2/3 1");
    b.Add(m);
  }
  b.Write(Path("area"));
  std::vector<uint8_t> data = ReadBytes(Path("area.SQD"));
  PutLe32(&data[SQBASE_NUM_MSG_OFS], 0);
  WriteBytes(Path("area.SQD"), data);
  const std::vector<uint8_t> index = ReadBytes(Path("area.SQI"));

  Config("EchoArea AREA " + Path("area") + " -b Squish\n");
  DravRun run = Run({"LINK", "-a", "-cconfig"});
  EXPECT_EQ(std::string(kBanner) + NamedArea("AREA") +
                Formatted("%5u Message(s), %5u link(s) established.\n", 5u, 4u),
            run.output);
  std::vector<StoredMessage> s = ChainMessages(Path("area.SQD"));
  ASSERT_EQ(5u, s.size());
  EXPECT_EQ((std::vector<UMSGID>{2, 3, 4, 5}), s[0].replies);
  EXPECT_EQ(1u, s[4].replyto);

  unlink(Path("DRAV.LOG").c_str());
  run = Run({"PACKFILE", "area.sqd", "-v"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ((Lines{"m1\r", "m2\r", "m3\r", "m4\r", "m5\r"}), ChainTexts(Path("area.SQD")));
  EXPECT_EQ(5u, GetLe32(&ReadBytes(Path("area.SQD"))[SQBASE_NUM_MSG_OFS]));
  EXPECT_EQ(index, ReadBytes(Path("area.SQI")));
  const Lines log = Log();
  ASSERT_LE(4u, log.size());
  EXPECT_EQ(std::string("!area.SQD") +
                ": repaired the message count of the base header (0; the chain holds 5)",
            log[2]);
  EXPECT_EQ(" area.SQD: kept 5 message(s), dropped 0 for age, 0 over the maximum count, 0 read "
            "and 0 damaged",
            log[3]);
}

// An index whose only fault is a wrong hash, or a part of a record after the
// last, is rebuilt and named as repaired.
TEST_F(AreaOptionsE2e, EveryRepairedIndexIsNamed) {
  const struct {
    const char* what;
    void (*damage)(std::vector<uint8_t>* index);
  } cases[] = {
      {"a wrong hash", [](std::vector<uint8_t>* index) { (*index)[SQIDX_SIZE + SQIDX_HASH_OFS] ^= 1; }},
      {"a partial record", [](std::vector<uint8_t>* index) { index->resize(index->size() + 5, 0); }},
      {"nothing wrong", [](std::vector<uint8_t>*) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SquishBuilder b;
    for (int k = 0; k < 3; ++k) b.Add(DatedMessage("m\r", DaysAgo(1)));
    b.Write(Path("area"));
    std::vector<uint8_t> index = ReadBytes(Path("area.SQI"));
    const std::vector<uint8_t> whole = index;
    c.damage(&index);
    WriteBytes(Path("area.SQI"), index);
    unlink(Path("DRAV.LOG").c_str());
    DravRun run = Run({"PACKFILE", "area.SQD"});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(whole, ReadBytes(Path("area.SQI")));
    const bool damaged = index != whole;
    const Lines log = Log();
    const std::string line = "!area.SQD: repaired the index, which did not match the messages";
    EXPECT_EQ(damaged, std::find(log.begin(), log.end(), line) != log.end());
  }
}
