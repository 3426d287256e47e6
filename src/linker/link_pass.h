// The link pass of one area: pairs every reply with the messages it answers.
//
// Kludge values are interned in a KludgeTable, so that a record holds small
// ids and equal ids mean byte-for-byte equal values. The pass groups records
// by MSGID and by REPLY id and derives each link from the groups, so its cost
// grows as n log n for n messages, whatever the input. It gives exactly the
// result of comparing every message that has a MSGID (i) with every message
// that has a REPLY (j), in ascending i, then ascending j:
//   - a pair matches when j != i and MSGID(i) == REPLY(j); with `fast`, only
//     when j > i as well;
//   - j's replyto becomes i, so in the end names the highest matching i;
//   - in a Squish base i's nine reply slots fill with its matching j in
//     ascending order, later ones are left out; in a *.MSG folder i's single
//     slot ends with the highest matching j;
//   - in a JAM base a reply sits in one chain only, that of its replyto:
//     i's first slot names its first reply (the lowest j whose replyto is
//     i), and j's second slot the next reply to the same message (the next
//     higher j' with the same replyto), so that every reply is reachable. A
//     j that matches several messages is listed under the highest of them
//     only; the others list it nowhere;
//   - both records of a pair are marked changed, and every pair counts, also
//     one whose j found no free slot or sits under another message.
#ifndef LINKER_LINK_PASS_H_
#define LINKER_LINK_PASS_H_

#include <cstddef>
#include <cstdint>

#include "squish/formats.h"

// The linker's working record of one message, at its position (from 1) in the
// area: element position - 1 of the area's array, zero-filled when created.
struct LinkRecord {
  uint32_t msgid;    // KludgeTable id of its MSGID value; 0 = none
  uint32_t reply;    // id of its REPLY value; 0 = none
  uint32_t replyto;  // position of the message it answers; 0 = none
  uint32_t changed;  // 1 once the pass set a link here: the message is written
};

// The reply slots of each record, in an array of their own beside the
// records: ReplySlots(storage) positions of its answers per record, used
// slots first (record i's at replies[(i - 1) * slots]). A Squish header has
// nine, a *.MSG file one; a JAM header two: [0] its first reply, [1] the
// next reply to the same message.
int ReplySlots(int storage);

// Interned kludge values: ids from 1, one per distinct value. Start with a
// value-initialised table (KludgeTable t{}); release it with FreeKludgeTable.
// Its arrays are blocks of platform/large_block.h, which grow without copies,
// or lie in memory lent by the caller (ReserveKludges).
struct KludgeTable {
  char* pool;        // the values back to back, each with its NUL; less than
                     // 4 GB of them
  uint64_t pool_used, pool_size;
  uint32_t* offsets; // offsets[id] in pool; offsets[0] unused
  uint32_t count;    // ids handed out
  uint32_t capacity; // entries of offsets
  uint64_t* slots;   // open-addressing hash: a value's 32-bit hash above its
                     // id, so that most probes compare no text; 0 = free
  uint32_t slot_count;  // entries of slots (any number: the hash is scaled to it)
  bool offsets_lent, slots_lent;  // in the caller's memory: not freed here
};

// For tests: the bytes of values the pool may grow to before it finds "no
// memory"; 0 (the default) sets no limit.
void SetKludgePoolLimitForTesting(uint64_t bytes);

// The bytes of memory ReserveKludges takes for `values` values, at most
// 24 + 30 bytes a value.
size_t KludgeBytes(uint32_t values);

// Makes room for `values` distinct values (fewer than 2^30) up front, so that
// filling the table never rehashes it, in an empty table. With `memory`, the
// hash and the offsets lie in its KludgeBytes(values) zero-filled bytes,
// which the caller keeps until the table is freed (the table grows out of
// them into blocks of its own if it must). Returns 0, or 1 when there is no
// memory.
int ReserveKludges(KludgeTable* table, uint32_t values, void* memory = nullptr);

// Stores the id of `value` in *id: 0 for an empty value, the id of an equal
// value interned before, or a new id. Returns 0, or 1 when there is no memory.
int InternKludge(KludgeTable* table, const char* value, uint32_t* id);

// Interns `count` values, in order, exactly as InternKludge one by one would,
// storing each id in *ids[k]. Looking a batch up together lets the accesses
// to the hash overlap, which on a large area are mostly cache misses.
// Returns 0, or 1 when there is no memory.
int InternKludgeBatch(KludgeTable* table, const char* const* values, uint32_t* const* ids,
                      uint32_t count);

// InternKludgeBatch of values whose lengths (strlen) are known: lens[k] is
// that of values[k].
int InternKludgeValues(KludgeTable* table, const char* const* values, const size_t* lens,
                       uint32_t* const* ids, uint32_t count);

// The value of an id from 1 to table->count.
const char* KludgeValue(const KludgeTable* table, uint32_t id);

void FreeKludgeTable(KludgeTable* table);

// The bytes of scratch memory with which LinkRecords needs no memory of its
// own: 8 * id_limit + 8 * n + 8.
size_t LinkScratchBytes(uint32_t n, uint32_t id_limit);

// Links the `n` records, whose msgid and reply ids are below `id_limit`, with
// the slot rule of `storage` (STORAGE_SQUISH, STORAGE_MSG or STORAGE_JAM),
// filling their reply slots, `replies` (n * ReplySlots(storage), zero-filled).
// Stores the number of matching pairs in *links. It groups the records in
// `scratch` (any bytes, not kept) where it holds LinkScratchBytes, else in
// memory of its own. Returns 0, or 1 when there is no memory for the groups
// (then no record has changed).
int LinkRecords(LinkRecord* records, uint32_t* replies, uint32_t n, uint32_t id_limit,
                int storage, bool fast, uint64_t* links, void* scratch = nullptr,
                size_t scratch_bytes = 0);

#endif  // LINKER_LINK_PASS_H_
