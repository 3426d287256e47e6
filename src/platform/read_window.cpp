#include "platform/read_window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/file_io.h"
#include "platform/helper_thread.h"
#include "platform/sys_file.h"

namespace {

// Refills of a forward walk start at a multiple of this from the start of the
// file, into a buffer aligned alike: the kernel then copies whole pages of its cache to
// whole pages of ours, which on some processors is several times faster than
// a copy whose source and destination lie at different offsets in a page.
const size_t kPage = 4096;

std::atomic<ReadAheadHook> g_read_ahead_hook{nullptr};

// Each room holds the bytes a walk carries over from the old window (less than
// max + a page: a read that began in it and did not fit), then a whole window.
size_t CarryRoom(const ReadWindow* w) { return w->max + kPage; }
size_t RoomSize(const ReadWindow* w) { return 2 * (w->max + kPage); }

uint8_t* NewRoom(const ReadWindow* w) {
  void* room = nullptr;
  return posix_memalign(&room, kPage, RoomSize(w)) == 0 ? static_cast<uint8_t*>(room) : nullptr;
}

}  // namespace

// The helper: one read at a time, asked for by the window's thread and waited
// for by it.
struct ReadAhead {
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;   // the helper waits here for a read or the end
  std::condition_variable ready;  // the window's thread waits here for the bytes
  bool quit = false;
  bool asked = false;  // a read is asked for, not yet taken or thrown away
  bool done = false;   // ... and made
  int fd = -1;
  uint64_t ofs = 0;
  size_t len = 0;
  uint8_t* dst = nullptr;
  ssize_t got = 0;
  int error = 0;
};

namespace {

void RunHelper(ReadAhead* h) {
  std::unique_lock<std::mutex> held(h->lock);
  for (;;) {
    h->wake.wait(held, [h] { return h->quit || (h->asked && !h->done); });
    if (h->quit) return;
    const int fd = h->fd;
    const uint64_t ofs = h->ofs;
    const size_t len = h->len;
    uint8_t* dst = h->dst;
    held.unlock();
    if (ReadAheadHook hook = g_read_ahead_hook.load()) hook(fd);
    int error = 0;
    ssize_t got = SysReadAhead(fd, dst, len, off_t(ofs), &error);
    held.lock();
    h->got = got;
    h->error = error;
    h->done = true;
    h->ready.notify_one();
  }
}

// Starts the helper. False when it cannot be had: the window then reads as
// before.
bool StartHelper(ReadWindow* w) {
  if (w->helper != nullptr) return true;
  if (w->room[1] == nullptr && (w->room[1] = NewRoom(w)) == nullptr) return false;
  ReadAhead* h = new (std::nothrow) ReadAhead();
  if (h == nullptr) return false;
  if (!StartHelperThread(&h->thread, [h] { RunHelper(h); })) {
    delete h;
    return false;
  }
  w->helper = h;
  return true;
}

// Waits for the read asked for; it is no longer asked for after.
void WaitAhead(ReadAhead* h, ssize_t* got, int* error) {
  std::unique_lock<std::mutex> held(h->lock);
  h->ready.wait(held, [h] { return h->done; });
  h->asked = false;
  *got = h->got;
  *error = h->error;
}

// Throws away what the helper reads or has read: nothing of it is used.
void ThrowAwayAhead(ReadWindow* w) {
  if (w->helper == nullptr || !w->helper->asked) return;
  ssize_t got;
  int error;
  WaitAhead(w->helper, &got, &error);
}

// Asks the helper for the window after this one, into the other room.
void AskAhead(ReadWindow* w) {
  const uint64_t at = (w->start + w->len) & ~uint64_t(kPage - 1);
  if (at >= w->file_size || !StartHelper(w)) return;
  ReadAhead* h = w->helper;
  {
    std::lock_guard<std::mutex> held(h->lock);
    h->fd = w->fd;
    h->ofs = at;
    h->len = size_t(std::min<uint64_t>(w->max, w->file_size - at));
    h->dst = w->room[1 - w->cur] + CarryRoom(w);
    h->asked = true;
    h->done = false;
  }
  h->wake.notify_one();
}

// Makes the window the bytes read ahead, led by those of the old window from
// the page that holds `ofs` on, and asks for the next. Returns 0, or 1 when
// the read failed.
int TakeAhead(ReadWindow* w, uint64_t ofs) {
  ReadAhead* h = w->helper;
  const uint64_t at = h->ofs;
  const size_t want = h->len;
  ssize_t got;
  int error;
  WaitAhead(h, &got, &error);
  got = SysTakeReadAhead(got, error);
  uint8_t* next = w->room[1 - w->cur] + CarryRoom(w);
  // Fewer bytes than the file held when it was opened: the rest is read as
  // any read, so that a file cut short fails as it does there.
  if (got < 0 || (size_t(got) < want &&
                  ReadFullyAt(w->fd, at + uint64_t(got), next + got, want - size_t(got)) != 0)) {
    w->len = 0;
    return 1;
  }
  uint64_t from = at;
  if (ofs < at) from = std::max(ofs & ~uint64_t(kPage - 1), w->start);
  const size_t carry = size_t(at - from);
  memcpy(next - carry, w->buf + (from - w->start), carry);
  w->cur = 1 - w->cur;
  w->buf = next - carry;
  w->start = from;
  w->len = carry + want;
  w->ahead = w->max;
  AskAhead(w);
  return 0;
}

}  // namespace

