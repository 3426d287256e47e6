#include "packer/pack_command.h"

#include <gtest/gtest.h>

TEST(PackFileBasePath, JoinsFolderAndNameAndCutsOnlySqd) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_spec);
    EXPECT_EQ(c.base, PackFileBasePath(c.file_spec, c.found));
  }
}
