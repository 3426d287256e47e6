// The text configuration: its reader (every rule and every fault it reports),
// the choice between binary and text in LoadConfig, and the area walk over a
// text configuration.
#include "config/fido_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkdir, mkfifo
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/area_directory.h"
#include "config/config_image.h"
#include "support/config_builder.h"
#include "support/run_drav.h"
#include "support/temp_dir.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// "kind NAME PATH storage[ -pDAYS][ -$mCOUNT][ nopack][ killread][ nolink]"
std::string Describe(const FidoArea& a) {
  // Indexed by a.kind without a range check, so the order has to follow the values of the kind
  // constants; a new kind needs a new word here, or the lookup reads past the table.
  static const char* const kKinds[] = {"?", "echo", "local", "bad", "dupe", "netmail"};
  // A storage that is none of the three bases is shown as "none"; passthrough areas are expected
  // in that form.
  const char* storage = a.storage == STORAGE_SQUISH ? "squish"
                        : a.storage == STORAGE_MSG  ? "msg"
                        : a.storage == STORAGE_JAM  ? "jam"
                                                    : "none";
  std::string text = std::string(kKinds[a.kind]) + " " + a.name + " " + a.path + " " + storage;
  // Zero stands for no limit and is left out, so "-p 0" and no -p at all look the same in a
  // description. The purge age comes before the message count whatever their order on the area
  // line.
  if (a.purge_days != 0) text += " -p" + std::to_string(a.purge_days);
  if (a.max_msgs != 0) text += " -$m" + std::to_string(a.max_msgs);
  if (a.no_pack) text += " nopack";
  if (a.kill_read) text += " killread";
  if (a.no_link) text += " nolink";
  return text;
}

// Each test runs in its own folder, which is the current folder too: relative
// includes are looked for there first.
class FidoConfigTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The old folder is saved before the change, because TearDown has to return to it. getcwd
    // gives null if the path does not fit cwd_, which ends the test here.
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    // Some tests put included files into sub; the fault table also includes the folder itself.
    mkdir("sub", 0755);
  }
  void TearDown() override {
    // Leaves the test's folder before the base class tears it down; otherwise the process would
    // stay in it and later relative names would be looked up there.
    EXPECT_EQ(0, chdir(cwd_));
    TempDirTest::TearDown();
  }
  void Write(const Files& files) {
    // Names are relative, so this depends on the chdir in SetUp. A file of an earlier call that is
    // not written again stays on the disk and can still be included.
    for (const auto& [name, text] : files) WriteText(name, text);
  }
  // The areas of "config" (and of what it includes), described.
  Lines Areas(const Files& files) {
    Write(files);
    FidoError error;
    // config_ is the same object in each call of a test. The tests that loop over cases therefore
    // also depend on ReadFidoConfig dropping the areas of the read before, or a case would show
    // those of its predecessors.
    EXPECT_EQ(0, ReadFidoConfig("config", &config_, &error))
        << error.place.file << ", line " << error.place.line << ": " << error.what;
    Lines areas;
    for (const FidoArea& a : config_.areas) areas.push_back(Describe(a));
    return areas;
  }
  // The fault of "config", as "file, line: what".
  std::string Fault(const Files& files) {
    Write(files);
    FidoError error;
    // A read without a fault gives "(read)", so a fault that is no longer reported shows up as a
    // plain text mismatch.
    if (ReadFidoConfig("config", &config_, &error) == 0) return "(read)";
    return error.place.file + ", " + std::to_string(error.place.line) + ": " + error.what;
  }

  char cwd_[4096];
  FidoConfig config_;
};

}  // namespace

TEST_F(FidoConfigTest, AreaLinesOfEveryKindWithStorageAndPurgeAge) {
  // Keywords and storage names are matched in any letter case, and Address and Link lines give no
  // area. EchoAreaX is passed over as well: bytes after a known keyword make another word, while
  // bytes before it are a fault, as the fault table shows. A passthrough path wins over -b Squish,
  // so PASS has no storage. In the last line the -b and -p inside the quoted description do not
  // count; squish and 7 come from the options behind it.
  EXPECT_EQ((Lines{
                "echo ECHO.ONE /f/one squish",
                "local LOCAL.ONE /f/local msg",
                "bad BAD /f/bad jam -p3",
                "dupe DUPES /f/dupes squish -p14 -$m500",
                "netmail NETMAIL /f/netmail msg",
                "echo PASS passthrough none",
                "echo PASS2 PassThrough none",
                "echo LAST /f/last squish -p7",
            }),
            Areas({{"config",
                    "Address 2:5020/1\r\n"
                    "  echoarea ECHO.ONE /f/one -b Squish 2:5020/2 2:5020/3\r\n"
                    "\tLOCALAREA LOCAL.ONE /f/local -b msg\r\n"
                    "Link 2:5020/2\r\n"
                    "BadArea BAD /f/bad -b JAM -p 3\r\n"
                    "DupeArea DUPES /f/dupes -$m 500 -P 14 -dupeCheck move\r\n"
                    "NetmailArea NETMAIL /f/netmail -B Msg\r\n"
                    "EchoArea PASS passthrough -b Squish\r\n"
                    "EchoArea PASS2 PassThrough\r\n"
                    "EchoAreaX NOT.AN.AREA /f/x\r\n"
                    "\r\n"
                    // The last -b and -p count; a quoted description is one word.
                    "EchoArea LAST /f/last -b Jam -p 1 -d \"use -b Hudson -p x\" -b squish -p 7"}}));
}

