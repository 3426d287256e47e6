// JAM message base records, decoded from and encoded to raw bytes.
//
// A base named PATH is four files side by side:
//   PATH.jhr  a 1024-byte header block (JAMBASE), then one 76-byte message
//             header (JAMHDR) per message, each followed at once by
//             subfield_len bytes of subfields (JAMSUBFIELD: 8-byte head,
//             then dat_len bytes of data, no NUL);
//   PATH.jdt  the texts, each where its header's offset and txt_len say;
//   PATH.jdx  one 8-byte JAMIDX per message number from base_msg_num on:
//             record k stands for number base_msg_num + k and gives the
//             offset of its header in PATH.jhr; both fields 0xFFFFFFFF
//             stand for no message;
//   PATH.jlr  16-byte last-read records (JAMLREAD), one per reader, that
//             keep each reader's place by message number.
//
// All integers are little-endian. Nothing here depends on the host's
// alignment or byte order. No I/O: bytes in, records out.
#ifndef JAM_FORMATS_H_
#define JAM_FORMATS_H_

#include <cstddef>
#include <cstdint>

#include "platform/le.h"

const int JAMBASE_SIZE = 1024;
const int JAMHDR_SIZE = 76;
const int JAMIDX_SIZE = 8;
const int JAMLREAD_SIZE = 16;
const int JAMSUBFIELD_HEAD_SIZE = 2 + 2 + 4;

const uint32_t JAM_SIGNATURE = 0x004D414A;  // on disk: 'J' 'A' 'M' 0
const uint16_t JAM_REVISION = 1;
const uint32_t JAM_NO_CRC = 0xFFFFFFFF;  // a CRC field with nothing to take it of
const uint32_t JAM_NO_HEADER = 0xFFFFFFFF;  // both fields of an index record
                                            // that stands for no message

// Attribute bits of JAMHDR::attribute that the program tests.
const uint32_t JAM_MSG_LOCAL = 0x00000001;
const uint32_t JAM_MSG_READ = 0x00000008;
const uint32_t JAM_MSG_SENT = 0x00000010;
const uint32_t JAM_MSG_LOCKED = 0x40000000;
const uint32_t JAM_MSG_DELETED = 0x80000000;

// Subfield ids (lo_id; hi_id is 0).
const uint16_t JAMSF_OADDRESS = 0;
const uint16_t JAMSF_DADDRESS = 1;
const uint16_t JAMSF_SENDERNAME = 2;
const uint16_t JAMSF_RECEIVERNAME = 3;
const uint16_t JAMSF_MSGID = 4;
const uint16_t JAMSF_REPLYID = 5;
const uint16_t JAMSF_SUBJECT = 6;
const uint16_t JAMSF_PID = 7;
const uint16_t JAMSF_TRACE = 8;
const uint16_t JAMSF_ENCLOSEDFILE = 9;
const uint16_t JAMSF_ENCLOSEDFILEWALIAS = 10;
const uint16_t JAMSF_ENCLOSEDFREQ = 11;
const uint16_t JAMSF_ENCLOSEDFILEWCARD = 12;
const uint16_t JAMSF_ENCLOSEDINDIRECFILE = 13;
const uint16_t JAMSF_EMBINDAT = 1000;
const uint16_t JAMSF_FTSKLUDGE = 2000;  // any other kludge line, without its ^A
const uint16_t JAMSF_SEENBY2D = 2001;
const uint16_t JAMSF_PATH2D = 2002;
const uint16_t JAMSF_FLAGS = 2003;
const uint16_t JAMSF_TZUTCINFO = 2004;

// Where each field stands in its record: the one table of the layouts.
const int JAMBASE_SIGNATURE_OFS = 0;
const int JAMBASE_DATE_CREATED_OFS = 4;
const int JAMBASE_MOD_COUNTER_OFS = 8;
const int JAMBASE_ACTIVE_MSGS_OFS = 12;
const int JAMBASE_PASSWORD_CRC_OFS = 16;
const int JAMBASE_BASE_MSG_NUM_OFS = 20;
const int JAMBASE_RSVD_OFS = 24;  // 1000 bytes, to the end
const int JAMBASE_RSVD_SIZE = 1000;

