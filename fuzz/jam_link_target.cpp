// The JAM side of the message-base library and the JAM link of LINK: the
// input is the files of a base (see SplitJamInput), opened and read position
// by position through the library, compared with a plain reading of the
// format written here from its rules, and then linked with LinkArea.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/options.h"
#include "config/fido_config.h"
#include "fuzz_support.h"
#include "jam/formats.h"
#include "linker/extract_kludge.h"
#include "linker/link_area.h"
#include "msgbase/jam_area.h"
#include "platform/file_search.h"
#include "platform/le.h"

namespace {

// What the plain reading finds at one position.
struct RefMessage {
  int code = JAM_NO_MESSAGE;
  uint64_t offset = 0;  // of the header
  uint64_t end = 0;     // of its subfields
  bool has_msgid = false, has_reply = false;
  std::string msgid, reply;  // up to a NUL
};

struct RefBase {
  bool opens = false;
  uint32_t base_msg_num = 0;
  std::vector<RefMessage> messages;  // one per whole index record
};

// The value of a subfield as linking takes it: up to its first NUL.
std::string ValueOf(const uint8_t* p, uint32_t n) {
  const void* nul = memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p),
                     nul == nullptr ? n : size_t(static_cast<const uint8_t*>(nul) - p));
}

RefMessage ReadRefMessage(const JamInput& in, uint32_t number, uint32_t to_crc, uint32_t offset) {
  RefMessage m;
  if (to_crc == 0xFFFFFFFFu && offset == 0xFFFFFFFFu) return m;
  m.code = JAM_DAMAGED;
  m.offset = offset;
  const std::vector<uint8_t>& h = in.jhr;
  if (offset < 1024 || uint64_t(offset) + 76 > h.size()) return m;
  const uint8_t* p = h.data() + offset;
  if (memcmp(p, "JAM\0", 4) != 0) return m;
  const uint32_t sub_len = GetLe32(p + 8);
  if (uint64_t(offset) + 76 + sub_len > h.size()) return m;
  if (GetLe32(p + 48) != number) return m;
  if (uint64_t(GetLe32(p + 60)) + GetLe32(p + 64) > in.jdt.size()) return m;
  m.end = uint64_t(offset) + 76 + sub_len;
  if ((GetLe32(p + 52) & 0x80000000u) != 0) {
    m.code = JAM_DELETED;
    return m;
  }
  for (uint64_t at = 0; at < sub_len;) {
    if (sub_len - at < 8) return m;
    const uint8_t* sf = p + 76 + at;
    const uint32_t len = GetLe32(sf + 4);
    if (len > sub_len - at - 8) return m;
    const uint16_t lo = GetLe16(sf), hi = GetLe16(sf + 2);
    if (hi == 0 && lo == 4 && !m.has_msgid) {
      m.has_msgid = true;
      m.msgid = ValueOf(sf + 8, len);
    } else if (hi == 0 && lo == 5 && !m.has_reply) {
      m.has_reply = true;
      m.reply = ValueOf(sf + 8, len);
    }
    at += 8 + uint64_t(len);
  }
  m.code = JAM_FOUND;
  return m;
}

RefBase ReadReference(const JamInput& in) {
  RefBase r;
  const std::vector<uint8_t>& h = in.jhr;
  if (in.jdx_kind != KIND_FILE || in.jdt_kind != KIND_FILE || h.size() < 1024 ||
      memcmp(h.data(), "JAM\0", 4) != 0) {
    return r;
  }
  r.base_msg_num = GetLe32(h.data() + 20);
  const uint64_t n = in.jdx.size() / 8;
  if (r.base_msg_num == 0 || r.base_msg_num + n - 1 > 0xFFFFFFFFull) return r;
  r.opens = true;
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* rec = in.jdx.data() + k * 8;
    r.messages.push_back(
        ReadRefMessage(in, uint32_t(r.base_msg_num + k), GetLe32(rec), GetLe32(rec + 4)));
  }
  return r;
}

