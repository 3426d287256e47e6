// Builds configuration images of the tosser in memory.
#ifndef SUPPORT_CONFIG_BUILDER_H_
#define SUPPORT_CONFIG_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

struct TestArea {
  std::string name;
  uint8_t storage;  // 1 *.MSG, 2 Squish; the high four bits are ignored
  std::string path;
};

struct ConfigBuilder {
  uint16_t revision = 6;
  uint16_t node_count = 0;
  uint16_t node_record_size = 0;
  uint32_t extension_size = 0;
  std::string netmail_path;
  std::vector<TestArea> areas;

  ConfigBuilder& Area(const std::string& name, uint8_t storage, const std::string& path) {
    areas.push_back({name, storage, path});
    return *this;
  }
  // Header, variable block and node records filled with 0xEE (never read),
  // then the 190-byte area records.
  std::vector<uint8_t> Build() const;
};

// Offset of area record k in an image built by ConfigBuilder.
uint32_t AreaRecordOffset(const ConfigBuilder& builder, uint32_t k);

#endif  // SUPPORT_CONFIG_BUILDER_H_
