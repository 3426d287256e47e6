#include "platform/read_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

int OpenReadWindow(ReadWindow* w, int fd, uint64_t file_size, size_t min, size_t max) {
  *w = ReadWindow();
  w->buf = static_cast<uint8_t*>(malloc(max));
  if (w->buf == nullptr) return 1;
  w->fd = fd;
  w->file_size = file_size;
  w->min = min;
  w->max = max;
  w->ahead = min;
  return 0;
}

void CloseReadWindow(ReadWindow* w) {
  free(w->buf);
  w->buf = nullptr;
  w->len = 0;
}

int ReadAt(ReadWindow* w, uint64_t ofs, uint8_t* dst, size_t n) {
  if (ofs > w->file_size || n > w->file_size - ofs) {
    errno = 0;  // a check, not a call, failed
    return 1;
  }
  if (n == 0) return 0;
  const uint64_t end = w->start + w->len;
  if (ofs >= w->start && ofs + n <= end) {
    memcpy(dst, w->buf + (ofs - w->start), n);
    return 0;
  }
  if (n >= w->max) return ReadFullyAt(w->fd, ofs, dst, n);
  const bool forward = w->len > 0 && ofs >= w->start && ofs <= end + kAscendingGap;
  w->ahead = forward ? std::min(w->ahead * 2, w->max) : w->min;
  w->start = ofs;
  w->len = size_t(std::min<uint64_t>(std::max(w->ahead, n), w->file_size - ofs));
  if (ReadFullyAt(w->fd, ofs, w->buf, w->len) != 0) {
    w->len = 0;
    return 1;
  }
  memcpy(dst, w->buf, n);
  return 0;
}

void NoteWritten(ReadWindow* w, uint64_t ofs, const uint8_t* src, size_t n) {
  if (ofs >= w->start && ofs + n <= w->start + w->len) {
    memcpy(w->buf + (ofs - w->start), src, n);
  }
}