// Reads every position through the library and compares it with the plain
// reading.
int ReadEveryPosition(const std::string& base, const RefBase& ref, bool* opened) {
  MsgArea* area = OpenMessageArea(base.c_str(), MSGAREA_MODE_NORMAL, MSGTYPE_JAM);
  *opened = area != nullptr;
  if (*opened != ref.opens) {
    if (area != nullptr) area->ops->CloseMessageArea(area);
    return Broken("the base %s, where the format says it %s", *opened ? "opens" : "does not open",
                  ref.opens ? "opens" : "does not");
  }
  if (area == nullptr) return 0;
  int broken = 0;
  if (area->num_msg != ref.messages.size()) {
    broken = Broken("%u positions for %zu index records", area->num_msg, ref.messages.size());
  }
  for (uint32_t pos = 1; pos <= area->num_msg && broken == 0; ++pos) {
    const RefMessage& m = ref.messages[pos - 1];
    JamLinkInfo info;
    const int code = ReadJamLinkInfo(area, pos, &info);
    if (code != m.code) {
      broken = Broken("position %u reads as %d, where the format says %d", pos, code, m.code);
    } else if (info.number != ref.base_msg_num + pos - 1) {
      broken = Broken("position %u: number %u", pos, info.number);
    } else if (code == JAM_FOUND &&
               ((info.msgid != nullptr) != m.has_msgid || (info.reply != nullptr) != m.has_reply ||
                (m.has_msgid && ValueOf(info.msgid, info.msgid_len) != m.msgid) ||
                (m.has_reply && ValueOf(info.reply, info.reply_len) != m.reply) ||
                info.msgid_len > (m.has_msgid ? m.msgid.size() : 0) ||
                info.reply_len > (m.has_reply ? m.reply.size() : 0))) {
      broken = Broken("position %u: MSGID or REPLY differ from the subfields", pos);
    } else if (code == JAM_DAMAGED && info.damage == 0) {
      broken = Broken("position %u: damaged by a read that failed", pos);
    }
  }
  JamLinkInfo outside;
  if (broken == 0 && (ReadJamLinkInfo(area, 0, &outside) != JAM_NO_MESSAGE ||
                      ReadJamLinkInfo(area, area->num_msg + 1, &outside) != JAM_NO_MESSAGE)) {
    broken = Broken("a position outside 1..%u holds a message", area->num_msg);
  }
  area->ops->CloseMessageArea(area);
  return broken;
}

// True when the value takes part in linking: not empty, at most 100 bytes.
bool Linkable(bool has, const std::string& value) {
  return has && !value.empty() && value.size() < size_t(KLUDGE_VALUE_SIZE);
}

