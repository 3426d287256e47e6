/*
 * Checks LoadConfig on the binary configuration: the result code for complete and damaged files,
 * and where the area table and its texts are found. ConfigBuilder makes the bytes, Load writes
 * them to the test's own folder and reads them back into image_, and the accessors are then
 * compared with what was built. Damaged input is a good build with a byte changed or cut off, so
 * one check at a time is met.
 */
#include "config/config_image.h"

#include "platform/le.h"
#include "support/config_builder.h"
#include "support/temp_dir.h"

class ConfigImageTest : public TempDirTest {
 protected:
  int Load(const std::vector<uint8_t>& bytes) {
    // Frees the image of the call before, as the case loop loads many times. A failed load has to
    // leave image_ null, or this call and TearDown would free it twice.
    FreeConfig(image_);
    WriteBytes(Path("FASTECHO.CFG"), bytes);
    return LoadConfig(Path("FASTECHO.CFG").c_str(), &image_);
  }
  void TearDown() override {
    FreeConfig(image_);
    TempDirTest::TearDown();
  }
  ConfigImage* image_ = nullptr;
};

TEST_F(ConfigImageTest, Results) {
  ConfigBuilder good;
  good.Area("A", STORAGE_SQUISH, "/m/a");
  std::vector<uint8_t> wrong_revision = good.Build();
  wrong_revision[0] = 7;
  std::vector<uint8_t> swapped_revision = good.Build();
  // Bytes 0, 6 read low byte first give 0x0600, not 6.
  swapped_revision[0] = 0;
  swapped_revision[1] = 6;
  std::vector<uint8_t> short_header = good.Build();
  // One byte less than the 4644-byte header.
  short_header.resize(4643);
  std::vector<uint8_t> short_table = good.Build();
  short_table.pop_back();
  ConfigBuilder huge_extension = good;
  huge_extension.extension_size = 0xFFFFFFF0u;  // the offset sum must not wrap
  ConfigBuilder many_nodes;
  many_nodes.node_count = 3;
  many_nodes.node_record_size = 20;
  std::vector<uint8_t> nodes_cut = many_nodes.Build();
  // Three records of 20 bytes need 60 bytes after the header; 59 are left.
  nodes_cut.resize(4644 + 59);

  static const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int rc;
  } cases[] = {
      {"empty file", {}, CONFIG_READ_ERROR},
      {"one byte", {6}, CONFIG_READ_ERROR},
      {"revision 7", wrong_revision, CONFIG_WRONG_REVISION},
      {"revision big-endian", swapped_revision, CONFIG_WRONG_REVISION},
      {"revision only", {6, 0}, CONFIG_TRUNCATED},
      {"header cut", short_header, CONFIG_TRUNCATED},
      {"area table cut", short_table, CONFIG_TRUNCATED},
      {"node records cut", nodes_cut, CONFIG_TRUNCATED},
      {"no areas", ConfigBuilder().Build(), CONFIG_LOADED},
      {"one area", good.Build(), CONFIG_LOADED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, Load(c.bytes));
    EXPECT_EQ(c.rc == CONFIG_LOADED, image_ != nullptr);
  }
  std::vector<uint8_t> bytes = huge_extension.Build();
  // In 32 bits 4644 + 0xFFFFFFF0 wraps to 4628, an offset inside the file that would pass a bounds
  // check.
  PutLe32(&bytes[4640], 0xFFFFFFF0u);
  EXPECT_EQ(CONFIG_TRUNCATED, Load(bytes));
}

TEST_F(ConfigImageTest, MissingFile) {
  EXPECT_EQ(CONFIG_CANT_OPEN, LoadConfig(Path("none.cfg").c_str(), &image_));
  EXPECT_EQ(nullptr, image_);
}

TEST_F(ConfigImageTest, FindsAreaTableBehindVariableBlockAndNodes) {
  ConfigBuilder b;
  b.extension_size = 37;
  b.node_count = 2;
  b.node_record_size = 300;
  b.netmail_path = "/fido/netmail";
  b.Area("FIRST", STORAGE_MSG, "/fido/first").Area("SECOND", 0x32, "/fido/%X%");
  ASSERT_EQ(CONFIG_LOADED, Load(b.Build()));
  EXPECT_EQ(2, image_->area_count);
  EXPECT_EQ(4644u + 37 + 600, image_->area_table_ofs);
  EXPECT_EQ("/fido/netmail", NetmailPath(image_));
  EXPECT_EQ("FIRST", AreaName(AreaRecordAt(image_, 0)));
  EXPECT_EQ("/fido/%X%", AreaPath(AreaRecordAt(image_, 1)));
  EXPECT_EQ(STORAGE_SQUISH, AreaStorage(AreaRecordAt(image_, 1)));  // high bits ignored
}

TEST_F(ConfigImageTest, UnterminatedTextsStopAtTheirRecord) {
  ConfigBuilder b;
  b.Area("X", STORAGE_MSG, "/p");
  std::vector<uint8_t> bytes = b.Build();
  uint32_t rec = AreaRecordOffset(b, 0);
  // The name runs from the record's start to its end, 190 bytes. The path starts 82 bytes in,
  // which leaves 108.
  memset(&bytes[rec], 'N', 190);  // neither name nor path has a NUL
  ASSERT_EQ(CONFIG_LOADED, Load(bytes));
  EXPECT_EQ(std::string(190, 'N'), AreaName(AreaRecordAt(image_, 0)));
  EXPECT_EQ(std::string(108, 'N'), AreaPath(AreaRecordAt(image_, 0)));
}
