/*
 * Moves a whole buffer by repeating positioned calls, each starting where the last count ended;
 * len 0 succeeds without a call.
 */
#include "platform/file_io.h"

#include <sys/types.h>

#include <cerrno>

#include "platform/sys_file.h"  // SysPread, SysPwrite

int ReadFullyAt(int fd, uint64_t ofs, uint8_t* dst, size_t len) {
  while (len > 0) {
    ssize_t got = SysPread(fd, dst, len, off_t(ofs));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;  // the file ended: no call failed
    if (got <= 0) return 1;
    // With len 100 and got 60, the next pass reads 40 bytes at ofs + 60.
    dst += got;
    ofs += uint64_t(got);
    len -= size_t(got);
  }
  return 0;
}

int WriteFullyAt(int fd, uint64_t ofs, const uint8_t* src, size_t len) {
  while (len > 0) {
    ssize_t put = SysPwrite(fd, src, len, off_t(ofs));
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = 0;  // nothing written, yet no call failed
    // Bytes written by earlier passes stay in the file on failure.
    if (put <= 0) return 1;
    src += put;
    ofs += uint64_t(put);
    len -= size_t(put);
  }
  return 0;
}
