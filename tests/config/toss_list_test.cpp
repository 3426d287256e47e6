#include "config/toss_list.h"

#include <string>
#include <vector>

#include "support/temp_dir.h"

TEST(ReadTossName, ReducesLineToFirstWord) {
  static const struct {
    const char* line;
    const char* name;
  } cases[] = {
      {"  ECHO.AREA more words\n", "ECHO.AREA"},
      {"ECHO\tX\n", "ECHO\tX"},  // a tab is part of the name
      {"LAST", "LAST"},
      {"\n", ""},
      {"    \n", ""},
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
  std::vector<std::string> Names(const std::string& content) {
    WriteText(Path("IMPORT.SQ"), content);
    std::vector<std::string> names;
    EXPECT_EQ(0, ReadTossList(Path("IMPORT.SQ").c_str(), nullptr,
                              [&](const char* name) { names.push_back(name); }));
    return names;
  }
};

TEST_F(TossList, ReadsNamesInFileOrder) {
  using Names_ = std::vector<std::string>;
  EXPECT_EQ((Names_{"A", "B", "A"}), Names("A\n\n  B x\nA"));  // twice is twice
  EXPECT_EQ((Names_{"A", "B"}), Names("A\r\nB\r\n"));          // CR LF lists
  EXPECT_EQ((Names_{}), Names(""));
  EXPECT_EQ((Names_{}), Names("\n   \n"));
  // A 150-character line is read in pieces of 99 and 51.
  std::string long_name(150, 'L');
  EXPECT_EQ((Names_{std::string(99, 'L'), std::string(51, 'L'), "N"}),
            Names(long_name + "\nN\n"));
  // A CR that fills the buffer just before the LF belongs to the line end.
  std::string name98(98, 'M');
  EXPECT_EQ((Names_{name98, "N"}), Names(name98 + "\r\nN\r\n"));
}

TEST_F(TossList, MissingFileReturns3) {
  bool called = false;
  EXPECT_EQ(3, ReadTossList(Path("none").c_str(), nullptr, [&](const char*) { called = true; }));
  EXPECT_FALSE(called);
}

TEST_F(TossList, ReadErrorEndsTheLoop) {
  // A folder opens for reading but fails on the first read: no endless loop.
  bool called = false;
  EXPECT_EQ(0, ReadTossList(dir_.c_str(), nullptr, [&](const char*) { called = true; }));
  EXPECT_FALSE(called);
}
