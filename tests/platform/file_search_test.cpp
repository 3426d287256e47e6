#include "platform/file_search.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

TEST(Wildcard, Matches) {
  static const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.MSG", "12.msg", true},     {"*.MSG", "12.MSG", true},
      {"*.MSG", "12.MSGX", false},   {"*.MSG", "MSG", false},
      {"A*.SQD", "area1.sqd", true}, {"A*.SQD", "barea.sqd", false},
      {"?.sqd", "a.SQD", true},      {"?.sqd", "ab.sqd", false},
      {"*", "anything", true},       {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxbxx", false}, {"exact", "EXACT", true},
      {"", "", true},                {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.name));
  }
}

class FileSearch : public TempDirTest {};

TEST_F(FileSearch, ListsPlainFilesSortedWithoutDotNames) {
  WriteText(Path("b.sqd"), "");
  WriteText(Path("A.SQD"), "");
  WriteText(Path(".hidden.sqd"), "");
  WriteText(Path("c.sqi"), "");
  mkdir(Path("dir.sqd").c_str(), 0755);
  std::vector<std::string> names;
  ASSERT_EQ(FIND_OK, FindFiles(Path("*.sqd"), &names));
  EXPECT_EQ((std::vector<std::string>{"A.SQD", "b.sqd"}), names);
}

TEST_F(FileSearch, ReportsNoMatchAndMissingFolder) {
  std::vector<std::string> names;
  EXPECT_EQ(FIND_NO_MORE_FILES, FindFiles(Path("*.sqd"), &names));
  EXPECT_EQ(FIND_PATH_NOT_FOUND, FindFiles(Path("none/*.sqd"), &names));
  EXPECT_TRUE(names.empty());
}

TEST_F(FileSearch, ResolvesPresetNamesCaseInsensitively) {
  WriteText(Path("fastecho.cfg"), "");
  EXPECT_EQ(Path("fastecho.cfg"), ResolveNoCase(Path("FASTECHO.CFG")));
  // Missing altogether: unchanged.
  EXPECT_EQ(Path("IMPORT.SQ"), ResolveNoCase(Path("IMPORT.SQ")));
  // The exact name wins over another case.
  WriteText(Path("FASTECHO.CFG"), "");
  EXPECT_EQ(Path("FASTECHO.CFG"), ResolveNoCase(Path("FASTECHO.CFG")));
  // Two candidates in other cases: no guess.
  WriteText(Path("drav.log"), "");
  WriteText(Path("Drav.Log"), "");
  EXPECT_EQ(Path("DRAV.LOG"), ResolveNoCase(Path("DRAV.LOG")));
}

TEST_F(FileSearch, ResolvesExtensionButNotBaseCase) {
  WriteText(Path("echo.sqd"), "");
  EXPECT_EQ(Path("echo.sqd"), ResolveExtension(Path("echo"), ".SQD"));
  EXPECT_EQ(Path("ECHO.SQD"), ResolveExtension(Path("ECHO"), ".SQD"));
  WriteText(Path("echo.SQD"), "");
  EXPECT_EQ(Path("echo.SQD"), ResolveExtension(Path("echo"), ".SQD"));
}