TEST_F(FidoConfigTest, Comments) {
  // At the start of a line '#' makes a comment even with no blank after it. Further on it needs a
  // blank before it, and a blank or the line end after it. In "/m/a8#x # -b Jam" the first '#'
  // therefore stays in the path and the second hides the Jam option. In -d "x"#y no blank comes
  // before the '#', so it belongs to the description.
  EXPECT_EQ((Lines{
                "echo A /m/a8#x squish",
                "echo B /b squish",
                "echo C /c msg",
                "echo D /d#/#e squish",
            }),
            Areas({{"config",
                    "# EchoArea COMMENTED /x\n"
                    "   #EchoArea INDENTED.COMMENT /x\n"
                    "EchoArea A /m/a8#x # -b Jam\n"
                    "EchoArea B /b\t#\t-b Jam\n"
                    "EchoArea C /c -b Msg #\n"
                    "EchoArea D /d#/#e -d \"x\"#y\n"}}));
}

TEST_F(FidoConfigTest, VariablesAreReplacedInLaterLines) {
  // The environment belongs to the whole process and outlives a test, so each test sets or clears
  // the variables its result depends on.
  setenv("DRAV_TEST_SPOOL", "/spool", 1);
  unsetenv("DRAV_TEST_UNSET");
  // Names match in any letter case, and a name that is set nowhere gives an empty text:
  // EARLY.[FIDO] becomes "EARLY." and [DRAV_TEST_UNSET]x/c becomes "x/c". For area A, [ECHO] gives
  // [fido]/echo with FIDO filled in, so the path is /var/fido/echo/a. Area E sees the later FIDO,
  // /srv, and its purge age also comes from a variable. Other notations, and a '[' without its
  // ']', stay as they are.
  EXPECT_EQ((Lines{
                "echo EARLY. /x squish",
                "echo A /var/fido/echo/a squish",
                "echo B /spool/b squish",
                "echo C x/c squish",
                "echo D %FIDO%/$FIDO/~/[fido squish",
                "echo E /srv/e squish -p7",
                "echo F /f squish",
            }),
            Areas({{"config",
                    "EchoArea EARLY.[FIDO] /x\n"  // not set yet
                    "set FIDO=/var/fido\n"
                    "set Echo = [fido]/echo\n"
                    "EchoArea A [ECHO]/a\n"
                    "EchoArea B [DRAV_TEST_SPOOL]/b\n"  // from the environment
                    "EchoArea C [DRAV_TEST_UNSET]x/c\n"
                    "EchoArea D %FIDO%/$FIDO/~/[fido\n"
                    "set FIDO=/srv\n"
                    "set DAYS=7\n"
                    "EchoArea E [Fido]/e -p [DAYS]\n"
                    "set EMPTY=\n"
                    "EchoArea F /f[EMPTY]\n"}}));
}

TEST_F(FidoConfigTest, ConditionalsNested) {
  unsetenv("DRAV_TEST_UNSET");
  // In the first block both conditions hold, yet the elseif is skipped because a branch was taken
  // already. Nested blocks are counted even where nothing is read: the inner endif closes the
  // inner if, and the ElseIf after it belongs to the outer one. For "a==b"=="a==b", a split at the
  // first == would compare "a with b"=="a==b", find them unequal and lose area AFTER. The inner if
  // there fails, so AFTER also needs its elseif to be tried.
  EXPECT_EQ((Lines{
                "echo IF.TAKEN /a squish",
                "echo ELSEIF.TAKEN /g squish",
                "echo IFDEF.TAKEN /h squish",
                "echo IFNDEF.ELSE /j squish",
                "echo IFNDEF.ENV /k squish",
                "echo AFTER /z squish",
            }),
            Areas({{"config",
                    "set NODE=main\n"
                    "if \"[NODE]\"==\"main\"\n"
                    "  EchoArea IF.TAKEN /a\n"
                    "elseif \"[NODE]\"==\"main\"\n"  // only the first branch that holds
                    "  EchoArea ELSEIF.SKIPPED /b\n"
                    "else\n"
                    "  EchoArea ELSE.SKIPPED /c\n"
                    "endif\n"
                    "IF \"[NODE]\" != \"main\"\n"
                    "  EchoArea NE.SKIPPED /d\n"
                    "  if \"x\"==\"x\"\n"  // inside a branch not taken: nothing is
                    "    EchoArea NESTED.SKIPPED /e\n"
                    "  else\n"
                    "    EchoArea NESTED.ELSE.SKIPPED /f\n"
                    "  endif\n"
                    "ElseIf [NODE]==main\n"  // quotes are optional
                    "  EchoArea ELSEIF.TAKEN /g\n"
                    "else\n"
                    "  EchoArea ELSE.SKIPPED /g2\n"
                    "endif\n"
                    "ifdef node\n"
                    "  EchoArea IFDEF.TAKEN /h\n"
                    "endif\n"
                    "ifndef NODE\n"
                    "  EchoArea IFNDEF.SKIPPED /i\n"
                    "else\n"
                    "  EchoArea IFNDEF.ELSE /j\n"
                    "endif\n"
                    "ifndef DRAV_TEST_UNSET\n"
                    "  EchoArea IFNDEF.ENV /k\n"
                    "endif\n"
                    "if \"a\"==a\n"  // the quotes are part of the text
                    "  EchoArea QUOTES.SKIPPED /l\n"
                    "elseif \"[DRAV_TEST_UNSET]\"!=\"\"\n"
                    "  EchoArea UNSET.SKIPPED /m\n"
                    "endif\n"
                    "if \"a==b\"==\"a==b\"\n"  // the operator is found outside quotes
                    "  if \"1\"==\"2\"\n"
                    "  elseif \"1\"==\"1\"\n"
                    "    if \"1\"==\"1\"\n"
                    "      EchoArea AFTER /z\n"
                    "    endif\n"
                    "  endif\n"
                    "endif\n"}}));
}

