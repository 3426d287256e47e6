// Every file call of the program goes through here: open, read, write, seek,
// flush, sync, rename, remove, close, directory listing, status, locks, and
// the mapping of a file and the stores into it. The
// wrappers behave as the calls they wrap; they add a seam for tests, which can
// fail the Nth call of a kind with an errno of their choice, or kill the
// process right after the Nth call, to prove that every failure and every
// crash leaves the message bases whole; and they tell the folder listings kept
// for the run (file_search.h) of every name they make, rename or remove.
#ifndef PLATFORM_SYS_FILE_H_
#define PLATFORM_SYS_FILE_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

enum FileCallKind {
  CALL_OPEN,    // open, fopen, fdopen, dup, opendir, mmap
  CALL_READ,    // read, pread, fread, fgets, readdir
  CALL_WRITE,   // pwrite, fwrite, ftruncate, fallocate, a store into a mapped file
  CALL_SEEK,    // fseeko
  CALL_FLUSH,   // fflush
  CALL_SYNC,    // fsync
  CALL_RENAME,  // rename, renameat2
  CALL_REMOVE,  // unlink
  CALL_CLOSE,   // close, fclose, closedir, munmap
  CALL_STAT,    // stat, lstat, fstat, realpath
  CALL_LOCK,    // fcntl locks and leases, flock
  CALL_ATTR,    // fchmod, fchown, flistxattr, fgetxattr, fsetxattr, fremovexattr
  CALL_KINDS,
  CALL_ANY = CALL_KINDS  // for the seam: calls of every kind, counted together
};

int SysOpen(const char* path, int flags, mode_t mode = 0);
int SysDup(int fd);
int SysClose(int fd);  // the descriptor is released even when it fails
// A close that may take its time (platform/background_close.h): counted and
// failed here like SysClose, made on the closing thread. Returns 0 once it is
// handed over; its own result is not known.
int SysCloseLater(int fd);
ssize_t SysRead(int fd, void* buf, size_t n);
ssize_t SysPread(int fd, void* buf, size_t n, off_t ofs);
ssize_t SysPwrite(int fd, const void* buf, size_t n, off_t ofs);

// One write of SysPwriteBatch: `n` bytes from `buf` at offset `ofs`.
struct SysWrite {
  const void* buf;
  size_t n;
  off_t ofs;
  ssize_t result;  // set by the call: what SysPwrite would have returned
  int error;       // set by the call: its errno when result is -1, else 0
};

// Makes the `count` writes to `fd`, in order, each as a SysPwrite of its own
// would be made: counted, failed by the seam, followed by a kill alike. Once
// SysStartWriteBatches has made the process ready for them, the kernel is
// handed up to SYS_WRITE_BATCH of them in one call, through its asynchronous
// I/O calls, which make a buffered write into a file at once, within the
// call (about 0.5 µs a write of a few bytes, against 2 µs for a pwrite, on
// the virtual machine of the benches); the call returns once every write is
// made. Else, and where a batch is refused, each write is a pwrite.
const size_t SYS_WRITE_BATCH = 256;
void SysPwriteBatch(int fd, SysWrite* writes, size_t count);

// Makes the process ready for batches of writes (its context for the
// asynchronous I/O calls). The kernel frees that context only once every
// processor has passed a quiescent state, which the process waits for when
// it ends: about 30 ms on that machine, the time of 60,000 writes in
// batches. Returns SysWritesBatched(): false where the calls are refused (a
// kernel without them, a filter that forbids them, no context left).
bool SysStartWriteBatches();

