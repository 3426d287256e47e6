// A hint for the large arrays of linking a big area.
#ifndef LINKER_MEMORY_HINT_H_
#define LINKER_MEMORY_HINT_H_

#include <cstddef>

// Asks the kernel to back the `bytes` at `block` (from malloc) with huge pages
// where it can. The arrays of a large area are touched at random (the hash of
// kludge values) or first touched page by page (the records); with 4 KB pages
// that costs a page fault per page and a TLB miss per access. Only a hint:
// nothing changes when it is not followed. Small blocks are left alone.
void AdviseHugePages(void* block, size_t bytes);

#endif  // LINKER_MEMORY_HINT_H_
