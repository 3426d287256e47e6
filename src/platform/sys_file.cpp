#include "platform/sys_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <linux/aio_abi.h>  // the asynchronous I/O calls: iocb, io_event
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>  // the numbers of those calls: libc has no wrappers
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/background_close.h"

#include "platform/file_search.h"  // NoteNameMade, NoteNameGone: the kept listings

namespace {

unsigned long g_calls[CALL_KINDS + 1];
FileCallKind g_fault_kind = CALL_ANY;
unsigned long g_fault_at = 0;
int g_fault_error = 0;
unsigned long g_kill_after = 0;
NameOrSyncObserver g_observer = nullptr;
FileCallObserver g_call_observer = nullptr;
// Tests that only count and observe syncs leave the device alone.
bool g_skip_syncs = false;
unsigned long g_folder_reads = 0;  // opendir calls made

// A sync that does not wait for the device still fails, as the real one
// would, on a descriptor that is not open or names no file or folder.
int SkippedSync(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Counts the call; true when it is the one to fail (errno is then set).
bool Fails(FileCallKind kind) {
  unsigned long nth = ++g_calls[kind];
  unsigned long any = ++g_calls[CALL_ANY];
  if (g_call_observer != nullptr) g_call_observer(kind);
  if (g_fault_at != 0 && (g_fault_kind == CALL_ANY ? any : nth) == g_fault_at &&
      (g_fault_kind == CALL_ANY || g_fault_kind == kind)) {
    errno = g_fault_error;
    return true;
  }
  return false;
}

// True when the seam kills the process right after the call just counted.
bool KillsNow() { return g_kill_after != 0 && g_calls[CALL_ANY] == g_kill_after; }

// Called after each call that was done.
void Done() {
  if (KillsNow()) raise(SIGKILL);
}

// Tells the observer of a call that succeeded, before a kill after it.
void Observe(int result, FileEvent event, int fd, const char* path, const char* path2) {
  if (g_observer == nullptr || result < 0) return;
  int saved = errno;
  g_observer(event, fd, path, path2);
  errno = saved;
}

template <typename T>
T Finish(T result) {
  int saved = errno;
  Done();
  errno = saved;
  return result;
}

// A store into a mapped file that the kernel cannot back raises SIGBUS at the
// storing instruction; while SysStoreMapped stores, the handler jumps back to
// it. Any other SIGBUS is not ours: the handler puts the default action back,
// and the instruction, run again, gets it.
sigjmp_buf g_store_jump;
volatile sig_atomic_t g_storing = 0;

void OnStoreFault(int sig, siginfo_t*, void*) {
  if (g_storing) {
    g_storing = 0;
    siglongjmp(g_store_jump, 1);
  }
  signal(sig, SIG_DFL);
}

void CatchStoreFaults() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnStoreFault;
  // Not deferred: the jump out of the handler restores no signal mask.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  installed = sigaction(SIGBUS, &sa, nullptr) == 0;
}

}  // namespace

int SysOpen(const char* path, int flags, mode_t mode) {
  if (Fails(CALL_OPEN)) return -1;
  int fd = open(path, flags, mode);
  if ((flags & O_CREAT) && fd >= 0) NoteNameMade(path);
  if (flags & O_CREAT) Observe(fd, EVENT_CREATE, fd, path, nullptr);
  return Finish(fd);
}

int SysDup(int fd) {
  if (Fails(CALL_OPEN)) return -1;
  return Finish(dup(fd));
}

