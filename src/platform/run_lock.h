// The lock one DRAV run holds on a base while it works on it, so that two
// runs never work on one base at the same time: a LINK beside a PACK waits
// for it instead of opening the base's files in the middle of its exchange.
//
// The lock cannot be on the base's own files: opening one of them would break
// the leases of the run that packs it. It is a BSD lock (flock) on a file of
// its own beside the data file (NAME.DLK), which the holder removes while it
// still holds it; a run that then gets the lock on the removed file sees that
// the name stands for another file (or none) and tries again. A run that is
// killed leaves the file behind, unlocked: the next run takes it over. The
// tosser and readers know nothing of it and are not held up. A lock file that
// cannot be made (a folder we may not write) leaves the run without the lock.
#ifndef PLATFORM_RUN_LOCK_H_
#define PLATFORM_RUN_LOCK_H_

#include <sys/types.h>

#include <string>

// Results of TakeRunLock.
const int RUN_LOCK_TAKEN = 0;
const int RUN_LOCK_BUSY = 1;         // another run held it for the whole wait
const int RUN_LOCK_NONE = 2;         // no lock file can be made here: go on without
const int RUN_LOCK_INTERRUPTED = 3;  // a stop signal arrived while waiting

// Takes the lock of file `path`, made with `mode` when it does not exist,
// waiting up to `wait_ms` for another run to let it go. On RUN_LOCK_TAKEN
// *fd holds it (release it with ReleaseRunLock); otherwise *fd is -1.
int TakeRunLock(const std::string& path, mode_t mode, int wait_ms, int* fd);

// Removes the lock file and lets the lock go. A -1 descriptor is accepted.
void ReleaseRunLock(const std::string& path, int* fd);

#endif  // PLATFORM_RUN_LOCK_H_
