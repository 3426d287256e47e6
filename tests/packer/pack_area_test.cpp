/*
 * Runs PackArea on small message bases built in a temporary folder and checks the result code,
 * console text, log, running total, and the names and bytes of the files left behind.
 * SquishBuilder supplies the base to pack and, in many tests, the bytes expected afterwards. The
 * fixture's Pack makes the call and gathers what it produced in an AreaRun; its log lies in the
 * same folder, so "log" turns up in the folder listings. Failures come from real obstacles such as
 * a full disk, folders in the way and damaged frames. Two plain tests call ExtensionLike and
 * FinishTempFile directly.
 */
#include "packer/pack_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

// Fills one builder with the three messages to pack and the other with the result expected from
// packing them, in which the message dropped for age is gone.
void BuildBase(SquishBuilder* in, SquishBuilder* packed) {
  ThreeMessageBase(kRecent, kOld, in, packed);
}

struct AreaRun {
  int rc;
  std::string console;
  // The first character of a line is its mark: a space, "!" or "*". Tests compare it along with
  // the text.
  std::vector<std::string> log;
  // The caller's running total after the call, starting from the value handed to Pack.
  int64_t total;
};

FILE* FullDiskOpener(int) {
  // The temporary file exists as usual, but its writes go to a full disk.
  return fopen("/dev/full", "wb");
}

class PackAreaTest : public DatedTempDirTest {
 protected:
  void TearDown() override {
    // The opener outlives the test that sets it, so it is cleared here or the full-disk stream
    // would reach later tests.
    SetTempFileOpenerForTesting(nullptr);
    DatedTempDirTest::TearDown();
  }

  // Tests that expect failure pass a non-zero total such as 7, so that both adding to it and
  // clearing it would show.
  AreaRun Pack(const std::string& base, uint32_t flags = 0, int64_t total = 0) {
    FILE* log = fopen(Path("log").c_str(), "w");
    Options options{};
    options.flags = flags;
    testing::internal::CaptureStdout();
    int rc = PackArea("AREA", Path(base).c_str(), log, options, &total);
    std::string console = testing::internal::GetCapturedStdout();
    // Closing flushes the buffered log lines to disk; LogMessages reads the file by name and could
    // miss them otherwise.
    fclose(log);
    return {rc, console, LogMessages(Path("log")), total};
  }

  // The base's files must be exactly as before, with nothing beside them.
  void ExpectUntouched(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index) {
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
    EXPECT_EQ(index, ReadBytes(Path("ECHO.SQI")));
    // Comparing the whole listing also catches a stray ECHO.TMP or ECHO.TMI. Names are in byte
    // order, so capitals come before "log".
    EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
  }
};

}  // namespace

TEST_F(PackAreaTest, PacksInPlaceAndReportsSizes) {
  SquishBuilder in, packed;
  BuildBase(&in, &packed);
  in.Write(Path("ECHO"));

  AreaRun run = Pack("ECHO", OPT_VERBOSE, 2147483647);
  EXPECT_EQ(0, run.rc);
  // 1218 - 798 = 420 bytes saved, and 42000 / 1218 is 34.4, cut to 34.
  EXPECT_EQ("Old:      1218; New:       798; Saved: 34%\n", run.console);
  EXPECT_EQ((std::vector<std::string>{" AREA: kept 2 message(s), dropped 1 for age, 0 over the maximum count, 0 read and 0 damaged",
                                      " AREA: 34% saved"}), run.log);
  // The total is 64 bits wide: it passes 2^31 - 1 without turning negative.
  EXPECT_EQ(2147483647 + int64_t(1218 - 798), run.total);
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
  EXPECT_EQ(packed.BuildIndex(), ReadBytes(Path("ECHO.SQI")));
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
}

