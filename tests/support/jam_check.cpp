/*
 * Reads a JAM base back from disk and judges it in two passes. The first walks the index record by
 * record, checks each header, its subfields and its byte ranges, and gathers the tokens and the
 * undeleted messages by number. The second runs only if the first found nothing wrong, and follows
 * the reply links among those messages. Both report through one JamBaseReport, whose ok flag drops
 * once and stays down. PackedJamBase stands apart: it builds the base expected after packing, for
 * comparison.
 */
#include "support/jam_check.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "jam/formats.h"
#include "support/files.h"

namespace {

// Keeps the first problem only: later ones are often its consequences.
void Problem(JamBaseReport* r, const char* format, ...) {
  if (!r->ok) return;
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  r->ok = false;
  r->problem = text;
}

// The value of the first "TOKEN:" line of a text, or "" without one.
std::string TokenOf(std::string_view text) {
  static constexpr std::string_view kTag = "TOKEN:";
  size_t at = text.find(kTag);
  if (at == std::string_view::npos) return "";
  // The explicit length 3 keeps the NUL among the terminators; "TOKEN:abc\r" gives "abc", and a
  // token without a terminator runs to the end of the text.
  size_t end = text.find_first_of(std::string_view("\r\n\0", 3), at);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(at + kTag.size(), end - at - kTag.size()));
}

struct Message {
  JAMHDR h;
  std::string msgid;
  std::string reply;
};

// Byte ranges that must not overlap: start -> end.
bool Overlaps(std::map<uint64_t, uint64_t>* ranges, uint64_t start, uint64_t end) {
  // Ranges are half-open: with 1024 to 1100 stored, 1100 to 1200 is accepted and 1090 to 1200 is
  // not. Only the two neighbours need a look, as the ranges already stored are disjoint. An empty
  // range overlaps nothing and is not stored.
  if (start == end) return false;
  auto next = ranges->lower_bound(start);
  if (next != ranges->end() && next->first < end) return true;
  if (next != ranges->begin() && std::prev(next)->second > start) return true;
  (*ranges)[start] = end;
  return false;
}

void CheckLinks(const std::map<uint32_t, Message>& by_number, bool linked, JamBaseReport* r) {
  auto present = [&](uint32_t n) { return n == 0 || by_number.count(n) != 0; };
  std::map<uint32_t, std::set<uint32_t>> children;  // by ReplyTo
  std::unordered_map<std::string, std::vector<uint32_t>> by_msgid;
  for (const auto& [n, m] : by_number) {
    if (!present(m.h.reply_to) || !present(m.h.reply_1st) || !present(m.h.reply_next)) {
      Problem(r, "message %u links to a message that is not in the base (%u %u %u)", n,
              m.h.reply_to, m.h.reply_1st, m.h.reply_next);
    }
    if (m.h.reply_to != 0) {
      children[m.h.reply_to].insert(n);
      // A missing parent was already reported above, so m merely stands in for it and a second
      // problem is dropped.
      const Message& parent = by_number.count(m.h.reply_to) ? by_number.at(m.h.reply_to) : m;
      if (parent.msgid.empty() || parent.msgid != m.reply) {
        Problem(r, "message %u names %u in ReplyTo, whose MSGID is not its REPLY", n,
                m.h.reply_to);
      }
    }
    if (!m.msgid.empty()) by_msgid[m.msgid].push_back(n);
  }
  // The walk below uses at(), which throws for a number not in the map; stopping here guarantees
  // that each link leads to a known message or is 0.
  if (!r->ok) return;
  for (const auto& [n, m] : by_number) {
    std::set<uint32_t> chain;
    for (uint32_t c = m.h.reply_1st; c != 0; c = by_number.at(c).h.reply_next) {
      if (!chain.insert(c).second) {
        Problem(r, "the replies of message %u loop at %u", n, c);
        return;
      }
    }
    const auto want = children.find(n);
    // Sets are compared, so the order of the chain does not matter: replies 5 and 7 may be chained
    // either way round.
    if (chain != (want == children.end() ? std::set<uint32_t>{} : want->second)) {
      Problem(r, "the Reply1st/ReplyNext chain of message %u holds %zu message(s), %zu name it",
              n, chain.size(), want == children.end() ? size_t(0) : want->second.size());
      return;
    }
    if (!linked || m.reply.empty()) continue;
    const auto parents = by_msgid.find(m.reply);
    // An MSGID carried by two messages names no certain parent, and a message may have its own
    // MSGID as its REPLY; neither case demands a link.
    if (parents != by_msgid.end() && parents->second.size() == 1 &&
        parents->second[0] != n && m.h.reply_to != parents->second[0]) {
      Problem(r, "message %u replies to message %u but is not linked to it", n,
              parents->second[0]);
      return;
    }
  }
}

}  // namespace

