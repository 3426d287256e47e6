#include "platform/file_search.h"

#include <fcntl.h>
#include <stdio.h>  // rename, renameat2
#include <sys/stat.h>

#include "platform/sys_file.h"
#include "support/files.h"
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

// Folder listings kept for the run. A listing is read by the first lookup in
// a folder whose exact name does not exist; the counts below are of folders
// opened for reading.
class KeptListing : public TempDirTest {
 protected:
  // Folder reads since the last call.
  unsigned long NewReads() {
    const unsigned long now = FolderReadsForTesting();
    const unsigned long reads = now - reads_;
    reads_ = now;
    return reads;
  }
  // Makes `name` through the file calls, as the program makes its files.
  void Make(const std::string& name) {
    const int fd = SysOpen(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    SysClose(fd);
  }
  unsigned long reads_ = FolderReadsForTesting();
};

// A system whose configuration names its bases in capitals while the disk
// holds them in lower case: every lookup goes by the listing, which is read
// once for all of them, and not again for the files a pack makes and
// exchanges beside each base.
TEST_F(KeptListing, OneReadOfAFolderServesEveryLookup) {
  const int kAreas = 60;
  for (int k = 0; k < kAreas; ++k) {
    WriteText(Path("area_" + std::to_string(k) + ".sqd"), "");
    WriteText(Path("area_" + std::to_string(k) + ".sqi"), "");
  }
  EXPECT_EQ(Path("area_1.sqd"), ResolveNoCase(Path("area_1.sqd")));
  EXPECT_EQ(0u, NewReads()) << "an exact name is found without a listing";

  for (int k = 0; k < kAreas; ++k) {
    const std::string area = "area_" + std::to_string(k);
    std::string upper = area;
    for (char& c : upper) c = char(toupper(c));
    SCOPED_TRACE(upper);
    std::string resolved, spellings[2];
    ASSERT_EQ(RESOLVE_OK, ResolvePathCase(Path(upper), PATH_SQUISH_BASE, &resolved, spellings));
    ASSERT_EQ(Path(area), resolved);
    EXPECT_EQ(Path(area + ".sqd"), ResolveExtension(Path(area), ".SQD"));
    EXPECT_EQ(Path(area + ".sqi"), ResolveExtension(Path(area), ".SQI"));
    EXPECT_EQ(Path(area + ".sqd"), ResolveNoCase(Path(upper + ".SQD")));
    // What a pack does: makes the temporary files, exchanges the data file
    // with one, removes them.
    Make(area + ".tmp");
    Make(area + ".tmi");
    EXPECT_EQ(Path(area + ".tmp"), ResolveExtension(Path(area), ".TMP"));
    ASSERT_EQ(0, SysRenameat2(Path(area + ".tmp").c_str(), Path(area + ".sqd").c_str(),
                              RENAME_EXCHANGE));
    EXPECT_EQ(Path(area + ".sqd"), ResolveExtension(Path(area), ".SQD"));
    EXPECT_EQ(Path(area + ".tmp"), ResolveExtension(Path(area), ".TMP"));
    ASSERT_EQ(0, SysUnlink(Path(area + ".tmp").c_str()));
    ASSERT_EQ(0, SysRename(Path(area + ".tmi").c_str(), Path(area + ".TMX").c_str()));
    EXPECT_EQ(Path(area + ".TMX"), ResolveExtension(Path(area), ".tmx"));
  }
  EXPECT_EQ(1u, NewReads());
}

// Names made, renamed and removed by another program after the listing was
// kept: a lookup that does not find exactly one spelling reads the folder
// again, and a spelling that is gone is never given.
TEST_F(KeptListing, SeesWhatAnotherProgramChanged) {
  WriteText(Path("echo.sqd"), "");
  WriteText(Path("chat.sqd"), "");
  ASSERT_EQ(Path("echo.sqd"), ResolveNoCase(Path("ECHO.SQD")));
  ASSERT_EQ(1u, NewReads());

  WriteText(Path("fastecho.cfg"), "");
  EXPECT_EQ(Path("fastecho.cfg"), ResolveNoCase(Path("FASTECHO.CFG")));
  EXPECT_EQ(1u, NewReads());

  ASSERT_EQ(0, rename(Path("echo.sqd").c_str(), Path("Echo.Sqd").c_str()));
  EXPECT_EQ(Path("Echo.Sqd"), ResolveNoCase(Path("ECHO.SQD")));
  std::string resolved, spellings[2];
  EXPECT_EQ(RESOLVE_OK, ResolvePathCase(Path("ECHO"), PATH_SQUISH_BASE, &resolved, spellings));
  EXPECT_EQ(Path("Echo"), resolved);
  EXPECT_EQ(1u, NewReads()) << "the second lookup used the listing read by the first";

  // A second spelling beside a name the listing did not hold: no guess.
  WriteText(Path("Drav.Log"), "");
  WriteText(Path("drav.log"), "");
  EXPECT_EQ(Path("DRAV.LOG"), ResolveNoCase(Path("DRAV.LOG")));
  WriteText(Path("Ru.Linux.SQD"), "");
  WriteText(Path("RU.LINUX.sqd"), "");
  ASSERT_EQ(RESOLVE_AMBIGUOUS,
            ResolvePathCase(Path("ru.linux"), PATH_SQUISH_BASE, &resolved, spellings));
  EXPECT_EQ(Path("RU.LINUX.sqd"), spellings[0]);
  EXPECT_EQ(Path("Ru.Linux.SQD"), spellings[1]);
  // Once one of them is gone the other is the one.
  ASSERT_EQ(0, unlink(Path("Drav.Log").c_str()));
  EXPECT_EQ(Path("drav.log"), ResolveNoCase(Path("DRAV.LOG")));
  ASSERT_EQ(0, unlink(Path("chat.sqd").c_str()));
  EXPECT_EQ(Path("CHAT.SQD"), ResolveNoCase(Path("CHAT.SQD")));
}

// A second spelling that the program itself makes is in the listing at once,
// so the choice is refused as it would be after a fresh read.
TEST_F(KeptListing, OwnNamesAreInTheListingAtOnce) {
  WriteText(Path("echo.sqd"), "");
  WriteText(Path("x.tmp"), "");
  ASSERT_EQ(Path("echo.sqd"), ResolveNoCase(Path("Echo.Sqd")));
  ASSERT_EQ(0, SysRename(Path("x.tmp").c_str(), Path("ECHO.SQD").c_str()));
  EXPECT_EQ(Path("Echo.Sqd"), ResolveNoCase(Path("Echo.Sqd")));
  ASSERT_EQ(0, SysUnlink(Path("echo.sqd").c_str()));
  EXPECT_EQ(Path("ECHO.SQD"), ResolveNoCase(Path("Echo.Sqd")));
  EXPECT_EQ(Path("x.TMP"), ResolveNoCase(Path("x.TMP"))) << "renamed away";
  // The first lookup, and again for each lookup that found not exactly one.
  EXPECT_EQ(3u, NewReads());
}

// A listing that an error cut short answers nothing and is not kept.
TEST_F(KeptListing, ListingCutShortIsNotKept) {
  WriteText(Path("fastecho.cfg"), "");
  SetFileFaultForTesting(CALL_READ, 2, EIO);
  EXPECT_EQ(Path("FASTECHO.CFG"), ResolveNoCase(Path("FASTECHO.CFG")));
  SetFileFaultForTesting(CALL_ANY, 0, 0);
  EXPECT_EQ(Path("fastecho.cfg"), ResolveNoCase(Path("FASTECHO.CFG")));
  EXPECT_EQ(2u, NewReads());
}
