#include "platform/base_lock.h"

#include <fcntl.h>     // fcntl, renameat2, open
#include <pthread.h>   // pthread_sigmask, pthread_atfork: the lease watcher
#include <signal.h>    // sigwaitinfo: lease breaks
#include <stdio.h>     // renameat2
#include <sys/stat.h>  // fstat, stat
#include <time.h>      // nanosleep
#include <unistd.h>    // fsync, close

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/file_search.h"
#include "platform/helper_thread.h"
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

// Lease breaks are answered on a thread of their own, the watcher, which
// waits for SIGIO and for nothing else. The opener waits in the kernel until
// the lease is let go, and the program's own thread may then be in a call that
// no signal interrupts: a sync of a large packed copy waits for the device,
// for seconds at times, and a signal handler would run only after it, with a
// tosser waiting all that time. The watcher answers within a moment whatever
// the program's thread is doing.
//
// SIGIO is blocked in the thread that takes the first lease (the program's
// main thread), and so in every thread it starts after; the helper threads
// block every signal. The watcher, started with every signal blocked as well,
// takes SIGIO with sigwaitinfo, so the kernel delivers it to no other thread.
//
// The table of leases is shared with the watcher under g_lease_lock, held by
// the watcher for as long as it lets leases go: once ReleaseLease has taken a
// descriptor out of the table the watcher no longer touches it, so that it can
// be closed and its number reused.
//
// The watcher's calls are not made through the program's file-call layer:
// that counts calls in their order on the program's thread, and a break comes
// at any moment.
const int kLeaseSlots = 4;  // a descriptor is one of the base's files: data
                            // file, index, new data file
std::mutex g_lease_lock;
int g_lease_fds[kLeaseSlots] = {-1, -1, -1, -1};  // guarded by g_lease_lock
std::atomic<bool> g_lease_broken{false};
std::atomic<bool> g_hold_leases{false};
bool g_watching = false;           // the watcher runs in this process
bool g_sigio_was_blocked = false;  // SIGIO was blocked before the first lease

void SigioOnly(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGIO);
}

void WatchLeaseBreaks() {
  sigset_t io;
  SigioOnly(&io);
  for (;;) {
    if (sigwaitinfo(&io, nullptr) != SIGIO) continue;
    g_lease_broken = true;
    std::lock_guard<std::mutex> held(g_lease_lock);
    if (g_hold_leases) continue;
    for (int fd : g_lease_fds) {
      if (fd >= 0) fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
}

// A child that fork() makes has no watcher (only the forking thread goes on
// in it) and none of the parent's leases: it starts as a process that never
// took one, and its first lease starts its own watcher. The lock is held
// across the fork so that the child never gets it half taken.
void BeforeFork() { g_lease_lock.lock(); }
void AfterForkInParent() { g_lease_lock.unlock(); }
void AfterForkInChild() {
  g_lease_lock.unlock();
  for (int& fd : g_lease_fds) fd = -1;
  g_hold_leases = false;
  if (g_watching && !g_sigio_was_blocked) {
    sigset_t io;
    SigioOnly(&io);
    pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
  }
  g_watching = false;
}

// Starts the watcher once per process and blocks SIGIO in the calling thread.
// Returns 0, or 1 when no thread can be had.
int StartWatcher() {
  if (g_watching) return 0;
  static bool fork_handlers = pthread_atfork(BeforeFork, AfterForkInParent,
                                             AfterForkInChild) == 0;
  (void)fork_handlers;
  std::thread watcher;
  if (!StartHelperThread(&watcher, WatchLeaseBreaks)) return 1;
  watcher.detach();  // it waits until the process ends
  sigset_t io, old;
  SigioOnly(&io);
  pthread_sigmask(SIG_BLOCK, &io, &old);
  g_sigio_was_blocked = sigismember(&old, SIGIO) == 1;
  g_watching = true;
  return 0;
}

void Register(int fd) {
  std::lock_guard<std::mutex> held(g_lease_lock);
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
  std::lock_guard<std::mutex> held(g_lease_lock);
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
  // Without the watcher nothing would answer a break: no lease is taken.
  if (StartWatcher() != 0) {
    errno = ENOLCK;
    return 1;
  }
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

bool LeaseBroken() { return g_lease_broken; }

void ResetLeaseBreak() { g_lease_broken = false; }

void HoldLeasesThroughBreaks(bool hold) { g_hold_leases = hold; }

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
