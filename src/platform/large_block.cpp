#include "platform/large_block.h"

#include <sys/mman.h>  // mmap, mremap, madvise

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kHugePage = 2 * 1024 * 1024;

// A mapping runs to the end of its last huge page: at most 2 MB more than
// asked for, where the rest in pages of 4 KB would cost 512 first touches of
// five times the share of a huge page each.
size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// `len` (a multiple of 2 MB) bytes of fresh mapping starting on a 2 MB
// boundary, asked to be backed by huge pages (only a hint: nothing changes
// when it is not followed), or MAP_FAILED.
void* MapAligned(size_t len) {
  void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return raw;
  const uintptr_t start = uintptr_t(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = (start + len + kHugePage) - (aligned + len);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
  void* map = reinterpret_cast<void*>(aligned);
  madvise(map, len, MADV_HUGEPAGE);
  return map;
}

}  // namespace

void* MapBlock(size_t bytes) {
  void* map = MapAligned(MappedLength(bytes));
  return map == MAP_FAILED ? nullptr : map;
}

void UnmapBlock(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, MappedLength(bytes));
}

void* AllocateBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  return bytes < LARGE_BLOCK ? calloc(bytes, 1) : MapBlock(bytes);
}

void* ResizeBlock(void* block, size_t old_bytes, size_t bytes) {
  if (block == nullptr || old_bytes == 0) {
    if (bytes == 0) return nullptr;
    return bytes < LARGE_BLOCK ? malloc(bytes) : MapBlock(bytes);
  }
  if (bytes == 0) {
    FreeBlock(block, old_bytes);
    return nullptr;
  }
  if (old_bytes < LARGE_BLOCK && bytes < LARGE_BLOCK) return realloc(block, bytes);
  if (old_bytes < LARGE_BLOCK || bytes < LARGE_BLOCK) {
    // From the heap to a mapping or back: copied once.
    void* moved = AllocateBlock(bytes);
    if (moved == nullptr) return nullptr;
    memcpy(moved, block, std::min(old_bytes, bytes));
    FreeBlock(block, old_bytes);
    return moved;
  }
  const size_t old_len = MappedLength(old_bytes), len = MappedLength(bytes);
  if (len < old_len) {
    munmap(static_cast<uint8_t*>(block) + len, old_len - len);
  } else if (len > old_len && mremap(block, old_len, len, 0) == MAP_FAILED) {
    // No room to grow in place: the pages move to an aligned mapping.
    void* target = MapAligned(len);
    if (target == MAP_FAILED) return nullptr;
    void* moved = mremap(block, old_len, len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
      munmap(target, len);
      return nullptr;
    }
    return moved;
  }
  return block;
}

void FreeBlock(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes < LARGE_BLOCK) {
    free(block);
  } else {
    UnmapBlock(block, bytes);
  }
}
