#include "linker/link_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/config_image.h"
#include "config/fido_config.h"  // STORAGE_JAM
#include "platform/large_block.h"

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
  uint64_t* slots = static_cast<uint64_t*>(AllocateBlock(size_t(size) * sizeof(uint64_t)));
  if (slots == nullptr) return 1;
  if (t->slots != nullptr) {
    for (uint32_t k = 0; k < t->slot_count; ++k) {
      uint64_t entry = t->slots[k];
      if (entry == 0) continue;
      uint32_t at = HomeSlot(uint32_t(entry >> 32), size);
      while (slots[at] != 0) at = NextSlot(at, size);
      slots[at] = entry;
    }
  }
  if (!t->slots_lent) FreeBlock(t->slots, size_t(t->slot_count) * sizeof(uint64_t));
  t->slots = slots;
  t->slot_count = size;
  t->slots_lent = false;
  return 0;
}

// Makes the offsets `capacity` entries, more than they are.
int ResizeOffsets(KludgeTable* t, uint32_t capacity) {
  const size_t old_bytes = size_t(t->capacity) * sizeof(uint32_t);
  const size_t bytes = size_t(capacity) * sizeof(uint32_t);
  uint32_t* offsets;
  if (t->offsets_lent) {
    offsets = static_cast<uint32_t*>(AllocateBlock(bytes));
    if (offsets != nullptr) memcpy(offsets, t->offsets, old_bytes);
  } else {
    offsets = static_cast<uint32_t*>(ResizeBlock(t->offsets, old_bytes, bytes));
  }
  if (offsets == nullptr) return 1;
  t->offsets = offsets;
  t->capacity = capacity;
  t->offsets_lent = false;
  return 0;
}

// The entries of the hash for `values` values.
uint32_t SlotsFor(uint32_t values) { return std::max<uint32_t>(1024, values * 2 + 2); }

