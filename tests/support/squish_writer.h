// A tosser stand-in: appends messages to a Squish base the way a tosser does
// beside other programs, so that tests can run it next to drav.
//
// Each message is stored under the base's lock: a POSIX record write lock
// (fcntl, F_WRLCK) on the first byte of the data file. With the lock held the
// writer re-reads the base header and the index (another program may have
// rewritten or compacted the base since the last message: nothing is cached),
// appends one frame at the end of the data file, links it after the last
// frame, appends its index record and writes the base header last.
//
// WRITER_THREE_STEP stores a message the way a tosser that keeps both files
// open for a whole batch of mail does, in three steps:
//   a. under the lock: re-reads the base header; appends a placeholder index
//      record (PLACEHOLDER_OFS, PLACEHOLDER_UMSGID, PLACEHOLDER_HASH) at record
//      num_msg; raises num_msg and high_msg and reserves the UMSGID (uid, and
//      uid + 1 in the header); unlocks.
//   b. under the lock: re-reads the base header and checks that its placeholder
//      is still there; allocates a blank frame (header, then zero bytes) at the
//      end of the data file, links it after the last frame (or as begin_frame),
//      sets last_frame and end_frame; unlocks.
//   c. with no lock: writes the message header, control information and text
//      into the frame, and the real index record over the placeholder.
// After step c the base is as the other modes leave it, byte for byte. Two
// such writers on one base, or one beside a writer of the other modes, can
// interleave their steps and leave the index in another order than the
// chain: a three-step writer gets a base of its own.
#ifndef SUPPORT_SQUISH_WRITER_H_
#define SUPPORT_SQUISH_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

enum WriterMode {
  WRITER_KEEP_OPEN,  // both files opened once; the lock taken per message
  WRITER_REOPEN,     // per message: open, lock, store, unlock, close
  WRITER_NO_LOCK,    // like WRITER_KEEP_OPEN, but never locks; a base that
                     // looks inconsistent is read again (for up to a second),
                     // as another program may be in the middle of a rewrite
  WRITER_THREE_STEP, // both files opened once (or per batch); each message
                     // stored in the three steps above
};

// The placeholder index record of step a: frame 0 is never a message frame.
const int32_t PLACEHOLDER_OFS = 0;
const uint32_t PLACEHOLDER_UMSGID = 0xFFFFFFFF;
const uint32_t PLACEHOLDER_HASH = 0xFFFFFFFF;

// The steps of WRITER_THREE_STEP, as a step hook is told them.
enum WriterStep {
  WRITER_STEP_RESERVED = 1,  // a: placeholder record, num_msg raised, UMSGID reserved
  WRITER_STEP_LINKED = 2,    // b: blank frame at the end, linked into the chain
  WRITER_STEP_WRITTEN = 3,   // c: message and real index record written
};

// Called with a WriterStep after each step of a WRITER_THREE_STEP message,
// with the lock released and the files still open: a test runs another
// program's code there to catch the writer between its steps. A hook that
// returns lets the writer go on with the next step.
typedef std::function<void(int step)> WriterStepHook;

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
// In WRITER_THREE_STEP, 1 also when step b finds its placeholder record gone
// or num_msg set back below it (another program undid step a): nothing more
// is written. A signal interrupts only the wait of step a; a message once
// begun is finished.
int StoreMessage(SquishWriter* w, const std::string& token);

// Sets the hook of a WRITER_THREE_STEP writer; an empty one removes it.
void SetWriterStepHook(SquishWriter* w, WriterStepHook hook);

// In the modes that keep the files open: after every `messages` messages the
// files are closed, and the next message opens them again (a tosser's run per
// batch of mail). 0, the default, keeps them open until CloseSquishWriter.
void SetWriterBatch(SquishWriter* w, unsigned messages);

// Closes the files and frees the writer. Accepts nullptr.
void CloseSquishWriter(SquishWriter* w);

#endif  // SUPPORT_SQUISH_WRITER_H_
