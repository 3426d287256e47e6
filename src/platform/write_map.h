// Small writes at scattered offsets of a large file, each a few bytes: the
// reply links of message headers. Each goes through pwrite, unless writes
// were announced for the file: those are held and handed to the kernel
// SYS_WRITE_BATCH at a time (SysPwriteBatch) where the process is ready for
// batches, or is made ready because they are many enough to pay for it (see
// below); else those that lie close together go through one shared mapping
// of the stretch of the file they span.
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
// makes every later unmapping interrupt the other core. A write handed over
// in a batch costs about 0.5 µs wherever it lands (12-byte writes: 0.46 µs
// at fifteen a page, every one written, where the mapping costs 0.45 µs;
// 0.54 µs one every 745 bytes, seven in ten written, where the mapping costs
// 1.9 µs and pwrite 1.9 µs; 0.9 µs one every 2 KB, against 2.0 µs with
// pwrite): a batch is never slower than the mapping, and far faster where
// pages take few writes. But a process made ready for batches waits about
// 30 ms when it ends (SysStartWriteBatches): a run that writes a few
// thousand links would pay more than it saves. Batches are started for
// announced writes that save more than that (20,000 writes where each would
// be a pwrite; where the mapping would serve, more the denser they lie, and
// none at fifteen a page), and once started serve every announcement of the
// run.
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

#include "platform/read_window.h"

// A held write: its bytes wait in WriteMap::held_bytes.
struct HeldWrite {
  uint64_t ofs;
  uint32_t n;
};

struct WriteMap {
  int fd = -1;               // open read-write; not owned
  uint64_t file_size = 0;    // writes beyond it go through pwrite
  uint8_t* map = nullptr;    // the stretch mapped by PrepareWrites, or null
  uint64_t start = 0;        // file offset of map[0]
  size_t len = 0;            // bytes mapped
  uint64_t released = 0;     // file offset up to which pages of the stretch
                             // written already have been let go
  ReadWindow* window = nullptr;  // reads the same file: kept true to what is
                                 // written (not owned; may be null)
  bool hold = false;         // writes of up to held_max bytes are held
  size_t held_max = 0;
  HeldWrite* held = nullptr;       // SYS_WRITE_BATCH entries (malloc)
  uint8_t* held_bytes = nullptr;   // SYS_WRITE_BATCH * held_max bytes (malloc)
  size_t held_count = 0;
  uint64_t failed = 0;       // held writes that failed since FinishWrites
  int failed_error = 0;      // errno of the first of them
};

// Sets `w` up to write into the `file_size` bytes of `fd`, keeping `window`
// (which reads `fd`; null for none) true to every write. Maps nothing.
void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size, ReadWindow* window);

// Writes the `n` bytes at `src` to file offset `ofs`. Returns 0, or 1 when
// they could not all be written (errno set). After an announcement a write
// may be held, to be made with others: 0 then says it was taken, and
// FinishWrites tells whether it was made. A read through the window gives
// the bytes of a held write at once (the window makes the held writes before
// it reads the file); a write that is not held makes those held before it
// first, so that writes reach the file in their order.
int WriteMapped(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n);

// Announces the writes to come: `count` writes of `n` bytes each, at the
// ascending file offsets `offsets`, to be made next and in this order. They
// are held where the process is ready for batches (four or more of them:
// fewer are not worth a batch), or is made ready as they pay for it (see
// above); else the stretch from the first to the last of them is mapped when
// they are dense enough for the mapping to pay; else, or when the offsets do
// not ascend or the mapping cannot be had, they go through pwrite. Makes the
// writes held before.
void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n);

// Announces `count` writes of `n` bytes each, to be made next, to be held.
// Returns true when they will be; false where the process is not ready for
// batches or they are too few or too long: PrepareWrites, given their
// offsets, then chooses how to make them. Makes the writes held before.
bool HoldWrites(WriteMap* w, size_t count, size_t n);

// Makes the writes held, and ends the announcement. Returns the number of
// held writes that failed since the last FinishWrites, errno that of the
// first (0 when none); the window then forgets what it held of the file, as
// it may hold bytes that were not written. A held write cut short is
// finished with pwrite.
uint64_t FinishWrites(WriteMap* w);

// Makes the writes held and unmaps the stretch; whoever needs to know which
// held writes failed calls FinishWrites first. `w` may be closed already.
void CloseWriteMap(WriteMap* w);

#endif  // PLATFORM_WRITE_MAP_H_