namespace {

// A close that the seam fails releases the descriptor all the same.
int FailedClose(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

int SysClose(int fd) {
  if (Fails(CALL_CLOSE)) return FailedClose(fd);
  return Finish(close(fd));
}

int SysCloseLater(int fd) {
  if (Fails(CALL_CLOSE)) return FailedClose(fd);
  return Finish(HandOverClose(fd) ? 0 : close(fd));
}

ssize_t SysRead(int fd, void* buf, size_t n) {
  if (Fails(CALL_READ)) return -1;
  return Finish(read(fd, buf, n));
}

ssize_t SysPread(int fd, void* buf, size_t n, off_t ofs) {
  if (Fails(CALL_READ)) return -1;
  return Finish(pread(fd, buf, n, ofs));
}

ssize_t SysPwrite(int fd, const void* buf, size_t n, off_t ofs) {
  if (Fails(CALL_WRITE)) return -1;
  return Finish(pwrite(fd, buf, n, ofs));
}

namespace {

// The process's context for asynchronous I/O (SysStartWriteBatches). A
// context belongs to the process that made it: a child made by fork starts
// without one.
aio_context_t g_aio = 0;
pid_t g_aio_owner = 0;       // the process g_aio belongs to; 0 for none
bool g_batches_off = false;  // for tests

bool HaveAioContext() { return g_aio_owner == getpid() && !g_batches_off; }

void Record(SysWrite* w, ssize_t result, int error) {
  w->result = result;
  w->error = result < 0 ? error : 0;
}

// Makes the `count` writes, with no seam among them: in batches where the
// kernel takes them, else, and for whatever a batch was refused, one by one.
void MakeWrites(int fd, SysWrite* writes, size_t count) {
  size_t done = 0;
  while (done < count && HaveAioContext()) {
    const size_t k = std::min(count - done, SYS_WRITE_BATCH);
    struct iocb blocks[SYS_WRITE_BATCH];
    struct iocb* list[SYS_WRITE_BATCH];
    for (size_t j = 0; j < k; ++j) {
      const SysWrite& w = writes[done + j];
      memset(&blocks[j], 0, sizeof blocks[j]);
      blocks[j].aio_data = j;
      blocks[j].aio_lio_opcode = IOCB_CMD_PWRITE;
      blocks[j].aio_fildes = uint32_t(fd);
      blocks[j].aio_buf = uint64_t(uintptr_t(w.buf));
      blocks[j].aio_nbytes = w.n;
      blocks[j].aio_offset = int64_t(w.ofs);
      list[j] = &blocks[j];
    }
    const long taken = syscall(SYS_io_submit, g_aio, long(k), list);
    if (taken <= 0) break;  // refused (no resources, a file without them): one by one
    // A write whose completion does not come back is not known to be made.
    for (long j = 0; j < taken; ++j) Record(&writes[done + size_t(j)], -1, EIO);
    struct io_event events[SYS_WRITE_BATCH];
    long reaped = 0;
    while (reaped < taken) {
      const long got =
          syscall(SYS_io_getevents, g_aio, taken - reaped, taken - reaped, events + reaped, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // cannot be with a context of ours and room for every event
      reaped += got;
    }
    for (long e = 0; e < reaped; ++e) {
      const int64_t res = events[e].res;
      Record(&writes[done + size_t(events[e].data)], res < 0 ? -1 : ssize_t(res),
             res < 0 ? int(-res) : 0);
    }
    done += size_t(taken);
  }
  for (; done < count; ++done) {
    SysWrite* w = &writes[done];
    ssize_t put;
    do {
      put = pwrite(fd, w->buf, w->n, w->ofs);
    } while (put < 0 && errno == EINTR);
    Record(w, put, errno);
  }
}

}  // namespace

void SysPwriteBatch(int fd, SysWrite* writes, size_t count) {
  size_t from = 0;
  while (from < count) {
    // The writes up to the one the seam fails, or after which it kills, are
    // made together.
    size_t to = from;
    bool fail = false, kill = false;
    while (to < count && !fail && !kill) {
      fail = Fails(CALL_WRITE);
      if (fail) {
        Record(&writes[to], -1, errno);
      } else {
        kill = KillsNow();
        ++to;
      }
    }
    const int saved = errno;
    MakeWrites(fd, writes + from, to - from);
    if (kill) raise(SIGKILL);
    errno = saved;
    from = fail ? to + 1 : to;
  }
}

bool SysStartWriteBatches() {
  if (g_batches_off) return false;
  const pid_t self = getpid();
  if (g_aio_owner != self) {
    g_aio = 0;
    g_aio_owner = syscall(SYS_io_setup, SYS_WRITE_BATCH, &g_aio) == 0 ? self : 0;
  }
  return HaveAioContext();
}

bool SysWritesBatched() { return HaveAioContext(); }

int SysSyncFileRange(int fd, off_t ofs, off_t len, unsigned flags) {
  if (Fails(CALL_SYNC)) return -1;
  return Finish(sync_file_range(fd, ofs, len, flags));
}

int SysFchmod(int fd, mode_t mode) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(fchmod(fd, mode));
}

int SysFchown(int fd, uid_t owner, gid_t group) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(fchown(fd, owner, group));
}

ssize_t SysFlistxattr(int fd, char* list, size_t size) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(flistxattr(fd, list, size));
}

