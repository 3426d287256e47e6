/*
 * Moves Squish records between packed bytes and structs one field at a time, judges whether a
 * frame holds a usable message, and computes the index hash. Each encoder writes the fields its
 * decoder reads, reserved ones included, so decoding a record and encoding it again gives back the
 * same bytes. The decoders take values as they stand: a frame header goes through DecodeSqhdr and
 * then CheckFrame before its lengths are relied on. SquishHash works on the raw message header and
 * needs no XMSG.
 */
#include "squish/formats.h"

#include <cstring>

#include "platform/le.h"

void DecodeSqbase(const uint8_t* p, SQBASE* b) {
  b->len = GetLe16(p + SQBASE_LEN_OFS);
  b->rsvd1 = GetLe16(p + SQBASE_RSVD1_OFS);
  b->num_msg = GetLe32(p + SQBASE_NUM_MSG_OFS);
  b->high_msg = GetLe32(p + SQBASE_HIGH_MSG_OFS);
  b->skip_msg = GetLe32(p + SQBASE_SKIP_MSG_OFS);
  b->high_water = GetLe32(p + SQBASE_HIGH_WATER_OFS);
  b->uid = GetLe32(p + SQBASE_UID_OFS);
  memcpy(b->base, p + SQBASE_BASE_OFS, SQBASE_BASE_SIZE);
  // FOFS is signed: a stored offset of 0x80000000 or more comes out negative, and the encoder's
  // cast back to uint32_t restores the same 32 bits.
  b->begin_frame = FOFS(GetLe32(p + SQBASE_BEGIN_FRAME_OFS));
  b->last_frame = FOFS(GetLe32(p + SQBASE_LAST_FRAME_OFS));
  b->free_frame = FOFS(GetLe32(p + SQBASE_FREE_FRAME_OFS));
  b->last_free_frame = FOFS(GetLe32(p + SQBASE_LAST_FREE_FRAME_OFS));
  b->end_frame = FOFS(GetLe32(p + SQBASE_END_FRAME_OFS));
  b->max_msg = GetLe32(p + SQBASE_MAX_MSG_OFS);
  b->keep_days = GetLe16(p + SQBASE_KEEP_DAYS_OFS);
  b->sz_sqhdr = GetLe16(p + SQBASE_SZ_SQHDR_OFS);
  memcpy(b->rsvd2, p + SQBASE_RSVD2_OFS, SQBASE_RSVD2_SIZE);
}

void EncodeSqbase(const SQBASE* b, uint8_t* p) {
  PutLe16(p + SQBASE_LEN_OFS, b->len);
  PutLe16(p + SQBASE_RSVD1_OFS, b->rsvd1);
  PutLe32(p + SQBASE_NUM_MSG_OFS, b->num_msg);
  PutLe32(p + SQBASE_HIGH_MSG_OFS, b->high_msg);
  PutLe32(p + SQBASE_SKIP_MSG_OFS, b->skip_msg);
  PutLe32(p + SQBASE_HIGH_WATER_OFS, b->high_water);
  PutLe32(p + SQBASE_UID_OFS, b->uid);
  memcpy(p + SQBASE_BASE_OFS, b->base, SQBASE_BASE_SIZE);
  PutLe32(p + SQBASE_BEGIN_FRAME_OFS, uint32_t(b->begin_frame));
  PutLe32(p + SQBASE_LAST_FRAME_OFS, uint32_t(b->last_frame));
  PutLe32(p + SQBASE_FREE_FRAME_OFS, uint32_t(b->free_frame));
  PutLe32(p + SQBASE_LAST_FREE_FRAME_OFS, uint32_t(b->last_free_frame));
  PutLe32(p + SQBASE_END_FRAME_OFS, uint32_t(b->end_frame));
  PutLe32(p + SQBASE_MAX_MSG_OFS, b->max_msg);
  PutLe16(p + SQBASE_KEEP_DAYS_OFS, b->keep_days);
  PutLe16(p + SQBASE_SZ_SQHDR_OFS, b->sz_sqhdr);
  memcpy(p + SQBASE_RSVD2_OFS, b->rsvd2, SQBASE_RSVD2_SIZE);
}

