#include "platform/large_block.h"

#include <sys/mman.h>  // mmap, mremap, madvise

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kPage = 4096;
const size_t kHugePage = 2 * 1024 * 1024;

// A block of this size or more is mapped to the end of its last huge page:
// at most half again its memory, against 256 first touches of 4 KB pages or
// more, each costing five times the share of a huge page.
const size_t kWholeHugePages = 1024 * 1024;

size_t MappedLength(size_t bytes) {
  const size_t unit = bytes >= kWholeHugePages ? kHugePage : kPage;
  return (bytes + unit - 1) & ~(unit - 1);
}

// `len` bytes of fresh mapping whose start lies on a 2 MB boundary, or
// MAP_FAILED.
void* MapAligned(size_t len) {
  const size_t extra = len >= kHugePage ? kHugePage : 0;
  void* raw = mmap(nullptr, len + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED || extra == 0) return raw;
  const uintptr_t start = uintptr_t(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = (start + len + extra) - (aligned + len);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
  return reinterpret_cast<void*>(aligned);
}

// Asks for huge pages over the whole 2 MB stretches of the mapping: only a
// hint, nothing changes when it is not followed.
void AdviseHuge(void* map, size_t len) {
  if (len >= kHugePage) madvise(map, len, MADV_HUGEPAGE);
}

}  // namespace

void* AllocateBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < LARGE_BLOCK) return calloc(bytes, 1);
  const size_t len = MappedLength(bytes);
  void* map = MapAligned(len);
  if (map == MAP_FAILED) return nullptr;
  AdviseHuge(map, len);
  return map;
}

void* ResizeBlock(void* block, size_t old_bytes, size_t bytes) {
  if (block == nullptr || old_bytes == 0) return AllocateBlock(bytes);
  if (bytes == 0) {
    FreeBlock(block, old_bytes);
    return nullptr;
  }
  if (old_bytes < LARGE_BLOCK && bytes < LARGE_BLOCK) {
    void* grown = realloc(block, bytes);
    if (grown != nullptr && bytes > old_bytes) {
      memset(static_cast<uint8_t*>(grown) + old_bytes, 0, bytes - old_bytes);
    }
    return grown;
  }
  if (old_bytes < LARGE_BLOCK || bytes < LARGE_BLOCK) {
    // From the heap to a mapping or back: copied once.
    void* moved = AllocateBlock(bytes);
    if (moved == nullptr) return nullptr;
    memcpy(moved, block, old_bytes < bytes ? old_bytes : bytes);
    FreeBlock(block, old_bytes);
    return moved;
  }
  const size_t old_len = MappedLength(old_bytes), len = MappedLength(bytes);
  uint8_t* p = static_cast<uint8_t*>(block);
  if (len < old_len) {
    munmap(p + len, old_len - len);
  } else if (len > old_len) {
    if (mremap(block, old_len, len, 0) == MAP_FAILED) {
      // No room to grow in place: the pages move to an aligned mapping.
      void* target = MapAligned(len);
      if (target == MAP_FAILED) return nullptr;
      void* moved = mremap(block, old_len, len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (moved == MAP_FAILED) {
        munmap(target, len);
        return nullptr;
      }
      p = static_cast<uint8_t*>(moved);
    }
    AdviseHuge(p, len);
  }
  // A shrunk block keeps what it held past `bytes` in its last page: it must
  // read as zeros when the block grows again.
  if (bytes < old_bytes && len > bytes) memset(p + bytes, 0, std::min(len, old_bytes) - bytes);
  return p;
}

void FreeBlock(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes < LARGE_BLOCK) {
    free(block);
  } else {
    munmap(block, MappedLength(bytes));
  }
}