int OpenReadWindow(ReadWindow* w, int fd, uint64_t file_size, size_t min, size_t max) {
  *w = ReadWindow();
  w->max = max;
  w->room[0] = NewRoom(w);
  if (w->room[0] == nullptr) return 1;
  w->buf = w->room[0];
  w->fd = fd;
  w->file_size = file_size;
  w->min = min;
  w->ahead = min;
  return 0;
}

void CloseReadWindow(ReadWindow* w) {
  if (w->helper != nullptr) {
    {
      std::lock_guard<std::mutex> held(w->helper->lock);
      w->helper->quit = true;
    }
    w->helper->wake.notify_one();
    w->helper->thread.join();
    delete w->helper;
    w->helper = nullptr;
  }
  free(w->room[0]);
  free(w->room[1]);
  w->room[0] = w->room[1] = nullptr;
  w->buf = nullptr;
  w->len = 0;
}

namespace {

// Makes the window hold the `n` bytes at `ofs` (n < max, inside the file).
// Returns 0, or 1 when they cannot be read.
int Fill(ReadWindow* w, uint64_t ofs, size_t n) {
  const uint64_t end = w->start + w->len;
  if (ofs >= w->start && ofs + n <= end) return 0;
  ReadAhead* h = w->helper;
  if (h != nullptr && h->asked && w->len > 0 && ofs >= w->start && ofs + n <= h->ofs + h->len) {
    return TakeAhead(w, ofs);
  }
  ThrowAwayAhead(w);
  const bool forward = w->len > 0 && ofs >= w->start && ofs <= end + kAscendingGap;
  w->ahead = forward ? std::min(w->ahead * 2, w->max) : w->min;
  // A forward walk refills from the page that holds `ofs`; a jump reads just
  // the small window from `ofs` on.
  w->start = forward ? ofs & ~uint64_t(kPage - 1) : ofs;
  const size_t skip = size_t(ofs - w->start);
  w->buf = w->room[w->cur];
  w->len = size_t(std::min<uint64_t>(skip + std::max(w->ahead, n), w->file_size - w->start));
  if (ReadFullyAt(w->fd, w->start, w->buf, w->len) != 0) {
    w->len = 0;
    return 1;
  }
  if (forward && w->ahead == w->max) AskAhead(w);
  return 0;
}

}  // namespace

int ReadAt(ReadWindow* w, uint64_t ofs, uint8_t* dst, size_t n) {
  if (ofs > w->file_size || n > w->file_size - ofs) {
    errno = 0;  // a check, not a call, failed
    return 1;
  }
  if (n == 0) return 0;
  if (n >= w->max) return ReadFullyAt(w->fd, ofs, dst, n);
  if (Fill(w, ofs, n) != 0) return 1;
  memcpy(dst, w->buf + (ofs - w->start), n);
  return 0;
}

const uint8_t* PeekAt(ReadWindow* w, uint64_t ofs, size_t n) {
  if (ofs > w->file_size || n > w->file_size - ofs || n >= w->max || w->room[0] == nullptr) {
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
  ReadAhead* h = w->helper;
  if (h != nullptr && h->asked && ofs < h->ofs + h->len && ofs + n > h->ofs) ThrowAwayAhead(w);
}

void SetReadAheadHookForTesting(ReadAheadHook hook) { g_read_ahead_hook = hook; }
