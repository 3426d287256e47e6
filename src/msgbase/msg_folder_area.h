// The *.MSG kind of message area: a folder with one file per message, named by
// its decimal number and ".MSG". Each file begins with the 190-byte stored-
// message header (laid out below, numbers little-endian); the text follows,
// ended by a NUL byte or the end of file.
#ifndef MSGBASE_MSG_FOLDER_AREA_H_
#define MSGBASE_MSG_FOLDER_AREA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

const int MSG_HEADER_SIZE = 190;
// Texts, NUL-padded.
const int MSG_FROM_OFS = 0;  // 36 bytes
const int MSG_TO_OFS = 36;   // 36 bytes
const int MSG_SUBJ_OFS = 72;  // 72 bytes
const int MSG_DATE_OFS = 144;  // 20 bytes
// 16-bit numbers.
const int MSG_TIMES_READ_OFS = 164;
const int MSG_DEST_NODE_OFS = 166;
const int MSG_ORIG_NODE_OFS = 168;
const int MSG_COST_OFS = 170;
const int MSG_ORIG_NET_OFS = 172;
const int MSG_DEST_NET_OFS = 174;
const int MSG_DEST_ZONE_OFS = 176;
const int MSG_ORIG_ZONE_OFS = 178;
const int MSG_DEST_POINT_OFS = 180;
const int MSG_ORIG_POINT_OFS = 182;
const int MSG_REPLYTO_OFS = 184;
const int MSG_ATTR_OFS = 186;
const int MSG_NEXT_REPLY_OFS = 188;

// Lists the folder's *.MSG files (any letter case). Returns null when the
// folder cannot be listed; a folder without such files has the count 0.
MsgArea* OpenMsgFolderArea(const char* folder);

// The *.MSG names (any letter case) that the folder's one listing found when
// the area was opened, in name order: the count is their number.
const std::vector<std::string>& MsgFolderNames(MsgArea* area);

// Converts a 190-byte header into a message header: names, subject and date
// text are copied, the attribute word becomes the low 16 bits of attr (the bits
// mean the same), the addresses become orig and dest (zone, net, node, point),
// reply-to and next reply become replyto and replies[0], umsgid is `number`.
// The date stamps are not derived from the date text and stay 0.
void DecodeMsgHeader(const uint8_t* src, uint32_t number, XMSG* header);

// The control information of a message text: every line that begins with
// byte 0x01, in order, each without its line end (CR, LF or CR LF). The text
// ends at its first NUL byte or after `len` bytes.
std::string MsgControlInfo(const uint8_t* text, size_t len);

#endif  // MSGBASE_MSG_FOLDER_AREA_H_
