#include "platform/write_map.h"

#include <sys/mman.h>      // PROT_*, MAP_*, madvise
#include <sys/resource.h>  // getrlimit
#include <unistd.h>        // sysconf

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "platform/sys_file.h"

namespace {

uint64_t PageSize() {
  static const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? uint64_t(page) : 4096;
}

// The announced writes are stored through the mapping when they are at least
// this many per page they touch (a pwrite costs about a third of a page's
// first store), and this many in all (the mapping and its removal cost about
// two pwrites).
const size_t kWritesPerPage = 4;
const size_t kFewWrites = 32;

// Fewer announced writes than this are not held: a batch costs two calls.
const size_t kFewHeld = 4;

// Held writes are of this many bytes at most; longer ones are made at once.
const size_t kHeldMax = 64;

// What announced writes cost, in tenths of a µs, on the machine of the
// benches: a pwrite; a write in a batch; the first store into a page of the
// mapping (the others in it next to nothing); and readying the process for
// batches, paid once, when it ends. Batches are started where they save more
// than that.
const uint64_t kPwriteCost = 20;
const uint64_t kBatchedCost = 5;
const uint64_t kPageStoreCost = 65;
const uint64_t kBatchStartCost = 300000;

// Pages that the stores have left behind are let go in steps of this size,
// so that the pages mapped at a time stay few however large the file.
const uint64_t kReleaseStep = 2 << 20;

// The file size limit of the process; UINT64_MAX when there is none.
uint64_t FileSizeLimit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
             ? uint64_t(limit.rlim_cur)
             : UINT64_MAX;
}

// Makes the writes held, in their order, and notes those that failed.
void MakeHeld(WriteMap* w) {
  if (w->held_count == 0) return;
  SysWrite writes[SYS_WRITE_BATCH];
  for (size_t i = 0; i < w->held_count; ++i) {
    writes[i].buf = w->held_bytes + i * w->held_max;
    writes[i].n = w->held[i].n;
    writes[i].ofs = off_t(w->held[i].ofs);
  }
  SysPwriteBatch(w->fd, writes, w->held_count);
  for (size_t i = 0; i < w->held_count; ++i) {
    const SysWrite& made = writes[i];
    int error = made.error;
    bool ok = made.result == ssize_t(made.n);
    if (!ok && made.result >= 0) {
      // Cut short: the rest goes as any write.
      const size_t put = size_t(made.result);
      ok = WriteFullyAt(w->fd, uint64_t(made.ofs) + put,
                        static_cast<const uint8_t*>(made.buf) + put, made.n - put) == 0;
      error = errno;
    }
    if (!ok) {
      if (w->failed++ == 0) w->failed_error = error;
      if (w->window != nullptr) ForgetWindow(w->window);
    }
  }
  w->held_count = 0;
}

// The window's hook: what it reads of the file must include the held writes.
void MakeHeldBeforeRead(void* arg) { MakeHeld(static_cast<WriteMap*>(arg)); }

// Starts or ends holding writes.
void SetHolding(WriteMap* w, bool hold) {
  w->hold = hold;
  if (w->window != nullptr) {
    w->window->before_read = hold ? MakeHeldBeforeRead : nullptr;
    w->window->before_read_arg = hold ? w : nullptr;
  }
}

// Holds the `n` bytes at `src` for file offset `ofs`. 0, or 1 when there is
// no room to hold them (no memory): they are to be written at once.
int Hold(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n) {
  if (w->held == nullptr) {
    w->held = static_cast<HeldWrite*>(malloc(SYS_WRITE_BATCH * sizeof(HeldWrite)));
    w->held_bytes = static_cast<uint8_t*>(malloc(SYS_WRITE_BATCH * kHeldMax));
    if (w->held == nullptr || w->held_bytes == nullptr) {
      free(w->held);
      free(w->held_bytes);
      w->held = nullptr;
      w->held_bytes = nullptr;
      return 1;
    }
  }
  w->held[w->held_count] = HeldWrite{ofs, uint32_t(n)};
  memcpy(w->held_bytes + w->held_count * w->held_max, src, n);
  if (w->window != nullptr) NoteWritten(w->window, ofs, src, n);
  if (++w->held_count == SYS_WRITE_BATCH) MakeHeld(w);
  return 0;
}

