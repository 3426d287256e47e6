// A tosser stand-in for JAM bases: stores mail the way the Linux tosser does,
// so that tests can run it next to drav and stop it between its steps.
//
// It opens the header, text and index files at the start of a toss (creating
// an empty base when there is none: the four files, the header block of a new
// base) and keeps them open for the whole toss; it reads the header block
// once, then. Each message is stored under the lock, a POSIX record write
// lock (fcntl, F_WRLCK) on byte 0 of the header file:
//   1. the text appended to the text file,
//   2. the header and its subfields appended to the header file,
//   3. the index record appended to the index file (the message's number is
//      base_msg_num + the records the index held),
//   4. the lock let go.
// At the end of the toss the header block, as read at the start with
// mod_counter raised by one and active_msgs raised by the messages stored, is
// written back over the first 1024 bytes WITHOUT the lock, and only then are
// the files closed. Nothing is ever synced.
//
// A hook set by the test is called after each step, with the files open: at
// steps 1 to 3 this process holds the lock (another program's code must run
// in another process, or it would share the lock and drop it on a close).
#ifndef SUPPORT_JAM_WRITER_H_
#define SUPPORT_JAM_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

// The steps, as the hook is told them.
enum JamWriterStep {
  JAM_STEP_TEXT = 1,          // text appended; lock held
  JAM_STEP_HEADER = 2,        // header and subfields appended; lock held
  JAM_STEP_INDEX = 3,         // index record appended; lock held
  JAM_STEP_UNLOCKED = 4,      // lock let go: the message is stored
  JAM_STEP_HEADER_BLOCK = 5,  // end of the toss: header block written, files still open
};

typedef std::function<void(int step)> JamWriterHook;

// One message to store. Its text is "TOKEN:<token>\r"; msgid and reply, when
// not empty, become its MSGID and REPLY subfields.
struct JamWriterMessage {
  std::string token;
  std::string msgid;
  std::string reply;
  uint32_t attribute = 0;
  uint32_t date = 0;  // written and processed; 0: now, local time
};

struct JamWriter;

// Opens (creates) the base `base_path` (no extension; the files are
// base_path + ".jhr", ".jdt", ".jdx" and ".jlr") and begins a toss. Returns
// the writer, or nullptr with a message on stderr.
JamWriter* OpenJamWriter(const std::string& base_path);

// Stores one message. Returns 0; 1 with a message on stderr when a call
// fails (the base may be left half-written, as a tosser's would); 2, having
// written nothing, when a signal interrupted the wait for the lock.
int StoreJamMessage(JamWriter* w, const JamWriterMessage& m);

void SetJamWriterHook(JamWriter* w, JamWriterHook hook);

// After every `messages` messages the toss ends (header block written, files
// closed) and the next message begins another. 0, the default: one toss
// until CloseJamWriter.
void SetJamWriterBatch(JamWriter* w, unsigned messages);

// Ends the toss, if one is open, and frees the writer. Returns 0, or 1 when
// the header block could not be written. Accepts nullptr.
int CloseJamWriter(JamWriter* w);

#endif  // SUPPORT_JAM_WRITER_H_