// Makes room for `more` bytes in the pool and one more id.
int Reserve(KludgeTable* t, size_t more) {
  if (pool_limit_for_testing != 0 && t->pool_used + more > pool_limit_for_testing) return 1;
  if (t->pool_used + more > t->pool_size) {
    if (t->pool_used + more > UINT32_MAX) return 1;
    uint64_t size = std::max<uint64_t>(t->pool_size * 2, 65536);
    while (size < t->pool_used + more) size *= 2;
    char* pool =
        static_cast<char*>(ResizeBlock(t->pool, size_t(t->pool_size), size_t(size)));
    if (pool == nullptr) return 1;
    t->pool = pool;
    t->pool_size = size;
  }
  if (t->count + 2 > t->capacity) {
    if (t->count >= 0x7FFFFFFEu) return 1;
    if (ResizeOffsets(t, std::max<uint32_t>(t->capacity * 2, 1024)) != 0) return 1;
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

// The pool made at once for `values` values: a MSGID or REPLY value is about
// 25 bytes, and a mapping is touched only where it is used.
uint64_t PoolFor(uint32_t values) { return std::max<uint64_t>(65536, uint64_t(values) * 32); }

size_t KludgeBytes(uint32_t values) {
  return size_t(SlotsFor(values)) * sizeof(uint64_t) + (size_t(values) + 2) * sizeof(uint32_t);
}

int ReserveKludges(KludgeTable* t, uint32_t values, void* memory) {
  if (values >= 0x40000000u) return 1;
  const uint32_t size = SlotsFor(values);
  if (t->pool == nullptr) {
    t->pool = static_cast<char*>(ResizeBlock(nullptr, 0, size_t(PoolFor(values))));
    t->pool_size = t->pool != nullptr ? PoolFor(values) : 0;
  }
  if (memory != nullptr && t->slots == nullptr && t->offsets == nullptr) {
    t->slots = static_cast<uint64_t*>(memory);
    t->slot_count = size;
    t->slots_lent = true;
    t->offsets = reinterpret_cast<uint32_t*>(t->slots + size);
    t->capacity = values + 2;
    t->offsets_lent = true;
    return 0;
  }
  if (t->slots == nullptr || size > t->slot_count) {
    if (ResizeSlots(t, size) != 0) return 1;
  }
  if (values + 2 > t->capacity && ResizeOffsets(t, values + 2) != 0) return 1;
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
  t->offsets[new_id] = uint32_t(t->pool_used);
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
  FreeBlock(t->pool, size_t(t->pool_size));
  if (!t->offsets_lent) FreeBlock(t->offsets, size_t(t->capacity) * sizeof(uint32_t));
  if (!t->slots_lent) FreeBlock(t->slots, size_t(t->slot_count) * sizeof(uint64_t));
  *t = KludgeTable{};
}

namespace {

// Positions grouped by id: the positions of id g are at[start[g]] to
// at[start[g + 1] - 1], ascending.
struct Groups {
  uint32_t* start;  // id_limit + 1 entries
  uint32_t* at;     // one entry per record with an id
  size_t start_bytes, at_bytes;  // of blocks of their own; 0 in scratch
};

void FreeGroups(Groups* g) {
  if (g->start_bytes > 0) FreeBlock(g->start, g->start_bytes);
  if (g->at_bytes > 0) FreeBlock(g->at, g->at_bytes);
}

// Groups the records by the id in field `field` (&LinkRecord::msgid or reply),
// in the 4 * (id_limit + 1 + n) bytes at `scratch`, or, when it is null, in
// blocks of their own.
int MakeGroups(const LinkRecord* records, uint32_t n, uint32_t id_limit,
               uint32_t LinkRecord::*field, uint32_t* scratch, Groups* g) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) used += records[i].*field != 0 ? 1 : 0;
  if (scratch != nullptr) {
    g->start = scratch;
    g->at = scratch + size_t(id_limit) + 1;
    memset(g->start, 0, (size_t(id_limit) + 1) * sizeof(uint32_t));
  } else {
    g->start_bytes = (size_t(id_limit) + 1) * sizeof(uint32_t);
    g->at_bytes = std::max<size_t>(used, 1) * sizeof(uint32_t);
    g->start = static_cast<uint32_t*>(AllocateBlock(g->start_bytes));
    g->at = static_cast<uint32_t*>(AllocateBlock(g->at_bytes));
  }
  if (g->start == nullptr || g->at == nullptr) return 1;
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
void FillSquishSlots(LinkRecord* rec, uint32_t* slots, uint32_t i, const uint32_t* first,
                     const uint32_t* end) {
  int slot = 0;
  for (const uint32_t* r = first; r != end && slot < MAX_REPLY; ++r) {
    if (*r != i) slots[slot++] = *r;
  }
  if (slot > 0) rec->changed = 1;
}

// A *.MSG folder: the one slot of message i takes the highest reply from
// `first` on but i itself.
void FillMsgSlot(LinkRecord* rec, uint32_t* slots, uint32_t i, const uint32_t* first,
                 const uint32_t* end) {
  uint32_t last = 0;
  if (first != end) {
    last = end[-1] != i ? end[-1] : (end - 1 != first ? end[-2] : 0);
  }
  if (last != 0) {
    slots[0] = last;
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
void FillReplySlots(LinkRecord* records, uint32_t* replies_of, Span msgids, Span replies,
                    int storage, bool fast) {
  const size_t slots = size_t(ReplySlots(storage));
  for (const uint32_t* m = msgids.begin; m != msgids.end; ++m) {
    uint32_t i = *m;
    LinkRecord* rec = &records[i - 1];
    uint32_t* mine = replies_of + (i - 1) * slots;
    const uint32_t* first = fast ? std::upper_bound(replies.begin, replies.end, i) : replies.begin;
    if (storage == STORAGE_SQUISH) {
      FillSquishSlots(rec, mine, i, first, replies.end);
    } else if (storage == STORAGE_JAM) {
      MarkJamParent(rec, i, first, replies.end);
    } else {
      FillMsgSlot(rec, mine, i, first, replies.end);
    }
  }
}

// A JAM base: every reply j joins the chain of its replyto i, in ascending j:
// i's first slot names the first, each reply's second slot the next. Taken
// from the highest j down, each reply goes in front of the chain, before the
// next higher one.
void ThreadJamChains(const LinkRecord* records, uint32_t* replies, uint32_t n) {
  for (uint32_t j = n; j >= 1; --j) {
    const uint32_t i = records[j - 1].replyto;
    if (i == 0) continue;
    replies[2 * size_t(j - 1) + 1] = replies[2 * size_t(i - 1)];
    replies[2 * size_t(i - 1)] = j;
  }
}

}  // namespace

int ReplySlots(int storage) {
  return storage == STORAGE_SQUISH ? MAX_REPLY : storage == STORAGE_JAM ? 2 : 1;
}

size_t LinkScratchBytes(uint32_t n, uint32_t id_limit) {
  return 2 * (size_t(id_limit) + 1 + n) * sizeof(uint32_t);
}

int LinkRecords(LinkRecord* records, uint32_t* replies_of, uint32_t n, uint32_t id_limit,
                int storage, bool fast, uint64_t* links, void* scratch, size_t scratch_bytes) {
  *links = 0;
  uint32_t* lent[2] = {nullptr, nullptr};
  if (scratch != nullptr && scratch_bytes >= LinkScratchBytes(n, id_limit)) {
    lent[0] = static_cast<uint32_t*>(scratch);
    lent[1] = lent[0] + (size_t(id_limit) + 1 + n);
  }
  Groups by_msgid{}, by_reply{};
  if (MakeGroups(records, n, id_limit, &LinkRecord::msgid, lent[0], &by_msgid) != 0 ||
      MakeGroups(records, n, id_limit, &LinkRecord::reply, lent[1], &by_reply) != 0) {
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
    FillReplySlots(records, replies_of, msgids, replies, storage, fast);
  }
  FreeGroups(&by_msgid);
  FreeGroups(&by_reply);
  if (storage == STORAGE_JAM) ThreadJamChains(records, replies_of, n);
  *links = count;
  return 0;
}