// LINK writes the 12 link bytes of headers that read whole, and ModCounter
// once when it wrote any; the links it leaves name messages of the base, and
// every reply that answers a message of the base is found in the chain of
// its ReplyTo, which is the highest message it answers (with -s: of those
// before it).
int CheckLinked(const JamInput& in, const RefBase& ref, const std::vector<uint8_t>& after) {
  const std::vector<uint8_t>& before = in.jhr;
  if (after.size() != before.size()) return Broken("header file changed its length");
  // A base of which more than half the messages are damaged has an index of
  // another base: it is not linked.
  uint64_t messages = 0, damaged = 0;
  for (const RefMessage& m : ref.messages) {
    messages += m.code != JAM_NO_MESSAGE ? 1 : 0;
    damaged += m.code == JAM_DAMAGED ? 1 : 0;
  }
  if (damaged * 2 > messages) {
    return after == before ? 0 : Broken("a base whose index is not its own was written");
  }
  std::vector<uint8_t> allowed(before.size(), 0);
  for (const RefMessage& m : ref.messages) {
    if (m.code != JAM_FOUND) continue;
    for (uint64_t p = m.offset + 24; p < m.offset + 36; ++p) allowed[p] = 1;
  }
  bool links_changed = false;
  for (size_t p = 0; p < before.size(); ++p) {
    if (before[p] == after[p] || (p >= 8 && p < 12)) continue;
    if (!allowed[p]) return Broken("byte %zu changed outside the links", p);
    links_changed = true;
  }
  const uint32_t counter = GetLe32(before.data() + 8), counter_after = GetLe32(after.data() + 8);
  if (counter_after != counter + (links_changed ? 1 : 0)) {
    return Broken("ModCounter %u became %u", counter, counter_after);
  }
  // Headers that overlap others share bytes: what one write leaves another
  // may change. The links are checked where no two headers overlap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const RefMessage& m : ref.messages) {
    if (m.code == JAM_FOUND || m.code == JAM_DELETED) spans.push_back({m.offset, m.end});
  }
  std::sort(spans.begin(), spans.end());
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].first < spans[k - 1].second) return 0;
  }
  const uint32_t base = ref.base_msg_num;
  const uint32_t n = uint32_t(ref.messages.size());
  auto code_of = [&](uint32_t number) {
    return number < base || number - base >= n ? JAM_NO_MESSAGE : ref.messages[number - base].code;
  };
  auto link = [&](uint32_t pos, int k) {
    return GetLe32(after.data() + ref.messages[pos].offset + 24 + 4 * k);
  };
  for (uint32_t j = 0; j < n; ++j) {
    const RefMessage& m = ref.messages[j];
    if (m.code != JAM_FOUND) continue;
    for (int k = 0; k < 3; ++k) {
      const int code = link(j, k) == 0 ? JAM_FOUND : code_of(link(j, k));
      if (code != JAM_FOUND && code != JAM_DAMAGED) {
        return Broken("message %u: link %d names %u, no message", base + j, k, link(j, k));
      }
    }
    if (!Linkable(m.has_reply, m.reply)) continue;
    uint32_t parent = n;
    for (uint32_t i = 0; i < (in.fast ? j : n); ++i) {
      const RefMessage& p = ref.messages[i];
      if (i != j && p.code == JAM_FOUND && Linkable(p.has_msgid, p.msgid) && p.msgid == m.reply) {
        parent = i;
      }
    }
    if (parent == n) continue;
    if (link(j, 0) != base + parent) {
      return Broken("message %u answers %u, not %u", base + j, base + parent, link(j, 0));
    }
    uint32_t at = link(parent, 1), last = 0, steps = 0;
    while (at != 0 && at != base + j && at > last && ++steps <= n) {
      last = at;
      if (code_of(at) != JAM_FOUND) break;
      at = link(at - base, 2);
    }
    if (at != base + j) {
      return Broken("message %u is not in the chain of %u", base + j, base + parent);
    }
  }
  return 0;
}

}  // namespace

int FuzzJamLink(const uint8_t* bytes, size_t size) {
  ForgetFolderListings();  // each input is a run of its own
  const JamInput input = SplitJamInput(bytes, size);
  const std::string base = ScratchDir() + "/jam";
  PlaceFile(base + ".jhr", KIND_FILE, input.jhr);
  PlaceFile(base + ".jdx", input.jdx_kind, input.jdx);
  PlaceFile(base + ".jdt", input.jdt_kind, input.jdt);
  const RefBase ref = ReadReference(input);
  bool opened = false;
  int broken = ReadEveryPosition(base, ref, &opened);

  Options options{};
  options.flags = OPT_VERBOSE | (input.fast ? OPT_FAST : 0);
  LinkArea(&options, "FUZZ.JAM", base.c_str(), STORAGE_JAM, DiscardLog());
  if (broken == 0 && input.jdx_kind == KIND_FILE && ReadWholeFile(base + ".jdx") != input.jdx) {
    broken = Broken("the index changed");
  }
  if (broken == 0 && input.jdt_kind == KIND_FILE && ReadWholeFile(base + ".jdt") != input.jdt) {
    broken = Broken("the text file changed");
  }
  const std::vector<uint8_t> after = ReadWholeFile(base + ".jhr");
  if (broken == 0 && !opened && after != input.jhr) broken = Broken("a base that does not open changed");
  if (broken == 0 && opened) broken = CheckLinked(input, ref, after);
  return broken;
}
