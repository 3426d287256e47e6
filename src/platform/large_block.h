// Memory for the large arrays of a run (the linker's records and its table
// of kludge values): zero-filled blocks that grow without being copied.
//
// A block of LARGE_BLOCK bytes or more is a mapping of its own, starting on a
// 2 MB boundary and backed by huge pages where the kernel allows: those of
// 1 MB or more to the end of their last huge page, smaller ones in pages of
// 4 KB. On the virtual machine of the benches the first touch of a 4 KB page
// costs 11 to 17 µs, and that of a huge page 0.2 to 2.5 ms, 0.1 to 1.3 µs
// for each 4 KB of it. A block grows in place,
// or is moved to a new mapping with its pages as they are; realloc copies a
// block of the heap, touching every page of the copy afresh, and leaves the
// old one in the heap. Smaller blocks come from the heap.
#ifndef PLATFORM_LARGE_BLOCK_H_
#define PLATFORM_LARGE_BLOCK_H_

#include <cstddef>

const size_t LARGE_BLOCK = 256 * 1024;

// A block of `bytes` bytes (0 gives null), zero-filled, or null when there is
// no memory. Free it with FreeBlock and the same size.
void* AllocateBlock(size_t bytes);

// Makes the block of `old_bytes` at `block` (null with 0 for none) `bytes`
// long, keeping what it holds and zero-filling what is added. Returns the
// block, which may have moved, or null when there is no memory: the block is
// then as it was.
void* ResizeBlock(void* block, size_t old_bytes, size_t bytes);

// Frees the block of `bytes` at `block` (null for none).
void FreeBlock(void* block, size_t bytes);

#endif  // PLATFORM_LARGE_BLOCK_H_
