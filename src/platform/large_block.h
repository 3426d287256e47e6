// Memory for the large arrays of a run (the linker's records and its table
// of kludge values, the index of a large JAM base, the read window of a large
// file): blocks that grow without being copied where they are large.
//
// A block below LARGE_BLOCK bytes comes from the heap, which keeps freed
// memory for the next area of a run: an area's arrays are then touched for
// the first time only where they pass the largest before them. A larger
// block is a mapping of its own, starting on a 2 MB boundary and running to
// the end of its last huge page, backed by huge pages where the kernel
// allows: on the virtual machine of the benches the first touch of a 4 KB
// page costs 11 to 17 µs, and that of a huge page 0.2 to 2.5 ms, 0.1 to
// 1.3 µs for each 4 KB of it. Such a block grows in place, or moves to a new
// mapping with its pages as they are; realloc copies a block of the heap,
// touching every page of the copy afresh.
//
// For the program's one thread: the heap below it is shared, the rest is
// not.
#ifndef PLATFORM_LARGE_BLOCK_H_
#define PLATFORM_LARGE_BLOCK_H_

#include <cstddef>

const size_t LARGE_BLOCK = 4 * 1024 * 1024;

// A block of `bytes` bytes (0 gives null), zero-filled, or null when there is
// no memory. Free it with FreeBlock and the same size.
void* AllocateBlock(size_t bytes);

// Makes the block of `old_bytes` at `block` (null with 0 for none) `bytes`
// long, keeping what it holds (the bytes added hold anything). Returns the
// block, which may have moved, or null when there is no memory: the block is
// then as it was.
void* ResizeBlock(void* block, size_t old_bytes, size_t bytes);

// Frees the block of `bytes` at `block` (null for none).
void FreeBlock(void* block, size_t bytes);

// A block of `bytes` (more than 0) in a mapping of its own whatever its size,
// for a caller that will fill it at once (the index of a large base, the
// read window of a large file), zero-filled; page-aligned. Null when there
// is no memory. Free it with UnmapBlock and the same size.
void* MapBlock(size_t bytes);
void UnmapBlock(void* block, size_t bytes);

#endif  // PLATFORM_LARGE_BLOCK_H_
