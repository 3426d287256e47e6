// The text configuration: its reader (every rule and every fault it reports),
// the choice between binary and text in LoadConfig, and the area walk over a
// text configuration.
#include "config/fido_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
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

// "kind NAME PATH storage[ -pDAYS]"
std::string Describe(const FidoArea& a) {
  static const char* const kKinds[] = {"?", "echo", "local", "bad", "dupe", "netmail"};
  const char* storage = a.storage == STORAGE_SQUISH ? "squish"
                        : a.storage == STORAGE_MSG  ? "msg"
                        : a.storage == STORAGE_JAM  ? "jam"
                                                    : "none";
  std::string text = std::string(kKinds[a.kind]) + " " + a.name + " " + a.path + " " + storage;
  if (a.purge_days != 0) text += " -p" + std::to_string(a.purge_days);
  return text;
}

// Each test runs in its own folder, which is the current folder too: relative
// includes are looked for there first.
class FidoConfigTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    mkdir("sub", 0755);
  }
  void TearDown() override {
    EXPECT_EQ(0, chdir(cwd_));
    TempDirTest::TearDown();
  }
  void Write(const Files& files) {
    for (const auto& [name, text] : files) WriteText(name, text);
  }
  // The areas of "config" (and of what it includes), described.
  Lines Areas(const Files& files) {
    Write(files);
    FidoError error;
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
    if (ReadFidoConfig("config", &config_, &error) == 0) return "(read)";
    return error.place.file + ", " + std::to_string(error.place.line) + ": " + error.what;
  }

  char cwd_[4096];
  FidoConfig config_;
};

}  // namespace

TEST_F(FidoConfigTest, AreaLinesOfEveryKindWithStorageAndPurgeAge) {
  EXPECT_EQ((Lines{
                "echo ECHO.ONE /f/one squish",
                "local LOCAL.ONE /f/local msg",
                "bad BAD /f/bad jam -p3",
                "dupe DUPES /f/dupes squish -p14",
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
  setenv("DRAV_TEST_SPOOL", "/spool", 1);
  unsetenv("DRAV_TEST_UNSET");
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
                    "ifndef PATH\n"  // set in the environment, not with set
                    "  EchoArea IFNDEF.ENV /k\n"
                    "endif\n"
                    "if \"a\"==\"A\"\n"  // texts compare exactly
                    "  EchoArea CASE.SKIPPED /l\n"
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

TEST_F(FidoConfigTest, EchoAreaDefaultsReachEchoBadAndDupeAreas) {
  EXPECT_EQ((Lines{
                "echo E1 /e1 squish",
                "echo E2 /e2 jam -p10",
                "bad B2 /b2 jam -p10",
                "dupe D2 /d2 squish -p3",
                "local L2 /l2 squish",
                "netmail N2 /n2 squish",
                "echo E3 /e3 squish -p20",
                "echo E4 /e4 msg",
                "dupe D4 /d4 msg",
                "local L4 /l4 squish",
                "netmail N4 /n4 squish",
                "echo E5 /e5 squish -p5",
            }),
            Areas({{"config",
                    "EchoArea E1 /e1\n"
                    "EchoAreaDefaults -b Jam -p 10 -a 2:5020/1 -dupeCheck del\n"
                    "EchoArea E2 /e2\n"
                    "BadArea B2 /b2\n"
                    "DupeArea D2 /d2 -b Squish -p 3\n"
                    "LocalArea L2 /l2\n"
                    "NetmailArea N2 /n2\n"
                    "EchoAreaDefaults -p 20\n"  // replaces the defaults: Squish again
                    "EchoArea E3 /e3\n"
                    "echoareadefaults OFF\n"
                    "EchoArea E4 /e4\n"
                    "DupeArea D4 /d4\n"
                    "LocalArea L4 /l4\n"
                    "NetmailArea N4 /n4\n"
                    "EchoAreaDefaults -p 5\n"
                    "EchoArea E5 /e5\n"}}));
}

TEST_F(FidoConfigTest, IncludesFromTheCurrentFolderThenTheIncludingFilesFolder) {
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
                    "include inc\n"},
                   {"inc", "\nAddress `cat /etc/address`\nEchoArea INCLUDED /i\n"}}));
  std::vector<std::string> places;
  for (const FidoPlace& p : config_.back_quoted) places.push_back(p.file + ":" + std::to_string(p.line));
  EXPECT_EQ((Lines{"config:1", "config:2", "config:3", "inc:2"}), places);
}

