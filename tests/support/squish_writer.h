// A tosser stand-in: appends messages to a Squish base the way a tosser does
// beside other programs, so that tests can run it next to drav.
//
// Each message is stored under the base's lock: a POSIX record write lock
// (fcntl, F_WRLCK) on the first byte of the data file. With the lock held the
// writer re-reads the base header and the index (another program may have
// rewritten or compacted the base since the last message: nothing is cached),
// appends one frame at the end of the data file, links it after the last
// frame, appends its index record and writes the base header last.
#ifndef SUPPORT_SQUISH_WRITER_H_
#define SUPPORT_SQUISH_WRITER_H_

#include <string>

enum WriterMode {
  WRITER_KEEP_OPEN,  // both files opened once; the lock taken per message
  WRITER_REOPEN,     // per message: open, lock, store, unlock, close
  WRITER_NO_LOCK,    // like WRITER_KEEP_OPEN, but never locks; a base that
                     // looks inconsistent is read again (for up to a second),
                     // as another program may be in the middle of a rewrite
};

struct SquishWriter;

// Opens the base `base_path` (no extension: base_path + ".SQD" and ".SQI"),
// creating it as an empty base when the files are missing. Returns the writer,
// or nullptr with a message on stderr. The caller frees it with
// CloseSquishWriter.
SquishWriter* OpenSquishWriter(const std::string& base_path, WriterMode mode);

// Stores one message whose text is "TOKEN:<token>\r", addressed from "Writer"
// to "All", dated today. Returns 0 when it is stored (a note on stderr when a
// file it holds open was replaced meanwhile, so the message went astray).
// Returns 1 with a message on stderr when the base is inconsistent (nothing
// written) or a write fails (the base may be left half-written, as a
// tosser's would). Returns 2, having written nothing, when a signal
// interrupted the wait for the lock.
int StoreMessage(SquishWriter* w, const std::string& token);

// Closes the files and frees the writer. Accepts nullptr.
void CloseSquishWriter(SquishWriter* w);

#endif  // SUPPORT_SQUISH_WRITER_H_
