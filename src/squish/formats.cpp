#include "squish/formats.h"

#include <cstring>

#include "platform/le.h"

void DecodeSqbase(const uint8_t* p, SQBASE* b) {
  b->len = GetLe16(p + 0);
  b->rsvd1 = GetLe16(p + 2);
  b->num_msg = GetLe32(p + 4);
  b->high_msg = GetLe32(p + 8);
  b->skip_msg = GetLe32(p + 12);
  b->high_water = GetLe32(p + 16);
  b->uid = GetLe32(p + 20);
  memcpy(b->base, p + 24, 80);
  b->begin_frame = FOFS(GetLe32(p + 104));
  b->last_frame = FOFS(GetLe32(p + 108));
  b->free_frame = FOFS(GetLe32(p + 112));
  b->last_free_frame = FOFS(GetLe32(p + 116));
  b->end_frame = FOFS(GetLe32(p + 120));
  b->max_msg = GetLe32(p + 124);
  b->keep_days = GetLe16(p + 128);
  b->sz_sqhdr = GetLe16(p + 130);
  memcpy(b->rsvd2, p + 132, 124);
}

void EncodeSqbase(const SQBASE* b, uint8_t* p) {
  PutLe16(p + 0, b->len);
  PutLe16(p + 2, b->rsvd1);
  PutLe32(p + 4, b->num_msg);
  PutLe32(p + 8, b->high_msg);
  PutLe32(p + 12, b->skip_msg);
  PutLe32(p + 16, b->high_water);
  PutLe32(p + 20, b->uid);
  memcpy(p + 24, b->base, 80);
  PutLe32(p + 104, uint32_t(b->begin_frame));
  PutLe32(p + 108, uint32_t(b->last_frame));
  PutLe32(p + 112, uint32_t(b->free_frame));
  PutLe32(p + 116, uint32_t(b->last_free_frame));
  PutLe32(p + 120, uint32_t(b->end_frame));
  PutLe32(p + 124, b->max_msg);
  PutLe16(p + 128, b->keep_days);
  PutLe16(p + 130, b->sz_sqhdr);
  memcpy(p + 132, b->rsvd2, 124);
}

int DecodeSqhdr(const uint8_t* p, SQHDR* h) {
  h->id = GetLe32(p + 0);
  h->next_frame = FOFS(GetLe32(p + 4));
  h->prev_frame = FOFS(GetLe32(p + 8));
  h->frame_length = GetLe32(p + 12);
  h->msg_length = GetLe32(p + 16);
  h->clen = GetLe32(p + 20);
  h->frame_type = GetLe16(p + 24);
  h->rsvd = GetLe16(p + 26);
  return h->id == SQHDRID ? 0 : 1;
}

void EncodeSqhdr(const SQHDR* h, uint8_t* p) {
  PutLe32(p + 0, h->id);
  PutLe32(p + 4, uint32_t(h->next_frame));
  PutLe32(p + 8, uint32_t(h->prev_frame));
  PutLe32(p + 12, h->frame_length);
  PutLe32(p + 16, h->msg_length);
  PutLe32(p + 20, h->clen);
  PutLe16(p + 24, h->frame_type);
  PutLe16(p + 26, h->rsvd);
}

void DecodeXmsg(const uint8_t* p, XMSG* m) {
  m->attr = GetLe32(p + 0);
  memcpy(m->from, p + 4, 36);
  memcpy(m->to, p + 40, 36);
  memcpy(m->subj, p + 76, 72);
  memcpy(m->orig, p + 148, 8);
  memcpy(m->dest, p + 156, 8);
  m->date_written = GetLe32(p + XMSG_DATE_WRITTEN_OFS);
  m->date_arrived = GetLe32(p + XMSG_DATE_ARRIVED_OFS);
  m->utc_ofs = int16_t(GetLe16(p + 172));
  m->replyto = GetLe32(p + XMSG_REPLYTO_OFS);
  for (int i = 0; i < MAX_REPLY; ++i) m->replies[i] = GetLe32(p + XMSG_REPLIES_OFS + 4 * i);
  m->umsgid = GetLe32(p + XMSG_UMSGID_OFS);
  memcpy(m->ftsc_date, p + 218, 20);
}

void EncodeXmsg(const XMSG* m, uint8_t* p) {
  PutLe32(p + 0, m->attr);
  memcpy(p + 4, m->from, 36);
  memcpy(p + 40, m->to, 36);
  memcpy(p + 76, m->subj, 72);
  memcpy(p + 148, m->orig, 8);
  memcpy(p + 156, m->dest, 8);
  PutLe32(p + XMSG_DATE_WRITTEN_OFS, m->date_written);
  PutLe32(p + XMSG_DATE_ARRIVED_OFS, m->date_arrived);
  PutLe16(p + 172, uint16_t(m->utc_ofs));
  PutLe32(p + XMSG_REPLYTO_OFS, m->replyto);
  for (int i = 0; i < MAX_REPLY; ++i) PutLe32(p + XMSG_REPLIES_OFS + 4 * i, m->replies[i]);
  PutLe32(p + XMSG_UMSGID_OFS, m->umsgid);
  memcpy(p + 218, m->ftsc_date, 20);
}

void DecodeSqidx(const uint8_t* p, SQIDX* x) {
  x->ofs = FOFS(GetLe32(p + 0));
  x->umsgid = GetLe32(p + 4);
  x->hash = GetLe32(p + 8);
}

void EncodeSqidx(const SQIDX* x, uint8_t* p) {
  PutLe32(p + 0, uint32_t(x->ofs));
  PutLe32(p + 4, x->umsgid);
  PutLe32(p + 8, x->hash);
}

bool MessageFrameFits(const SQHDR& h, uint64_t frame, uint64_t file_size) {
  return frame >= uint64_t(SQBASE_SIZE) && h.frame_type == FRAME_NORMAL &&
         h.msg_length >= uint32_t(XMSG_SIZE) && h.clen <= h.msg_length - XMSG_SIZE &&
         h.msg_length <= h.frame_length &&
         frame + SQHDR_SIZE + h.msg_length <= file_size;
}
