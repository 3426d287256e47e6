// PACK and PACKFILE of JAM bases, run as the built program on fidoconfig
// systems built here: which messages survive, with their numbers and links,
// byte for byte, and the console and log lines. The retention rule reads the
// real date: message dates are set relative to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "jam/formats.h"
#include "platform/le.h"
#include "support/jam_builder.h"
#include "support/jam_check.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// A JAM date `days` before now, as the tosser writes one: local time in
// seconds.
uint32_t JamDaysAgo(int days) {
  // Adding tm_gmtoff turns the UTC count into one that reads as the local clock. With a zone of +3
  // hours and `days` 1 the result is now + 10800 - 86400. A day is a flat 86400 seconds, also
  // across a clock change.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return uint32_t(now + local.tm_gmtoff - time_t(days) * 86400);
}

// Both dates get the same value, so the age a test asks for holds whichever of the two a rule
// reads.
JamTestMessage Dated(const std::string& text, int days, uint32_t attribute = 0) {
  JamTestMessage m;
  m.text = text;
  m.attribute = attribute;
  m.date_written = m.date_processed = JamDaysAgo(days);
  return m;
}

// The lastread file is not counted: the console line, the percentage and the summary are all
// checked against the sum of these three files only.
uint64_t Size(const JamBuilder& b) { return b.jhr.size() + b.jdt.size() + b.jdx.size(); }

// The console line of an area packed from `in` into `out`.
std::string PackedLine(const std::string& area, const JamBuilder& in, const JamBuilder& out) {
  // The difference is taken in signed numbers, so a base that grew would show a negative
  // percentage and not a huge one. The division drops the fraction: 3000 bytes packed to 2000 give
  // 100000 / 3000 = 33. The old size must not be zero; the fixed header of a JAM base ensures that
  // even for a base without messages.
  const uint64_t old_size = Size(in), new_size = Size(out);
  return Formatted("%-30s: Old: %9llu; New: %9llu; Saved: %lld%%\n", area.c_str(),
                   (unsigned long long)old_size, (unsigned long long)new_size,
                   (long long)((int64_t(old_size) - int64_t(new_size)) * 100 / int64_t(old_size)));
}

class JamPackE2e : public TempDirTest {
 protected:
  // Requires of each run that its error text is empty, and leaves the exit code to the caller.
  DravRun Run(const std::vector<std::string>& args) {
    DravRun run = RunDravIn(dir_, args);
    EXPECT_EQ("", run.errors);
    return run;
  }
  Lines Log() { return LogMessages(Path("DRAV.LOG")); }
  // `exts` lists the header, text and index extensions in that order; null stands for the
  // lower-case set. The files are compared whole, so a changed counter or offset fails as surely
  // as a lost message.
  void ExpectBase(const std::string& base, const JamBuilder& want,
                  const char* exts[3] = nullptr) {
    static const char* kLower[3] = {".jhr", ".jdt", ".jdx"};
    if (exts == nullptr) exts = kLower;
    EXPECT_EQ(want.jhr, ReadBytes(Path(base + exts[0])));
    EXPECT_EQ(want.jdt, ReadBytes(Path(base + exts[1])));
    EXPECT_EQ(want.jdx, ReadBytes(Path(base + exts[2])));
  }
};

// Message numbers as the JAM header stores them, not positions in the case's list; 0 means no
// link.
struct Links {
  uint32_t to, first, next;
};

}  // namespace

