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

// The leases of this process, for the handler. A descriptor is at most one
// of the base's files: data file, index, new data file.
const int kLeaseSlots = 4;
volatile sig_atomic_t g_lease_fds[kLeaseSlots] = {-1, -1, -1, -1};
volatile sig_atomic_t g_lease_broken = 0;
volatile sig_atomic_t g_hold_leases = 0;

// The kernel tells of a lease break with SIGIO. The opener waits for us, so
// the leases are let go here and now, with the one call that does it: the
// program's file-call layer counts calls in their order, and a break comes at
// any moment, so this call is not made through it.
void OnLeaseBreak(int) {
  g_lease_broken = 1;
  if (g_hold_leases) return;
  int saved = errno;
  for (int i = 0; i < kLeaseSlots; ++i) {
    int fd = g_lease_fds[i];
    if (fd >= 0) fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  errno = saved;
}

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

void Register(int fd) {
  for (int i = 0; i < kLeaseSlots; ++i) {
    if (g_lease_fds[i] == fd) return;
  }
  for (int i = 0; i < kLeaseSlots; ++i) {
    if (g_lease_fds[i] < 0) {
      g_lease_fds[i] = fd;
      return;
    }
  }
}

void Unregister(int fd) {
  for (int i = 0; i < kLeaseSlots; ++i) {
    if (g_lease_fds[i] == fd) g_lease_fds[i] = -1;
  }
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
  // Registered first: a break may come the moment the lease is granted.
  Register(fd);
  if (SysFcntlLease(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
  int saved = errno;
  Unregister(fd);
  errno = saved;
  return 1;
}

// While a break is under way the lease reports the type it must be lowered
// to, so anything but a write lease means somebody opened the file.
bool LeaseHeld(int fd) { return LeaseState(fd) == LEASE_WHOLE; }

int LeaseState(int fd) {
  int type = SysFcntlLease(fd, F_GETLEASE, 0);
  if (type < 0) return LEASE_UNKNOWN;
  return type == F_WRLCK ? LEASE_WHOLE : LEASE_GONE;
}

void ReleaseLease(int fd) {
  Unregister(fd);
  SysFcntlLease(fd, F_SETLEASE, F_UNLCK);
}

bool LeaseBroken() { return g_lease_broken != 0; }

void ResetLeaseBreak() { g_lease_broken = 0; }

void HoldLeasesThroughBreaks(bool hold) { g_hold_leases = hold ? 1 : 0; }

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
  if (SysStat(path.c_str(), &st) != 0) {
    FileState none;
    none.error = errno;
    return none;
  }
  return FromStat(st);
}

FileState StateOfFd(int fd) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) {
    FileState none;
    none.error = errno;
    return none;
  }
  return FromStat(st);
}

bool SameState(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns;
}
