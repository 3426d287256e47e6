/*
 * Lays out a configuration image as one byte vector, sized by the offset just past the last area
 * record, and then patches the fields in at fixed offsets.
 */
#include "support/config_builder.h"

#include <algorithm>
#include <cstring>

#include "platform/le.h"

uint32_t AreaRecordOffset(const ConfigBuilder& b, uint32_t k) {
  return 4644 + b.extension_size + uint32_t(b.node_count) * b.node_record_size + k * 190;
}

std::vector<uint8_t> ConfigBuilder::Build() const {
  std::vector<uint8_t> image(AreaRecordOffset(*this, uint32_t(areas.size())), 0xEE);
  PutLe16(&image[0], revision);
  PutLe16(&image[6], node_count);
  PutLe16(&image[8], uint16_t(areas.size()));
  memset(&image[12], 0, 100);
  memcpy(&image[12], netmail_path.data(), std::min<size_t>(netmail_path.size(), 99));
  PutLe16(&image[4638], node_record_size);
  PutLe32(&image[4640], extension_size);
  for (uint32_t k = 0; k < areas.size(); ++k) {
    uint8_t* r = &image[AreaRecordOffset(*this, k)];
    memset(r, 0, 190);
    memcpy(r, areas[k].name.data(), std::min<size_t>(areas[k].name.size(), 52));
    r[62] = areas[k].storage;
    // At most 107 bytes go in at offset 82, so byte 189, the record's last, stays zero and ends
    // the path.
    memcpy(r + 82, areas[k].path.data(), std::min<size_t>(areas[k].path.size(), 107));
  }
  return image;
}
