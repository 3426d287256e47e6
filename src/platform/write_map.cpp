#include "platform/write_map.h"

#include <sys/mman.h>      // PROT_*, MAP_*, madvise
#include <sys/resource.h>  // getrlimit
#include <unistd.h>        // sysconf

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/helper_thread.h"
#include "platform/sys_file.h"

namespace {

uint64_t PageSize() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? uint64_t(page) : 4096;
}

// Fewer announced writes than this are made without a helper.
const size_t kFewWrites = 512;

// The file is seen in stretches of kStretch bytes. The helper readies the
// pages of the writes in the kLead stretches after the one the stores are in,
// never in that one: a page the stores are about to reach is then already
// done, and the two threads do not contend for the same pages and page
// tables. It works in runs of at most kRun bytes and gives up a stretch that
// the stores reach first.
const uint64_t kStretch = 2 << 20;
const uint64_t kLead = 2;
const uint64_t kRun = 256 << 10;

// The bytes of the store this many stores ahead are fetched into the cache.
const size_t kStoresAhead = 16;

// Pages that the stores have left behind are let go in steps of this size,
// so that the pages mapped at a time stay few however large the file.
const uint64_t kReleaseStep = 2 << 20;

// Maps the window that holds `ofs` .. `ofs + n` (at most half a window, inside
// the file). Returns 0, or 1 when it cannot be mapped.
int MapWindowAt(WriteMap* w, uint64_t ofs) {
  CloseWriteMap(w);
  const uint64_t start = ofs & ~(PageSize() - 1);
  const uint64_t len = w->file_size - start < w->window ? w->file_size - start : w->window;
  void* map = SysMmap(size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, w->fd, off_t(start));
  if (map == MAP_FAILED) return 1;
  w->map = static_cast<uint8_t*>(map);
  w->start = start;
  w->len = size_t(len);
  w->released = start;
  return 0;
}

}  // namespace

struct WriteAhead {
  std::thread thread;
  std::vector<uint64_t> offsets;  // the announced writes
  size_t n = 0;                   // bytes of each
  std::atomic<size_t> stored{0};  // writes made by the caller
  std::atomic<size_t> wake_at{SIZE_MAX};  // the helper waits for this many
  bool quit = false;
  std::mutex lock;
  std::condition_variable wake;  // the helper waits here when far enough ahead
};

namespace {

// The index of the first write at or beyond file offset `ofs`.
size_t FirstAtOrBeyond(const WriteAhead* a, uint64_t ofs) {
  return size_t(std::lower_bound(a->offsets.begin(), a->offsets.end(), ofs) - a->offsets.begin());
}

void RunWriteAhead(WriteAhead* a, uint8_t* map, uint64_t start, uint64_t page) {
  const size_t count = a->offsets.size();
  size_t i = 0;
  for (;;) {
    const size_t stored = a->stored.load(std::memory_order_seq_cst);
    if (stored >= count) return;
    const uint64_t storing = a->offsets[stored] / kStretch;  // the stores' stretch
    if (i < count && a->offsets[i] / kStretch <= storing) {
      i = FirstAtOrBeyond(a, (storing + 1) * kStretch);
    }
    if (i >= count) return;
    const uint64_t stretch = a->offsets[i] / kStretch;
    if (stretch > storing + kLead) {
      // Far enough ahead: waits for the stores to reach the stretch kLead
      // before this one.
      const size_t wake_at = FirstAtOrBeyond(a, (stretch - kLead) * kStretch);
      std::unique_lock<std::mutex> held(a->lock);
      a->wake_at.store(wake_at, std::memory_order_seq_cst);
      a->wake.wait(held, [a, wake_at] {
        return a->quit || a->stored.load(std::memory_order_seq_cst) >= wake_at;
      });
      a->wake_at.store(SIZE_MAX, std::memory_order_relaxed);
      if (a->quit) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> held(a->lock);
      if (a->quit) return;
    }
    // The pages of the writes from i on, as long as they follow each other.
    uint64_t lo = a->offsets[i] & ~(page - 1);
    uint64_t hi = (a->offsets[i] + a->n + page - 1) & ~(page - 1);
    size_t j = i + 1;
    while (j < count && (a->offsets[j] & ~(page - 1)) <= hi && hi - lo < kRun) {
      uint64_t end = (a->offsets[j] + a->n + page - 1) & ~(page - 1);
      if (end > hi) hi = end;
      ++j;
    }
    // Readies the pages for writing and changes none of their bytes. A page
    // that cannot be had is left to the store, which then fails as it would;
    // a kernel without this advice does it all on the caller's thread.
    if (madvise(map + (lo - start), size_t(hi - lo), MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
      return;
    }
    i = j;
  }
}

void StopWriteAhead(WriteMap* w) {
  WriteAhead* a = w->ahead;
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> held(a->lock);
    a->quit = true;
  }
  a->wake.notify_one();
  a->thread.join();
  delete a;
  w->ahead = nullptr;
}

// Counts a store for the helper, and lets go of the pages the stores have
// left behind.
void NoteStore(WriteMap* w, uint64_t ofs) {
  WriteAhead* a = w->ahead;
  const size_t stored = a->stored.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (stored + kStoresAhead < a->offsets.size()) {
    // The bytes of a store a little ahead are fetched meanwhile: a store into
    // a line of the file not in the cache would otherwise wait for memory.
    const uint64_t next = a->offsets[stored + kStoresAhead];
    if (next >= w->start && next < w->start + w->len) {
      __builtin_prefetch(w->map + (next - w->start), 1);
    }
  }
  if (stored >= a->wake_at.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> held(a->lock);
    a->wake.notify_one();
  }
  const uint64_t behind = ofs & ~(PageSize() - 1);
  if (behind >= w->released + kReleaseStep) {
    // The bytes stay in the file's pages in the kernel; only this mapping of
    // them goes (written pages are written back as any).
    madvise(w->map + (w->released - w->start), size_t(behind - w->released), MADV_DONTNEED);
    w->released = behind;
  }
}

}  // namespace

