#include "platform/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A block is zero-filled, keeps what it holds as it grows and shrinks, in the
// heap, in a mapping and from one to the other, and reads zeros where it
// grows again after it shrank.
TEST(LargeBlock, KeepsItsBytesAndZeroFillsWhatIsAdded) {
  static const size_t kSizes[] = {100,           LARGE_BLOCK - 1, LARGE_BLOCK, 3 << 20,
                                  (5 << 20) + 7, (3 << 20) + 100, 9 << 20,     4000,
                                  LARGE_BLOCK + 1, 17};
  EXPECT_EQ(nullptr, AllocateBlock(0));
  uint8_t* p = nullptr;
  std::vector<uint8_t> want;  // what the block must hold
  uint8_t seed = 1;
  for (size_t next : kSizes) {
    SCOPED_TRACE(next);
    p = static_cast<uint8_t*>(ResizeBlock(p, want.size(), next));
    ASSERT_NE(nullptr, p);
    want.resize(next, 0);
    ASSERT_EQ(0, memcmp(p, want.data(), next));
    // Every other page written: the rest stays as it was.
    for (size_t i = 0; i < next; i += 8192) {
      const size_t n = std::min<size_t>(4096, next - i);
      memset(p + i, seed, n);
      memset(want.data() + i, seed, n);
    }
    ++seed;
  }
  FreeBlock(p, want.size());
  p = static_cast<uint8_t*>(AllocateBlock(6 << 20));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, uintptr_t(p) % (2 << 20));  // on a huge page boundary
  const std::vector<uint8_t> zeros(6 << 20, 0);
  EXPECT_EQ(0, memcmp(p, zeros.data(), zeros.size()));
  FreeBlock(p, 6 << 20);
}

}  // namespace
