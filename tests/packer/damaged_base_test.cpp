// Random damage to a small base: packing and linking must never crash or read
// out of bounds (the sanitizer build runs these too), a failed pack must leave
// the base as it was, a packed base must pack again to the same bytes, and a
// link writes no byte but the reply links of the headers the index names.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "driver/command_line.h"
#include "linker/link_area.h"
#include "packer/pack_area.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "support/msg_folder_builder.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

std::vector<uint8_t> SampleBase(SquishBuilder* b) {
  b->base.keep_days = 30;
  for (int i = 0; i < 12; ++i) {
    TestMessage m = DatedMessage("text " + std::to_string(i) + "\r",
                                 i % 4 == 0 ? MakeStamp(1, 1, 2020) : MakeStamp(9, 3, 2024),
                                 uint32_t(i % 3) * 10);
    m.control = Kludges("1:2/3 " + std::to_string(i),
                        i > 0 ? "1:2/3 " + std::to_string(i / 2) : "");
    b->Add(m);
  }
  b->reverse_layout = true;
  return b->BuildData();
}

// Damages 1 to 8 bytes, mostly in headers and links, sometimes cuts the file.
void Damage(std::mt19937* rng, std::vector<uint8_t>* data) {
  int hits = 1 + int((*rng)() % 8);
  for (int k = 0; k < hits; ++k) {
    size_t head = std::min<size_t>(256, data->size());
    size_t at = (*rng)() % 4 == 0 ? (*rng)() % head : (*rng)() % data->size();
    switch ((*rng)() % 4) {
      case 0: (*data)[at] = uint8_t((*rng)()); break;
      case 1: (*data)[at] = 0; break;
      case 2: (*data)[at] = 0xFF; break;
      default: (*data)[at] ^= uint8_t(1u << ((*rng)() % 8)); break;
    }
  }
  if ((*rng)() % 10 == 0) data->resize((*rng)() % data->size());
}

// Marks the bytes of a data file of `size` bytes that LINK may write: the
// reply links (replyto and the reply slots) of the message header of every
// frame an index record names.
std::vector<bool> LinkFields(size_t size, const std::vector<uint8_t>& index) {
  std::vector<bool> may(size, false);
  for (size_t r = 0; r + SQIDX_SIZE <= index.size(); r += SQIDX_SIZE) {
    const uint64_t frame = GetLe32(&index[r]);  // the record's ofs
    const uint64_t from = frame + SQHDR_SIZE + XMSG_REPLYTO_OFS;
    const uint64_t to = frame + SQHDR_SIZE + XMSG_REPLIES_OFS + 4 * MAX_REPLY;
    for (uint64_t k = from; k < to && k < size; ++k) may[size_t(k)] = true;
  }
  return may;
}

}  // namespace

class DamagedBase : public DatedTempDirTest {
 protected:
  // Hundreds of packs of a damaged base: what they must keep is in the
  // files' bytes, and the syncs are still counted and may still fail, so the
  // disk need not wait for them.
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetSyncsSkippedForTesting(true);
  }
  void TearDown() override {
    SetSyncsSkippedForTesting(false);
    DatedTempDirTest::TearDown();
  }

  int Pack() {
    Options options;
    PresetOptions(&options);
    int64_t total = 0;
    testing::internal::CaptureStdout();
    int rc = PackArea("AREA", Path("echo").c_str(), nullptr, options, &total);
    testing::internal::GetCapturedStdout();
    return rc;
  }
};

TEST_F(DamagedBase, PackingNeverLosesTheBaseOrCrashes) {
  SquishBuilder b;
  const std::vector<uint8_t> good = SampleBase(&b);
  const std::vector<uint8_t> index = b.BuildIndex();
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> data = good;
    Damage(&rng, &data);
    WriteBytes(Path("echo.SQD"), data);
    WriteBytes(Path("echo.SQI"), index);
    if (Pack() != 0) {
      EXPECT_EQ(data, ReadBytes(Path("echo.SQD")));
      EXPECT_EQ(index, ReadBytes(Path("echo.SQI")));
    } else {
      std::vector<uint8_t> packed = ReadBytes(Path("echo.SQD"));
      std::vector<uint8_t> packed_index = ReadBytes(Path("echo.SQI"));
      ASSERT_EQ(0, Pack());
      EXPECT_EQ(packed, ReadBytes(Path("echo.SQD")));
      EXPECT_EQ(packed_index, ReadBytes(Path("echo.SQI")));
    }
    EXPECT_EQ((std::vector<std::string>{"echo.SQD", "echo.SQI"}), ListFolder(dir_));
  }
}

TEST_F(DamagedBase, LinkingNeverCrashesAndWritesNothingButLinks) {
  SquishBuilder b;
  const std::vector<uint8_t> good = SampleBase(&b);
  const std::vector<uint8_t> good_index = b.BuildIndex();
  Options options;
  PresetOptions(&options);
  std::mt19937 rng(16122026);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> data = good, index = good_index;
    Damage(&rng, round % 2 == 0 ? &data : &index);
    WriteBytes(Path("echo.SQD"), data);
    WriteBytes(Path("echo.SQI"), index);
    testing::internal::CaptureStdout();
    LinkArea(&options, "AREA", Path("echo").c_str(), STORAGE_SQUISH, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(index, ReadBytes(Path("echo.SQI")));
    // The data file keeps every byte but the links of the headers.
    const std::vector<uint8_t> after = ReadBytes(Path("echo.SQD"));
    ASSERT_EQ(data.size(), after.size());
    const std::vector<bool> may = LinkFields(data.size(), index);
    for (size_t k = 0; k < data.size(); ++k) {
      if (data[k] != after[k] && !may[k]) {
        ADD_FAILURE() << "byte " << k << " of the data file changed, not a link";
        break;
      }
    }
  }
}

TEST_F(DamagedBase, DamagedMessageFilesAreLinkedWithoutHarm) {
  Options options;
  PresetOptions(&options);
  std::mt19937 rng(1216);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<uint8_t>> files;
    for (int i = 1; i <= 6; ++i) {
      TestMsgFile m;
      m.text = MsgText("1:2/3 " + std::to_string(i), i > 1 ? "1:2/3 " + std::to_string(i - 1) : "");
      std::vector<uint8_t> bytes = BuildMsgFile(m);
      Damage(&rng, &bytes);
      WriteBytes(Path(std::to_string(i) + ".MSG"), bytes);
      files.push_back(bytes);
    }
    testing::internal::CaptureStdout();
    LinkArea(&options, "AREA", dir_.c_str(), STORAGE_MSG, nullptr);
    testing::internal::GetCapturedStdout();
    // Only the two link fields of a whole header may change.
    for (int i = 1; i <= 6; ++i) {
      std::vector<uint8_t> after = ReadBytes(Path(std::to_string(i) + ".MSG"));
      std::vector<uint8_t> before = files[size_t(i - 1)];
      ASSERT_EQ(before.size(), after.size());
      for (size_t k : {184, 185, 188, 189}) {
        if (k < after.size()) before[k] = after[k];
      }
      EXPECT_EQ(before, after);
    }
  }
}
