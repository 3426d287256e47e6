// Squish message base records, decoded from and encoded to raw bytes.
//
// A base is a data file (".SQD") and an index file (".SQI"). The data file is a
// 256-byte base header (SQBASE) followed by frames: a 28-byte frame header
// (SQHDR) and frame_length bytes of space. A message frame's space begins with
// msg_length bytes of message: the 238-byte message header (XMSG), clen bytes
// of control information, then the text. Message frames form a doubly linked
// chain from begin_frame to last_frame; the chain order is the message order.
// The index file is one 12-byte SQIDX per message, in chain order, no header.
//
// All integers are little-endian; the records are packed, so 32-bit fields may
// stand at odd offsets (XMSG::replyto is at 174). Nothing here depends on the
// host's alignment or byte order. No I/O: bytes in, records out.
#ifndef SQUISH_FORMATS_H_
#define SQUISH_FORMATS_H_

#include <cstdint>

const int SQBASE_SIZE = 256;  // whatever its len field says
const int SQHDR_SIZE = 28;
const int XMSG_SIZE = 238;
const int SQIDX_SIZE = 12;
const int MAX_REPLY = 9;

const uint32_t SQHDRID = 0xAFAE4453;  // on disk: 53 44 AE AF
const uint16_t FRAME_NORMAL = 0;      // frame_type of a message frame

// Attribute bits of XMSG::attr that the program tests.
const uint32_t MSGREAD = 0x00000004;
const uint32_t MSGSENT = 0x00000008;
const uint32_t MSGLOCAL = 0x00000100;
const uint32_t MSGSCANNED = 0x00010000;
const uint32_t MSGLOCKED = 0x40000000;

typedef int32_t FOFS;     // offset in the data file; 0 = no frame
typedef uint32_t UMSGID;  // unique message id; 0 = no message

// Where each field stands in its record: the one table of the layouts. The
// decoders and encoders use it, and so does code that reads or patches one
// field in a raw buffer.
const int SQBASE_LEN_OFS = 0;  // 2 bytes
const int SQBASE_RSVD1_OFS = 2;  // 2
const int SQBASE_NUM_MSG_OFS = 4;
const int SQBASE_HIGH_MSG_OFS = 8;
const int SQBASE_SKIP_MSG_OFS = 12;
const int SQBASE_HIGH_WATER_OFS = 16;
const int SQBASE_UID_OFS = 20;
const int SQBASE_BASE_OFS = 24;  // 80 bytes
const int SQBASE_BASE_SIZE = 80;
const int SQBASE_BEGIN_FRAME_OFS = 104;
const int SQBASE_LAST_FRAME_OFS = 108;
const int SQBASE_FREE_FRAME_OFS = 112;
const int SQBASE_LAST_FREE_FRAME_OFS = 116;
const int SQBASE_END_FRAME_OFS = 120;
const int SQBASE_MAX_MSG_OFS = 124;
const int SQBASE_KEEP_DAYS_OFS = 128;  // 2
const int SQBASE_SZ_SQHDR_OFS = 130;   // 2
const int SQBASE_RSVD2_OFS = 132;      // 124 bytes, to the end
const int SQBASE_RSVD2_SIZE = 124;

const int SQHDR_ID_OFS = 0;
const int SQHDR_NEXT_FRAME_OFS = 4;
const int SQHDR_PREV_FRAME_OFS = 8;
const int SQHDR_FRAME_LENGTH_OFS = 12;
const int SQHDR_MSG_LENGTH_OFS = 16;
const int SQHDR_CLEN_OFS = 20;
const int SQHDR_FRAME_TYPE_OFS = 24;  // 2
const int SQHDR_RSVD_OFS = 26;        // 2

const int XMSG_ATTR_OFS = 0;
const int XMSG_FROM_OFS = 4;  // 36 bytes
const int XMSG_NAME_SIZE = 36;
const int XMSG_TO_OFS = 40;     // 36 bytes
const int XMSG_SUBJ_OFS = 76;   // 72 bytes
const int XMSG_SUBJ_SIZE = 72;
const int XMSG_ORIG_OFS = 148;  // 8 bytes
const int XMSG_DEST_OFS = 156;  // 8 bytes
const int XMSG_ADDR_SIZE = 8;
const int XMSG_DATE_WRITTEN_OFS = 164;
const int XMSG_DATE_ARRIVED_OFS = 168;
const int XMSG_UTC_OFS_OFS = 172;  // 2
const int XMSG_REPLYTO_OFS = 174;
const int XMSG_REPLIES_OFS = 178;  // MAX_REPLY slots of 4 bytes
const int XMSG_UMSGID_OFS = 214;
const int XMSG_FTSC_DATE_OFS = 218;  // 20 bytes, to the end
const int XMSG_FTSC_DATE_SIZE = 20;

