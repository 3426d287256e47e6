#include "config/toss_list.h"

#include <string>
#include <vector>

#include "platform/sys_file.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

TEST(ReadTossName, ReducesLineToFirstWord) {
  static const struct {
    const char* line;
    const char* name;
  } cases[] = {
      {"  ECHO.AREA more words\n", "ECHO.AREA"},
      {"ECHO\tX\n", "ECHO"},         // a tab separates words
      {"\t \tECHO\n", "ECHO"},       // and is skipped before the first
      {"LAST", "LAST"},
      {"\n", ""},
      {"  \t  \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char buf[100];
    strcpy(buf, c.line);
    ReadTossName(buf);
    EXPECT_STREQ(c.name, buf);
  }
}

class TossList : public TempDirTest {
 protected:
  // The names handed over, a cut one marked with "...", a NUL byte as "\0".
  std::vector<std::string> Names(const std::string& content) {
    WriteText(Path("IMPORT.SQ"), content);
    std::vector<std::string> names;
    EXPECT_EQ(0, ReadTossList(Path("IMPORT.SQ").c_str(), nullptr, [&](const TossName& name) {
      names.push_back(name.word + (name.too_long ? "..." : ""));
      EXPECT_EQ(name.word.size() <= TOSS_NAME_MAX, true);
    }));
    return names;
  }
};

TEST_F(TossList, ReadsNamesInFileOrder) {
  using Names_ = std::vector<std::string>;
  EXPECT_EQ((Names_{"A", "B", "A"}), Names("A\n\n  B x\nA"));  // twice is twice
  EXPECT_EQ((Names_{"A", "B"}), Names("A\r\nB\r\n"));          // CR LF lists
  EXPECT_EQ((Names_{"A", "B"}), Names("A\r\nB\r"));            // a CR ends the file too
  EXPECT_EQ((Names_{"A\rB"}), Names("A\rB\n"));                // inside a line it is a byte
  EXPECT_EQ((Names_{}), Names(""));
  EXPECT_EQ((Names_{}), Names("\n   \n\t\n"));
  EXPECT_EQ((Names_{"OLD.NEWS", "ECHO"}), Names("\tOLD.NEWS\nECHO\tX\n"));
  EXPECT_EQ((Names_{std::string("A\0B", 3)}), Names(std::string("A\0B C\n", 6)));
}

TEST_F(TossList, ALineOfAnyLengthIsOneLine) {
  using Names_ = std::vector<std::string>;
  // Longer than the old 99-byte reads, but an area name can be this long.
  std::string name150(150, 'L');
  EXPECT_EQ((Names_{name150, "N"}), Names(name150 + "\nN\n"));
  // The longest name an area can have, exactly.
  std::string longest(TOSS_NAME_MAX, 'M');
  EXPECT_EQ((Names_{longest, "N"}), Names(longest + "\r\nN\r\n"));
  // A longer word is one name, cut, that names no area; the rest of its line
  // names nothing, whatever it holds.
  std::string hashes(99, '#');
  EXPECT_EQ((Names_{"A", hashes + "OLD.NEWS"}), Names("A\n" + hashes + "OLD.NEWS\n"));
  std::string huge(1 << 20, 'x');
  EXPECT_EQ((Names_{std::string(TOSS_NAME_MAX, 'x') + "...", "B"}),
            Names(huge + " OLD.NEWS\nB\n"));
  // A second word of any length is passed over.
  EXPECT_EQ((Names_{"A", "B"}), Names("A " + huge + "\nB"));
}

TEST(TossName, CanNameAnAreaAndIsShownEscaped) {
  EXPECT_TRUE(CanNameArea({"ECHO", false}));
  EXPECT_FALSE(CanNameArea({"ECHO", true}));
  EXPECT_FALSE(CanNameArea({std::string("EC\0HO", 5), false}));
  EXPECT_EQ("EC\\x00HO\\x1B[2J", ShownName({std::string("EC\0HO\x1b[2J", 9), false}));
  EXPECT_EQ("ECHO...", ShownName({"ECHO", true}));
}

TEST_F(TossList, MissingFileReturns3WithTheReason) {
  bool called = false;
  FILE* log = fopen(Path("log").c_str(), "w");
  testing::internal::CaptureStdout();
  EXPECT_EQ(3, ReadTossList(Path("none").c_str(), log, [&](const TossName&) { called = true; }));
  std::string console = testing::internal::GetCapturedStdout();
  fclose(log);
  EXPECT_FALSE(called);
  EXPECT_EQ("Can't open " + Path("none") + "!\nNo such file or directory\n", console);
  EXPECT_EQ((std::vector<std::string>{" Reading file " + Path("none") + ".",
                                      "*Can't open " + Path("none") + "!",
                                      "*No such file or directory"}),
            LogMessages(Path("log")));
}

TEST_F(TossList, ReadErrorEndsTheLoopWithTheReason) {
  // A folder opens for reading but fails on the first read: no endless loop.
  bool called = false;
  FILE* log = fopen(Path("log").c_str(), "w");
  EXPECT_EQ(0, ReadTossList(dir_.c_str(), log, [&](const TossName&) { called = true; }));
  fclose(log);
  EXPECT_FALSE(called);
  EXPECT_EQ((std::vector<std::string>{" Reading file " + dir_ + ".",
                                      "!Error reading file " + dir_ + ".", "!Is a directory"}),
            LogMessages(Path("log")));

  // A read that fails later: the names before it are handled.
  WriteText(Path("IMPORT.SQ"), "B\n" + std::string(5000, 'A') + "\nC\n");
  std::vector<std::string> names;
  SetFileFaultForTesting(CALL_READ, 2, EIO);
  EXPECT_EQ(0, ReadTossList(Path("IMPORT.SQ").c_str(), nullptr,
                            [&](const TossName& name) { names.push_back(name.word); }));
  SetFileFaultForTesting(CALL_READ, 0, 0);
  EXPECT_EQ(std::vector<std::string>{"B"}, names);  // the line the error cut is not
}
