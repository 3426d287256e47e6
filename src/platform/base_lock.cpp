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
//
// Leases come in sets, one set for each base (UseLeaseSet): bases packed
// together in a group each hold their own. A break of any lease of a set
// marks that set broken and lets its leases go, unless the set is held
// through breaks; the other sets keep theirs. A break does not say which
// lease it is for, and breaks that come together may arrive as one signal:
// the watcher asks every lease of the table after each.
const int kLeaseSlots = 4 * LEASE_SETS;  // data file, index, new data file, one more
struct LeaseSlot {
  int fd = -1;
  int set = 0;
  bool granted = false;  // asked by the watcher only once the lease was granted
};
std::mutex g_lease_lock;
LeaseSlot g_lease_slots[kLeaseSlots];  // guarded by g_lease_lock
std::atomic<bool> g_set_broken[LEASE_SETS];
std::atomic<bool> g_set_held[LEASE_SETS];
int g_current_set = 0;             // the program's thread only
bool g_watching = false;           // the watcher runs in this process
bool g_sigio_was_blocked = false;  // SIGIO was blocked before the first lease

void SigioOnly(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGIO);
}

// Lets every lease of `set` go. REQUIRES g_lease_lock held.
void LetSetGo(int set) {
  for (const LeaseSlot& slot : g_lease_slots) {
    if (slot.fd >= 0 && slot.set == set) fcntl(slot.fd, F_SETLEASE, F_UNLCK);
  }
}

// Marks the sets whose leases are broken, and lets go those not held.
// REQUIRES g_lease_lock held.
void AnswerBreaks() {
  bool broken[LEASE_SETS] = {};
  for (const LeaseSlot& slot : g_lease_slots) {
    if (slot.fd < 0 || !slot.granted) continue;
    // While a break is under way the lease reports the type it must be
    // lowered to.
    if (fcntl(slot.fd, F_GETLEASE) != F_WRLCK) broken[slot.set] = true;
  }
  for (int set = 0; set < LEASE_SETS; ++set) {
    if (!broken[set]) continue;
    g_set_broken[set] = true;
    if (!g_set_held[set]) LetSetGo(set);
  }
}

void WatchLeaseBreaks() {
  sigset_t io;
  SigioOnly(&io);
  for (;;) {
    if (sigwaitinfo(&io, nullptr) != SIGIO) continue;
    std::lock_guard<std::mutex> held(g_lease_lock);
    AnswerBreaks();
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
  for (LeaseSlot& slot : g_lease_slots) slot = LeaseSlot();
  for (int set = 0; set < LEASE_SETS; ++set) g_set_held[set] = false;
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

// Returns 0, or 1 when the table is full.
int Register(int fd) {
  std::lock_guard<std::mutex> held(g_lease_lock);
  for (LeaseSlot& slot : g_lease_slots) {
    if (slot.fd == fd) {
      slot.set = g_current_set;
      return 0;
    }
  }
  for (LeaseSlot& slot : g_lease_slots) {
    if (slot.fd < 0) {
      slot.fd = fd;
      slot.set = g_current_set;
      slot.granted = false;
      return 0;
    }
  }
  return 1;
}

void Unregister(int fd) {
  std::lock_guard<std::mutex> held(g_lease_lock);
  for (LeaseSlot& slot : g_lease_slots) {
    if (slot.fd == fd) slot = LeaseSlot();
  }
}

// The lease on `fd` was granted: the watcher may ask it from now on. A break
// of it that came before (its signal found the lease not yet granted) is
// answered here; those of the others the watcher answered.
void Granted(int fd) {
  std::lock_guard<std::mutex> held(g_lease_lock);
  for (LeaseSlot& slot : g_lease_slots) {
    if (slot.fd != fd) continue;
    slot.granted = true;
    if (fcntl(fd, F_GETLEASE) != F_WRLCK) {
      g_set_broken[slot.set] = true;
      if (!g_set_held[slot.set]) LetSetGo(slot.set);
    }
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
  if (Register(fd) != 0) {
    errno = ENOLCK;
    return 1;
  }
  if (SysFcntlLease(fd, F_SETLEASE, F_WRLCK) == 0) {
    Granted(fd);
    return 0;
  }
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

void UseLeaseSet(int set) { g_current_set = set >= 0 && set < LEASE_SETS ? set : 0; }

int CurrentLeaseSet() { return g_current_set; }

bool LeaseBroken() { return g_set_broken[g_current_set]; }

void ResetLeaseBreak() { g_set_broken[g_current_set] = false; }

void HoldLeasesThroughBreaks(bool hold) { g_set_held[g_current_set] = hold; }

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
