// The lock that Squish-compatible programs on Unix-like systems take while they
// change a base, and the kernel's help for replacing files that nobody else
// has open.
//
// The lock is a POSIX write lock on the first byte of the data file. We take it
// as an open-file-description lock: it conflicts with the classic record locks
// that tossers and readers take, but unlike those it is not dropped when this
// process closes some other descriptor of the same file, and two descriptors of
// our own conflict as two programs would.
#ifndef PLATFORM_BASE_LOCK_H_
#define PLATFORM_BASE_LOCK_H_

#include <sys/types.h>

#include <string>

// Results of LockFirstByte.
const int LOCK_TAKEN = 0;
const int LOCK_BUSY = 1;         // another program held it for the whole wait
const int LOCK_ERROR = 2;        // the file cannot be locked at all
const int LOCK_INTERRUPTED = 3;  // a stop signal arrived while waiting

// How long LockFirstByte waits for a lock that another program holds. A tosser
// holds it for one message at a time, a few milliseconds.
const int LOCK_WAIT_MS = 5000;

// Takes the write lock on byte 0 of the file open at `fd` (opened for writing),
// retrying for up to the lock wait. Gives up early when StopSignal() is set.
int LockFirstByte(int fd);

// Releases it (closing the last descriptor of the open file does as well).
void UnlockFirstByte(int fd);

// Tests shorten the wait; a negative value restores LOCK_WAIT_MS.
void SetLockWaitForTesting(int wait_ms);

// Write leases. A lease on the file open at `fd` is granted only while no
// other descriptor (of any process, this one's included) has the file open,
// and broken, with this process told by SIGIO, as soon as anybody opens it.
// The opener waits in the kernel until the lease is let go. So that it waits no
// more than a moment, whatever this process is doing, a thread of its own
// lets every lease go at once, unless they are being held through a change
// (HoldLeasesThroughBreaks). The first lease starts that thread and blocks
// SIGIO in the calling thread: leases are taken on one thread (the program's
// main thread), and threads it starts after the first lease inherit the
// blocked signal. A child of fork() starts without leases, and its own first
// lease starts its own thread.
//
// Takes the lease. Returns 0, or 1 with errno: EAGAIN or EBUSY while another
// descriptor has the file open; anything else means no lease can be had here
// (EACCES: neither the owner nor root; EINVAL: the file system has none;
// ENOLCK: no thread could be had to answer a break).
int TakeWriteLease(int fd);

// True while the lease on `fd` is still whole: nobody has tried to open the
// file since it was granted.
bool LeaseHeld(int fd);

// The same, telling a broken lease from a question that failed.
const int LEASE_WHOLE = 0;
const int LEASE_GONE = 1;     // broken, or let go
const int LEASE_UNKNOWN = 2;  // the query failed (errno)
int LeaseState(int fd);

// Lets the lease on `fd` go.
void ReleaseLease(int fd);

// Lease sets. Each base keeps its leases in a set of its own, so that bases
// packed together in a group are given up one by one: a break of a lease
// marks its set broken and lets the leases of that set go, and no other.
// TakeWriteLease puts a lease in the current set, and LeaseBroken,
// ResetLeaseBreak and HoldLeasesThroughBreaks concern the current set: the
// program selects a base's set before it works on the base. Set 0 is the
// current one until another is chosen.
const int LEASE_SETS = 256;
void UseLeaseSet(int set);  // REQUIRES 0 <= set < LEASE_SETS
int CurrentLeaseSet();

// True once a lease of the current set taken since the last ResetLeaseBreak
// was broken.
bool LeaseBroken();
void ResetLeaseBreak();

// While the current set is held, a break lets none of its leases go: the
// opener waits until the leases are released (the change they guard is then
// complete).
void HoldLeasesThroughBreaks(bool hold);

// Swaps the names of two files of one folder in one atomic step. Returns 0, or
// 1 (errno set) when the file system cannot.
int ExchangeNames(const std::string& a, const std::string& b);

// Makes the renames and removals in the folder of `path` durable. 0/1.
int SyncFolderOf(const std::string& path);

// What identifies a file and its contents for "has anybody changed it?".
struct FileState {
  bool exists = false;
  int error = 0;  // when it does not exist: why (ENOENT, or the failed call's)
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
};

// State of the file at `path` (following symbolic links) or open at `fd`.
FileState StateOfPath(const std::string& path);
FileState StateOfFd(int fd);
bool SameState(const FileState& a, const FileState& b);

#endif  // PLATFORM_BASE_LOCK_H_
