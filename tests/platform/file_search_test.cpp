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

// A configuration from a case-blind system against a tree whose names are
// in other letter case, with two spellings of a folder and of a base.
TEST_F(FileSearch, ResolvesConfiguredPathsComponentByComponent) {
  for (const char* folder : {"fido", "fido/echo", "fido/netmail", "fido/two", "fido/Dup",
                             "fido/DUP", "fido/exact", "fido/EXACT"}) {
    ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0755));
  }
  for (const char* file : {"fido/echo/ru.linux.chainik.sqd", "fido/echo/ru.linux.chainik.sqi",
                           "fido/echo/Mixed.SQD", "fido/two/Chat.sqd", "fido/two/CHAT.sqd",
                           "fido/Dup/x.sqd", "fido/exact/q.sqd", "fido/echo/plain"}) {
    WriteText(Path(file), "");
  }
  const int kBase = PATH_SQUISH_BASE, kFolder = PATH_FOLDER;
  static const struct {
    const char* path;
    int kind;
    const char* resolved;
  } found[] = {
      {"fido/ECHO/RU.LINUX.CHAINIK", kBase, "fido/echo/ru.linux.chainik"},
      {"FIDO/echo/Ru.Linux.Chainik", kBase, "fido/echo/ru.linux.chainik"},
      {"fido/echo/ru.linux.chainik", kBase, "fido/echo/ru.linux.chainik"},
      {"fido/echo/MIXED", kBase, "fido/echo/Mixed"},
      {"FIDO//ECHO/./MIXED", kBase, "fido//echo/./Mixed"},
      {"fido/echo/../ECHO/mixed", kBase, "fido/echo/../echo/Mixed"},
      {"FIDO/NETMAIL", kFolder, "fido/netmail"},
      {"FIDO/NETMAIL/", kFolder, "fido/netmail/"},
      // Not there in any case: as configured, so that the open names it.
      {"fido/ECHO/MISSING", kBase, "fido/ECHO/MISSING"},
      {"fido/NOPE/RU.LINUX.CHAINIK", kBase, "fido/NOPE/RU.LINUX.CHAINIK"},
      {"FIDO/ECHO/PLAIN", kFolder, "FIDO/ECHO/PLAIN"},  // a file is no folder
      {"FIDO/ECHO/PLAIN", kBase, "FIDO/ECHO/PLAIN"},    // nor a data file
      // The spelling as written wins over other spellings beside it.
      {"fido/two/CHAT", kBase, "fido/two/CHAT"},
      {"fido/Dup/X", kBase, "fido/Dup/x"},
      {"FIDO/exact/Q", kBase, "fido/exact/q"},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.path);
    std::string resolved, spellings[2];
    EXPECT_EQ(RESOLVE_OK, ResolvePathCase(Path(c.path), c.kind, &resolved, spellings));
    EXPECT_EQ(Path(c.resolved), resolved);
  }

  // Two spellings and none as written: no guess, both are named.
  static const struct {
    const char* path;
    int kind;
    const char *first, *second;
  } ambiguous[] = {
      {"fido/TWO/chat", kBase, "fido/two/CHAT.sqd", "fido/two/Chat.sqd"},
      {"fido/dup/x", kBase, "fido/DUP", "fido/Dup"},
      {"FIDO/Exact", kFolder, "fido/EXACT", "fido/exact"},
  };
  for (const auto& c : ambiguous) {
    SCOPED_TRACE(c.path);
    std::string resolved, spellings[2];
    EXPECT_EQ(RESOLVE_AMBIGUOUS, ResolvePathCase(Path(c.path), c.kind, &resolved, spellings));
    EXPECT_EQ(Path(c.first), spellings[0]);
    EXPECT_EQ(Path(c.second), spellings[1]);
  }
}
