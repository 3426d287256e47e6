#include "linker/link_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/config_image.h"
#include "config/fido_config.h"  // STORAGE_JAM
#include "linker/memory_hint.h"

namespace {

uint64_t pool_limit_for_testing = 0;

// Eight bytes at a time, each word mixed in by a multiplication, the last one
// filled up with zeros; the length goes in first, so that values that differ
// only in trailing NULs still differ.
uint32_t HashValue(const char* s, size_t len) {
  const uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = len * kMul;
  for (; len >= 8; s += 8, len -= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (len > 0) {
    uint64_t w = 0;
    for (size_t i = 0; i < len; ++i) w |= uint64_t(uint8_t(s[i])) << (8 * i);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return uint32_t(h >> 32);
}

// The first slot to probe for `hash` in a hash of `count` slots: the hash
// scaled to the count, so that the count need not be a power of 2.
inline uint32_t HomeSlot(uint32_t hash, uint32_t count) {
  return uint32_t((uint64_t(hash) * count) >> 32);
}

inline uint32_t NextSlot(uint32_t k, uint32_t count) { return k + 1 == count ? 0 : k + 1; }

// Makes the hash `size` slots and places every id again.
int ResizeSlots(KludgeTable* t, uint32_t size) {
  uint64_t* slots = static_cast<uint64_t*>(calloc(size, sizeof(uint64_t)));
  if (slots == nullptr) return 1;
  AdviseHugePages(slots, size_t(size) * sizeof(uint64_t));
  if (t->slots != nullptr) {
    for (uint32_t k = 0; k < t->slot_count; ++k) {
      uint64_t entry = t->slots[k];
      if (entry == 0) continue;
      uint32_t at = HomeSlot(uint32_t(entry >> 32), size);
      while (slots[at] != 0) at = NextSlot(at, size);
      slots[at] = entry;
    }
  }
  free(t->slots);
  t->slots = slots;
  t->slot_count = size;
  return 0;
}

// Makes room for `more` bytes in the pool and one more id.
int Reserve(KludgeTable* t, size_t more) {
  if (t->pool_used + more > t->pool_size) {
    uint64_t size = std::max<uint64_t>(t->pool_size * 2, 65536);
    while (size < t->pool_used + more) size *= 2;
    if (pool_limit_for_testing != 0 && size > pool_limit_for_testing) return 1;
    char* pool = static_cast<char*>(realloc(t->pool, size_t(size)));
    if (pool == nullptr) return 1;
    t->pool = pool;
    t->pool_size = size;
    AdviseHugePages(pool, size_t(size));
  }
  if (t->count + 2 > t->capacity) {
    if (t->count >= 0x7FFFFFFEu) return 1;
    uint32_t capacity = std::max<uint32_t>(t->capacity * 2, 1024);
    uint64_t* offsets =
        static_cast<uint64_t*>(realloc(t->offsets, size_t(capacity) * sizeof(uint64_t)));
    if (offsets == nullptr) return 1;
    t->offsets = offsets;
    t->capacity = capacity;
    AdviseHugePages(offsets, size_t(capacity) * sizeof(uint64_t));
  }
  // Kept at most half full, so that probing stays short.
  if (t->slots == nullptr || uint64_t(t->count + 1) * 2 > t->slot_count) {
    if (t->slot_count >= 0x80000000u) return 1;
    return ResizeSlots(t, t->slots == nullptr ? 1024 : t->slot_count * 2);
  }
  return 0;
}

}  // namespace

void SetKludgePoolLimitForTesting(uint64_t bytes) { pool_limit_for_testing = bytes; }

int ReserveKludges(KludgeTable* t, uint32_t values) {
  if (values >= 0x40000000u) return 1;
  uint32_t size = std::max<uint32_t>(1024, values * 2 + 2);
  if (t->slots == nullptr || size > t->slot_count) {
    if (ResizeSlots(t, size) != 0) return 1;
  }
  if (values + 2 > t->capacity) {
    uint64_t* offsets =
        static_cast<uint64_t*>(realloc(t->offsets, (size_t(values) + 2) * sizeof(uint64_t)));
    if (offsets == nullptr) return 1;
    t->offsets = offsets;
    t->capacity = values + 2;
    AdviseHugePages(offsets, t->capacity * sizeof(uint64_t));
  }
  return 0;
}

namespace {

int InternHashed(KludgeTable* t, const char* value, size_t len, uint32_t hash, uint32_t* id) {
  *id = 0;
  if (len == 0) return 0;
  if (t->slots != nullptr) {
    for (uint32_t k = HomeSlot(hash, t->slot_count); t->slots[k] != 0;
         k = NextSlot(k, t->slot_count)) {
      uint64_t entry = t->slots[k];
      uint32_t found = uint32_t(entry);
      if (uint32_t(entry >> 32) == hash && strcmp(t->pool + t->offsets[found], value) == 0) {
        *id = found;
        return 0;
      }
    }
  }
  if (Reserve(t, len + 1) != 0) return 1;
  uint32_t new_id = ++t->count;
  t->offsets[new_id] = t->pool_used;
  memcpy(t->pool + t->pool_used, value, len + 1);
  t->pool_used += len + 1;
  uint32_t k = HomeSlot(hash, t->slot_count);
  while (t->slots[k] != 0) k = NextSlot(k, t->slot_count);
  t->slots[k] = uint64_t(hash) << 32 | new_id;
  *id = new_id;
  return 0;
}

}  // namespace

int InternKludge(KludgeTable* t, const char* value, uint32_t* id) {
  size_t len = strlen(value);
  return InternHashed(t, value, len, HashValue(value, len), id);
}

int InternKludgeBatch(KludgeTable* t, const char* const* values, uint32_t* const* ids,
                      uint32_t count) {
  const uint32_t kChunk = 64;
  size_t lens[kChunk];
  for (uint32_t first = 0; first < count; first += kChunk) {
    uint32_t m = std::min(kChunk, count - first);
    for (uint32_t k = 0; k < m; ++k) lens[k] = strlen(values[first + k]);
    if (InternKludgeValues(t, values + first, lens, ids + first, m) != 0) return 1;
  }
  return 0;
}

int InternKludgeValues(KludgeTable* t, const char* const* values, const size_t* lens,
                       uint32_t* const* ids, uint32_t count) {
  const uint32_t kChunk = 64;
  uint32_t hashes[kChunk];
  for (uint32_t first = 0; first < count; first += kChunk) {
    uint32_t m = std::min(kChunk, count - first);
    for (uint32_t k = 0; k < m; ++k) {
      hashes[k] = HashValue(values[first + k], lens[first + k]);
      if (t->slots != nullptr) __builtin_prefetch(&t->slots[HomeSlot(hashes[k], t->slot_count)]);
    }
    for (uint32_t k = 0; k < m; ++k) {
      if (InternHashed(t, values[first + k], lens[first + k], hashes[k], ids[first + k]) != 0) {
        return 1;
      }
    }
  }
  return 0;
}

const char* KludgeValue(const KludgeTable* t, uint32_t id) { return t->pool + t->offsets[id]; }

void FreeKludgeTable(KludgeTable* t) {
  free(t->pool);
  free(t->offsets);
  free(t->slots);
  *t = KludgeTable{};
}

namespace {

// Positions grouped by id: the positions of id g are at[start[g]] to
// at[start[g + 1] - 1], ascending.
struct Groups {
  uint32_t* start;  // id_limit + 1 entries (malloc)
  uint32_t* at;     // one entry per record with an id (malloc)
};

void FreeGroups(Groups* g) {
  free(g->start);
  free(g->at);
}

// Groups the records by the id in field `field` (&LinkRecord::msgid or reply).
int MakeGroups(const LinkRecord* records, uint32_t n, uint32_t id_limit,
               uint32_t LinkRecord::*field, Groups* g) {
  g->start = static_cast<uint32_t*>(calloc(size_t(id_limit) + 1, sizeof(uint32_t)));
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) used += records[i].*field != 0 ? 1 : 0;
  g->at = static_cast<uint32_t*>(malloc(std::max<size_t>(used, 1) * sizeof(uint32_t)));
  if (g->start == nullptr || g->at == nullptr) return 1;
  AdviseHugePages(g->start, (size_t(id_limit) + 1) * sizeof(uint32_t));
  AdviseHugePages(g->at, used * sizeof(uint32_t));
  // Counting sort: start[id] counts id, prefix sums turn the counts into
  // starts, and placing in ascending position keeps each group ascending.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = records[i].*field;
    if (id != 0) ++g->start[id];
  }
  uint32_t sum = 0;
  for (uint32_t id = 0; id <= id_limit; ++id) {
    uint32_t c = g->start[id];
    g->start[id] = sum;
    sum += c;
  }
  // start[id] now points at the first free entry of id's group; it ends at the
  // group's end, which is the next group's start, and is shifted back below.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = records[i].*field;
    if (id != 0) g->at[g->start[id]++] = i + 1;
  }
  for (uint32_t id = id_limit; id > 0; --id) g->start[id] = g->start[id - 1];
  g->start[0] = 0;
  return 0;
}