// True once SysStartWriteBatches has made this process ready for batches
// (false in a child forked since, and for tests that turned them off).
bool SysWritesBatched();
int SysFsync(int fd);
// syncfs: makes all of the file system of `fd` durable. Counted as a sync; the
// observer of the power-loss tests is told EVENT_SYNCFS.
int SysSyncfs(int fd);
int SysFtruncate(int fd, off_t len);
int SysFallocate(int fd, int mode, off_t ofs, off_t len);
// A hint to start writing back; counted as a sync.
int SysSyncFileRange(int fd, off_t ofs, off_t len, unsigned flags);
int SysFchmod(int fd, mode_t mode);
int SysFchown(int fd, uid_t owner, gid_t group);
// The size of the list of extended attribute names of the file open at `fd`
// (0: none), or -1.
ssize_t SysFlistxattr(int fd, char* list, size_t size);
// One extended attribute of the file open at `fd`: its value's size, or -1.
ssize_t SysFgetxattr(int fd, const char* name, void* value, size_t size);
int SysFsetxattr(int fd, const char* name, const void* value, size_t size);
int SysFremovexattr(int fd, const char* name);
int SysFstat(int fd, struct stat* st);
int SysStat(const char* path, struct stat* st);
int SysLstat(const char* path, struct stat* st);
char* SysRealpath(const char* path, char* resolved);
int SysRename(const char* from, const char* to);
int SysRenameat2(const char* from, const char* to, unsigned flags);
int SysUnlink(const char* path);
int SysFcntlLock(int fd, int cmd, struct flock* lock);
int SysFcntlLease(int fd, int cmd, int arg);  // F_SETLEASE, F_GETLEASE
int SysFlock(int fd, int operation);  // flock: LOCK_EX, LOCK_NB, LOCK_UN

// mmap of a file; MAP_FAILED on an error.
void* SysMmap(size_t len, int prot, int flags, int fd, off_t ofs);
int SysMunmap(void* addr, size_t len);
// Copies `n` bytes from `src` to `dst`, which lies in a shared writable
// mapping of a file: a write of those bytes to the file. Where the kernel
// cannot give the page (the file was cut short beneath it, or the page could
// not be read or its block allocated) the store raises SIGBUS; that is caught
// here and becomes -1 with errno EIO. Returns 0 or -1.
int SysStoreMapped(void* dst, const void* src, size_t n);

DIR* SysOpendir(const char* path);
struct dirent* SysReaddir(DIR* dir);  // null at the end, or with errno on an error
int SysClosedir(DIR* dir);

FILE* SysFopen(const char* path, const char* mode);
FILE* SysFdopen(int fd, const char* mode);
size_t SysFread(void* buf, size_t size, size_t n, FILE* f);
size_t SysFwrite(const void* buf, size_t size, size_t n, FILE* f);
char* SysFgets(char* buf, int n, FILE* f);
int SysFseeko(FILE* f, off_t ofs, int whence);
int SysFflush(FILE* f);
int SysFclose(FILE* f);  // the stream is released even when it fails

// The seam. The Nth call (from 1) of `kind` after this call fails with
// `error`, doing nothing; 0 turns it off. Counting starts afresh.
void SetFileFaultForTesting(FileCallKind kind, unsigned long nth, int error);
// The process kills itself (SIGKILL) right after the Nth file call of any
// kind has been done; 0 turns it off. Counting starts afresh.
void SetKillAfterFileCallForTesting(unsigned long nth);
// Calls of `kind` since the last Set...ForTesting.
unsigned long FileCallsForTesting(FileCallKind kind);
// Folders opened to be listed (opendir calls made) since the process began.
unsigned long FolderReadsForTesting();

// The seam of the power-loss tests: told of every call that succeeded and
// makes data or names durable (a sync of a file or folder) or changes names
// (a create, a rename, an exchange of names, a removal), before any kill
// after it. `fd` is the synced or created descriptor, `path` and `path2` the
// names; null turns it off.
enum FileEvent { EVENT_SYNC, EVENT_CREATE, EVENT_RENAME, EVENT_EXCHANGE, EVENT_REMOVE,
                 EVENT_SYNCFS };
typedef void (*NameOrSyncObserver)(FileEvent event, int fd, const char* path, const char* path2);
void SetNameOrSyncObserverForTesting(NameOrSyncObserver observer);

// Told the kind of every file call as it is counted, before it is done: the
// kill sweep learns from it which calls cannot change a file. Null turns it
// off.
typedef void (*FileCallObserver)(FileCallKind kind);
void SetFileCallObserverForTesting(FileCallObserver observer);

// While set, fsync and syncfs are counted, may fail and are told to the
// observer as ever, and fail on a descriptor that is not open, but do not
// wait for the device: tests that sweep every call of a run (what a power
// loss leaves is modelled by the observer, not by the disk) or pack hundreds
// of damaged bases run many times faster.
void SetSyncsSkippedForTesting(bool skipped);

// While set, SysPwriteBatch makes each write a pwrite of its own, and
// SysStartWriteBatches and SysWritesBatched are false: the paths for a
// kernel that refuses batches.
void SetWriteBatchesOffForTesting(bool off);

#endif  // PLATFORM_SYS_FILE_H_