TEST_F(FidoConfigTest, IfComparesTextsAsWrittenInAnyLetterCase) {
  setenv("DRAV_TEST_SPOOL", "/spool", 1);
  // Blanks around each side are dropped, so "a == A" holds. A side may be empty: "==" compares two
  // empty texts and holds, and "x!=" compares x with an empty one.
  const struct {
    const char* condition;
    bool holds;
  } cases[] = {
      {"\"abc\"==\"ABC\"", true},
      {"\"a\"==a", false},  // the quotes are part of the text
      {"a == A", true},
      {"\"a\" != a", true},
      {"[Q]==quoted", true},  // set dropped the quotes of its value
      {"\"[Q]\"==\"Quoted\"", true},
      {"[DRAV_TEST_SPOOL]==/SPOOL", true},
      {"==", true},
      {"x!=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    // Each case gives one area from one of the two branches, so a condition judged wrongly shows
    // the other name instead of an empty list.
    EXPECT_EQ(c.holds ? Lines{"echo HOLDS /h squish"} : Lines{"echo ELSE /e squish"},
              Areas({{"config", std::string("set Q=\"quoted\"\nif ") + c.condition +
                                    "\nEchoArea HOLDS /h\nelse\nEchoArea ELSE /e\nendif\n"}}));
  }
}

TEST_F(FidoConfigTest, SetUndefinesAndIfdefSeesTheEnvironment) {
  setenv("DRAV_TEST_SPOOL", "/spool", 1);
  // Present but empty counts as defined for ifdef when it comes from the environment. In the
  // configuration, "set NAME=" has the opposite effect and removes the name.
  setenv("DRAV_TEST_EMPTY", "", 1);
  unsetenv("DRAV_TEST_UNSET");
  // A name is looked up among the set lines first and in the environment after that. Setting
  // DRAV_TEST_SPOOL therefore hides /spool, and undefining it brings /spool back instead of an
  // empty text. "set local" without '=' and "set LOCAL =" with blanks behind it both undefine.
  // Quotes are dropped as a pair: Q="" stays defined and turns /[Q]q into /q, while a single quote
  // is kept as the value and gives /"h.
  EXPECT_EQ((Lines{
                "echo ENV /spool/e squish",
                "echo ENV.DEFINED /d squish",
                "echo ENV.EMPTY.DEFINED /y squish",
                "echo MINE /mine squish",
                "echo ENV.AGAIN /spool/a squish",
                "echo ENV.STILL.DEFINED /s squish",
                "echo LOCAL.GONE /g squish",
                "echo QUOTED /a-b/q squish",
                "echo EMPTY.QUOTES /q squish",
                "echo HALF.QUOTED /\"h squish",
            }),
            Areas({{"config",
                    "EchoArea ENV [DRAV_TEST_SPOOL]/e\n"
                    "ifdef DRAV_TEST_SPOOL\n"
                    "  EchoArea ENV.DEFINED /d\n"
                    "endif\n"
                    "ifdef DRAV_TEST_EMPTY\n"
                    "  EchoArea ENV.EMPTY.DEFINED /y\n"
                    "endif\n"
                    "ifdef DRAV_TEST_UNSET\n"
                    "  EchoArea UNSET.SKIPPED /u\n"
                    "endif\n"
                    "set DRAV_TEST_SPOOL=/mine\n"
                    "EchoArea MINE [DRAV_TEST_SPOOL]\n"
                    "set DRAV_TEST_SPOOL=\n"  // undefined: the environment's again
                    "EchoArea ENV.AGAIN [DRAV_TEST_SPOOL]/a\n"
                    "ifdef DRAV_TEST_SPOOL\n"
                    "  EchoArea ENV.STILL.DEFINED /s\n"
                    "endif\n"
                    "set LOCAL=1\n"
                    "set local\n"
                    "ifndef LOCAL\n"
                    "  EchoArea LOCAL.GONE /g\n"
                    "endif\n"
                    "set LOCAL=1\n"
                    "set LOCAL =  \n"
                    "ifdef LOCAL\n"
                    "  EchoArea LOCAL.SKIPPED /k\n"
                    "endif\n"
                    "set =x\n"  // no name: passed over
                    "set\n"
                    "set Q = \"a-b\"\n"
                    "EchoArea QUOTED /[Q]/q\n"
                    "set Q=\"\"\n"  // defined, as the empty text
                    "ifdef Q\n"
                    "  EchoArea EMPTY.QUOTES /[Q]q\n"
                    "endif\n"
                    "set Q=\"\n"
                    "EchoArea HALF.QUOTED /[Q]h\n"}}));
}

TEST_F(FidoConfigTest, VariablesAreReplacedBeforeTheKeywordIsRead) {
  // The line is split into words after replacement, so [LOCAL] supplies both the keyword LocalArea
  // and the name B. Replacement also runs inside a branch not taken: if [END] were left alone
  // there, the if would stay open and AFTER would be lost. [UNDEFINED]EchoArea shrinks to EchoArea
  // before the keyword is checked, so it is not the fault that xEchoArea is.
  EXPECT_EQ((Lines{"echo A /p msg", "local B /b squish", "echo AFTER /z squish"}),
            Areas({{"config",
                    "set KW=EchoArea\n"
                    "[KW] A /p -b msg\n"
                    "set LOCAL=LocalArea B\n"
                    "[LOCAL] /b\n"
                    "set END=endif\n"
                    "if 1==2\n"
                    "  EchoArea SKIPPED /s\n"
                    "[END]\n"
                    "[UNDEFINED]EchoArea AFTER /z\n"}}));
}

TEST_F(FidoConfigTest, ConditionalsReachAcrossFilesAndAnUnclosedIfRunsToTheEnd) {
  // Open conditionals belong to the whole read, not to one file. In the fourth case the ifdef in
  // inc does not hold and is still open when inc ends: config goes on in the skipped branch, its
  // else switches to TAKEN, and its endif closes the block begun in inc. The end of the
  // configuration with an if still open is no fault.
  const struct {
    const char* what;
    Files files;
    Lines areas;
  } cases[] = {
      {"unclosed if that holds", {{"config", "if \"a\"==\"a\"\nEchoArea A /a\n"}}, {"echo A /a squish"}},
      {"unclosed if that does not", {{"config", "EchoArea A /a\nifdef DRAV_TEST_UNSET\nEchoArea B /b\n"}},
       {"echo A /a squish"}},
      {"unclosed in an include", {{"config", "include inc\nEchoArea B /b\n"}, {"inc", "ifdef DRAV_TEST_UNSET\n"}},
       {}},
      {"opened in an include, closed after it",
       {{"config", "include inc\nEchoArea SKIPPED /s\nelse\nEchoArea TAKEN /t\nendif\nEchoArea AFTER /z\n"},
        {"inc", "EchoArea INC /i\nifdef DRAV_TEST_UNSET\n"}},
       {"echo INC /i squish", "echo TAKEN /t squish", "echo AFTER /z squish"}},
      {"opened before an include, closed in it",
       {{"config", "ifndef DRAV_TEST_UNSET\ninclude inc\nEchoArea AFTER /z\n"},
        {"inc", "EchoArea INC /i\nelse\nendif\n"}},
       {"echo INC /i squish", "echo AFTER /z squish"}},
  };
  // Needed before the first read, because the cases count on this name being undefined in the
  // environment too.
  unsetenv("DRAV_TEST_UNSET");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.areas, Areas(c.files));
  }
}