// The temporary files must end up under names whose case follows the data file, unless an index
// already exists under another case; then that name stays and no second index appears beside it.
TEST_F(PackAreaTest, FilesKeepTheCaseOfTheDataFile) {
  static const struct { const char *data, *index, *other_index; } cases[] = {
      {".sqd", ".sqi", nullptr},
      {".Sqd", ".Sqi", nullptr},
      {".SQD", ".SQI", nullptr},
      {".sqd", ".SQI", ".SQI"},  // an index in other case keeps its name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Each case starts from an empty folder; files of the previous case differing only in case
    // would otherwise remain in the listing.
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    SquishBuilder in, packed;
    BuildBase(&in, &packed);
    in.Write(Path("echo"), c.data, c.other_index ? c.other_index : c.index);
    AreaRun run = Pack("echo");
    EXPECT_EQ(0, run.rc);
    std::vector<std::string> want = {std::string("echo") + c.data,
                                     std::string("echo") + c.index, "log"};
    // The order depends on the case: "echo.SQI" sorts before "echo.sqd", though the data file is
    // put in first.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, ListFolder(dir_));
    EXPECT_EQ(packed.BuildIndex(), ReadBytes(Path(std::string("echo") + c.index)));
  }
}

// With no messages the base is just its 256-byte header, so old and new sizes match and the saving
// is 0%. The pack still succeeds and logs its counts.
TEST_F(PackAreaTest, EmptyBaseIsStillRewritten) {
  SquishBuilder in;
  in.Write(Path("ECHO"));
  AreaRun run = Pack("ECHO", OPT_VERBOSE);
  EXPECT_EQ(0, run.rc);
  EXPECT_EQ("Old:       256; New:       256; Saved: 0%\n", run.console);
  EXPECT_EQ((std::vector<std::string>{" Area AREA is empty",
                                      " AREA: kept 0 message(s), dropped 0 for age, 0 over the maximum count, 0 read and 0 damaged",
                                      " AREA: 0% saved"}), run.log);
  EXPECT_EQ(0, run.total);
}

// A data file that cannot be opened gives 3, and neither an index nor a temporary file may be made
// for it. The console shows the same two lines as the log, without their "*" marks.
TEST_F(PackAreaTest, MissingDataFileCreatesNothing) {
  AreaRun run = Pack("NONE", 0, 7);
  EXPECT_EQ(3, run.rc);
  std::string line = "Unable to open data file for area AREA (" + Path("NONE.SQD") + ")";
  EXPECT_EQ(line + "\nNo such file or directory\n", run.console);
  EXPECT_EQ((std::vector<std::string>{"*" + line, "*No such file or directory"}), run.log);
  EXPECT_EQ(7, run.total);
  EXPECT_EQ(std::vector<std::string>{"log"}, ListFolder(dir_));
}

TEST_F(PackAreaTest, CompactorFailureLeavesTheBaseAsItWas) {
  SquishBuilder in, packed;
  BuildBase(&in, &packed);
  std::vector<uint8_t> data = in.BuildData(), index = in.BuildIndex();
  // Offset 4 of a frame header holds the link to the next frame. The third frame now points back
  // to the second, so the chain runs 1, 2, 3, 2, 3 without end and the compactor has to give up.
  PutLe32(&data[size_t(in.frame_offsets[2]) + 4], uint32_t(in.frame_offsets[1]));  // a loop
  WriteBytes(Path("ECHO.SQD"), data);
  WriteBytes(Path("ECHO.SQI"), index);
  AreaRun run = Pack("ECHO", 0, 7);
  EXPECT_EQ(3, run.rc);
  EXPECT_EQ("Skipped.\n", run.console);
  // Stops the test here if the count is wrong, since indexing run.log[1] below would otherwise
  // read past the end.
  ASSERT_EQ(2u, run.log.size());
  EXPECT_EQ("!AREA: Skipped.", run.log[1]);
  EXPECT_EQ(7, run.total);
  ExpectUntouched(data, index);
}

// The packed output is small enough to stay in the stream's buffer, so the individual writes
// succeed and the disk error appears at the flush. The pack must check that result before it
// replaces the base.
TEST_F(PackAreaTest, WriteErrorSeenOnlyAtFlushLeavesTheBaseAsItWas) {
  SquishBuilder in, packed;
  BuildBase(&in, &packed);
  in.Write(Path("ECHO"));
  std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD")), index = ReadBytes(Path("ECHO.SQI"));
  SetTempFileOpenerForTesting(FullDiskOpener);
  AreaRun run = Pack("ECHO", 0, 7);
  EXPECT_EQ(PACK_CALL_FAILED, run.rc);
  EXPECT_EQ("Skipped.\n", run.console);
  EXPECT_EQ((std::vector<std::string>{"!Error writing to temporary file",
                                      "!No space left on device", "!AREA: Skipped."}),
            run.log);
  EXPECT_EQ(7, run.total);
  ExpectUntouched(data, index);
}

