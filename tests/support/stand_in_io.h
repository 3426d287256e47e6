// The file calls of the tosser stand-ins (squish_writer.h, jam_writer.h).
// They make their own calls, not the program's wrappers: tests run a stand-in
// in-process, where the seams that fail, count or kill after the program's
// file calls must not see another program's.
#ifndef SUPPORT_STAND_IN_IO_H_
#define SUPPORT_STAND_IN_IO_H_

#include <sys/types.h>

#include <cstddef>

// Reads or writes exactly `size` bytes at `ofs`. 0, or 1 on an error or an
// end of file.
int StandInRead(int fd, void* buf, size_t size, off_t ofs);
int StandInWrite(int fd, const void* buf, size_t size, off_t ofs);

// Takes (F_WRLCK, waiting for it) or releases (F_UNLCK) the base lock, a
// POSIX record lock on byte 0 of the file. Returns 0, 1 on an error, 2 when a
// signal interrupted the wait.
int StandInLock(int fd, short type);

#endif  // SUPPORT_STAND_IN_IO_H_
