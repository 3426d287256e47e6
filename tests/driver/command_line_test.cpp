/*
 * Checks how a word list becomes a result code and a filled options record. Parse turns the words
 * into an argv, sets the presets, runs the parser and returns both outcomes; the three tests then
 * compare codes, text values and flag bits. Text pointers in a result lead into a static store
 * that the next Parse call replaces, so they must be compared before parsing again.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Parsed {
  int rc;
  Options options;
};

// Callers give the words after the program name, which is added here as argv[0]; an empty list
// thus parses with a count of 1.
Parsed Parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "drav";
  argv.push_back(program.data());
  for (auto& w : words) argv.push_back(w.data());
  Parsed p;
  // Presets go in first so that values from the command line replace them; the other way round
  // they would overwrite what was parsed.
  PresetOptions(&p.options);
  p.rc = ParseCommandLine(int(argv.size()), argv.data(), &p.options);
  // The text fields point into `words`; keep what the tests compare.
  static std::vector<std::string> keep;
  // Moving the whole vector hands over its storage, so the strings stay at their addresses, short
  // ones held inside the string object included. A copy would leave the option pointers dangling
  // on return.
  keep = std::move(words);
  return p;
}

// Makes a null field comparable: building a std::string from null is undefined, and comparing bare
// char pointers would compare addresses.
std::string Text(const char* s) { return s == nullptr ? "<none>" : s; }

}  // namespace

TEST(ParseCommandLine, Results) {
  static const struct {
    std::vector<std::string> words;
    int rc;
  } cases[] = {
      {{}, PARSE_NO_COMMAND},
      {{"LINK"}, PARSE_OK},
      {{"link"}, PARSE_OK},
      {{"Pack"}, PARSE_OK},
      {{"PACKFILE", "*.SQD"}, PARSE_OK},
      {{"packfile"}, PARSE_MISSING},
      {{"PACKF"}, PARSE_INVALID},
      {{"LINKS"}, PARSE_INVALID},
      {{"-v", "LINK"}, PARSE_INVALID},  // an option before the command word
      {{"LINK", "-c"}, PARSE_INVALID},  // a value letter without value
      {{"LINK", "-x"}, PARSE_INVALID},
      {{"LINK", "-"}, PARSE_INVALID},
      {{"LINK", "-u"}, PARSE_INVALID},
      {{"PACK", "-a"}, PARSE_INVALID},
      {{"PACK", "-n"}, PARSE_INVALID},
      {{"PACK", "-s"}, PARSE_INVALID},
      {{"PACKFILE", "*.SQD", "-cX.CFG"}, PARSE_INVALID},
      {{"PACKFILE", "*.SQD", "-fX.SQ"}, PARSE_INVALID},
      {{"LINK", "AREA"}, PARSE_INVALID},
      {{"PACK", "AREA"}, PARSE_INVALID},
      {{"PACKFILE", "A.SQD", "B.SQD"}, PARSE_INVALID},
      {{"PACKFILE", "-u", "-d", "-v", "-lX", "A.SQD"}, PARSE_OK},
      {{"PACKFILE", "-u"}, PARSE_MISSING},
      {{"PACKFILE", "-q"}, PARSE_INVALID},  // the bad letter decides before the missing file specification
  };
  for (const auto& c : cases) {
    // The joined words name the failing row, since several rows share a command or an option.
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(c.rc, Parse(c.words).rc);
  }
}

TEST(ParseCommandLine, PresetsAndValues) {
  Parsed link = Parse({"LINK"});
  EXPECT_EQ(CMD_LINK, link.options.command);
  EXPECT_EQ("FASTECHO.CFG", Text(link.options.cfg_file));
  EXPECT_EQ("DRAV.LOG", Text(link.options.log_file));
  EXPECT_EQ("IMPORT.SQ", Text(link.options.toss_file));
  EXPECT_EQ("<none>", Text(link.options.file_spec));
  EXPECT_EQ(0u, link.options.flags);

  Parsed pack = Parse({"PACK"});
  EXPECT_EQ(CMD_PACK, pack.options.command);
  EXPECT_EQ("<none>", Text(pack.options.toss_file));  // PACK packs all areas
  pack = Parse({"pack", "-fIMPORT.SQ", "-cA.CFG", "-lA.LOG", "-lB.LOG"});
  EXPECT_EQ("IMPORT.SQ", Text(pack.options.toss_file));
  EXPECT_EQ("A.CFG", Text(pack.options.cfg_file));
  EXPECT_EQ("B.LOG", Text(pack.options.log_file));  // the later value wins

  // Letter case is ignored for the option, so -U sets the same bit as -u, while the file
  // specification keeps its case.
  Parsed file = Parse({"PACKFILE", "-U", "/mail/*.sqd"});
  EXPECT_EQ(CMD_PACKFILE, file.options.command);
  EXPECT_EQ("/mail/*.sqd", Text(file.options.file_spec));
  EXPECT_EQ(OPT_KEEP_UNSENT, file.options.flags);
}

TEST(ParseCommandLine, Flags) {
  static const struct {
    std::vector<std::string> words;
    uint32_t flags;
  } cases[] = {
      {{"LINK", "-a", "-n", "-s"}, OPT_ALL | OPT_NETMAIL | OPT_FAST},
      {{"LINK", "-A", "-N", "-S", "-D", "-V"}, OPT_ALL | OPT_NETMAIL | OPT_FAST | OPT_DEBUG | OPT_VERBOSE},
      {{"LINK", "-dv"}, OPT_DEBUG},  // only the letter after '-' counts
      {{"LINK", "-vd"}, OPT_VERBOSE},
      {{"LINK", "-vx"}, OPT_VERBOSE},
      {{"LINK", "-v", "-v"}, OPT_VERBOSE},
      {{"PACK", "-u", "-d"}, OPT_KEEP_UNSENT | OPT_DEBUG},
  };
  for (const auto& c : cases) {
    // Needs at least one word in every row, as back() on an empty vector is undefined.
    SCOPED_TRACE(c.words.back());
    Parsed p = Parse(c.words);
    EXPECT_EQ(PARSE_OK, p.rc);
    // Compares the whole mask, so a stray extra bit fails as well as a missing one.
    EXPECT_EQ(c.flags, p.options.flags);
  }
}
