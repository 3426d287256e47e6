#include "platform/write_map.h"

#include <sys/mman.h>      // PROT_*, MAP_*, madvise
#include <sys/resource.h>  // getrlimit
#include <unistd.h>        // sysconf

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

}  // namespace

void OpenWriteMap(WriteMap* w, int fd, uint64_t file_size) {
  *w = WriteMap();
  w->fd = fd;
  w->file_size = file_size;
}

void PrepareWrites(WriteMap* w, const uint64_t* offsets, size_t count, size_t n) {
  CloseWriteMap(w);
  if (count < kFewWrites) return;
  const uint64_t page = PageSize();
  size_t pages = 0;
  uint64_t last_page = UINT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && offsets[i] < offsets[i - 1]) return;
    for (uint64_t p = offsets[i] / page; p <= (offsets[i] + n - 1) / page; ++p) {
      if (p != last_page) ++pages;
      last_page = p;
    }
  }
  if (count < kWritesPerPage * pages) return;
  const uint64_t start = offsets[0] & ~(page - 1);
  const uint64_t end = offsets[count - 1] + n;
  if (end > w->file_size || end > FileSizeLimit()) return;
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
  if (w->map == nullptr || ofs < w->start || n > w->len || ofs - w->start > w->len - n) {
    return WriteFullyAt(w->fd, ofs, src, n);
  }
  const int rc = SysStoreMapped(w->map + (ofs - w->start), src, n);
  const uint64_t behind = ofs & ~(PageSize() - 1);
  if (behind >= w->released + kReleaseStep) {
    // The bytes stay in the file's pages in the kernel; only this mapping of
    // them goes (written pages are written back as any).
    madvise(w->map + (w->released - w->start), size_t(behind - w->released), MADV_DONTNEED);
    w->released = behind;
  }
  return rc == 0 ? 0 : 1;
}

void CloseWriteMap(WriteMap* w) {
  if (w->map != nullptr) SysMunmap(w->map, w->len);
  w->map = nullptr;
  w->len = 0;
}
