// Our message-base library: Squish bases, *.MSG folders and JAM bases behind
// one table of operations (a JAM message is reached through calls of its own:
// msgbase/jam_area.h). The reply linker is its only user.
//
// An area handle carries the message count and a pointer to its kind's table
// of operations; a message handle leads back to its area, and every operation
// on a message is called through that area's table. Messages are numbered from
// 1: in a Squish base number i is the i-th message of the chain, in a *.MSG
// folder the number is the file number (12 for "12.MSG").
//
// Nothing read from a file is trusted beyond what the files can hold: the count
// never exceeds what the index (Squish) or the listing (*.MSG) holds, and a
// message whose frame or file fails a check cannot be opened.
#ifndef MSGBASE_MSGBASE_H_
#define MSGBASE_MSGBASE_H_

#include <cstdint>
#include <vector>

#include "msgbase/base_files.h"
#include "squish/formats.h"

const uint32_t MSGAREA_MODE_NORMAL = 0;  // the only mode of OpenMessageArea
const uint32_t MSG_MODE_READ = 1;        // OpenMessage for reading
const uint32_t MSG_MODE_WRITE = 3;       // reading and WriteMessage

const uint16_t MSGTYPE_MSG = 1;     // a *.MSG folder
const uint16_t MSGTYPE_SQUISH = 2;  // a Squish base (path without extension)
const uint16_t MSGTYPE_JAM = 3;     // a JAM base (path without extension)

struct MsgArea;
struct MsgHandle;

// The operations of one kind of area. Results written "0/1" are 0 for success
// and 1 for failure.
struct MsgOps {
  // Writes what waits to be written, ends the use of the area and releases the
  // handle. 0/1: 1 also when a header given to WriteMessage could not be
  // written.
  int (*CloseMessageArea)(MsgArea* area);
  // Opens message `number` (from 1) with MSG_MODE_READ or MSG_MODE_WRITE.
  // Returns a handle (release it with CloseMessage) or null when the message
  // does not exist, fails a check, or cannot be written in write mode.
  MsgHandle* (*OpenMessage)(MsgArea* area, uint32_t mode, uint32_t number);
  // Releases a message handle. 0/1.
  int (*CloseMessage)(MsgHandle* msg);
  // Fills *header (when not null); copies up to text_bytes bytes of the text
  // from text_ofs to `text`, and up to ctrl_bytes bytes of the control
  // information to `ctrl` (each when not null). Returns the number of text
  // bytes copied, or -1 when the message cannot be read.
  int32_t (*ReadMessage)(MsgHandle* msg, XMSG* header, uint32_t text_ofs,
                         uint32_t text_bytes, uint8_t* text, uint32_t ctrl_bytes,
                         uint8_t* ctrl);
  // Replaces the stored header by `header`; only the header can be replaced
  // (append 0, no text, no control information), nothing else of the files
  // changes. Needs a handle opened with MSG_MODE_WRITE; Squish bases only. 0/1.
  // The header may wait in the area, with others near it, to be written
  // together; reading the message again gives the new header at once.
  int (*WriteMessage)(MsgHandle* msg, int append, const XMSG* header,
                      const uint8_t* text, uint32_t text_len, uint32_t total_len,
                      uint32_t ctrl_len, const uint8_t* ctrl);
  // The UMSGID of message `number`; 0 for 0 and for a number beyond the count.
  UMSGID (*NumberToUmsgid)(MsgArea* area, uint32_t number);
  // Bytes of control information of the message; 0 when it has none.
  uint32_t (*ControlInfoLength)(MsgHandle* msg);
  // Writes the reply links of message `number`: links[0] becomes its replyto,
  // links[1] to links[MAX_REPLY] its replies, and no other byte of the files
  // changes. Only a message that this handle has opened before (a message
  // that fails a check never opens) can be written; no header is read again
  // for it. Squish bases only (null in the table of a folder). 0/1, as
  // WriteMessage.
  int (*WriteReplyLinks)(MsgArea* area, uint32_t number, const UMSGID* links);
  // What linking needs of message `number`, without a handle: the links its
  // header carries (links[0] its replyto, then its MAX_REPLY replies) and its
  // control information, `*control_len` bytes at `*control`, which stay valid
  // until the next call on the area. Returns 0, or 1 when the message cannot
  // be opened or read (as OpenMessage and ReadMessage). Squish bases only
  // (null in the table of a folder).
  int (*ReadLinkInfo)(MsgArea* area, uint32_t number, UMSGID* links, const char** control,
                      uint32_t* control_len);
  // Announces the WriteReplyLinks calls to come, for messages `numbers`
  // (`count` of them), to be made next and in this order, so that the area
  // can make ready for them; nothing is written. Their writes may then be
  // held, to be made together: WriteReplyLinks returns 0 once it has taken
  // the links, and FinishReplyLinks tells which could not be written. Null
  // where an area has no use for it.
  void (*PrepareReplyLinks)(MsgArea* area, const uint32_t* numbers, uint32_t count);
  // Makes the writes that WriteReplyLinks held. Returns the number of
  // messages whose links it held and could not write (errno says why the
  // first failed), 0 when there are none; closing the area finishes them
  // too. Null where PrepareReplyLinks is.
  uint32_t (*FinishReplyLinks)(MsgArea* area);
};

