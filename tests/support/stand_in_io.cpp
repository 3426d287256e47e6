/*
 * Loops over pread and pwrite until the whole range is moved, resuming after short transfers and
 * signals; the lock call instead reports a signal to its caller.
 */
#include "support/stand_in_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

int StandInRead(int fd, void* buf, size_t size, off_t ofs) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, ofs);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a range cut short fails although part of buf may already be
    // filled.
    if (n <= 0) return 1;
    p += n;
    size -= size_t(n);
    ofs += n;
  }
  return 0;
}

int StandInWrite(int fd, const void* buf, size_t size, off_t ofs) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, ofs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    p += n;
    size -= size_t(n);
    ofs += n;
  }
  return 0;
}

int StandInLock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_SETLKW, &fl) == 0) return 0;
  return errno == EINTR ? 2 : 1;
}