TEST_F(FidoConfigTest, FaultsNameFileLineAndWhat) {
  const std::string long_name(191, 'N');
  const std::string long_value(40000, 'v');
  std::string many_includes;
  for (int k = 0; k < 1001; ++k) many_includes += "include c\n";
  std::string area_lines, many_areas;
  for (int k = 0; k < 1000; ++k) area_lines += "EchoArea A /a\n";
  for (int k = 0; k < 201; ++k) many_areas += "include b\n";
  std::string much_text = "set A=" + std::string(60000, 'x') + "\n";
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
      {"-p past 32 bits", {{"config", "EchoArea A /a -p 4294967296"}},
       "config, 1: -p needs a number of days, not '4294967296'"},
      {"-p at the end", {{"config", "LocalArea A /a -p"}}, "config, 1: -p without a number of days"},
      {"missing path", {{"config", "\n\nEchoArea A   # /a"}}, "config, 3: area A has no path"},
      {"missing name", {{"config", "NetmailArea"}}, "config, 1: NetmailArea without an area name"},
      {"'#' word", {{"config", "EchoArea A /a -b Squish #c"}},
       "config, 1: '#c' is no comment (a comment's '#' needs a blank after it)"},
      {"name too long", {{"config", "EchoArea " + long_name + " /a"}},
       "config, 1: area name longer than 190 characters"},
      {"include loop on itself", {{"config", "include config"}},
       "config, 1: include loop: config is being read already"},
      {"include loop over two files", {{"config", "include a"}, {"a", "\ninclude b"}, {"b", "include a"}},
       "b, 1: include loop: a is being read already"},
      {"missing include", {{"config", "EchoArea A /a\ninclude nothere"}},
       "config, 2: can't open include file nothere"},
      {"include without a name", {{"config", "include   # areas"}}, "config, 1: include without a file name"},
      {"include of a folder", {{"config", "include sub"}}, "config, 1: sub is not a plain file"},
      {"NUL in an include", {{"config", "include a"}, {"a", std::string("EchoArea A /a\n\0\n", 16)}},
       "a, 2: a NUL byte: this is no text file"},
      {"unclosed if", {{"config", "if \"a\"==\"a\"\nEchoArea A /a\n"}}, "config, 1: if without endif"},
      {"unclosed if after a closed one", {{"config", "ifdef X\nendif\nifndef X\nif \"\"==\"\"\nendif\n"}},
       "config, 3: ifndef without endif"},
      {"if not closed in its own file", {{"config", "include a\nendif"}, {"a", "ifdef X"}},
       "a, 1: ifdef without endif"},
      {"endif without if", {{"config", "EchoArea A /a\nendif"}}, "config, 2: endif without if"},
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
      {"set without a name", {{"config", "set =x"}}, "config, 1: set without a variable name"},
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
    for (const auto& f : c.files) unlink(f.first.c_str());
  }
}

TEST_F(FidoConfigTest, LoadConfigTellsBinaryFromText) {
  ConfigImage* image = nullptr;
  // Text: no NUL anywhere, and not the revision word 6.
  WriteText("config", "EchoArea A /a\n");
  ASSERT_EQ(CONFIG_LOADED, LoadConfig("config", &image));
  EXPECT_TRUE(IsTextConfig(image));
  EXPECT_EQ("", NetmailPath(image));
  FreeConfig(image);

  // A NUL far behind the start: a binary file of another revision.
  std::string late_nul(100000, '#');
  late_nul[99000] = '\0';
  WriteText("config", late_nul);
  EXPECT_EQ(CONFIG_WRONG_REVISION, LoadConfig("config", &image));
  EXPECT_EQ(nullptr, image);
  // The revision word 7 and a binary configuration as today.
  WriteText("config", std::string("\x07\x00", 2));
  EXPECT_EQ(CONFIG_WRONG_REVISION, LoadConfig("config", &image));
  WriteBytes("config", ConfigBuilder().Area("B", 2, "/b").Build());
  ASSERT_EQ(CONFIG_LOADED, LoadConfig("config", &image));
  EXPECT_FALSE(IsTextConfig(image));
  FreeConfig(image);
  // Too short to tell: as today.
  WriteText("config", "#");
  EXPECT_EQ(CONFIG_READ_ERROR, LoadConfig("config", &image));
}

TEST_F(FidoConfigTest, LoadConfigLogsPassedOverLinesAndTheFault) {
  WriteText("config", "Address `hostname`\ninclude a\n");
  WriteText("a", "\n\nEchoArea A /a -b Hudson\n");
  FILE* log = fopen("test.log", "w");
  ASSERT_NE(nullptr, log);
  ConfigImage* image = nullptr;
  EXPECT_EQ(CONFIG_TEXT_INVALID, LoadConfig("config", &image, log));
  EXPECT_EQ(nullptr, image);
  fclose(log);
  EXPECT_EQ((Lines{"!config, line 1: command in back quotes not run, line passed over",
                   "*Error in a, line 3: unknown storage type 'Hudson' after -b (Squish, Msg or Jam)"}),
            LogMessages("test.log"));
}

TEST_F(FidoConfigTest, AreaWalkAndLookupOverATextConfiguration) {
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
  AreaInfo info{};
  while (NextArea(image, &info) == 0) {
    walk.push_back(std::string(info.name) + " " + info.expanded_path + (info.is_squish ? " sq" : " msg") +
                   (info.is_netmail ? " net" : "") + (info.path_too_long ? " too-long" : "") + " " +
                   std::to_string(info.purge_days) + " #" + std::to_string(info.index));
    EXPECT_EQ(nullptr, info.record);
  }
  EXPECT_EQ(1, NextArea(image, &info));  // stays exhausted
  // The path is taken as written: no %NAME% expansion.
  EXPECT_EQ((Lines{"ECHO.A %HOME%/a sq 30 #1", "NETMAIL /net msg net 0 #2", "echo.a /second sq 0 #5",
                   "BAD  sq too-long 0 #6", "LOCAL /l msg 0 #7"}),
            walk);

  AreaInfo found{};
  ASSERT_EQ(0, FindArea(image, "Echo.A", &found));  // the first of that name
  EXPECT_STREQ("%HOME%/a", found.expanded_path);
  EXPECT_EQ(30u, found.purge_days);
  ASSERT_EQ(0, FindArea(image, "netmail", &found));
  EXPECT_EQ(1, found.is_netmail);
  for (const char* unusable : {"JAM.AREA", "DUPES", "NO.SUCH"}) {
    AreaInfo before = found;
    EXPECT_EQ(1, FindArea(image, unusable, &found)) << unusable;
    EXPECT_EQ(0, memcmp(&before, &found, sizeof found));
  }
  FreeConfig(image);
}
