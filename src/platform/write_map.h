// Small writes at scattered offsets of a large file, each a few bytes, made
// through a shared mapping of a window of the file rather than one write call
// each: a store into a page of the file costs a fraction of a write call, and
// ascending offsets map each window once.
//
// A store is a write like any other: it changes those bytes of the file and
// no other, is seen at once by every reader of the file, and fails where the
// kernel cannot back the page (see SysStoreMapped). Where a window cannot be
// mapped, or a write would lie beyond what the process may write
// (RLIMIT_FSIZE), the bytes go through pwrite instead, so that the kernel
// refuses what it refuses there.
#ifndef PLATFORM_WRITE_MAP_H_
#define PLATFORM_WRITE_MAP_H_

#include <cstddef>
#include <cstdint>

struct WriteAhead;

struct WriteMap {
  int fd = -1;               // open read-write; not owned
  uint64_t file_size = 0;    // writes beyond it go through pwrite
  uint64_t limit = 0;        // the file size limit of the process
  size_t window = 0;         // bytes mapped at a time
  uint8_t* map = nullptr;    // the window mapped, or null
  uint64_t start = 0;        // file offset of map[0]
  size_t len = 0;            // bytes mapped
  bool refused = false;      // a window could not be mapped: pwrite from then on
  WriteAhead* ahead = nullptr;  // the helper and the writes it readies
  uint64_t released = 0;     // file offset up to which pages of the window
                             // written already have been let go
};

// Sets `w` up to write into the `file_size` bytes of `fd` through windows of
// `window` bytes (a multiple of the page size). Maps nothing yet.
void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size, size_t window);

// Writes the `n` bytes at `src` to file offset `ofs`. Returns 0, or 1 when
// they could not all be written (errno set).
int WriteMapped(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n);

// Announces the writes to come: `count` writes of `n` bytes each, at the
// ascending file offsets `offsets` (copied), to be made next and in this
// order. Maps the file from the first to the last of them as one window and
// starts the helper; does nothing when there are too few to be worth a
// thread, the offsets do not ascend, or the window or thread cannot be had.
void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n);

// Stops the helper and unmaps the window. `w` may be closed already.
void CloseWriteMap(WriteMap* w);

#endif  // PLATFORM_WRITE_MAP_H_