struct MsgArea {
  uint16_t type;     // MSGTYPE_MSG, MSGTYPE_SQUISH or MSGTYPE_JAM
  uint32_t num_msg;  // messages that can be addressed: numbers 1 to num_msg
                     // (Squish), the count of *.MSG files (folder), or the
                     // index records (JAM: positions 1 to num_msg)
  const MsgOps* ops;
};

struct MsgHandle {
  MsgArea* area;  // the area that opened it; outlives the handle
  uint32_t number;
  uint32_t mode;
};

// Opens the area at `path`: the folder of a *.MSG area, or the base path
// without extension of a Squish base, whose ".SQD" and ".SQI" files are found
// without regard to the extension's letter case, or of a JAM base, whose
// ".jhr", ".jdx" and ".jdt" files are found alike. `mode` is
// MSGAREA_MODE_NORMAL. Returns a handle (close it through its table) or null
// when the area cannot be opened: a folder that cannot be listed, a data or
// index file that is missing, unreadable or not writable, a damaged base
// header, or no memory (for JAM see OpenJamArea).
MsgArea* OpenMessageArea(const char* path, uint32_t mode, uint16_t type);

// What the library met, for its caller to report: set by OpenMessageArea when
// it returns null, and by WriteMessage when it refuses or fails.
const int MSGERR_NONE = 0;
const int MSGERR_CANT_OPEN = 1;    // missing, unreadable, not writable, damaged
const int MSGERR_BUSY = 2;         // another program held the base's lock
const int MSGERR_INTERRUPTED = 3;  // a stop signal came while waiting for it
const int MSGERR_LEFT_ALONE = 4;   // leftovers of a pack that could not be put right
const int MSGERR_CHANGED = 5;      // the base was changed behind its lock: no write
const int MSGERR_WRITE = 6;        // a write failed
const int MSGERR_INDEX = 7;        // the index holds more or fewer records than num_msg
int MsgApiError();
void SetMsgApiError(int error);

// The system's error number (errno) of the file call that failed, for the
// reason line after the caller's report: set by OpenMessageArea when it
// returns null and by CloseMessageArea when it returns 1; 0 when no file call
// failed (a damaged base header, an empty path, a file of the wrong kind).
int MsgApiSystemError();
void SetMsgApiSystemError(int error);

// Lines for the log about what the last OpenMessageArea did to a Squish or
// JAM base before it opened it: leftovers of an interrupted pack completed, undone or
// removed. Empty for anything else.
const std::vector<BaseNote>& MsgApiNotes();
void SetMsgApiNotes(const std::vector<BaseNote>& notes);

// Opens the files of the base at `base` as `layout` names them, to read and
// link it (OPEN_TO_LINK: what an interrupted pack left is put right first),
// and sets the library's error, system error and notes as OpenMessageArea
// reports them. True when the base is open: close it with CloseBaseFiles.
bool OpenBaseToLink(const char* base, const BaseLayout& layout, BaseFiles* files);

#endif  // MSGBASE_MSGBASE_H_
