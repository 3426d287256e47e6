/*
 * Checks, by tables of names, how a file found for a pattern becomes a base path and how file
 * names are told apart by extension. PackFileBasePath joins the pattern's folder to the found
 * name, while IsOtherBaseFile and IsJamHeaderFile classify a bare name.
 */
#include "packer/pack_command.h"

#include <gtest/gtest.h>

// The folder is whatever precedes the last '/' of the pattern, and one final .sqd or .jhr is cut
// in any case: "mail/x*" with "x.sqd.sqd" gives "mail/x.sqd".
TEST(PackFileBasePath, JoinsFolderAndNameAndCutsOnlySqdAndJhr) {
  static const struct { const char *file_spec, *found, *base; } cases[] = {
      {"mail/A*.SQD", "AREA1.SQD", "mail/AREA1"},
      {"*.sqd", "Local.Sqd", "Local"},
      {"*.SQD", "NET.SQD", "NET"},
      {"/srv/fido/msg/*", "echo.sqd", "/srv/fido/msg/echo"},
      {"msg.dir/AREA", "AREA", "msg.dir/AREA"},           // the dot of the folder stays
      {"mail/AREA1.*", "AREA1.SQI", "mail/AREA1.SQI"},    // packs "AREA1.SQI.SQD": missing
      {"mail/x*", "x.sqd.sqd", "mail/x.sqd"},             // only the last extension goes
      {"mail/*", ".SQD", "mail/"},
      {"C:\\MAIL\\*.SQD", "AREA.SQD", "AREA"},            // only '/' separates folders
      {"jam/*.jhr", "echo.jhr", "jam/echo"},
      {"jam/*.JHR", "ECHO.JHR", "jam/ECHO"},
      {"jam/*", "echo.jdt", "jam/echo.jdt"},              // never asked for: passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_spec);
    EXPECT_EQ(c.base, PackFileBasePath(c.file_spec, c.found));
  }
}

// No name may be both kinds, and .sqd is neither. Only the final extension counts, so
// "echo.jhr.bak" and the dotless "jhr" match nothing.
TEST(IsOtherBaseFile, KnowsTheOtherFilesOfBothKindsOfBase) {
  static const struct { const char* name; bool other, jam; } cases[] = {
      {"echo.sqd", false, false}, {"echo.SQI", true, false},  {"echo.tmp", true, false},
      {"echo.TMI", true, false},  {"echo.sql", true, false},  {"echo.dlk", true, false},
      {"echo.jhr", false, true},  {"ECHO.JHR", false, true},  {"echo.jdt", true, false},
      {"echo.JDX", true, false},  {"echo.jlr", true, false},  {"echo.tmh", true, false},
      {"echo.TMT", true, false},  {"echo.tmj", true, false},  {"echo.jhr.bak", false, false},
      {"jhr", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.other, IsOtherBaseFile(c.name));
    EXPECT_EQ(c.jam, IsJamHeaderFile(c.name));
  }
}