int DecodeSqhdr(const uint8_t* p, SQHDR* h) {
  h->id = GetLe32(p + SQHDR_ID_OFS);
  h->next_frame = FOFS(GetLe32(p + SQHDR_NEXT_FRAME_OFS));
  h->prev_frame = FOFS(GetLe32(p + SQHDR_PREV_FRAME_OFS));
  h->frame_length = GetLe32(p + SQHDR_FRAME_LENGTH_OFS);
  h->msg_length = GetLe32(p + SQHDR_MSG_LENGTH_OFS);
  h->clen = GetLe32(p + SQHDR_CLEN_OFS);
  h->frame_type = GetLe16(p + SQHDR_FRAME_TYPE_OFS);
  h->rsvd = GetLe16(p + SQHDR_RSVD_OFS);
  // CheckFrame tests the id again, so a caller that goes on to it may ignore this result.
  return h->id == SQHDRID ? 0 : 1;
}

void EncodeSqhdr(const SQHDR* h, uint8_t* p) {
  PutLe32(p + SQHDR_ID_OFS, h->id);
  PutLe32(p + SQHDR_NEXT_FRAME_OFS, uint32_t(h->next_frame));
  PutLe32(p + SQHDR_PREV_FRAME_OFS, uint32_t(h->prev_frame));
  PutLe32(p + SQHDR_FRAME_LENGTH_OFS, h->frame_length);
  PutLe32(p + SQHDR_MSG_LENGTH_OFS, h->msg_length);
  PutLe32(p + SQHDR_CLEN_OFS, h->clen);
  PutLe16(p + SQHDR_FRAME_TYPE_OFS, h->frame_type);
  PutLe16(p + SQHDR_RSVD_OFS, h->rsvd);
}

void DecodeXmsg(const uint8_t* p, XMSG* m) {
  m->attr = GetLe32(p + XMSG_ATTR_OFS);
  // Text fields are copied at full width; a name that fills its 36 bytes has no NUL, so readers
  // must stop at the size too.
  memcpy(m->from, p + XMSG_FROM_OFS, XMSG_NAME_SIZE);
  memcpy(m->to, p + XMSG_TO_OFS, XMSG_NAME_SIZE);
  memcpy(m->subj, p + XMSG_SUBJ_OFS, XMSG_SUBJ_SIZE);
  memcpy(m->orig, p + XMSG_ORIG_OFS, XMSG_ADDR_SIZE);
  memcpy(m->dest, p + XMSG_DEST_OFS, XMSG_ADDR_SIZE);
  m->date_written = GetLe32(p + XMSG_DATE_WRITTEN_OFS);
  m->date_arrived = GetLe32(p + XMSG_DATE_ARRIVED_OFS);
  // The cast keeps the sign: 0xFFC4 on disk gives -60, not 65476.
  m->utc_ofs = int16_t(GetLe16(p + XMSG_UTC_OFS_OFS));
  m->replyto = GetLe32(p + XMSG_REPLYTO_OFS);
  // The last slot is read at 178 + 32 = 210 and ends at 214, where umsgid begins.
  for (int i = 0; i < MAX_REPLY; ++i) m->replies[i] = GetLe32(p + XMSG_REPLIES_OFS + 4 * i);
  m->umsgid = GetLe32(p + XMSG_UMSGID_OFS);
  memcpy(m->ftsc_date, p + XMSG_FTSC_DATE_OFS, XMSG_FTSC_DATE_SIZE);
}