JamBaseReport CheckJamBase(const std::string& base_path, bool linked) {
  JamBaseReport r;
  const std::vector<uint8_t> jhr = ReadBytes(base_path + ".jhr");
  const std::vector<uint8_t> jdt = ReadBytes(base_path + ".jdt");
  const std::vector<uint8_t> jdx = ReadBytes(base_path + ".jdx");
  JAMBASE b;
  if (jhr.size() < size_t(JAMBASE_SIZE) || DecodeJambase(jhr.data(), &b) != 0) {
    Problem(&r, "no header block");
    return r;
  }
  r.base_msg_num = b.base_msg_num;
  r.active_msgs = b.active_msgs;
  if (jdx.size() % JAMIDX_SIZE != 0) Problem(&r, "the index ends in part of a record");
  const uint32_t records = uint32_t(jdx.size() / JAMIDX_SIZE);
  r.next_number = b.base_msg_num + records;
  std::map<uint64_t, uint64_t> headers, texts;
  std::map<uint32_t, Message> by_number;
  std::unordered_set<std::string> tokens;
  for (uint32_t k = 0; k < records; ++k) {
    const uint32_t number = b.base_msg_num + k;
    JAMIDX x;
    DecodeJamidx(&jdx[size_t(k) * JAMIDX_SIZE], &x);
    if (JamidxEmpty(x)) continue;
    Message m;
    if (CheckJamhdrOffset(x.hdr_offset, jhr.size()) != JAMHDR_USABLE) {
      Problem(&r, "the index record of message %u names no header", number);
      break;
    }
    DecodeJamhdr(&jhr[x.hdr_offset], &m.h);
    const int check = CheckJamhdr(m.h, x.hdr_offset, number, jhr.size(), jdt.size());
    if (check != JAMHDR_USABLE) {
      Problem(&r, "the header of message %u at %u fails its check (%d)", number, x.hdr_offset,
              check);
      break;
    }
    // Widened to 64 bits so that the sum cannot wrap for an offset near the 32-bit limit.
    const uint64_t end = uint64_t(x.hdr_offset) + JAMHDR_SIZE + m.h.subfield_len;
    if (Overlaps(&headers, x.hdr_offset, end)) {
      Problem(&r, "the header of message %u overlaps another", number);
      break;
    }
    if (Overlaps(&texts, m.h.offset, uint64_t(m.h.offset) + m.h.txt_len)) {
      Problem(&r, "the text of message %u overlaps another", number);
      break;
    }
    JamSubfieldWalk walk = StartSubfieldWalk(&jhr[x.hdr_offset + JAMHDR_SIZE], m.h.subfield_len);
    JAMSUBFIELD sf;
    int found;
    while ((found = NextSubfield(&walk, &sf)) == JAMSUBFIELD_FOUND) {
      std::string data(reinterpret_cast<const char*>(sf.data), sf.dat_len);
      if (sf.lo_id == JAMSF_MSGID) m.msgid = data;
      if (sf.lo_id == JAMSF_REPLYID) m.reply = data;
    }
    if (found == JAMSUBFIELD_DAMAGED) {
      Problem(&r, "the subfields of message %u run past their header", number);
      break;
    }
    // Deleted messages have had their header and text checked by now, but they stay out of
    // by_number, so a link to one is reported like a link to a missing message.
    if (m.h.attribute & JAM_MSG_DELETED) continue;
    ++r.messages;
    const std::string token = TokenOf(std::string_view(
        reinterpret_cast<const char*>(jdt.data()) + m.h.offset, m.h.txt_len));
    if (!token.empty()) {
      if (!tokens.insert(token).second) Problem(&r, "token %s twice", token.c_str());
      r.tokens.push_back(token);
      r.numbers.push_back(number);
    }
    by_number[number] = m;
  }
  if (r.ok) CheckLinks(by_number, linked, &r);
  return r;
}

JamBuilder PackedJamBase(const JamBuilder& in, const std::vector<size_t>& kept) {
  JamBuilder b;
  // Only the header block is taken over, not the layout flags or last_read, so Build counts
  // active_msgs anew from the kept messages.
  b.base = in.base;
  ++b.base.mod_counter;
  std::vector<bool> keep(in.messages.size(), false);
  for (size_t k : kept) keep[k] = true;
  size_t first = 0;
  while (first < keep.size() && !keep[first]) ++first;
  // Leading dropped messages leave the index altogether: with base number 1 and messages 2 and 4
  // of five kept, first is 2, the base number becomes 3, and the index holds message 2, an empty
  // record and message 4. With none kept, the base number becomes the next free one.
  b.base.base_msg_num = in.base.base_msg_num + uint32_t(first);
  for (size_t k = first; k < in.messages.size(); ++k) {
    if (keep[k]) {
      b.Add(in.messages[k]);
    } else {
      b.AddAbsent();
    }
  }
  b.Build();
  return b;
}
