#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

// The calls on the lock file are made directly, not through the file calls'
// seam (sys_file.h): they touch no byte of a base, and whatever fails with
// them only leaves the run without the lock, or a lock file behind.
namespace {

const int kPollMs = 10;

void Pause(int ms) {
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, nullptr);
}

// True when `path` still names the file open at `fd`.
bool StillNamed(const std::string& path, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

int TakeRunLock(const std::string& path, mode_t mode, int wait_ms, int* fd) {
  *fd = -1;
  for (int waited = 0;;) {
    const int lock_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (lock_fd < 0) return errno == EINTR ? RUN_LOCK_INTERRUPTED : RUN_LOCK_NONE;
    struct stat st;
    if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(lock_fd);
      return RUN_LOCK_NONE;
    }
    for (;;) {
      if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        close(lock_fd);
        return RUN_LOCK_NONE;
      }
      if (StopSignal() != 0) {
        close(lock_fd);
        return RUN_LOCK_INTERRUPTED;
      }
      if (waited >= wait_ms) {
        close(lock_fd);
        return RUN_LOCK_BUSY;
      }
      Pause(kPollMs);
      waited += kPollMs;
    }
    // The run before us may have removed it as it let go: take the new one.
    if (StillNamed(path, lock_fd)) {
      *fd = lock_fd;
      return RUN_LOCK_TAKEN;
    }
    close(lock_fd);
  }
}

void ReleaseRunLock(const std::string& path, int* fd) {
  if (*fd < 0) return;
  // Removed while still held: a waiter that gets the lock on it tries again.
  if (StillNamed(path, *fd)) unlink(path.c_str());
  close(*fd);
  *fd = -1;
}
