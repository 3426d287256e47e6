#include "platform/base_lock.h"

#include <fcntl.h>     // fcntl, renameat2, open
#include <signal.h>    // sigaction: lease breaks
#include <stdio.h>     // renameat2
#include <sys/stat.h>  // fstat, stat
#include <time.h>      // nanosleep
#include <unistd.h>    // fsync, close

#include <cerrno>

#include "platform/file_search.h"
#include "platform/signals.h"
#include "platform/sys_file.h"

namespace {

int g_lock_wait_ms = LOCK_WAIT_MS;
const int kLockPollMs = 20;

int SetLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
#ifdef F_OFD_SETLK
  if (SysFcntlLock(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno != EINVAL) return -1;
#endif
  // A kernel without open-file-description locks: a classic record lock,
  // which this process must then never lose by closing another descriptor of
  // the file.
  return SysFcntlLock(fd, F_SETLK, &fl);
}

// The kernel tells of a lease break with SIGIO, whose default would end the
// process. The lease itself says whether it was broken (LeaseHeld), so the
// handler need do nothing.
void OnLeaseBreak(int) {}

void CatchLeaseBreaks() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa = {};
  sa.sa_handler = OnLeaseBreak;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGIO, &sa, nullptr);
  installed = true;
}

FileState FromStat(const struct stat& st) {
  FileState s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

void SetLockWaitForTesting(int wait_ms) {
  g_lock_wait_ms = wait_ms < 0 ? LOCK_WAIT_MS : wait_ms;
}

int LockFirstByte(int fd) {
  for (int waited = 0;; waited += kLockPollMs) {
    if (SetLock(fd, F_WRLCK) == 0) return LOCK_TAKEN;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return LOCK_ERROR;
    if (StopSignal() != 0) return LOCK_INTERRUPTED;
    if (waited >= g_lock_wait_ms) return LOCK_BUSY;
    struct timespec pause = {0, kLockPollMs * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

void UnlockFirstByte(int fd) { SetLock(fd, F_UNLCK); }

int TakeWriteLease(int fd) {
  CatchLeaseBreaks();
  return SysFcntlLease(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : 1;
}

// While a break is under way the lease reports the type it must be lowered
// to, so anything but a write lease means somebody opened the file.
bool LeaseHeld(int fd) { return SysFcntlLease(fd, F_GETLEASE, 0) == F_WRLCK; }

void ReleaseLease(int fd) { SysFcntlLease(fd, F_SETLEASE, F_UNLCK); }

int ExchangeNames(const std::string& a, const std::string& b) {
  return SysRenameat2(a.c_str(), b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1;
}

int SyncFolderOf(const std::string& path) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  int fd = SysOpen(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  int rc = SysFsync(fd);
  SysClose(fd);
  return rc == 0 ? 0 : 1;
}

FileState StateOfPath(const std::string& path) {
  struct stat st;
  if (SysStat(path.c_str(), &st) != 0) return FileState();
  return FromStat(st);
}

FileState StateOfFd(int fd) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return FileState();
  return FromStat(st);
}

bool SameState(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns;
}