// Unmaps the stretch.
void Unmap(WriteMap* w) {
  if (w->map != nullptr) SysMunmap(w->map, w->len);
  w->map = nullptr;
  w->len = 0;
}

}  // namespace

void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size, ReadWindow* window) {
  *w = WriteMap();
  w->fd = fd;
  w->file_size = file_size;
  w->window = window;
}

bool HoldWrites(WriteMap* w, size_t count, size_t n) {
  MakeHeld(w);
  Unmap(w);
  SetHolding(w, false);
  if (count < kFewHeld || n > kHeldMax || !SysWritesBatched()) return false;
  w->held_max = n;
  SetHolding(w, true);
  return true;
}

void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n) {
  if (HoldWrites(w, count, n) || count < kFewWrites) return;
  const uint64_t page = PageSize();
  size_t pages = 0;
  uint64_t last_page = UINT64_MAX;
  bool ascending = true;
  for (size_t i = 0; i < count; ++i) {
    ascending = ascending && (i == 0 || offsets[i] >= offsets[i - 1]);
    for (uint64_t p = offsets[i] / page; p <= (offsets[i] + n - 1) / page; ++p) {
      if (p != last_page) ++pages;
      last_page = p;
    }
  }
  const uint64_t start = offsets[0] & ~(page - 1);
  const uint64_t end = offsets[count - 1] + n;
  const bool mapped = ascending && count >= kWritesPerPage * pages && end <= w->file_size &&
                      end <= FileSizeLimit();
  const uint64_t cost = mapped ? pages * kPageStoreCost : count * kPwriteCost;
  if (count * kBatchedCost + kBatchStartCost < cost && SysStartWriteBatches() &&
      HoldWrites(w, count, n)) {
    return;
  }
  if (!mapped) return;
  void* map = SysMmap(size_t(end - start), PROT_READ | PROT_WRITE, MAP_SHARED, w->fd,
                      off_t(start));
  if (map == MAP_FAILED) return;  // the writes go through pwrite
  w->map = static_cast<uint8_t*>(map);
  w->start = start;
  w->len = size_t(end - start);
  w->released = start;
}

int WriteMapped(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n) {
  if (n == 0) return 0;
  if (w->hold && n <= w->held_max && Hold(w, ofs, src, n) == 0) return 0;
  MakeHeld(w);
  if (w->map == nullptr || ofs < w->start || n > w->len || ofs - w->start > w->len - n) {
    if (WriteFullyAt(w->fd, ofs, src, n) != 0) return 1;
    if (w->window != nullptr) NoteWritten(w->window, ofs, src, n);
    return 0;
  }
  const int rc = SysStoreMapped(w->map + (ofs - w->start), src, n);
  const uint64_t behind = ofs & ~(PageSize() - 1);
  if (behind >= w->released + kReleaseStep) {
    // The bytes stay in the file's pages in the kernel; only this mapping of
    // them goes (written pages are written back as any).
    madvise(w->map + (w->released - w->start), size_t(behind - w->released), MADV_DONTNEED);
    w->released = behind;
  }
  if (rc != 0) return 1;
  if (w->window != nullptr) NoteWritten(w->window, ofs, src, n);
  return 0;
}

uint64_t FinishWrites(WriteMap* w) {
  MakeHeld(w);
  SetHolding(w, false);
  const uint64_t failed = w->failed;
  w->failed = 0;
  errno = failed > 0 ? w->failed_error : 0;
  return failed;
}

void CloseWriteMap(WriteMap* w) {
  MakeHeld(w);
  SetHolding(w, false);
  Unmap(w);
  free(w->held);
  free(w->held_bytes);
  w->held = nullptr;
  w->held_bytes = nullptr;
}