void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size, size_t window) {
  *w = WriteMap();
  w->fd = fd;
  w->file_size = file_size;
  w->window = window;
  struct rlimit limit;
  w->limit = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? uint64_t(limit.rlim_cur)
                 : UINT64_MAX;
}

void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n) {
  if (count < kFewWrites || w->refused || n > w->window / 2) return;
  for (size_t i = 1; i < count; ++i) {
    if (offsets[i] < offsets[i - 1]) return;
  }
  const uint64_t last = offsets[count - 1] + n;
  if (last > w->file_size || last > w->limit) return;
  WriteAhead* a = new (std::nothrow) WriteAhead();
  if (a == nullptr) return;
  try {
    a->offsets.assign(offsets, offsets + count);
  } catch (const std::bad_alloc&) {
    delete a;
    return;
  }
  a->n = n;
  // One window from the first write to the last, so that the helper and the
  // stores share one mapping.
  const size_t window = w->window;
  w->window = size_t(last - (offsets[0] & ~(PageSize() - 1)));
  const int mapped = MapWindowAt(w, offsets[0]);
  w->window = window;
  if (mapped != 0) {
    delete a;  // the next write maps its own window, or fails as it would
    return;
  }
  uint8_t* map = w->map;
  const uint64_t start = w->start;
  const uint64_t page = PageSize();
  if (!StartHelperThread(&a->thread, [=] { RunWriteAhead(a, map, start, page); })) {
    delete a;
    return;
  }
  w->ahead = a;
}

int WriteMapped(WriteMap* w, uint64_t ofs, const uint8_t* src, size_t n) {
  if (n == 0) return 0;
  // A write of over half a window (never one of a few bytes) goes as it is.
  const bool mappable = ofs <= w->file_size && n <= w->file_size - ofs && ofs + n <= w->limit &&
                        n <= w->window / 2;
  if (mappable && !w->refused &&
      (w->map == nullptr || ofs < w->start || ofs + n > w->start + w->len)) {
    w->refused = MapWindowAt(w, ofs) != 0;
  }
  if (!mappable || w->refused) return WriteFullyAt(w->fd, ofs, src, n);
  const int rc = SysStoreMapped(w->map + (ofs - w->start), src, n);
  if (w->ahead != nullptr) NoteStore(w, ofs);
  return rc == 0 ? 0 : 1;
}

void CloseWriteMap(WriteMap* w) {
  StopWriteAhead(w);
  if (w->map != nullptr) SysMunmap(w->map, w->len);
  w->map = nullptr;
  w->len = 0;
}