// The positions of one id in a Groups, ascending.
struct Span {
  const uint32_t* begin;
  const uint32_t* end;
};

Span GroupOf(const Groups& g, uint32_t id) {
  return {g.at + g.start[id], g.at + g.start[id + 1]};
}

// Each reply j of `replies` answers every i of `msgids` but itself (with
// `fast`, every i below it); its replyto names the highest of them. `id` is
// the value both groups share. Returns the number of pairs.
uint64_t LinkReplies(LinkRecord* records, uint32_t id, Span msgids, Span replies, bool fast) {
  const uint32_t* m_begin = msgids.begin;
  const uint32_t* m_end = msgids.end;
  uint32_t m_size = uint32_t(m_end - m_begin);
  uint64_t count = 0;
  for (const uint32_t* r = replies.begin; r != replies.end; ++r) {
    uint32_t j = *r;
    uint32_t answered = 0;
    if (fast) {
      const uint32_t* below = std::lower_bound(m_begin, m_end, j);
      count += uint64_t(below - m_begin);
      if (below != m_begin) answered = below[-1];
    } else {
      bool self = records[j - 1].msgid == id;
      count += m_size - (self ? 1 : 0);
      answered = m_end[-1] != j ? m_end[-1] : (m_size > 1 ? m_end[-2] : 0);
    }
    if (answered != 0) {
      records[j - 1].replyto = answered;
      records[j - 1].changed = 1;
    }
  }
  return count;
}

