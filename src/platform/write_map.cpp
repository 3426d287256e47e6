#include "platform/write_map.h"

#include <sys/mman.h>      // PROT_*, MAP_*
#include <sys/resource.h>  // getrlimit
#include <unistd.h>        // sysconf

#include "platform/file_io.h"
#include "platform/sys_file.h"

namespace {

uint64_t PageSize() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? uint64_t(page) : 4096;
}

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
  return 0;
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
  return SysStoreMapped(w->map + (ofs - w->start), src, n) == 0 ? 0 : 1;
}

void CloseWriteMap(WriteMap* w) {
  if (w->map != nullptr) SysMunmap(w->map, w->len);
  w->map = nullptr;
  w->len = 0;
}
