// The JAM kind of message area: a base of four files (jam/formats.h), opened
// through OpenMessageArea with MSGTYPE_JAM and closed through its table's
// CloseMessageArea, as the other kinds are, with the same errors and notes.
//
// The table's message operations do not fit a JAM message: they speak the
// Squish message header (XMSG), nine reply slots by UMSGID and control
// information, where a JAM message has a 76-byte header with three links by
// message number (ReplyTo, Reply1st, ReplyNext) and its kludges in subfields.
// So JAM messages are read and linked through the calls below; in the table,
// OpenMessage gives no handle, NumberToUmsgid gives the message number, and
// the link operations are null.
//
// Positions and numbers. num_msg is the count of whole index records; the
// message at position p (from 1) is the one of index record p - 1 and has
// message number base_msg_num + p - 1. A trailing part of a record (an append
// cut short) is no message.
//
// Reading. The index is read whole in one read when the area opens (8 bytes a
// message); the headers with their subfields through a read window of the
// header file, 1 MB at a time while positions are read in ascending file
// order, as the tosser writes them. The text file is never read: only its
// size is taken, to check that every text lies inside it.
//
// Checks. Nothing read is trusted beyond the files' sizes as they were when
// the lock was taken: a message is damaged when its index record points
// before the first header or past the header file, its header's signature is
// wrong, its subfields run past the header file, its MessageNumber is not the
// number of its position, its text lies (partly) past the text file, or a
// subfield runs past the header's SubfieldLen. A damaged message is never
// read beyond those checks, and never written.
//
// Writing. Only the 12 link bytes of a header are ever written (pwrite; or,
// once announced, in batches, or through a shared mapping where they are
// dense: platform/write_map.h), under the lock,
// and only for a message read as JAM_FOUND; before the first write the
// base's files must be found as they were read (a program that ignores the
// lock may have changed them): else nothing is written. When anything was
// written, closing the area raises the header block's ModCounter by one, read
// afresh under the lock, once.
#ifndef MSGBASE_JAM_AREA_H_
#define MSGBASE_JAM_AREA_H_

#include <cstdint>

#include "jam/formats.h"
#include "msgbase/msgbase.h"

// Opens base + ".jhr" (read-write, locked), ".jdx" (read) and ".jdt" (its size
// only), extensions in any letter case, through the files' module
// (jam_files.h): after another DRAV run on the base, and once what an
// interrupted pack left behind is put right. Returns null when the base
// cannot be opened: a file missing, unreadable or not a plain file, the header file
// not writable, a header block that is too short or carries no JAM
// signature, a BaseMsgNum of 0 or one whose numbers would pass 2^32 - 1.
MsgArea* OpenJamArea(const char* base);

// What a position holds, as ReadJamLinkInfo finds it.
const int JAM_FOUND = 0;       // a message that passed every check, not deleted
const int JAM_DELETED = 1;     // a message marked deleted; its subfields unread
const int JAM_NO_MESSAGE = 2;  // an index record of 0xFFFFFFFF pairs
const int JAM_DAMAGED = 3;     // a check failed (damage says which), or a read
                               // (errno says why; 0 for a check)

// Damage beyond the JAMHDR_ codes of CheckJamhdr: a subfield runs past
// SubfieldLen.
const int JAMHDR_SUBFIELD_DAMAGED = 100;

// What linking needs of one message.
struct JamLinkInfo {
  uint32_t number;     // its message number
  uint32_t links[3];   // ReplyTo, Reply1st, ReplyNext as stored (JAM_FOUND, JAM_DELETED)
  // The data of the first MSGID and the first REPLY subfield (JAM_FOUND), or
  // null with length 0 where there is none. Valid until the next call on the
  // area.
  const uint8_t* msgid;
  uint32_t msgid_len;
  const uint8_t* reply;
  uint32_t reply_len;
  int damage;  // JAM_DAMAGED: the JAMHDR_ code of the failed check; 0 when a
               // read failed
};

// Reads the message at position `pos` (1 to num_msg). Returns one of the
// codes above; errno tells why a read failed (JAM_DAMAGED, damage 0).
int ReadJamLinkInfo(MsgArea* area, uint32_t pos, JamLinkInfo* info);

// Writes the three links (ReplyTo, Reply1st, ReplyNext, message numbers) of
// the message at `pos`, which ReadJamLinkInfo found JAM_FOUND; no header is
// read again. Returns 0, or 1 with MsgApiError set: MSGERR_CHANGED (the base
// was changed behind the lock; nothing is written from then on),
// MSGERR_WRITE (errno says why), or MSGERR_CANT_OPEN for a position not
// found so.
int WriteJamLinks(MsgArea* area, uint32_t pos, const uint32_t* links);

// Announces the WriteJamLinks calls to come, for positions `positions`
// (`count`, ascending), to be made next and in this order, so that the area
// can ready them; nothing is written. Their writes may then be held, to be
// made together: WriteJamLinks returns 0 once it has taken the links, and
// FinishJamLinks tells which could not be written.
void PrepareJamLinks(MsgArea* area, const uint32_t* positions, uint32_t count);

// Makes the writes that WriteJamLinks held. Returns the number of headers
// whose links it held and could not write (errno says why the first failed,
// MsgApiError is MSGERR_WRITE), 0 when there are none. Closing the area
// finishes them too.
uint32_t FinishJamLinks(MsgArea* area);

// BaseMsgNum of the base: the message number of position 1.
uint32_t JamBaseMsgNum(const MsgArea* area);

// The index records that name a header (deleted and damaged messages among
// them): the messages of the base.
uint32_t JamHeaderCount(const MsgArea* area);

#endif  // MSGBASE_JAM_AREA_H_