const int JAMHDR_SIGNATURE_OFS = 0;
const int JAMHDR_REVISION_OFS = 4;  // 2
const int JAMHDR_RSVD_OFS = 6;      // 2
const int JAMHDR_SUBFIELD_LEN_OFS = 8;
const int JAMHDR_TIMES_READ_OFS = 12;
const int JAMHDR_MSGID_CRC_OFS = 16;
const int JAMHDR_REPLY_CRC_OFS = 20;
const int JAMHDR_REPLY_TO_OFS = 24;
const int JAMHDR_REPLY_1ST_OFS = 28;
const int JAMHDR_REPLY_NEXT_OFS = 32;
const int JAMHDR_DATE_WRITTEN_OFS = 36;
const int JAMHDR_DATE_RECEIVED_OFS = 40;
const int JAMHDR_DATE_PROCESSED_OFS = 44;
const int JAMHDR_MESSAGE_NUMBER_OFS = 48;
const int JAMHDR_ATTRIBUTE_OFS = 52;
const int JAMHDR_ATTRIBUTE2_OFS = 56;
const int JAMHDR_OFFSET_OFS = 60;
const int JAMHDR_TXT_LEN_OFS = 64;
const int JAMHDR_PASSWORD_CRC_OFS = 68;
const int JAMHDR_COST_OFS = 72;
// The three reply links stand together: LINK writes these 12 bytes and no
// other byte of a header.
const int JAMHDR_LINKS_OFS = JAMHDR_REPLY_TO_OFS;
const int JAMHDR_LINKS_SIZE = 3 * 4;

const int JAMIDX_TO_CRC_OFS = 0;
const int JAMIDX_HDR_OFFSET_OFS = 4;

const int JAMLREAD_USER_CRC_OFS = 0;
const int JAMLREAD_USER_ID_OFS = 4;
const int JAMLREAD_LAST_READ_MSG_OFS = 8;
const int JAMLREAD_HIGH_READ_MSG_OFS = 12;

const int JAMSUBFIELD_LO_ID_OFS = 0;
const int JAMSUBFIELD_HI_ID_OFS = 2;
const int JAMSUBFIELD_DAT_LEN_OFS = 4;

struct JAMBASE {
  uint32_t signature;
  uint32_t date_created;  // Unix time
  uint32_t mod_counter;   // raised by one by every program that changes the base
  uint32_t active_msgs;   // messages not marked deleted
  uint32_t password_crc;  // JAM_NO_CRC: no password
  uint32_t base_msg_num;  // number of index record 0
  uint8_t rsvd[1000];
};

struct JAMHDR {
  uint32_t signature;
  uint16_t revision;
  uint16_t rsvd;
  uint32_t subfield_len;  // bytes of subfields right after this header
  uint32_t times_read;
  uint32_t msgid_crc;  // JAM_NO_CRC: no MSGID
  uint32_t reply_crc;  // JAM_NO_CRC: no REPLY
  uint32_t reply_to;    // message numbers; 0 = none
  uint32_t reply_1st;
  uint32_t reply_next;
  uint32_t date_written;    // Unix time, local time of the writer
  uint32_t date_received;   // 0 = not received
  uint32_t date_processed;  // when the tosser stored it
  uint32_t message_number;  // base_msg_num + the position of its index record
  uint32_t attribute;
  uint32_t attribute2;
  uint32_t offset;   // of the text in PATH.jdt
  uint32_t txt_len;  // bytes of text
  uint32_t password_crc;
  uint32_t cost;
};

struct JAMIDX {
  uint32_t to_crc;      // JamCrc of the receiver name
  uint32_t hdr_offset;  // of the message header in PATH.jhr
};

struct JAMLREAD {
  uint32_t user_crc;
  uint32_t user_id;
  uint32_t last_read_msg;  // message numbers
  uint32_t high_read_msg;
};

// One subfield as the walk below finds it: `data` points into the caller's
// buffer, dat_len bytes, no NUL.
struct JAMSUBFIELD {
  uint16_t lo_id;
  uint16_t hi_id;
  uint32_t dat_len;
  const uint8_t* data;
};

// Each decoder reads exactly its record's size; each encoder writes exactly it.
// Returns 1 when signature is not JAM_SIGNATURE, else 0; the fields are
// filled either way.
int DecodeJambase(const uint8_t* src, JAMBASE* b);
void EncodeJambase(const JAMBASE* b, uint8_t* dst);
int DecodeJamhdr(const uint8_t* src, JAMHDR* h);
void EncodeJamhdr(const JAMHDR* h, uint8_t* dst);
void DecodeJamidx(const uint8_t* src, JAMIDX* x);
void EncodeJamidx(const JAMIDX* x, uint8_t* dst);
void DecodeJamlread(const uint8_t* src, JAMLREAD* r);
void EncodeJamlread(const JAMLREAD* r, uint8_t* dst);