ssize_t SysFgetxattr(int fd, const char* name, void* value, size_t size) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(fgetxattr(fd, name, value, size));
}

int SysFsetxattr(int fd, const char* name, const void* value, size_t size) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(fsetxattr(fd, name, value, size, 0));
}

int SysFremovexattr(int fd, const char* name) {
  if (Fails(CALL_ATTR)) return -1;
  return Finish(fremovexattr(fd, name));
}

int SysSyncfs(int fd) {
  if (Fails(CALL_SYNC)) return -1;
  int rc = g_skip_syncs ? SkippedSync(fd) : syncfs(fd);
  Observe(rc, EVENT_SYNCFS, fd, nullptr, nullptr);
  return Finish(rc);
}

int SysFsync(int fd) {
  if (Fails(CALL_SYNC)) return -1;
  int rc = g_skip_syncs ? SkippedSync(fd) : fsync(fd);
  Observe(rc, EVENT_SYNC, fd, nullptr, nullptr);
  return Finish(rc);
}

int SysFtruncate(int fd, off_t len) {
  if (Fails(CALL_WRITE)) return -1;
  return Finish(ftruncate(fd, len));
}

int SysFallocate(int fd, int mode, off_t ofs, off_t len) {
  if (Fails(CALL_WRITE)) return -1;
  return Finish(fallocate(fd, mode, ofs, len));
}

int SysFstat(int fd, struct stat* st) {
  if (Fails(CALL_STAT)) return -1;
  return Finish(fstat(fd, st));
}

int SysStat(const char* path, struct stat* st) {
  if (Fails(CALL_STAT)) return -1;
  return Finish(stat(path, st));
}

int SysLstat(const char* path, struct stat* st) {
  if (Fails(CALL_STAT)) return -1;
  return Finish(lstat(path, st));
}

char* SysRealpath(const char* path, char* resolved) {
  if (Fails(CALL_STAT)) return nullptr;
  return Finish(realpath(path, resolved));
}

int SysRename(const char* from, const char* to) {
  if (Fails(CALL_RENAME)) return -1;
  int rc = rename(from, to);
  if (rc == 0) {
    NoteNameGone(from);
    NoteNameMade(to);
  }
  Observe(rc, EVENT_RENAME, -1, from, to);
  return Finish(rc);
}

int SysRenameat2(const char* from, const char* to, unsigned flags) {
  if (Fails(CALL_RENAME)) return -1;
  int rc = renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  if (rc == 0 && !(flags & RENAME_EXCHANGE)) {  // an exchange keeps both names
    NoteNameGone(from);
    NoteNameMade(to);
  }
  Observe(rc, (flags & RENAME_EXCHANGE) ? EVENT_EXCHANGE : EVENT_RENAME, -1, from, to);
  return Finish(rc);
}

int SysUnlink(const char* path) {
  if (Fails(CALL_REMOVE)) return -1;
  int rc = unlink(path);
  if (rc == 0) NoteNameGone(path);
  Observe(rc, EVENT_REMOVE, -1, path, nullptr);
  return Finish(rc);
}

int SysFcntlLock(int fd, int cmd, struct flock* lock) {
  if (Fails(CALL_LOCK)) return -1;
  return Finish(fcntl(fd, cmd, lock));
}

int SysFlock(int fd, int operation) {
  if (Fails(CALL_LOCK)) return -1;
  return Finish(flock(fd, operation));
}

int SysFcntlLease(int fd, int cmd, int arg) {
  if (Fails(CALL_LOCK)) return -1;
  return Finish(fcntl(fd, cmd, arg));
}

