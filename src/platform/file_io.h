// Whole reads and writes at a file offset: a short count is retried until
// all bytes are moved, an interrupted call is restarted.
#ifndef PLATFORM_FILE_IO_H_
#define PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>

// Reads exactly `len` bytes at `ofs`. Returns 0, or 1 on an error (errno says
// which) or when the file ends first (errno 0).
int ReadFullyAt(int fd, uint64_t ofs, uint8_t* dst, size_t len);

// Writes exactly `len` bytes at `ofs`. Returns 0, or 1 on an error (errno says
// which).
int WriteFullyAt(int fd, uint64_t ofs, const uint8_t* src, size_t len);

#endif  // PLATFORM_FILE_IO_H_
