/*
 * Recomputes two results of the linker by slow, literal means and reports the first difference
 * from what the linker gives. One check extracts each kludge value again with a byte scan. The
 * other interns the values, runs the link pass on the resulting ids, and compares its answers with
 * a pairwise comparison of the strings themselves. Interning has to come first, because the link
 * records carry ids and not text.
 */
#include "reference.h"

#include <cstring>

#include "config/config_image.h"
#include "fuzz_support.h"
#include "linker/extract_kludge.h"
#include "linker/link_pass.h"

namespace {

// The kludge rule, a byte at a time: find the next 0x01, pass its run, and
// compare the line with "name:"; on a match skip one more character and take
// the rest of the line. A value over 100 characters counts as none.
std::string ReferenceKludge(const char* t, const char* name) {
  size_t n = strlen(name);
  size_t len = strlen(t);
  size_t at = 0;
  for (;;) {
    while (at < len && t[at] != '\001') ++at;
    if (at == len) return "";
    while (at < len && t[at] == '\001') ++at;
    // The colon test keeps a name from matching a longer one: "MSG" fails on "MSGID: x" because
    // the byte after the three letters is 'I'.
    if (len - at > n && memcmp(t + at, name, n) == 0 && t[at + n] == ':') {
      size_t v = at + n + 1;
      // An empty value must end here, since the skip below would otherwise step over the next 0x01
      // or past the end of the text.
      if (v == len || t[v] == '\001') return "";
      ++v;
      size_t end = v;
      while (end < len && t[end] != '\001') ++end;
      if (end - v > 100) return "";
      return std::string(t + v, end - v);
    }
  }
}

struct ExpectedLinks {
  uint32_t replyto = 0;
  std::vector<uint32_t> replies;
  int changed = 0;
};

}  // namespace

int CheckExtractKludge(const char* control) {
  for (const char* name : {"MSGID", "REPLY", "MSG"}) {
    char value[KLUDGE_VALUE_SIZE] = {};
    ExtractKludge(control, name, value);
    // Must precede the comparison with `want`, which reads `value` up to its NUL.
    if (memchr(value, 0, sizeof value) == nullptr) return Broken("ExtractKludge %s: not terminated", name);
    std::string want = ReferenceKludge(control, name);
    if (want != value) {
      return Broken("ExtractKludge %s gives \"%s\", the rule \"%s\"", name, value, want.c_str());
    }
  }
  return 0;
}

int CheckLinkPass(const std::vector<std::string>& msgids, const std::vector<std::string>& replies) {
  const uint32_t n = uint32_t(msgids.size());
  KludgeTable table{};
  std::vector<LinkRecord> base(n);
  for (uint32_t k = 0; k < n; ++k) {
    if (InternKludge(&table, msgids[k].c_str(), &base[k].msgid) != 0 ||
        InternKludge(&table, replies[k].c_str(), &base[k].reply) != 0) {
      FreeKludgeTable(&table);
      return Broken("no memory to intern");
    }
  }
  // Checked only after all values are interned, so an id that a later insertion disturbed is found
  // too. Id 0 is kept for the empty value.
  for (uint32_t k = 0; k < n; ++k) {
    // Equal ids for equal values, and only for them.
    if ((base[k].msgid == 0) != msgids[k].empty() || (base[k].reply == 0) != replies[k].empty() ||
        (base[k].msgid != 0 && msgids[k] != KludgeValue(&table, base[k].msgid)) ||
        (base[k].reply != 0 && replies[k] != KludgeValue(&table, base[k].reply))) {
      FreeKludgeTable(&table);
      return Broken("interned id of message %u names another value", k + 1);
    }
  }
  // Exclusive upper bound for the ids, taken while the table still exists.
  const uint32_t id_limit = table.count + 1;
  FreeKludgeTable(&table);

  for (int storage : {STORAGE_SQUISH, STORAGE_MSG}) {
    for (bool fast : {false, true}) {
      std::vector<LinkRecord> records = base;
      const size_t slots = size_t(ReplySlots(storage));
      std::vector<uint32_t> answers(size_t(n) * slots, 0);
      uint64_t links = 0;
      if (LinkRecords(records.data(), answers.data(), n, id_limit, storage, fast, &links) != 0) {
        return Broken("LinkRecords found no memory");
      }
      std::vector<ExpectedLinks> want(n);
      uint64_t want_links = 0;
      for (uint32_t i = 1; i <= n; ++i) {
        if (msgids[i - 1].empty()) continue;
        // `i` is the original and `j` the reply, both counted from 1; with `fast`, only replies
        // after their original count.
        for (uint32_t j = fast ? i + 1 : 1; j <= n; ++j) {
          if (j == i || replies[j - 1].empty() || msgids[i - 1] != replies[j - 1]) continue;
          // With duplicate MSGIDs the highest `i` wins, as later rounds overwrite it.
          want[j - 1].replyto = i;
          want[j - 1].changed = 1;
          // If messages 2 and 3 both answer 1, Squish keeps 2, 3 while slots last, and the other
          // storage keeps only 3; both count two links.
          std::vector<uint32_t>& slots = want[i - 1].replies;
          if (storage == STORAGE_SQUISH) {
            if (slots.size() < size_t(MAX_REPLY)) slots.push_back(j);
          } else {
            slots.assign(1, j);
          }
          want[i - 1].changed = 1;
          ++want_links;
        }
      }
      if (links != want_links) {
        return Broken("LinkRecords (storage %d, fast %d): %llu links, pairs give %llu", storage,
                      int(fast), (unsigned long long)links, (unsigned long long)want_links);
      }
      for (uint32_t k = 0; k < n; ++k) {
        const LinkRecord& r = records[k];
        bool same = r.replyto == want[k].replyto && (r.changed != 0) == (want[k].changed != 0);
        for (size_t s = 0; s < slots && same; ++s) {
          // Slots beyond the expected replies must hold 0.
          uint32_t expect = s < want[k].replies.size() ? want[k].replies[s] : 0;
          same = answers[size_t(k) * slots + s] == expect;
        }
        if (!same) {
          return Broken("LinkRecords (storage %d, fast %d): message %u differs from the pairs",
                        storage, int(fast), k + 1);
        }
      }
    }
  }
  return 0;
}