TEST_F(FidoConfigTest, EchoAreaDefaultsReachEchoBadAndDupeAreas) {
  // Read after the defaults of each case. The dupe area has its own -b and -p, which win, but it
  // still takes the message limit and the flags it does not name itself. The local and netmail
  // areas stay the same in all cases.
  const std::string areas =
      "EchoArea E /e\n"
      "BadArea B /b\n"
      "DupeArea D /d -b Squish -p 3\n"  // its own options override the defaults
      "LocalArea L /l\n"
      "NetmailArea N /n\n";
  // No EchoAreaDefaults line and a line without -b are two different states: the first gives
  // Squish bases, the second *.MSG folders. OFF clears the options but does not go back to the
  // first state, so the areas after it are msg. A second line starts afresh: after -nopack and
  // then -P 20, nopack is gone and the storage is msg.
  const struct {
    const char* what;
    std::string defaults;
    Lines areas;
  } cases[] = {
      {"none: Squish bases", "",
       {"echo E /e squish", "bad B /b squish", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
      {"-b and -p", "EchoAreaDefaults -b Jam -p 10 -a 2:5020/1 -dupeCheck del\n",
       {"echo E /e jam -p10", "bad B /b jam -p10", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
      {"no -b: *.MSG folders", "EchoAreaDefaults\n",
       {"echo E /e msg", "bad B /b msg", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
      {"a later line replaces the defaults whole", "EchoAreaDefaults -b Squish -nopack\nEchoAreaDefaults -P 20\n",
       {"echo E /e msg -p20", "bad B /b msg -p20", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
      {"off", "EchoAreaDefaults -b Squish -p 5\nechoareadefaults OFF\n",
       {"echo E /e msg", "bad B /b msg", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
      {"every option", "EchoAreaDefaults -b squish -$m 500 -nopack -killread -nolink\n",
       {"echo E /e squish -$m500 nopack killread nolink", "bad B /b squish -$m500 nopack killread nolink",
        "dupe D /d squish -p3 -$m500 nopack killread nolink", "local L /l squish", "netmail N /n squish"}},
      {"-pass", "EchoAreaDefaults -pass\n",
       {"echo E /e none", "bad B /b none", "dupe D /d squish -p3", "local L /l squish",
        "netmail N /n squish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The defaults stand in front of the areas because they reach the lines after them; an area
    // read earlier keeps what it had.
    EXPECT_EQ(c.areas, Areas({{"config", c.defaults + areas}}));
  }
}

TEST_F(FidoConfigTest, AreaOptions) {
  // Numbers wrap modulo 2^32: 4294967303 is 2^32 + 7 and gives 7, and 4294967296 gives 0, no
  // limit. A value with a minus sign also means no limit, while 4294967295 has to stay that large
  // and not be taken for -1. In NO.LIMIT the last -$m is 0 and lifts the 9 before it. The words
  // -passive, -paused and -b2 begin like known options but are passed over, not reported as an
  // option with its value glued on. A name of FIDO_MAX_NAME characters is still accepted.
  EXPECT_EQ((Lines{
                "echo ALL /a squish -p30 -$m250 nopack killread nolink",
                "echo PASS /p none",
                "local PASS.THEN.B /pb msg",
                "netmail B.THEN.PASS /bp none",
                "echo NEGATIVE /n squish",
                "echo SIGNED /s squish -p7 -$m7",
                "echo WRAPPED /w squish -p7",
                "echo LARGEST /l squish -p4294967295 -$m4294967295",
                "echo NO.LIMIT /z squish -p1",
                "echo IGNORED /i squish",
                "echo #local /h squish",
                "echo " + std::string(FIDO_MAX_NAME, 'N') + " /long squish",
            }),
            Areas({{"config",
                    "EchoArea ALL /a -NOPACK -KillRead -NoLink -$M 250 -p 30\n"
                    "EchoArea PASS /p -pass\n"
                    "LocalArea PASS.THEN.B /pb -pass -b Msg\n"  // the last counts
                    "NetmailArea B.THEN.PASS /bp -b Msg -Pass\n"
                    "EchoArea NEGATIVE /n -p -1 -$m -4294967297\n"
                    "EchoArea SIGNED /s -p +7 -$m +0007\n"
                    "EchoArea WRAPPED /w -p 4294967303 -$m 4294967296\n"  // modulo 2^32
                    "EchoArea LARGEST /l -p 4294967295 -$m 4294967295\n"
                    "EchoArea NO.LIMIT /z -$m 9 -p 1 -$m 0\n"
                    "EchoArea IGNORED /i -keepUnread -d \"-p14 -nopack\" -passive -paused -b2 2:5020/1 -$s 9\n"
                    "EchoArea #local /h\n"
                    "EchoArea " + std::string(FIDO_MAX_NAME, 'N') + " /long\n"}}));
}

TEST_F(FidoConfigTest, ASecondBadOrDupeAreaReplacesTheFirstInItsPlace) {
  // The order of the list is that of first appearance. BAD.1 takes place 0, E place 1 and DUPE.1
  // place 2; BAD.2 from the include then goes to place 0, and DUPE.2 and later DUPE.3 go to place
  // 2. The new area brings its own options: BAD.2 has -p5, not the 3 of the area it replaces.
  EXPECT_EQ((Lines{"bad BAD.2 /b2 msg -p5", "echo E /e squish", "dupe DUPE.3 /d3 squish", "local L /l squish"}),
            Areas({{"config",
                    "BadArea BAD.1 /b1 -p 3\n"
                    "EchoArea E /e\n"
                    "DupeArea DUPE.1 /d1\n"
                    "include more\n"
                    "DupeArea DUPE.3 /d3\n"
                    "LocalArea L /l\n"},
                   {"more", "BadArea BAD.2 /b2 -b Msg -p 5\nDupeArea DUPE.2 /d2\n"}}));
}

TEST_F(FidoConfigTest, LineEndsAndByteOrderMarks) {
  // A byte-order mark is skipped at the start of each file, included ones too; further inside a
  // file it counts as bytes before the keyword. A CR ends a line by itself, so a comment must not
  // run on over it and swallow the areas behind.
  const struct {
    const char* what;
    Files files;
    Lines areas;
  } cases[] = {
      {"CR alone", {{"config", "EchoArea A /a\rEchoArea B /b\r\rEchoArea C /c"}},
       {"echo A /a squish", "echo B /b squish", "echo C /c squish"}},
      {"CR, LF and CR LF mixed", {{"config", "EchoArea A /a\r\nEchoArea B /b\nEchoArea C /c\r"}},
       {"echo A /a squish", "echo B /b squish", "echo C /c squish"}},
      {"a CR ends a comment", {{"config", "# comment\rEchoArea A /a # comment\rEchoArea B /b"}},
       {"echo A /a squish", "echo B /b squish"}},
      {"byte-order marks", {{"config", "\xEF\xBB\xBF" "EchoArea A /a\ninclude inc\n"},
                            {"inc", "\xEF\xBB\xBF" "EchoArea B /b\n"}},
       {"echo A /a squish", "echo B /b squish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.areas, Areas(c.files));
  }
  // Line numbers count every line end: LF CR is two.
  EXPECT_EQ("config, 5: unknown storage type 'X' after -b (Squish, Msg or Jam)",
            Fault({{"config", "\xEF\xBB\xBF\r\n\rEchoArea A /a\n\rEchoArea B /b -b X\r"}}));
  EXPECT_EQ("config, 3: a NUL byte: this is no text file",
            Fault({{"config", std::string("EchoArea A /a\r\r\n\0", 17)}}));
}

TEST_F(FidoConfigTest, IncludesFromTheCurrentFolderThenTheIncludingFilesFolder) {
  // Reading "more" twice in a row is allowed, because the first reading has ended before the
  // second begins; a loop is an include of a file still being read. The variable set in config
  // makes an absolute name for var.cfg. BEFORE keeps squish while AFTER is msg, since the defaults
  // come from that include between them.
  EXPECT_EQ((Lines{
                "echo BEFORE /b squish",
                "echo SUB.AREAS /s squish",
                "echo SUB.MORE /m squish",
                "echo SUB.MORE /m squish",
                "echo TOP.FIRST /t squish",
                "echo VIA.VARIABLE /v msg",
                "echo AFTER /a msg",
            }),
            Areas({
                {"config",
                 "EchoArea BEFORE /b\n"
                 "include sub/areas\n"
                 "set DIR=" + dir_ + "/sub\n"
                 "include [DIR]/var.cfg\n"
                 "EchoArea AFTER /a\n"
                 "if \"1\"==\"2\"\n"
                 "  include missing.cfg\n"  // not read: no fault
                 "endif\n"},
                // "more" is in sub/ only; "first" in both folders: the current one wins.
                {"sub/areas", "EchoArea SUB.AREAS /s\ninclude more\ninclude more\ninclude first\n"},
                {"sub/more", "EchoArea SUB.MORE /m\n"},
                {"first", "EchoArea TOP.FIRST /t\n"},
                {"sub/first", "EchoArea SUB.FIRST /f\n"},
                // Defaults set in an included file hold after it.
                {"sub/var.cfg", "EchoAreaDefaults -b Msg\nEchoArea VIA.VARIABLE /v\n"},
            }));
}

TEST_F(FidoConfigTest, BackQuotedCommandsAreNeverRunTheirLinesPassedOver) {
  // The back quotes here come from the environment, so they are not in the file's line until
  // [DRAV_TEST_COMMAND] is replaced.
  setenv("DRAV_TEST_COMMAND", "`id`", 1);
  // One back quote alone is plain text, so LONE keeps it in its path and the set line of BQ is
  // obeyed. An if with a command still opens a block, as a condition that does not hold; dropping
  // the line altogether would leave the else and endif after it without an if. The same goes for
  // the [IF] line, whose != would hold if the two texts were simply compared.
  EXPECT_EQ((Lines{
                "echo ELSE.TAKEN /e squish",
                "echo LONE /q`x squish",
                "echo INCLUDED /i squish",
            }),
            Areas({{"config",
                    "set V=`echo /x`\n"
                    "EchoArea FROM.COMMAND `echo /x`\n"
                    "if \"`hostname`\"==\"node\"\n"  // the condition does not hold
                    "  EchoArea IF.SKIPPED /i\n"
                    "else\n"
                    "  EchoArea ELSE.TAKEN /e\n"
                    "endif\n"
                    "ifdef V\n"  // the set line was passed over
                    "  EchoArea V.SKIPPED /v\n"
                    "  Address `not noted: not read`\n"
                    "endif\n"
                    "EchoArea LONE /q`x\n"
                    "include inc\n"
                    // Back quotes that [NAME] brings, or that it takes away.
                    "set BQ=`\n"
                    "EchoArea JOINED /[BQ]hostname[BQ]\n"
                    "EchoArea FROM.ENV /[DRAV_TEST_COMMAND]\n"
                    "set IF=if\n"
                    "[IF] \"[BQ]hostname[BQ]\"!=\"\"\n"
                    "  EchoArea JOINED.IF.SKIPPED /j\n"
                    "endif\n"
                    "EchoArea IN.NAME /[`id`]\n"},
                   {"inc", "\nAddress `cat /etc/address`\nEchoArea INCLUDED /i\n"}}));
  std::vector<std::string> places;
  for (const FidoPlace& p : config_.back_quoted) places.push_back(p.file + ":" + std::to_string(p.line));
  EXPECT_EQ((Lines{"config:1", "config:2", "config:3", "inc:2", "config:15", "config:16", "config:18",
                   "config:21"}),
            places);
}

TEST_F(FidoConfigTest, FaultsNameFileLineAndWhat) {
  // One character above the longest name that the options test accepts.
  const std::string long_name(FIDO_MAX_NAME + 1, 'N');
  // The set line itself fits within 65536 characters. "EchoArea [A] /[A]" grows to 9 + 40000 + 2 +
  // 40000 = 80011, and this is reported before the name is found too long.
  const std::string long_value(40000, 'v');
  std::string many_includes;
  for (int k = 0; k < 1001; ++k) many_includes += "include c\n";
  std::string area_lines, many_areas;
  for (int k = 0; k < 1000; ++k) area_lines += "EchoArea A /a\n";
  // After 200 includes of 1000 areas the count stands at 200000, which is still allowed; the first
  // line of the next include goes over it. 201 includes are well below the include limit, so that
  // fault does not come first.
  for (int k = 0; k < 201; ++k) many_areas += "include b\n";
  std::string much_text = "set A=" + std::string(60000, 'x') + "\n";
  // Each line is 10 bytes in the file but about 60000 after replacement, below the limit for one
  // line. 600 of them make some 36 million characters, above 32 MB (33554432), from a file of
  // about 66000 bytes.
  for (int k = 0; k < 600; ++k) much_text += "set B=[A]\n";
  const struct {
    const char* what;
    Files files;
    std::string fault;
  } cases[] = {
      {"unknown -b", {{"config", "Address 1:2/3\nEchoArea A /a -b Hudson"}},
       "config, 2: unknown storage type 'Hudson' after -b (Squish, Msg or Jam)"},
      {"unknown -b of the defaults", {{"config", "EchoAreaDefaults -b Passthrough"}},
       "config, 1: unknown storage type 'Passthrough' after -b (Squish, Msg or Jam)"},
      {"-b at the end", {{"config", "EchoArea A /a -b"}}, "config, 1: -b without a storage type"},
      {"-b before a comment", {{"config", "EchoArea A /a -b # Squish"}},
       "config, 1: -b without a storage type"},
      {"-p not a number", {{"config", "EchoArea A /a -p soon"}},
       "config, 1: -p needs a number of days, not 'soon'"},
      {"-p a sign alone", {{"config", "EchoArea A /a -p -"}}, "config, 1: -p needs a number of days, not '-'"},
      {"-p a number and more", {{"config", "EchoArea A /a -p 7d"}},
       "config, 1: -p needs a number of days, not '7d'"},
      {"-p at the end", {{"config", "LocalArea A /a -p"}}, "config, 1: -p without a number of days"},
      {"-$m not a number", {{"config", "EchoArea A /a -$M many"}},
       "config, 1: -$m needs a number of messages, not 'many'"},
      {"-$m at the end", {{"config", "EchoAreaDefaults -$m"}}, "config, 1: -$m without a number of messages"},
      {"-p glued", {{"config", "EchoArea A /a -p14"}}, "config, 1: -p14: a blank must stand between -p and its value"},
      {"-p glued with a sign", {{"config", "EchoArea A /a -P-1"}},
       "config, 1: -P-1: a blank must stand between -p and its value"},
      {"-$m glued", {{"config", "EchoAreaDefaults -$m5"}},
       "config, 1: -$m5: a blank must stand between -$m and its value"},
      {"-b glued", {{"config", "NetmailArea N /n -bSquish"}},
       "config, 1: -bSquish: a blank must stand between -b and its value"},
      {"missing path", {{"config", "\n\nEchoArea A   # /a"}}, "config, 3: area A has no path"},
      {"missing name", {{"config", "NetmailArea"}}, "config, 1: NetmailArea without an area name"},
      {"'#' word", {{"config", "EchoArea A /a -b Squish #c"}},
       "config, 1: '#c' is no comment (a comment's '#' needs a blank after it)"},
      {"'#' path", {{"config", "EchoArea A #a"}},
       "config, 1: '#a' is no comment (a comment's '#' needs a blank after it)"},
      {"name too long", {{"config", "EchoArea " + long_name + " /a"}},
       "config, 1: area name longer than 4096 characters"},
      {"bytes before an area keyword", {{"config", "\nxEchoArea A /a"}},
       "config, 2: unknown keyword 'xEchoArea': other bytes stand before EchoArea"},
      {"a byte-order mark inside a file", {{"config", "\n\n\xEF\xBB\xBFnetmailarea N /n"}},
       "config, 3: unknown keyword '\xEF\xBB\xBFnetmailarea': other bytes stand before NetmailArea"},
      {"bytes before EchoAreaDefaults", {{"config", "2EchoAreaDefaults -b Msg"}},
       "config, 1: unknown keyword '2EchoAreaDefaults': other bytes stand before EchoAreaDefaults"},
      {"include loop on itself", {{"config", "include config"}},
       "config, 1: include loop: config is being read already"},
      {"include loop over two files", {{"config", "include a"}, {"a", "\ninclude b"}, {"b", "include a"}},
       "b, 1: include loop: a is being read already"},
      {"missing include", {{"config", "EchoArea A /a\ninclude nothere"}},
       "config, 2: can't open include file nothere"},
      {"include without a name", {{"config", "include   # areas"}}, "config, 1: include without a file name"},
      {"include of a folder", {{"config", "include sub"}}, "config, 1: sub is a folder, not a plain file"},
      {"include of a device", {{"config", "\ninclude /dev/null"}},
       "config, 2: /dev/null is a device, not a plain file"},
      {"NUL in an include", {{"config", "include a"}, {"a", std::string("EchoArea A /a\n\0\n", 16)}},
       "a, 2: a NUL byte: this is no text file"},
      {"endif without if", {{"config", "EchoArea A /a\nendif"}}, "config, 2: endif without if"},
      {"endif after an include that closed its own", {{"config", "include a\nendif"}, {"a", "ifdef X\nendif"}},
       "config, 2: endif without if"},
      {"else without if", {{"config", "else"}}, "config, 1: else without if"},
      {"elseif without if", {{"config", "elseif \"a\"==\"a\""}}, "config, 1: elseif without if"},
      {"else after else", {{"config", "ifdef X\nelse\nelse\nendif"}}, "config, 3: else after else"},
      {"elseif after else", {{"config", "ifdef X\nelse\nelseif \"\"==\"\"\nendif"}},
       "config, 3: elseif after else"},
      {"if without comparison", {{"config", "if \"a\"=\"b\"\nendif"}},
       "config, 1: if needs a comparison \"A\"==\"B\" or \"A\"!=\"B\""},
      {"elseif without comparison", {{"config", "if \"a\"==\"b\"\nelseif\nendif"}},
       "config, 2: elseif needs a comparison \"A\"==\"B\" or \"A\"!=\"B\""},
      {"ifdef without a name", {{"config", "ifdef\nendif"}}, "config, 1: ifdef without a name"},
      {"line too long", {{"config", "set A=" + long_value + "\nEchoArea [A] /[A]"}},
       "config, 2: line longer than 65536 characters after [NAME] replacement"},
      {"too many includes", {{"config", "include a"}, {"a", many_includes}, {"c", ""}},
       "a, 1000: more than 1000 includes"},
      {"too many areas", {{"config", many_areas}, {"b", area_lines}}, "b, 1: more than 200000 areas"},
      {"too much text", {{"config", much_text}},
       "config, 558: more than 32 MB of configuration text (includes and [NAME] replacement counted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.fault, Fault(c.files));
    // Several cases use the names a, b and c. Removing them keeps an include from finding a file
    // that an earlier case left behind.
    for (const auto& f : c.files) unlink(f.first.c_str());
  }
}

TEST_F(FidoConfigTest, LoadConfigTellsBinaryFromText) {
  ConfigImage* image = nullptr;
  // Text: no NUL anywhere, and not the revision word 6.
  WriteText("config", "EchoArea A /a\n");
  // Two of the binary loader's accessors are called on a text image as well: IsTextConfig tells
  // the kinds apart, and NetmailPath gives an empty text.
  ASSERT_EQ(CONFIG_LOADED, LoadConfig("config", &image));
  EXPECT_TRUE(IsTextConfig(image));
  EXPECT_EQ("", NetmailPath(image));
  FreeConfig(image);

  // A NUL far behind the start: a binary file of another revision.
  std::string late_nul(100000, '#');
  // Everything before this byte is '#', which would read as one long comment. A look at the first
  // block alone would take the file for text, so the search for a NUL has to reach position 99000.
  late_nul[99000] = '\0';
  WriteText("config", late_nul);
  EXPECT_EQ(CONFIG_WRONG_REVISION, LoadConfig("config", &image));
  EXPECT_EQ(nullptr, image);
  // The revision word 7 and a binary configuration as today.
  WriteText("config", std::string("\x07\x00", 2));
  // The high byte of the revision word is a NUL, so these two bytes are no text, and 7 is not the
  // revision that is read.
  EXPECT_EQ(CONFIG_WRONG_REVISION, LoadConfig("config", &image));
  WriteBytes("config", ConfigBuilder().Area("B", 2, "/b").Build());
  ASSERT_EQ(CONFIG_LOADED, LoadConfig("config", &image));
  EXPECT_FALSE(IsTextConfig(image));
  FreeConfig(image);
  // Too short to tell: as today.
  WriteText("config", "#");
  // One byte is less than a revision word. It gives the same result as the one-byte binary file,
  // although '#' alone could be a comment.
  EXPECT_EQ(CONFIG_READ_ERROR, LoadConfig("config", &image));
}

TEST_F(FidoConfigTest, LoadConfigLogsPassedOverLinesAndTheFault) {
  WriteText("config", "Address `hostname`\ninclude a\n");
  WriteText("a", "\n\nEchoArea A /a -b Hudson\n");
  FILE* log = fopen("test.log", "w");
  ASSERT_NE(nullptr, log);
  ConfigImage* image = nullptr;
  // The line with back quotes does not end the read: it is logged with '!' and the include after
  // it is still followed. The fault in a does end it, is logged with '*' and leaves no image.
  EXPECT_EQ(CONFIG_TEXT_INVALID, LoadConfig("config", &image, log));
  EXPECT_EQ(nullptr, image);
  // Closed before the log is read back, because lines still in the stream's buffer would not be in
  // the file yet.
  fclose(log);
  EXPECT_EQ((Lines{"!config, line 1: command in back quotes not run, line passed over",
                   "*Error in a, line 3: unknown storage type 'Hudson' after -b (Squish, Msg or Jam)"}),
            LogMessages("test.log"));
}

// A named pipe with no writer would keep a run that opens it waiting: one
// named as the configuration or included is refused unopened, and so is a
// device or a folder.
TEST_F(FidoConfigTest, RunRefusesAPipeADeviceOrAFolderUnopened) {
  // Nobody writes to this pipe, so an ordinary blocking open for reading would not return.
  ASSERT_EQ(0, mkfifo("fifo", 0644));
  WriteText("config", "EchoArea A /a\ninclude fifo\n");
  const struct {
    std::string config;
    Lines faults;
  } cases[] = {
      {"fifo", {"Error in fifo: fifo is a named pipe, not a plain file"}},
      {"config", {"Error in config, line 2: fifo is a named pipe, not a plain file"}},
      {"/dev/null", {"Error in /dev/null: /dev/null is a device, not a plain file"}},
      {"sub", {"Error while reading sub!", "Is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Each case compares the whole log, so the lines of the run before have to go.
    unlink("DRAV.LOG");
    // Should drav still wait on the pipe after 5 s, its other end is opened
    // (which succeeds only while a reader waits), so that the run ends.
    std::atomic<bool> ended{false};
    // A plain bool is enough: the thread writes it and it is read after join, which orders the
    // two. The flag "ended" is used by both threads at the same time and is therefore atomic.
    bool waited = false;
    std::thread unblock([&ended, &waited] {
      // 50 waits of 100 ms make the 5 seconds. Looking at the flag each time lets the thread end
      // within about 100 ms of a run that behaves.
      for (int k = 0; k < 50 && !ended; ++k) usleep(100 * 1000);
      const int fd = ended ? -1 : open("fifo", O_WRONLY | O_NONBLOCK);
      waited = fd >= 0;
      if (fd >= 0) close(fd);
    });
    DravRun run = RunDravIn(dir_, {"PACK", "-c" + c.config});
    // Set before the join, so that the thread stops waiting at once and does not use up its 5
    // seconds in each case.
    ended = true;
    unblock.join();
    EXPECT_FALSE(waited) << "drav opened the pipe and waited on it";
    EXPECT_EQ(2, run.exit_code);
    std::string console = kBanner;
    // The log of a refused run still has its begin and end lines. The faults between them are the
    // console's texts with '*' in front, so both expectations are built from the one list.
    Lines log = {" Begin, version 1.04"};
    for (const std::string& fault : c.faults) {
      console += fault + "\n";
      log.push_back("*" + fault);
    }
    log.push_back(" End.");
    EXPECT_EQ(console, run.output);
    EXPECT_EQ(log, LogMessages("DRAV.LOG"));
  }
}

TEST_F(FidoConfigTest, AreaWalkAndLookupOverATextConfiguration) {
  // 256 characters with the slash. The walk still returns the area, but with the too-long flag set
  // and an empty path, not a shortened one that could name another folder.
  const std::string long_path = "/" + std::string(255, 'p');
  WriteText("config",
            "EchoArea ECHO.A %HOME%/a -p 30\n"
            "NetmailArea NETMAIL /net -b Msg\n"
            "EchoArea JAM.AREA /j -b Jam\n"
            "DupeArea DUPES passthrough\n"
            "LocalArea echo.a /second\n"
            "BadArea BAD " + long_path + "\n"
            "LocalArea LOCAL /l -b Msg\n");
  ConfigImage* image = nullptr;
  ASSERT_EQ(CONFIG_LOADED, LoadConfig("config", &image));
  Lines walk;
  // Starts zeroed and is handed to each call again, so the walk begins at the first area and goes
  // on from there.
  AreaInfo info{};
  while (NextArea(image, &info) == 0) {
    // The number counts all areas of the configuration from 1, also those the walk leaves out:
    // JAM.AREA is 3 and DUPES is 4, so echo.a is 5.
    walk.push_back(std::string(info.name) + " " + info.expanded_path + (info.is_squish ? " sq" : " msg") +
                   (info.is_netmail ? " net" : "") + (info.path_too_long ? " too-long" : "") + " " +
                   std::to_string(info.purge_days) + " #" + std::to_string(info.index));
    // A text configuration has no binary area records to point to, so code that uses the walk must
    // not count on this pointer.
    EXPECT_EQ(nullptr, info.record);
  }
  EXPECT_EQ(1, NextArea(image, &info));  // stays exhausted
  // The path is taken as written: no %NAME% expansion.
  EXPECT_EQ((Lines{"ECHO.A %HOME%/a sq 30 #1", "NETMAIL /net msg net 0 #2", "echo.a /second sq 0 #5",
                   "BAD  sq too-long 0 #6", "LOCAL /l msg 0 #7"}),
            walk);

  AreaInfo found{};
  // ECHO.A and echo.a both match, as names are compared in any letter case. The path and the purge
  // age of 30 show that the earlier one was taken.
  ASSERT_EQ(0, FindArea(image, "Echo.A", &found));  // the first of that name
  EXPECT_STREQ("%HOME%/a", found.expanded_path);
  EXPECT_EQ(30u, found.purge_days);
  ASSERT_EQ(0, FindArea(image, "netmail", &found));
  EXPECT_EQ(1, found.is_netmail);
  // Jam and passthrough areas exist in the configuration but are treated like a missing name, in
  // line with the walk that leaves them out. A failed lookup must not touch the result, so found
  // still holds NETMAIL from the call before the loop.
  for (const char* unusable : {"JAM.AREA", "DUPES", "NO.SUCH"}) {
    EXPECT_EQ(1, FindArea(image, unusable, &found)) << unusable;
    EXPECT_EQ("NETMAIL", std::string(found.name));  // left as it was
    EXPECT_STREQ("/net", found.expanded_path);
  }
  FreeConfig(image);
}