// A folder placed under a file's name makes opening it fail. Opening the existing index gives "Is
// a directory", while the temporary files, which must not exist yet, give "File exists".
TEST_F(PackAreaTest, FilesThatCannotBeOpenedLeaveTheBaseAlone) {
  SquishBuilder in, packed;
  BuildBase(&in, &packed);
  // A base that cannot be opened is passed over (3); a failed call once it
  // is open says so in the result.
  static const struct { const char *blocked, *line, *reason; int rc; } cases[] = {
      {"ECHO.SQI", "Unable to open index file for area AREA", "Is a directory", 3},
      {"ECHO.TMI", "Unable to open index file for area AREA", "File exists", PACK_CALL_FAILED},
      // The temporary index made before goes again.
      {"ECHO.TMP", "Unable to create temporary file for area AREA", "File exists",
       PACK_CALL_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    in.Write(Path("ECHO"));
    std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
    // Needed for the ECHO.SQI case, where the real index holds the name and mkdir would fail. For
    // the temporary names there is nothing to remove.
    remove(Path(c.blocked).c_str());
    ASSERT_EQ(0, mkdir(Path(c.blocked).c_str(), 0755));  // a folder in the way
    AreaRun run = Pack("ECHO", 0, 7);
    EXPECT_EQ(c.rc, run.rc);
    std::string line = std::string(c.line) + " (" + Path(c.blocked) + ")";
    EXPECT_EQ(line + "\n" + c.reason + "\n", run.console);
    EXPECT_EQ((std::vector<std::string>{"*" + line, std::string("*") + c.reason}), run.log);
    EXPECT_EQ(7, run.total);
    EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
    std::vector<std::string> want = {"ECHO.SQD", "ECHO.SQI", c.blocked, "log"};
    std::sort(want.begin(), want.end());
    // When ECHO.SQI is the blocked name it is in the list twice. unique only drops neighbours that
    // are equal, so the sort has to come first.
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(want, ListFolder(dir_));
    rmdir(Path(c.blocked).c_str());
  }
}

TEST_F(PackAreaTest, BaseThatGrowsShowsANegativePercentage) {
  // The first frame's msg_length claims the second frame as well, so the
  // second message is copied twice: the packed file is larger than the old.
  SquishBuilder in;
  in.Add(DatedMessage("one\r", kRecent)).Add(DatedMessage("two\r", kRecent));
  std::vector<uint8_t> data = in.BuildData();
  size_t first = size_t(in.frame_offsets[0]);
  // All bytes after the first frame's header, up to the end of the file. The first frame is then
  // copied as 540 bytes instead of 270, and the second adds its own 270: 256 + 540 + 270 = 1066.
  uint32_t claim = uint32_t(data.size() - first - SQHDR_SIZE);
  PutLe32(&data[first + 12], claim);
  PutLe32(&data[first + 16], claim);
  WriteBytes(Path("ECHO.SQD"), data);
  AreaRun run = Pack("ECHO", OPT_VERBOSE, 1000);
  EXPECT_EQ(0, run.rc);
  // 270 bytes more: -27000 / 796 is -33.9, cut towards zero.
  EXPECT_EQ(796u, data.size());
  EXPECT_EQ(1066u, ReadBytes(Path("ECHO.SQD")).size());
  EXPECT_EQ("Old:       796; New:      1066; Saved: -33%\n", run.console);
  EXPECT_EQ(1000 - 270, run.total);
}

// The second argument gives the letters and the first gives the case at each position: ".sQd"
// applied to ".TMI" yields ".tMi".
TEST(ExtensionLike, FollowsTheModelLetterByLetter) {
  EXPECT_EQ(".sqi", ExtensionLike(".sqd", ".SQI"));
  EXPECT_EQ(".TMP", ExtensionLike(".SQD", ".TMP"));
  EXPECT_EQ(".tMi", ExtensionLike(".sQd", ".TMI"));
}

TEST(FinishTempFile, ReportsAFailingFlush) {
  // A small write sits in the stream's buffer; only the flush meets the full disk.
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  EXPECT_EQ(1u, fwrite("x", 1, 1, full));
  EXPECT_EQ(1, FinishTempFile(full));
}

TEST_F(PackAreaTest, RepairsAreNamedWithTheBase) {
  // Three recent messages; each case damages one thing the pack mends.
  static const struct {
    const char* what;
    uint32_t num_msg;        // in the header
    size_t index_records;    // kept of the index
    bool swap_umsgids;       // messages 2 and 3 exchange their UMSGIDs
    std::vector<std::string> lines;
  } cases[] = {
      {"count too high", 5, 3, false,
       {"!ECHO.SQD: repaired the message count of the base header (5; the chain holds 3)"}},
      {"index cut short", 3, 2, false,
       {"!ECHO.SQD: repaired the index, which did not match the messages"}},
      {"ids out of order", 3, 3, true,
       {"!UMSGIDs out of sequence! Repaired.", "!ECHO.SQD: repaired 1 UMSGID(s) that did not rise"}},
      {"nothing to mend", 3, 3, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SquishBuilder in;
    for (int i = 0; i < 3; ++i) in.Add(DatedMessage("x\r", kRecent));
    if (c.swap_umsgids) {
      // The UMSGIDs now run 1, 3, 2. Only the last fails to rise above the one before it, hence
      // one repair in the expected line.
      in.messages[1].umsgid = 3;
      in.messages[2].umsgid = 2;
    }
    in.Write(Path("ECHO"));
    SetCountAndIndexLength(Path("ECHO.SQD"), Path("ECHO.SQI"), c.num_msg, c.index_records);
    AreaRun run = Pack("ECHO");
    EXPECT_EQ(0, run.rc) << run.console;
    std::vector<std::string> want;
    for (const std::string& line : c.lines) {
      // The static table cannot know the temporary folder, so it holds the bare name, replaced
      // here by the full path; 8 is the length of "ECHO.SQD". Lines without the name are used as
      // they stand.
      size_t at = line.find("ECHO.SQD");
      want.push_back(at == std::string::npos ? line : line.substr(0, at) + Path("ECHO.SQD") +
                                                          line.substr(at + 8));
    }
    // Comparing the full log means the undamaged case must log nothing at all.
    EXPECT_EQ(want, run.log);
  }
}

TEST_F(PackAreaTest, LeftoversThatAreNotOursAreLeftAlone) {
  // A .TMP of some other program's is named and kept, and the base is not
  // packed past it; an empty one holds nothing and goes.
  SquishBuilder in, packed;
  BuildBase(&in, &packed);
  in.Write(Path("ECHO"));
  const std::vector<uint8_t> data = ReadBytes(Path("ECHO.SQD"));
  WriteText(Path("ECHO.TMP"), "somebody's notes\n");
  AreaRun run = Pack("ECHO");
  EXPECT_EQ(PACK_CALL_FAILED, run.rc);
  EXPECT_EQ((std::vector<std::string>{
                "!Found " + Path("ECHO.TMP") + ", which DRAV did not write; left alone: move it "
                "away by hand, the base cannot be packed while it is there",
                "*Unable to create temporary file for area AREA (" + Path("ECHO.TMP") + ")",
                "*File exists"}),
            run.log);
  EXPECT_EQ("somebody's notes\n", ReadText(Path("ECHO.TMP")));
  EXPECT_EQ(data, ReadBytes(Path("ECHO.SQD")));
  // The refused pack must also leave no temporary index behind.
  EXPECT_FALSE(FileExists(Path("ECHO.TMI")));

  // Same name, now with no content: the pack removes it, says so in its first log line and goes on
  // to pack the base.
  WriteText(Path("ECHO.TMP"), "");
  run = Pack("ECHO");
  EXPECT_EQ(0, run.rc) << run.console;
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ("!Removed " + Path("ECHO.TMP") + ", left over from an interrupted pack", run.log[0]);
  EXPECT_EQ(packed.BuildData(), ReadBytes(Path("ECHO.SQD")));
  EXPECT_EQ((std::vector<std::string>{"ECHO.SQD", "ECHO.SQI", "log"}), ListFolder(dir_));
}