const int SQIDX_OFS_OFS = 0;
const int SQIDX_UMSGID_OFS = 4;
const int SQIDX_HASH_OFS = 8;

struct SQBASE {
  uint16_t len;
  uint16_t rsvd1;
  uint32_t num_msg;
  uint32_t high_msg;
  uint32_t skip_msg;
  uint32_t high_water;
  uint32_t uid;
  uint8_t base[80];
  FOFS begin_frame;
  FOFS last_frame;
  FOFS free_frame;
  FOFS last_free_frame;
  FOFS end_frame;
  uint32_t max_msg;
  uint16_t keep_days;  // 0 = no age limit
  uint16_t sz_sqhdr;
  uint8_t rsvd2[124];
};

struct SQHDR {
  uint32_t id;
  FOFS next_frame;  // 0 = last of its chain
  FOFS prev_frame;  // 0 = first of its chain
  uint32_t frame_length;  // bytes of space after this header
  uint32_t msg_length;    // 238 + clen + text length
  uint32_t clen;
  uint16_t frame_type;
  uint16_t rsvd;
};

struct XMSG {
  uint32_t attr;
  uint8_t from[36];
  uint8_t to[36];
  uint8_t subj[72];
  uint8_t orig[8];
  uint8_t dest[8];
  uint32_t date_written;  // date stamp, below
  uint32_t date_arrived;  // 0 = not set
  int16_t utc_ofs;
  UMSGID replyto;
  UMSGID replies[MAX_REPLY];
  UMSGID umsgid;
  uint8_t ftsc_date[20];
};

struct SQIDX {
  FOFS ofs;
  UMSGID umsgid;
  uint32_t hash;
};

// Each decoder reads exactly its record's size; each encoder writes exactly it.
void DecodeSqbase(const uint8_t* src, SQBASE* b);
void EncodeSqbase(const SQBASE* b, uint8_t* dst);
// Returns 1 when id is not SQHDRID, else 0; the fields are filled either way.
int DecodeSqhdr(const uint8_t* src, SQHDR* h);
void EncodeSqhdr(const SQHDR* h, uint8_t* dst);
void DecodeXmsg(const uint8_t* src, XMSG* m);
void EncodeXmsg(const XMSG* m, uint8_t* dst);
void DecodeSqidx(const uint8_t* src, SQIDX* x);
void EncodeSqidx(const SQIDX* x, uint8_t* dst);

// The one answer to "does this frame hold a message that may be used?". The
// checks run in this order, and the first that fails is the answer.
const int FRAME_USABLE = 0;
const int FRAME_BAD_ID = 1;        // id is not SQHDRID
const int FRAME_NOT_MESSAGE = 2;   // frame_type is not 0: a free frame
const int FRAME_EMPTY = 3;         // frame_length or msg_length is 0
const int FRAME_TOO_SHORT = 4;     // msg_length is less than a message header
const int FRAME_BAD_LAYOUT = 5;    // with FRAME_CHECK_LAYOUT: clen runs past the
                                   // message, or the message past its frame
const int FRAME_OUT_OF_FILE = 6;   // with a file size: the frame before the base
                                   // header, or its message past the end

// The reader of messages (LINK) checks the layout inside the frame as well:
// it reads the control information by clen and relies on the message lying
// in its frame. The packer does not: it copies msg_length bytes, whatever the
// frame's length says, and carries clen over unread.
const int FRAME_CHECK_LAYOUT = 1;

// Checks the frame at file offset `frame` whose header is `h`. `file_size` 0
// leaves the file bounds unchecked (the packer checks them only for the
// messages it keeps). `rules` is 0 or FRAME_CHECK_LAYOUT.
int CheckFrame(const SQHDR& h, uint64_t frame, uint64_t file_size, int rules);

// The index hash of a message whose 238-byte header is `msg_header`: the
// addressee name (the `to` field up to its first NUL, at most its 36 bytes)
// folded into bits 0-30, and the MSGREAD bit of attr in bit 31.
uint32_t SquishHash(const uint8_t* msg_header);

// Date stamps: bits 0-4 day, 5-8 month, 9-15 year - 1980; bits 16-31 the time
// of day, not interpreted. A stamp of 0 carries no date.
inline int StampDay(uint32_t stamp) { return stamp & 0x1F; }
inline int StampMonth(uint32_t stamp) { return (stamp >> 5) & 0x0F; }
inline int StampYear(uint32_t stamp) { return 1980 + ((stamp >> 9) & 0x7F); }
inline uint32_t MakeStamp(int day, int month, int year) {
  return uint32_t(day) | uint32_t(month) << 5 | uint32_t(year - 1980) << 9;
}

#endif  // SQUISH_FORMATS_H_