// Each case: an area line's options, the messages (the last one of a case
// may be damaged), which survive with what links, and the -v line.
TEST_F(JamPackE2e, PackKeepsTheNumbersAndLinksOfWhatSurvives) {
  const uint32_t kDel = JAM_MSG_DELETED;
  // Gives message k the links at position k, so `links` needs at least as many entries as `ms`. It
  // works on its own copy of the messages and returns that.
  auto thread = [](std::vector<JamTestMessage> ms, const std::vector<Links>& links) {
    for (size_t k = 0; k < ms.size(); ++k) {
      ms[k].reply_to = links[k].to;
      ms[k].reply_1st = links[k].first;
      ms[k].reply_next = links[k].next;
    }
    return ms;
  };
  // `kept` holds positions in `messages`, counted from 0, while `links` and the log lines use
  // message numbers, counted from `base_msg_num`. In the case of links across removed messages,
  // position 3 is message 4: once 2 and 3 are gone, the first reply of message 1 becomes 4, and
  // the next reply of 4 stays 0.
  const struct {
    const char* what;
    const char* options;
    uint32_t base_msg_num;
    std::vector<JamTestMessage> messages;
    std::function<void(JamBuilder*)> damage;
    std::vector<size_t> kept;
    std::vector<Links> links;  // of the kept messages, in order; empty: as they were
    const char* counts;        // kept, deleted, age, over, read, damaged
    Lines more_log;            // beside the counts
  } cases[] = {
      {"deleted", "", 1, {Dated("a\r", 1), Dated("b\r", 1, kDel), Dated("c\r", 1)}, nullptr,
       {0, 2}, {}, "2, 1, 0, 0, 0, 0", {}},
      {"old, by -p", "-p 30", 40,
       {Dated("a\r", 31), Dated("b\r", 30), Dated("c\r", 1)}, nullptr, {1, 2}, {},
       "2, 0, 1, 0, 0, 0", {}},
      {"over -$m", "-$m 2", 1,
       {Dated("a\r", 4), Dated("b\r", 3), Dated("c\r", 2), Dated("d\r", 1)}, nullptr, {2, 3}, {},
       "2, 0, 0, 2, 0, 0", {}},
      {"read, with -killRead", "-killRead", 1,
       {Dated("a\r", 1, JAM_MSG_READ), Dated("b\r", 1, JAM_MSG_READ | JAM_MSG_LOCKED)}, nullptr,
       {1}, {}, "1, 0, 0, 0, 1, 0", {}},
      {"damaged", "", 1, {Dated("a\r", 1), Dated("b\r", 1), Dated("c\r", 1)},
       [](JamBuilder* b) { PutLe32(&b->jhr[b->hdr_offsets[1] + JAMHDR_TXT_LEN_OFS], 999); },
       {0, 2}, {}, "2, 0, 0, 0, 0, 1",
       {"!@/area.jhr: message 2 is damaged (its text runs past the end of the text file), "
        "dropped"}},
      {"empty", "", 1, {}, nullptr, {}, {}, "0, 0, 0, 0, 0, 0", {" Area AREA is empty"}},
      {"links across removed messages", "-p 30", 1,
       thread({Dated("root\r", 1), Dated("r1\r", 1, kDel), Dated("r2\r", 40), Dated("r3\r", 1),
               Dated("r3's\r", 1)},
              {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 5, 0}, {4, 0, 0}}),
       nullptr, {0, 3, 4}, {{0, 4, 0}, {1, 5, 0}, {4, 0, 0}}, "3, 1, 1, 0, 0, 0",
       {" AREA: re-threaded the links of 1 message(s) past messages gone"}},
      {"the last messages go, their numbers stay used", "", 1,
       {Dated("a\r", 1), Dated("b\r", 1, kDel), Dated("c\r", 1, kDel)}, nullptr, {0}, {},
       "1, 2, 0, 0, 0, 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one folder. Without this the log of the case before would still be there,
    // and both the log and the folder listing would fail.
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    WriteText(Path("config"), "EchoArea AREA " + Path("area") + " -b Jam " + c.options + "\n");
    JamBuilder in;
    // Must be set before messages are added, so that they are numbered from it: with 40 the three
    // messages of the -p case are 40, 41 and 42, and dropping the first leaves 41 and 42 under
    // their numbers.
    in.base.base_msg_num = c.base_msg_num;
    for (const JamTestMessage& m : c.messages) in.Add(m);
    // Gives the lastread file a record whose two message numbers follow the base number, 41 and 42
    // when it is 40. A pack that renumbered messages would have to change them.
    in.last_read.push_back({0x1234, 7, c.base_msg_num + 1, c.base_msg_num + 2});
    in.Write(Path("area"));
    // The damage is done to the builder's bytes after they were written, and the header file is
    // then written again. Thus `in` still equals what is on disk, and Size(in) is the true old
    // size.
    if (c.damage) {
      c.damage(&in);
      WriteBytes(Path("area.jhr"), in.jhr);
    }
    const std::vector<uint8_t> jlr = ReadBytes(Path("area.jlr"));
    // A base that keeps all its messages where they are is not rewritten.
    const bool unchanged = c.kept.size() == c.messages.size() && !c.damage;
    JamBuilder want = unchanged ? in : PackedJamBase(in, c.kept);
    // Turns positions in `in` into positions in `want`. The difference of the two counts is the
    // number of messages gone from the front, so those removed further on must still hold a place
    // in `want`. In the links case 0, 3 and 4 stay 0, 3 and 4; with one message gone from the
    // front, position 1 would become 0.
    const size_t dropped_first = in.messages.size() - want.messages.size();
    for (size_t i = 0; i < c.links.size(); ++i) {
      JamTestMessage& m = want.messages[c.kept[i] - dropped_first];
      m.reply_to = c.links[i].to;
      m.reply_1st = c.links[i].first;
      m.reply_next = c.links[i].next;
    }
    // The links were changed in the messages only; the bytes compared below, and their sizes,
    // follow from them after this call.
    want.Build();

    DravRun run = Run({"PACK", "-cconfig", "-v"});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(std::string(kBanner) + PackedLine("AREA", in, want), run.output);
    ExpectBase("area", want);
    EXPECT_EQ(jlr, ReadBytes(Path("area.jlr")));  // readers keep their places
    // The full listing also proves that no temporary file stays. Names are in byte order, capitals
    // before small letters.
    EXPECT_EQ((Lines{"DRAV.LOG", "area.jdt", "area.jdx", "area.jhr", "area.jlr", "config"}),
              ListFolder(dir_));
    unsigned kept, deleted, age, over, read, damaged;
    // An ASSERT, since a count that was not read would leave variables unset that the expected
    // line below uses.
    ASSERT_EQ(6, sscanf(c.counts, "%u, %u, %u, %u, %u, %u", &kept, &deleted, &age, &over, &read,
                        &damaged));
    // The log is put together in the order the program writes it: damaged and empty notices come
    // before the counts, re-threading after them. That is why `more_log` is walked twice, each
    // time taking only its own lines.
    Lines want_log = {" Begin, version 1.04", " Command: PACK"};
    for (std::string line : c.more_log) {
      // The folder's name is known only at run time, so the table has '@' in its place.
      if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, dir_);
      if (line.find("is damaged") != std::string::npos || line.find("is empty") != std::string::npos) {
        want_log.push_back(line);
      }
    }
    want_log.push_back(Formatted(" AREA: kept %u message(s), dropped %u deleted, %u for age, %u "
                                 "over the maximum count, %u read and %u damaged",
                                 kept, deleted, age, over, read, damaged));
    for (const std::string& line : c.more_log) {
      if (line.find("re-threaded") != std::string::npos) want_log.push_back(line);
    }
    const uint64_t old_size = Size(in), new_size = Size(want);
    want_log.push_back(Formatted(" AREA: %lld%% saved",
                                 (long long)((int64_t(old_size) - int64_t(new_size)) * 100 /
                                             int64_t(old_size))));
    // The summary counts bytes where the area's line gives a percentage; with one area both come
    // from the same two sizes.
    want_log.push_back(Formatted(" Summary: 1 areas, %lld bytes saved.",
                                 (long long)(int64_t(old_size) - int64_t(new_size))));
    want_log.push_back(" End.");
    EXPECT_EQ(want_log, Log());
  }
}

