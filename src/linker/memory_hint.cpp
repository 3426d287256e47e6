#include "linker/memory_hint.h"

#include <sys/mman.h>  // madvise

#include <cstdint>

void AdviseHugePages(void* block, size_t bytes) {
  const uintptr_t page = 4096;
  const size_t worth_it = 2 * 1024 * 1024;  // one huge page
  if (block == nullptr || bytes < worth_it) return;
  // Only whole pages inside the block may be advised.
  uintptr_t begin = (uintptr_t(block) + page - 1) & ~(page - 1);
  uintptr_t end = (uintptr_t(block) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
