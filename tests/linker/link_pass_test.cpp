#include "linker/link_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "config/fido_config.h"  // STORAGE_JAM

namespace {

// A record with its reply slots, as the oracle below sees it: a message's
// slots beyond ReplySlots of its storage stay 0.
struct TestRecord {
  uint32_t msgid, reply, replyto;
  uint32_t replies[MAX_REPLY];
  int32_t changed;
};

// The link pass as the nested loops define it: every message that has a
// MSGID (i) against every message that has a REPLY (j). Quadratic; the oracle
// for LinkRecords.
uint64_t NestedLoopLink(std::vector<TestRecord>* recs, int storage, bool fast) {
  uint64_t count = 0;
  uint32_t n = uint32_t(recs->size());
  for (uint32_t i = 1; i <= n; ++i) {
    TestRecord& ri = (*recs)[i - 1];
    if (ri.msgid == 0) continue;
    for (uint32_t j = fast ? i + 1 : 1; j <= n; ++j) {
      TestRecord& rj = (*recs)[j - 1];
      if (j == i || rj.reply == 0 || ri.msgid != rj.reply) continue;
      rj.replyto = i;
      rj.changed = 1;
      if (storage == STORAGE_JAM) {
        ri.changed = 1;
      } else if (storage == STORAGE_SQUISH) {
        for (int k = 0; k < MAX_REPLY; ++k) {
          if (ri.replies[k] == 0) {
            ri.replies[k] = j;
            ri.changed = 1;
            break;
          }
        }
      } else {
        ri.replies[0] = j;
        ri.changed = 1;
      }
      ++count;
    }
  }
  if (storage == STORAGE_JAM) {
    // Each message's first reply, and each reply's next one, by their final
    // replyto.
    for (uint32_t j = 1; j <= n; ++j) {
      uint32_t i = (*recs)[j - 1].replyto;
      if (i == 0) continue;
      uint32_t next = 0;
      for (uint32_t k = j + 1; k <= n && next == 0; ++k) {
        if ((*recs)[k - 1].replyto == i) next = k;
      }
      (*recs)[j - 1].replies[1] = next;
      if ((*recs)[i - 1].replies[0] == 0) (*recs)[i - 1].replies[0] = j;
    }
  }
  return count;
}

// Records from (msgid, reply) id pairs.
std::vector<TestRecord> Records(const std::vector<std::pair<uint32_t, uint32_t>>& ids) {
  std::vector<TestRecord> recs(ids.size());
  memset(recs.data(), 0, recs.size() * sizeof(TestRecord));
  for (size_t k = 0; k < ids.size(); ++k) {
    recs[k].msgid = ids[k].first;
    recs[k].reply = ids[k].second;
  }
  return recs;
}

void ExpectSame(const std::vector<TestRecord>& want, const std::vector<TestRecord>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(want[k].replyto, got[k].replyto);
    EXPECT_EQ(want[k].changed, got[k].changed);
    for (int s = 0; s < MAX_REPLY; ++s) EXPECT_EQ(want[k].replies[s], got[k].replies[s]);
  }
}

// Links with LinkRecords; with `scratch`, in scratch memory that holds
// garbage.
uint64_t Link(std::vector<TestRecord>* recs, uint32_t id_limit, int storage, bool fast,
              bool scratch = false) {
  const size_t n = recs->size(), slots = size_t(ReplySlots(storage));
  std::vector<LinkRecord> records(n);
  std::vector<uint32_t> replies(n * slots, 0);
  for (size_t k = 0; k < n; ++k) records[k] = LinkRecord{(*recs)[k].msgid, (*recs)[k].reply, 0, 0};
  std::vector<uint8_t> memory(scratch ? LinkScratchBytes(uint32_t(n), id_limit) : 0, 0xAB);
  uint64_t links = 99;
  EXPECT_EQ(0, LinkRecords(records.data(), replies.data(), uint32_t(n), id_limit, storage, fast,
                           &links, memory.data(), memory.size()));
  for (size_t k = 0; k < n; ++k) {
    TestRecord& r = (*recs)[k];
    r.replyto = records[k].replyto;
    r.changed = int32_t(records[k].changed);
    for (size_t s = 0; s < slots; ++s) r.replies[s] = replies[k * slots + s];
  }
  return links;
}