TEST_F(JamPackE2e, NoPackLeavesTheAreaAlone) {
  // The area line has no options of its own: both the base type and -nopack reach it from the
  // defaults line.
  WriteText(Path("config"), "EchoAreaDefaults -b Jam -nopack\nEchoArea AREA " + Path("area") + "\n");
  JamBuilder in;
  // A deleted message would be dropped by any pack, so an unchanged base shows that -nopack held.
  in.Add(Dated("a\r", 1, JAM_MSG_DELETED));
  in.Write(Path("area"));
  DravRun run = Run({"PACK", "-cconfig"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ(std::string(kBanner) + Formatted("%-30s: ", "AREA") +
                "Not packed: never purged (-nopack).\n",
            run.output);
  ExpectBase("area", in);
}

// Files in any letter case: found by the configured name, packed under
// their own names, with the temporary files in their case and gone after.
TEST_F(JamPackE2e, FindsAndKeepsTheFilesInTheirLetterCase) {
  static const char* kUpper[3] = {".JHR", ".JDT", ".JDX"};
  static const char* kMixed[3] = {".Jhr", ".jDT", ".jdx"};
  for (const char** exts : {kUpper, kMixed}) {
    SCOPED_TRACE(exts[0]);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    WriteText(Path("config"), "EchoArea AREA " + Path("echo") + " -b Jam\n");
    JamBuilder in;
    // The deleted message forces a rewrite. With nothing to drop the old files would stay in
    // place, and their names would prove nothing.
    in.Add(Dated("a\r", 1, JAM_MSG_DELETED)).Add(Dated("b\r", 1));
    in.Write(Path("ECHO"), exts[0], exts[1], exts[2], ".JLR");
    DravRun run = Run({"PACK", "-cconfig"});
    EXPECT_EQ(0, run.exit_code);
    JamBuilder want = PackedJamBase(in, {1});
    EXPECT_EQ(std::string(kBanner) + PackedLine("AREA", in, want), run.output);
    ExpectBase("ECHO", want, exts);
    // Where each name sorts depends on the case of its extension, so the list is sorted here and
    // not written out in order.
    Lines files = {"DRAV.LOG", std::string("ECHO") + exts[1], std::string("ECHO") + exts[2],
                   std::string("ECHO") + exts[0], "ECHO.JLR", "config"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, ListFolder(dir_));
  }
}

TEST_F(JamPackE2e, PackfileTakesHeaderFilesOfAnyCaseAndEachBaseOnce) {
  static const char* kUpperExts[3] = {".JHR", ".JDT", ".JDX"};
  // A folder of its own keeps the log out of the reach of the "*" pattern and of the listing at
  // the end.
  ASSERT_EQ(0, mkdir(Path("mail").c_str(), 0755));
  JamBuilder one, two;
  one.Add(Dated("a\r", 1, JAM_MSG_DELETED)).Add(Dated("b\r", 1));
  two.Add(Dated("c\r", 1));
  one.Write(Path("mail/one"));
  two.Write(Path("mail/TWO"), ".JHR", ".JDT", ".JDX", ".JLR");
  SquishBuilder squish;
  squish.Add(DatedMessage("s\r", DaysAgo(1)));
  squish.Write(Path("mail/three"), ".sqd", ".sqi");
  // TWO is packed already: it is not written.
  const JamBuilder one_packed = PackedJamBase(one, {1});

  DravRun run = Run({"PACKFILE", Path("mail/*.jhr")});
  EXPECT_EQ(0, run.exit_code);
  // TWO comes before one, as capitals sort first. Without a configuration the file name stands
  // where an area's name would.
  EXPECT_EQ(std::string(kBanner) + PackedLine("TWO.JHR", two, two) +
                PackedLine("one.jhr", one, one_packed),
            run.output);
  ExpectBase("mail/one", one_packed);
  // Every file of the folder matches: each base is packed once, JAM by its
  // header file, Squish by its data file.
  run = Run({"PACKFILE", Path("mail/*")});
  EXPECT_EQ(0, run.exit_code);
  // The packed ones are not written again.
  EXPECT_EQ(std::string(kBanner) + PackedLine("TWO.JHR", two, two) +
                PackedLine("one.jhr", one_packed, one_packed) +
                Formatted("%-30s: Old: %9zu; New: %9zu; Saved: 0%%\n", "three.sqd",
                          squish.BuildData().size(), squish.BuildData().size()),
            run.output);
  ExpectBase("mail/one", one_packed);
  ExpectBase("mail/TWO", two, kUpperExts);
  EXPECT_EQ((Lines{"TWO.JDT", "TWO.JDX", "TWO.JHR", "TWO.JLR", "one.jdt", "one.jdx", "one.jhr",
                   "one.jlr", "three.sqd", "three.sqi"}),
            ListFolder(Path("mail")));
}

TEST_F(JamPackE2e, ABaseWithoutItsIndexOrTextFileIsNotPacked) {
  for (const char* missing : {"area.jdx", "area.jdt"}) {
    SCOPED_TRACE(missing);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    WriteText(Path("config"), "EchoArea AREA " + Path("area") + " -b Jam\n");
    JamBuilder in;
    in.Add(Dated("a\r", 1));
    in.Write(Path("area"));
    // Removed only after the whole base was written, so the other two files are valid and the
    // missing one is the sole reason to refuse.
    remove(Path(missing).c_str());
    DravRun run = Run({"PACK", "-cconfig"});
    // An area that cannot be opened is reported and passed over; it does not make the run fail.
    EXPECT_EQ(0, run.exit_code);
    const std::string line =
        Formatted("Unable to open %s for area AREA (%s)",
                  std::string(missing) == "area.jdx" ? "index" : "text file",
                  Path(missing).c_str());
    EXPECT_EQ(std::string(kBanner) + Formatted("%-30s: ", "AREA") + line +
                  "\nNo such file or directory\n",
              run.output);
    // The refusal must come before anything is written: the header file keeps its bytes, and the
    // attempt to open the missing file must not create it.
    EXPECT_EQ(in.jhr, ReadBytes(Path("area.jhr")));
    EXPECT_FALSE(FileExists(Path(missing)));
  }
}