// True for an index record that stands for no message.
inline bool JamidxEmpty(const JAMIDX& x) {
  return x.to_crc == JAM_NO_HEADER && x.hdr_offset == JAM_NO_HEADER;
}

// The JAM CRC of n bytes: CRC-32 with the reflected polynomial 0xEDB88320 and
// start value 0xFFFFFFFF over the bytes with A-Z taken as a-z, not inverted
// at the end. "All" gives 0xC4E78E22.
uint32_t JamCrc(const uint8_t* p, size_t n);

// The one answer to "does this index record lead to a message header that may
// be used?". The checks run in this order, and the first that fails is the
// answer.
const int JAMHDR_USABLE = 0;
const int JAMHDR_OUT_OF_FILE = 1;      // the header does not lie between the
                                       // header block and the end of PATH.jhr
const int JAMHDR_BAD_SIGNATURE = 2;    // signature is not JAM_SIGNATURE
const int JAMHDR_SUBFIELDS_OUT_OF_FILE = 3;  // subfield_len runs past PATH.jhr
const int JAMHDR_BAD_NUMBER = 4;       // message_number is not the number
                                       // its index record stands for
const int JAMHDR_TEXT_OUT_OF_FILE = 5;  // offset + txt_len runs past PATH.jdt

// The header position check alone, before the header's bytes are read:
// JAMHDR_USABLE or JAMHDR_OUT_OF_FILE.
int CheckJamhdrOffset(uint64_t hdr_offset, uint64_t jhr_size);

// Checks the header `h` read at `hdr_offset` for the index record of message
// number `number`, against the sizes of PATH.jhr and PATH.jdt. The revision,
// the dates and the attributes are not checked: no use of the message
// depends on them.
int CheckJamhdr(const JAMHDR& h, uint64_t hdr_offset, uint32_t number, uint64_t jhr_size,
                uint64_t jdt_size);

// A walk of the subfields of one header: `p` points at the first byte after
// the 76-byte header, `len` is its subfield_len, all of which the caller has
// read (CheckJamhdr says it lies in the file). Each subfield must lie wholly
// within the len bytes: a head or data running past them is damage, and its
// bytes past len are never read.
struct JamSubfieldWalk {
  const uint8_t* p;
  uint32_t len;
  uint32_t pos;  // of the next subfield head, from p
};

inline JamSubfieldWalk StartSubfieldWalk(const uint8_t* p, uint32_t len) {
  return JamSubfieldWalk{p, len, 0};
}

const int JAMSUBFIELD_FOUND = 0;    // *sf is the next subfield
const int JAMSUBFIELD_END = 1;      // the subfields end exactly at len
const int JAMSUBFIELD_DAMAGED = 2;  // a subfield runs past len: the walk
                                    // stops, *sf is not filled

// Inline: a header carries a dozen subfields or more, and a base hundreds of
// thousands of headers.
inline int NextSubfield(JamSubfieldWalk* w, JAMSUBFIELD* sf) {
  const uint32_t left = w->len - w->pos;
  if (left == 0) return JAMSUBFIELD_END;
  if (left < uint32_t(JAMSUBFIELD_HEAD_SIZE)) return JAMSUBFIELD_DAMAGED;
  const uint8_t* head = w->p + w->pos;
  const uint32_t dat_len = GetLe32(head + JAMSUBFIELD_DAT_LEN_OFS);
  if (dat_len > left - JAMSUBFIELD_HEAD_SIZE) return JAMSUBFIELD_DAMAGED;
  sf->lo_id = GetLe16(head + JAMSUBFIELD_LO_ID_OFS);
  sf->hi_id = GetLe16(head + JAMSUBFIELD_HI_ID_OFS);
  sf->dat_len = dat_len;
  sf->data = head + JAMSUBFIELD_HEAD_SIZE;
  w->pos += JAMSUBFIELD_HEAD_SIZE + dat_len;
  return JAMSUBFIELD_FOUND;
}

#endif  // JAM_FORMATS_H_