TEST(LinkPass, SpecialCases) {
  // Id 1 is "a", 2 is "b"...; (msgid, reply) per position.
  static const struct {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    int storage;
    bool fast;
    uint64_t links;
    std::vector<uint32_t> replyto;       // per position
    std::vector<uint32_t> first_slot;    // per position
  } cases[] = {
      {"reply answers an earlier message", {{1, 0}, {2, 1}}, STORAGE_SQUISH, false, 1, {0, 1}, {2, 0}},
      {"reply stored first", {{2, 1}, {1, 0}}, STORAGE_SQUISH, false, 1, {2, 0}, {0, 1}},
      {"reply stored first, fast", {{2, 1}, {1, 0}}, STORAGE_SQUISH, true, 0, {0, 0}, {0, 0}},
      {"own MSGID as REPLY", {{1, 1}}, STORAGE_SQUISH, false, 0, {0}, {0}},
      {"two with one MSGID", {{1, 0}, {1, 0}, {2, 1}}, STORAGE_SQUISH, false, 2, {0, 0, 2}, {3, 3, 0}},
      {"*.MSG keeps the highest reply", {{1, 0}, {2, 1}, {3, 1}, {4, 1}}, STORAGE_MSG, false, 3,
       {0, 1, 1, 1}, {4, 0, 0, 0}},
      {"*.MSG highest reply is itself", {{1, 0}, {2, 1}, {1, 1}}, STORAGE_MSG, false, 3,
       {0, 3, 1}, {3, 0, 2}},
      {"no MSGID matches", {{1, 0}, {0, 2}}, STORAGE_MSG, false, 0, {0, 0}, {0, 0}},
      {"JAM: the first reply heads the chain", {{1, 0}, {2, 1}, {0, 1}, {0, 2}}, STORAGE_JAM,
       false, 3, {0, 1, 1, 2}, {2, 4, 0, 0}},
      {"JAM: a reply under the highest of two", {{1, 0}, {1, 0}, {2, 1}}, STORAGE_JAM, false, 2,
       {0, 0, 2}, {0, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TestRecord> recs = Records(c.ids);
    EXPECT_EQ(c.links, Link(&recs, 5, c.storage, c.fast));
    for (size_t k = 0; k < recs.size(); ++k) {
      EXPECT_EQ(c.replyto[k], recs[k].replyto);
      EXPECT_EQ(c.first_slot[k], recs[k].replies[0]);
    }
  }
}

TEST(LinkPass, JamChainsReachEveryReply) {
  // Twelve replies to message 6, more than the slots of a Squish header: the
  // chain from its first reply passes through all of them in order. Message
  // 1, whose MSGID 6 shares, is marked changed but lists none of them.
  std::vector<std::pair<uint32_t, uint32_t>> ids(14, {0, 1});
  ids[0] = {1, 0};
  ids[5] = {1, 0};
  std::vector<TestRecord> recs = Records(ids);
  EXPECT_EQ(24u, Link(&recs, 2, STORAGE_JAM, false));
  EXPECT_EQ(1, recs[0].changed);
  EXPECT_EQ(0u, recs[0].replies[0]);
  std::vector<uint32_t> chain;
  for (uint32_t j = recs[5].replies[0]; j != 0; j = recs[j - 1].replies[1]) {
    EXPECT_EQ(6u, recs[j - 1].replyto);
    chain.push_back(j);
  }
  EXPECT_EQ((std::vector<uint32_t>{2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14}), chain);
}

TEST(LinkPass, TenRepliesFillNineSlots) {
  std::vector<std::pair<uint32_t, uint32_t>> ids(11, {0, 1});
  ids[5] = {1, 0};  // the answered message stands among its replies
  std::vector<TestRecord> recs = Records(ids);
  EXPECT_EQ(10u, Link(&recs, 2, STORAGE_SQUISH, false));
  const uint32_t slots[MAX_REPLY] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
  for (int s = 0; s < MAX_REPLY; ++s) EXPECT_EQ(slots[s], recs[5].replies[s]);
  EXPECT_EQ(6u, recs[10].replyto);  // the tenth still gets its link
  EXPECT_EQ(1, recs[10].changed);
}

TEST(LinkPass, MatchesTheNestedLoopsOnRandomAreas) {
  std::mt19937 rnd(20240101);
  for (int round = 0; round < 400; ++round) {
    uint32_t n = 1 + rnd() % (round < 300 ? 40 : 400);
    uint32_t ids = 1 + rnd() % (n / 3 + 2);  // few ids: many duplicates and full slots
    std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
    for (auto& p : pairs) {
      p.first = rnd() % 4 == 0 ? 0 : 1 + rnd() % ids;
      p.second = rnd() % 2 == 0 ? 0 : 1 + rnd() % ids;
    }
    for (int storage : {STORAGE_SQUISH, STORAGE_MSG, STORAGE_JAM}) {
      for (bool fast : {false, true}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " storage " << storage
                                        << " fast " << fast);
        std::vector<TestRecord> want = Records(pairs), got = Records(pairs);
        uint64_t want_links = NestedLoopLink(&want, storage, fast);
        EXPECT_EQ(want_links, Link(&got, ids + 1, storage, fast, round % 2 == 1));
        ExpectSame(want, got);
      }
    }
  }
}

TEST(KludgeTable, EqualValuesShareAnId) {
  KludgeTable t{};
  uint32_t a = 0, b = 0, c = 0, e = 7;
  EXPECT_EQ(0, InternKludge(&t, "", &e));
  EXPECT_EQ(0u, e);
  EXPECT_EQ(0, InternKludge(&t, "2:5020/1 abcd", &a));
  EXPECT_EQ(0, InternKludge(&t, "2:5020/1 abcD", &b));  // case counts
  EXPECT_EQ(0, InternKludge(&t, "2:5020/1 abcd", &c));
  EXPECT_NE(0u, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  // Many values: the table grows and keeps every id.
  std::vector<uint32_t> ids;
  for (int k = 0; k < 20000; ++k) {
    uint32_t id = 0;
    ASSERT_EQ(0, InternKludge(&t, ("v" + std::to_string(k)).c_str(), &id));
    ids.push_back(id);
  }
  for (int k = 0; k < 20000; k += 997) {
    uint32_t id = 0;
    InternKludge(&t, ("v" + std::to_string(k)).c_str(), &id);
    EXPECT_EQ(ids[k], id);
    EXPECT_EQ("v" + std::to_string(k), KludgeValue(&t, id));
  }
  EXPECT_EQ(20002u, t.count);
  FreeKludgeTable(&t);
}

TEST(KludgeTable, BatchGivesTheIdsOfOneByOne) {
  // Duplicates inside one batch and across batches, empty values, and enough
  // values to make the table grow in the middle of a batch.
  std::mt19937 rnd(3);
  std::vector<std::string> values;
  for (int k = 0; k < 5000; ++k) {
    values.push_back(rnd() % 5 == 0 ? "" : "2:5020/" + std::to_string(rnd() % 1500));
  }
  KludgeTable single{}, batched{};
  std::vector<uint32_t> want(values.size()), got(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    ASSERT_EQ(0, InternKludge(&single, values[k].c_str(), &want[k]));
  }
  std::vector<const char*> texts;
  std::vector<uint32_t*> ids;
  for (size_t k = 0; k < values.size(); ++k) {
    texts.push_back(values[k].c_str());
    ids.push_back(&got[k]);
  }
  for (size_t first = 0; first < values.size(); first += 100) {
    uint32_t m = uint32_t(std::min<size_t>(100, values.size() - first));
    ASSERT_EQ(0, InternKludgeBatch(&batched, &texts[first], &ids[first], m));
  }
  EXPECT_EQ(want, got);
  EXPECT_EQ(single.count, batched.count);
  FreeKludgeTable(&single);
  FreeKludgeTable(&batched);
}

}  // namespace