void* SysMmap(size_t len, int prot, int flags, int fd, off_t ofs) {
  if (Fails(CALL_OPEN)) return MAP_FAILED;
  if (prot & PROT_WRITE) CatchStoreFaults();
  return Finish(mmap(nullptr, len, prot, flags, fd, ofs));
}

int SysMunmap(void* addr, size_t len) {
  if (Fails(CALL_CLOSE)) {
    // As close: the mapping is released all the same.
    int saved = errno;
    munmap(addr, len);
    errno = saved;
    return -1;
  }
  return Finish(munmap(addr, len));
}

int SysStoreMapped(void* dst, const void* src, size_t n) {
  if (Fails(CALL_WRITE)) return -1;
  int rc = 0;
  if (sigsetjmp(g_store_jump, 0) == 0) {
    g_storing = 1;
    // The copy stays between the two marks.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(dst, src, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_storing = 0;
  } else {
    errno = EIO;
    rc = -1;
  }
  return Finish(rc);
}

DIR* SysOpendir(const char* path) {
  if (Fails(CALL_OPEN)) return nullptr;
  ++g_folder_reads;
  return Finish(opendir(path));
}

struct dirent* SysReaddir(DIR* dir) {
  if (Fails(CALL_READ)) return nullptr;
  return Finish(readdir(dir));
}

int SysClosedir(DIR* dir) {
  if (Fails(CALL_CLOSE)) {
    int saved = errno;
    closedir(dir);
    errno = saved;
    return -1;
  }
  return Finish(closedir(dir));
}

FILE* SysFopen(const char* path, const char* mode) {
  if (Fails(CALL_OPEN)) return nullptr;
  FILE* f = fopen(path, mode);
  if (f != nullptr && (mode[0] == 'w' || mode[0] == 'a')) NoteNameMade(path);
  return Finish(f);
}

FILE* SysFdopen(int fd, const char* mode) {
  if (Fails(CALL_OPEN)) return nullptr;
  return Finish(fdopen(fd, mode));
}

size_t SysFread(void* buf, size_t size, size_t n, FILE* f) {
  if (Fails(CALL_READ)) return 0;
  return Finish(fread(buf, size, n, f));
}

size_t SysFwrite(const void* buf, size_t size, size_t n, FILE* f) {
  if (Fails(CALL_WRITE)) return 0;
  return Finish(fwrite(buf, size, n, f));
}

char* SysFgets(char* buf, int n, FILE* f) {
  if (Fails(CALL_READ)) return nullptr;
  return Finish(fgets(buf, n, f));
}

int SysFseeko(FILE* f, off_t ofs, int whence) {
  if (Fails(CALL_SEEK)) return -1;
  return Finish(fseeko(f, ofs, whence));
}

int SysFflush(FILE* f) {
  if (Fails(CALL_FLUSH)) return EOF;
  return Finish(fflush(f));
}

int SysFclose(FILE* f) {
  if (Fails(CALL_CLOSE)) {
    int saved = errno;
    fclose(f);
    errno = saved;
    return EOF;
  }
  return Finish(fclose(f));
}

void SetFileFaultForTesting(FileCallKind kind, unsigned long nth, int error) {
  for (unsigned long& c : g_calls) c = 0;
  g_fault_kind = kind;
  g_fault_at = nth;
  g_fault_error = error;
}

void SetKillAfterFileCallForTesting(unsigned long nth) {
  for (unsigned long& c : g_calls) c = 0;
  g_kill_after = nth;
}

unsigned long FileCallsForTesting(FileCallKind kind) { return g_calls[kind]; }

unsigned long FolderReadsForTesting() { return g_folder_reads; }

void SetNameOrSyncObserverForTesting(NameOrSyncObserver observer) { g_observer = observer; }

void SetFileCallObserverForTesting(FileCallObserver observer) { g_call_observer = observer; }

void SetSyncsSkippedForTesting(bool skipped) { g_skip_syncs = skipped; }

void SetWriteBatchesOffForTesting(bool off) { g_batches_off = off; }