void EncodeXmsg(const XMSG* m, uint8_t* p) {
  PutLe32(p + XMSG_ATTR_OFS, m->attr);
  memcpy(p + XMSG_FROM_OFS, m->from, XMSG_NAME_SIZE);
  memcpy(p + XMSG_TO_OFS, m->to, XMSG_NAME_SIZE);
  memcpy(p + XMSG_SUBJ_OFS, m->subj, XMSG_SUBJ_SIZE);
  memcpy(p + XMSG_ORIG_OFS, m->orig, XMSG_ADDR_SIZE);
  memcpy(p + XMSG_DEST_OFS, m->dest, XMSG_ADDR_SIZE);
  PutLe32(p + XMSG_DATE_WRITTEN_OFS, m->date_written);
  PutLe32(p + XMSG_DATE_ARRIVED_OFS, m->date_arrived);
  PutLe16(p + XMSG_UTC_OFS_OFS, uint16_t(m->utc_ofs));
  PutLe32(p + XMSG_REPLYTO_OFS, m->replyto);
  for (int i = 0; i < MAX_REPLY; ++i) PutLe32(p + XMSG_REPLIES_OFS + 4 * i, m->replies[i]);
  PutLe32(p + XMSG_UMSGID_OFS, m->umsgid);
  memcpy(p + XMSG_FTSC_DATE_OFS, m->ftsc_date, XMSG_FTSC_DATE_SIZE);
}

void DecodeSqidx(const uint8_t* p, SQIDX* x) {
  x->ofs = FOFS(GetLe32(p + SQIDX_OFS_OFS));
  x->umsgid = GetLe32(p + SQIDX_UMSGID_OFS);
  x->hash = GetLe32(p + SQIDX_HASH_OFS);
}

void EncodeSqidx(const SQIDX* x, uint8_t* p) {
  PutLe32(p + SQIDX_OFS_OFS, uint32_t(x->ofs));
  PutLe32(p + SQIDX_UMSGID_OFS, x->umsgid);
  PutLe32(p + SQIDX_HASH_OFS, x->hash);
}

int CheckFrame(const SQHDR& h, uint64_t frame, uint64_t file_size, int rules) {
  if (h.id != SQHDRID) return FRAME_BAD_ID;
  if (h.frame_type != FRAME_NORMAL) return FRAME_NOT_MESSAGE;
  // Tested before the minimum size, so that a length of 0 is reported as FRAME_EMPTY and not as
  // FRAME_TOO_SHORT.
  if (h.frame_length == 0 || h.msg_length == 0) return FRAME_EMPTY;
  // This keeps the unsigned msg_length - XMSG_SIZE below from wrapping. With msg_length 300, a
  // clen of 62 passes there and 63 fails.
  if (h.msg_length < uint32_t(XMSG_SIZE)) return FRAME_TOO_SHORT;
  if ((rules & FRAME_CHECK_LAYOUT) != 0 &&
      (h.clen > h.msg_length - XMSG_SIZE || h.msg_length > h.frame_length)) {
    return FRAME_BAD_LAYOUT;
  }
  // frame > file_size is tested before file_size - frame is formed, so the difference cannot wrap;
  // the sum is made in 64 bits because 28 + msg_length could overflow 32. In a file of 1000 bytes
  // a frame at 256 has 744 left: msg_length 716 fits, 717 does not.
  if (file_size != 0 && (frame < uint64_t(SQBASE_SIZE) || frame > file_size ||
                         uint64_t(SQHDR_SIZE) + h.msg_length > file_size - frame)) {
    return FRAME_OUT_OF_FILE;
  }
  return FRAME_USABLE;
}

uint32_t SquishHash(const uint8_t* msg_header) {
  const uint8_t* to = msg_header + XMSG_TO_OFS;
  uint32_t h = 0;
  for (int i = 0; i < XMSG_NAME_SIZE && to[i] != 0; ++i) {
    uint32_t c = to[i] >= 'A' && to[i] <= 'Z' ? uint32_t(to[i]) + 32 : uint32_t(to[i]);
    // The name "AB" gives 0x61, then 0x610 + 0x62 = 0x672.
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    // The top bits are folded in but not cleared: the next shift drops them.
    if (g != 0) h |= g >> 24;
  }
  // Bit 31 is cleared for the read flag; bits 28 to 30 left by the last character stay in the
  // hash.
  h &= 0x7FFFFFFFu;
  if (GetLe32(msg_header + XMSG_ATTR_OFS) & MSGREAD) h |= 0x80000000u;
  return h;
}
