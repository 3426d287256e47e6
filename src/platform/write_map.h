// Small writes at scattered offsets of a large file, each a few bytes: the
// reply links of message headers. Each goes through pwrite, unless the writes
// announced for the file lie close together; those go through one shared
// mapping of the stretch of the file they span.
//
// What each costs, measured on a virtual machine (2 cores, Linux 6.18, ext4),
// 40-byte writes into a file in the kernel's cache: a pwrite about 2 µs,
// wherever it lands; a store into a mapping about 6 to 7 µs for the first
// store into each page (the fault that makes the page writable, and the
// hypervisor's first touch of the new page table entry), almost nothing for
// the others in that page. The mapping pays where a page takes four writes
// or more on average: messages of 1 KB or less, every one of them written.
// Readying the pages ahead of the stores (MADV_POPULATE_WRITE, on this thread
// or a helper) does not take the first-touch cost away, and a helper thread
// makes every later unmapping interrupt the other core.
//
// A store is a write like any other: it changes those bytes of the file and
// no other, is seen at once by every reader of the file, and fails where the
// kernel cannot back the page (see SysStoreMapped). The mapping is not used
// where it cannot be had, or where a write would lie beyond what the process
// may write (RLIMIT_FSIZE): the bytes go through pwrite, so that the kernel
// refuses what it refuses there.
#ifndef PLATFORM_WRITE_MAP_H_
#define PLATFORM_WRITE_MAP_H_

#include <cstddef>
#include <cstdint>

struct WriteMap {
  int fd = -1;               // open read-write; not owned
  uint64_t file_size = 0;    // writes beyond it go through pwrite
  uint8_t* map = nullptr;    // the stretch mapped by PrepareWrites, or null
  uint64_t start = 0;        // file offset of map[0]
  size_t len = 0;            // bytes mapped
  uint64_t released = 0;     // file offset up to which pages of the stretch
                             // written already have been let go
};

// Sets `w` up to write into the `file_size` bytes of `fd`. Maps nothing.
void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size);

// Writes the `n` bytes at `src` to file offset `ofs`. Returns 0, or 1 when
// they could not all be written (errno set).
int WriteMapped(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n);

// Announces the writes to come: `count` writes of `n` bytes each, at the
// ascending file offsets `offsets`, to be made next and in this order. Maps
// the stretch from the first to the last of them when they are dense enough
// for the mapping to pay (see above); else, or when the offsets do not
// ascend or the mapping cannot be had, they go through pwrite.
void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n);

// Unmaps the stretch. `w` may be closed already.
void CloseWriteMap(WriteMap* w);

#endif  // PLATFORM_WRITE_MAP_H_