// A Squish base: the slots of message i take the replies from `first` on but
// i itself, the lowest nine.
void FillSquishSlots(LinkRecord* rec, uint32_t i, const uint32_t* first, const uint32_t* end) {
  int slot = 0;
  for (const uint32_t* r = first; r != end && slot < MAX_REPLY; ++r) {
    if (*r != i) rec->replies[slot++] = *r;
  }
  if (slot > 0) rec->changed = 1;
}

// A *.MSG folder: the one slot of message i takes the highest reply from
// `first` on but i itself.
void FillMsgSlot(LinkRecord* rec, uint32_t i, const uint32_t* first, const uint32_t* end) {
  uint32_t last = 0;
  if (first != end) {
    last = end[-1] != i ? end[-1] : (end - 1 != first ? end[-2] : 0);
  }
  if (last != 0) {
    rec->replies[0] = last;
    rec->changed = 1;
  }
}

// A JAM base: message i is marked changed when any reply from `first` on but
// i itself answers it; the chains are threaded once every replyto is known
// (ThreadJamChains).
void MarkJamParent(LinkRecord* rec, uint32_t i, const uint32_t* first, const uint32_t* end) {
  for (const uint32_t* r = first; r != end; ++r) {
    if (*r != i) {
      rec->changed = 1;
      return;
    }
  }
}

// Each answered i of `msgids`: its slots take the replies but itself (with
// `fast`, those above it), the lowest nine in a Squish base, the highest one
// in a *.MSG folder.
void FillReplySlots(LinkRecord* records, Span msgids, Span replies, int storage, bool fast) {
  for (const uint32_t* m = msgids.begin; m != msgids.end; ++m) {
    uint32_t i = *m;
    LinkRecord* rec = &records[i - 1];
    const uint32_t* first = fast ? std::upper_bound(replies.begin, replies.end, i) : replies.begin;
    if (storage == STORAGE_SQUISH) {
      FillSquishSlots(rec, i, first, replies.end);
    } else if (storage == STORAGE_JAM) {
      MarkJamParent(rec, i, first, replies.end);
    } else {
      FillMsgSlot(rec, i, first, replies.end);
    }
  }
}

// A JAM base: every reply j joins the chain of its replyto i, in ascending j:
// i's replies[0] is the first, each reply's replies[1] the next. replies[2] of
// i keeps the last of its chain meanwhile.
void ThreadJamChains(LinkRecord* records, uint32_t n) {
  for (uint32_t j = 1; j <= n; ++j) {
    uint32_t i = records[j - 1].replyto;
    if (i == 0) continue;
    LinkRecord* parent = &records[i - 1];
    if (parent->replies[0] == 0) {
      parent->replies[0] = j;
    } else {
      records[parent->replies[2] - 1].replies[1] = j;
    }
    parent->replies[2] = j;
  }
  for (uint32_t i = 0; i < n; ++i) records[i].replies[2] = 0;
}

}  // namespace

int LinkRecords(LinkRecord* records, uint32_t n, uint32_t id_limit, int storage,
                bool fast, uint64_t* links) {
  *links = 0;
  Groups by_msgid{}, by_reply{};
  if (MakeGroups(records, n, id_limit, &LinkRecord::msgid, &by_msgid) != 0 ||
      MakeGroups(records, n, id_limit, &LinkRecord::reply, &by_reply) != 0) {
    FreeGroups(&by_msgid);
    FreeGroups(&by_reply);
    return 1;
  }
  uint64_t count = 0;
  for (uint32_t id = 1; id < id_limit; ++id) {
    Span msgids = GroupOf(by_msgid, id);
    Span replies = GroupOf(by_reply, id);
    if (msgids.begin == msgids.end || replies.begin == replies.end) continue;
    count += LinkReplies(records, id, msgids, replies, fast);
    FillReplySlots(records, msgids, replies, storage, fast);
  }
  FreeGroups(&by_msgid);
  FreeGroups(&by_reply);
  if (storage == STORAGE_JAM) ThreadJamChains(records, n);
  *links = count;
  return 0;
}
