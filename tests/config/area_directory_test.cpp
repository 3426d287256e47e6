/*
 * Tests walking and searching the area table of a configuration image, and expanding environment
 * variables in area paths. ConfigBuilder makes the bytes, Image wraps them in the ConfigImage that
 * NextArea and FindArea read, and AreaInfo carries both the result and the position of a walk. The
 * variables set here stay set for the rest of the process, so their names are peculiar to these
 * tests.
 */
#include "config/area_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/config_builder.h"

namespace {

// An image made straight from a builder, as LoadConfig would hold it.
struct Image {
  std::vector<uint8_t> bytes;
  ConfigImage image;
  // image.data points into `bytes`, so the Image must outlive each use of its ConfigImage, and a
  // copy would still point at the first one's buffer.
  explicit Image(const ConfigBuilder& b) : bytes(b.Build()) {
    image.data = bytes.data();
    image.size = uint32_t(bytes.size());
    image.area_count = uint16_t(b.areas.size());
    image.area_table_ofs = AreaRecordOffset(b, 0);
  }
};

std::vector<std::string> Walk(const ConfigImage* image) {
  std::vector<std::string> names;
  // A zeroed AreaInfo starts the walk; NextArea moves on from what it left there, so the same
  // object goes into each call.
  AreaInfo info{};
  while (NextArea(image, &info) == 0) {
    names.push_back(std::string(info.name) + (info.is_squish ? "/sq" : "/msg"));
  }
  EXPECT_EQ(1, NextArea(image, &info));  // stays exhausted
  return names;
}

}  // namespace

TEST(NextArea, YieldsUsableAreasInTableOrder) {
  // The number is the area's storage: 1 walks as msg, 2 as Squish, and so does 0x12, so bit 0x10
  // does not matter; 0, 3, 4 and 15 are skipped.
  static const struct {
    const char* what;
    std::vector<TestArea> areas;
    std::vector<std::string> walk;
  } cases[] = {
      {"no areas", {}, {}},
      {"none usable", {{"P", 0, ""}, {"Q", 3, ""}}, {}},
      {"one usable", {{"A", 2, ""}}, {"A/sq"}},
      {"last usable", {{"P", 4, ""}, {"A", 1, ""}}, {"A/msg"}},
      {"interleaved", {{"A", 1, ""}, {"P", 0, ""}, {"B", 0x12, ""}, {"Q", 15, ""}, {"C", 2, ""}},
       {"A/msg", "B/sq", "C/sq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigBuilder b;
    b.areas = c.areas;
    Image image(b);
    EXPECT_EQ(c.walk, Walk(&image.image));
  }
}

TEST(FindArea, MatchesNameWithoutCaseFirstInTableOrder) {
  ConfigBuilder b;
  b.Area("OTHER", 3, "/other").Area("Echo", 2, "/first").Area("ECHO", 1, "/second");
  Image image(b);
  // Zeroed so that the null cursor and index 0 checked below show that FindArea left them alone.
  AreaInfo info{};
  ASSERT_EQ(0, FindArea(&image.image, "echo", &info));
  EXPECT_EQ("Echo", info.name);
  EXPECT_STREQ("/first", info.expanded_path);
  EXPECT_EQ(1, info.is_squish);
  EXPECT_EQ(nullptr, info.cursor);  // cursor and index untouched
  EXPECT_EQ(0, info.index);

  AreaInfo before = info;
  EXPECT_EQ(1, FindArea(&image.image, "other", &info));  // storage 3 never matches
  // A prefix of a name and a name with more behind it both miss: the whole name must match.
  EXPECT_EQ(1, FindArea(&image.image, "ECH", &info));
  EXPECT_EQ(1, FindArea(&image.image, "ECHO2", &info));
  EXPECT_EQ(before.record, info.record);
}

TEST(ExpandPath, Expands) {
  setenv("DRAV_TEST_MAILDIR", "/var/fe", 1);
  setenv("DRAV_TEST_PCT", "100%X%", 1);
  unsetenv("DRAV_TEST_UNSET");
  // An unset variable expands to nothing while the text around it stays, and a doubled slash is
  // not merged.
  static const struct {
    const char* source;
    const char* expanded;
  } cases[] = {
      {"%DRAV_TEST_MAILDIR%/echo", "/var/fe/echo"},
      {"%DRAV_TEST_UNSET%/echo", "/echo"},
      {"/mail/%DRAV_TEST_MAILDIR", "/mail//var/fe"},  // unterminated: runs to the end
      {"/plain/path", "/plain/path"},
      {"/a%%b", "/ab"},                            // empty name: nothing
      {"%DRAV_TEST_PCT%", "100%X%"},               // values are not expanded again
      {"%drav_test_maildir%", ""},                 // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    char out[AREA_PATH_SIZE];
    EXPECT_EQ(0, ExpandPath(out, c.source));
    EXPECT_STREQ(c.expanded, out);
  }
}

TEST(ExpandPath, RefusesAResultLongerThan255Characters) {
  setenv("DRAV_TEST_LONG", std::string(250, 'x').c_str(), 1);
  char out[AREA_PATH_SIZE];
  // 1 + 250 + 4 = 255 characters.
  EXPECT_EQ(0, ExpandPath(out, "/%DRAV_TEST_LONG%/abc"));  // 255 characters fit
  EXPECT_EQ(255u, strlen(out));
  EXPECT_EQ(1, ExpandPath(out, "/%DRAV_TEST_LONG%/abcd"));  // 256 do not
  // A refused result is emptied, not cut short, so no caller can take part of a path for the
  // whole.
  EXPECT_STREQ("", out);

  ConfigBuilder b;
  b.Area("LONG", 2, "/%DRAV_TEST_LONG%/abcd");
  Image image(b);
  AreaInfo info{};
  // The walk still yields an area whose path is too long and only flags it; turning it away is
  // left to RejectLongPath, which returns 1 for it.
  ASSERT_EQ(0, NextArea(&image.image, &info));
  EXPECT_EQ(1, info.path_too_long);
  EXPECT_EQ(1, RejectLongPath(&info, nullptr));
}
