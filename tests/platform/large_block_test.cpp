#include "platform/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A block keeps what it holds as it grows and shrinks, in the heap, in a
// mapping and from one to the other; a new block is zero-filled; a mapping
// starts on a huge page boundary.
TEST(LargeBlock, KeepsItsBytesAsItGrowsAndShrinks) {
  static const size_t kSizes[] = {100,           LARGE_BLOCK - 1, LARGE_BLOCK, 9 << 20,
                                  (5 << 20) + 7, (13 << 20) + 100, 4000,       LARGE_BLOCK + 1,
                                  17};
  EXPECT_EQ(nullptr, AllocateBlock(0));
  uint8_t* p = nullptr;
  std::vector<uint8_t> want;  // what the block must hold
  uint8_t seed = 1;
  for (size_t next : kSizes) {
    SCOPED_TRACE(next);
    p = static_cast<uint8_t*>(ResizeBlock(p, want.size(), next));
    ASSERT_NE(nullptr, p);
    const size_t kept = std::min(want.size(), next);
    want.resize(next);
    ASSERT_EQ(0, memcmp(p, want.data(), kept));
    // Every other page written: the rest stays as it was.
    for (size_t i = 0; i < next; i += 8192) {
      const size_t n = std::min<size_t>(4096, next - i);
      memset(p + i, seed, n);
      memset(want.data() + i, seed, n);
    }
    for (size_t i = 4096; i < next; i += 8192) {
      const size_t n = std::min<size_t>(4096, next - i);
      memcpy(want.data() + i, p + i, n);  // what the bytes added held
    }
    ++seed;
  }
  FreeBlock(p, want.size());
  for (size_t bytes : {size_t(100), size_t(6) << 20}) {
    SCOPED_TRACE(bytes);
    p = static_cast<uint8_t*>(AllocateBlock(bytes));
    ASSERT_NE(nullptr, p);
    const std::vector<uint8_t> zeros(bytes, 0);
    EXPECT_EQ(0, memcmp(p, zeros.data(), bytes));
    if (bytes >= LARGE_BLOCK) {
      EXPECT_EQ(0u, uintptr_t(p) % (2 << 20));
    }
    FreeBlock(p, bytes);
  }
  p = static_cast<uint8_t*>(MapBlock(5000));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, uintptr_t(p) % (2 << 20));
  p[4999] = 1;
  UnmapBlock(p, 5000);
}

}  // namespace
