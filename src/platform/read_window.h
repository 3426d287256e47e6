// Reads at file offsets through one buffer, the window: a read that the
// window holds costs no system call, and a walk through the file in ascending
// order costs one read per window, not one per record.
//
// The window starts at `min` bytes and doubles, up to `max`, while reads go
// forward from it: starting inside it or at most kAscendingGap bytes behind
// its end, as the frames of a base written in file order do. Any other read
// (a jump back, or far ahead) refills `min` bytes, so that a file read in
// random order does not pull a whole window per record. A read of `max` bytes
// or more goes straight into the caller's buffer.
//
// The first read after the window is opened reads `max` bytes: a walk from
// the start of a small file costs one read in all.
//
// What was measured and not kept: a helper thread that read the next `max`
// bytes while the caller worked on these. It saved 13 ms of the read pass of
// 200,000 messages, and nothing on a whole system of 2,000 areas (LINK -a
// took 2.36 s without it, 2.58 s with it; the relink 0.55 s and 0.72 s),
// where its start costs about 0.15 ms and, once it has run, every unmapping
// of the process interrupts the other core.
#ifndef PLATFORM_READ_WINDOW_H_
#define PLATFORM_READ_WINDOW_H_

#include <cstddef>
#include <cstdint>

struct ReadWindow {
  int fd = -1;
  uint64_t file_size = 0;  // bytes that may be read; a read beyond fails
  size_t min = 0;          // bytes of a refill after a jump
  size_t max = 0;          // bytes a refill reads at most, but for the page
                           // before the offset asked for
  uint8_t* buf = nullptr;  // the window, max + a page (posix_memalign, or
                           // MapBlock for a file of 8 windows or more): file
                           // offset `start` is buf[0]
  size_t mapped = 0;       // the bytes of that mapping; 0 for posix_memalign
  uint64_t start = 0;      // file offset of buf[0]
  size_t len = 0;          // bytes of the file held, from start
  size_t ahead = 0;        // bytes the next refill reads
  bool read = false;       // a refill has been made
  // Called, when set, before the window reads the file: a writer of the same
  // file that holds writes makes them first (write_map.h).
  void (*before_read)(void* arg) = nullptr;
  void* before_read_arg = nullptr;
};

// A later read this close behind the window's end still counts as forward.
const uint64_t kAscendingGap = 64 * 1024;

// Sets `w` up to read `file_size` bytes of `fd` (not owned). `max` is a
// multiple of the page size. Returns 0, or 1 when the buffer cannot be
// allocated (`w` then holds nothing to free).
int OpenReadWindow(ReadWindow* w, int fd, uint64_t file_size, size_t min, size_t max);

// Lets the buffer go: it is kept for the next window of the same size the
// process opens, or freed. `w` may have failed to open, or be closed already.
void CloseReadWindow(ReadWindow* w);

// Copies `n` bytes at file offset `ofs` to `dst`. Returns 0, or 1 when they
// lie (partly) beyond file_size or the file ends first (errno 0), or cannot
// be read (errno says why).
int ReadAt(ReadWindow* w, uint64_t ofs, uint8_t* dst, size_t n);

// The `n` bytes at file offset `ofs`, in the window: valid until the next
// call on `w`. Null when they lie (partly) beyond file_size, cannot be read,
// or are too many for the window (n >= max): ReadAt then tells which.
const uint8_t* PeekAt(ReadWindow* w, uint64_t ofs, size_t n);

// Copies `n` bytes just written to the file at `ofs` into the window, those
// of them it holds (all, some or none), so that reading them again gives what
// was written.
void NoteWritten(ReadWindow* w, uint64_t ofs, const uint8_t* src, size_t n);

// Lets go of what the window holds: the next read reads the file again.
void ForgetWindow(ReadWindow* w);

#endif  // PLATFORM_READ_WINDOW_H_
