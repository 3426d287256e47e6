#include "platform/read_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "platform/large_block.h"

namespace {

// Refills of a forward walk start at a multiple of this from the start of the
// file, into a buffer aligned alike: the kernel then copies whole pages of its cache to
// whole pages of ours, which on some processors is several times faster than
// a copy whose source and destination lie at different offsets in a page.
const size_t kPage = 4096;

// Makes the window hold the `n` bytes at `ofs` (n < max, inside the file).
// Returns 0, or 1 when they cannot be read.
int Fill(ReadWindow* w, uint64_t ofs, size_t n) {
  const uint64_t end = w->start + w->len;
  if (ofs >= w->start && ofs + n <= end) return 0;
  const bool forward =
      !w->read || (w->len > 0 && ofs >= w->start && ofs <= end + kAscendingGap);
  w->ahead = !w->read ? w->max : forward ? std::min(w->ahead * 2, w->max) : w->min;
  w->read = true;
  // A forward walk refills from the page that holds `ofs`; a jump reads just
  // the small window from `ofs` on.
  w->start = forward ? ofs & ~uint64_t(kPage - 1) : ofs;
  const size_t skip = size_t(ofs - w->start);
  w->len = size_t(std::min<uint64_t>(skip + std::max(w->ahead, n), w->file_size - w->start));
  if (w->before_read != nullptr) w->before_read(w->before_read_arg);
  if (ReadFullyAt(w->fd, w->start, w->buf, w->len) != 0) {
    w->len = 0;
    return 1;
  }
  return 0;
}

// The buffer of the last window closed, kept for the next one: each area of
// a run opens a window, and a buffer of a megabyte is handed out by the heap
// as a new mapping, faulted in afresh for every area.
struct Spare {
  void* buf = nullptr;
  size_t bytes = 0;   // max + a page of the window it served
  size_t mapped = 0;  // as ReadWindow::mapped
};
Spare g_spare;

}  // namespace

int OpenReadWindow(ReadWindow* w, int fd, uint64_t file_size, size_t min, size_t max) {
  *w = ReadWindow();
  void* buf = nullptr;
  const size_t bytes = max + kPage;
  if (g_spare.buf != nullptr && g_spare.bytes == bytes) {
    buf = g_spare.buf;
    w->mapped = g_spare.mapped;
    g_spare = Spare();
  } else if (file_size / 8 >= max) {
    // A file that fills the window many times over: a mapping of its own, in
    // a huge page where the kernel allows (page-aligned all the same).
    buf = MapBlock(bytes);
    if (buf != nullptr) w->mapped = bytes;
  }
  if (buf == nullptr && posix_memalign(&buf, kPage, bytes) != 0) return 1;
  w->buf = static_cast<uint8_t*>(buf);
  w->fd = fd;
  w->file_size = file_size;
  w->min = min;
  w->max = max;
  w->ahead = min;
  return 0;
}

void CloseReadWindow(ReadWindow* w) {
  if (w->buf != nullptr && g_spare.buf == nullptr) {
    g_spare.buf = w->buf;
    g_spare.bytes = w->max + kPage;
    g_spare.mapped = w->mapped;
  } else if (w->mapped > 0) {
    UnmapBlock(w->buf, w->mapped);
  } else {
    free(w->buf);
  }
  w->buf = nullptr;
  w->mapped = 0;
  w->len = 0;
}

int ReadAt(ReadWindow* w, uint64_t ofs, uint8_t* dst, size_t n) {
  if (ofs > w->file_size || n > w->file_size - ofs) {
    errno = 0;  // a check, not a call, failed
    return 1;
  }
  if (n == 0) return 0;
  if (n >= w->max) {
    if (w->before_read != nullptr) w->before_read(w->before_read_arg);
    return ReadFullyAt(w->fd, ofs, dst, n);
  }
  if (Fill(w, ofs, n) != 0) return 1;
  memcpy(dst, w->buf + (ofs - w->start), n);
  return 0;
}

const uint8_t* PeekAt(ReadWindow* w, uint64_t ofs, size_t n) {
  if (ofs > w->file_size || n > w->file_size - ofs || n >= w->max || w->buf == nullptr) {
    return nullptr;
  }
  if (Fill(w, ofs, n) != 0) return nullptr;
  return w->buf + (ofs - w->start);
}

void NoteWritten(ReadWindow* w, uint64_t ofs, const uint8_t* src, size_t n) {
  // The bytes the window holds of the write, however much of it lies outside.
  const uint64_t from = std::max(ofs, w->start);
  const uint64_t to = std::min(ofs + n, w->start + w->len);
  if (w->len > 0 && from < to) memcpy(w->buf + (from - w->start), src + (from - ofs), to - from);
}

void ForgetWindow(ReadWindow* w) { w->len = 0; }
