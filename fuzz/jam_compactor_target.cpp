// The JAM compactor on the files of an arbitrary base (see SplitJamInput):
// every packed base is checked against a plain reading of the old one,
// written here from the format's rules, and a base said to need no packing
// must pack into itself.
//
// The pack's options come from the old header block's reserved bytes, which
// it carries over and never reads: byte 0 bit 0 -u, bit 1 -killRead; byte 1
// the purge age in days; byte 2 the largest message count. "Today" is fixed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/options.h"
#include "fuzz_support.h"
#include "jam/formats.h"
#include "packer/jam_compactor.h"
#include "platform/clock.h"
#include "platform/le.h"

namespace {

const int OPTIONS_AT = 24;  // the first reserved byte of the header block

// A message of the old base, as a plain reading finds it.
struct OldMessage {
  bool usable = false;  // every check passed
  bool deleted = false;
  uint32_t offset = 0;  // of its header
  uint32_t sub_len = 0;
};

OldMessage ReadOld(const JamInput& in, uint32_t number, const uint8_t* rec) {
  OldMessage m;
  const uint32_t to_crc = GetLe32(rec), offset = GetLe32(rec + 4);
  if (to_crc == 0xFFFFFFFFu && offset == 0xFFFFFFFFu) return m;
  const std::vector<uint8_t>& h = in.jhr;
  if (offset < 1024 || uint64_t(offset) + 76 > h.size()) return m;
  const uint8_t* p = h.data() + offset;
  if (memcmp(p, "JAM\0", 4) != 0) return m;
  m.deleted = (GetLe32(p + 52) & 0x80000000u) != 0;
  m.offset = offset;
  m.sub_len = GetLe32(p + 8);
  if (uint64_t(offset) + 76 + m.sub_len > h.size()) return m;
  if (GetLe32(p + 48) != number) return m;
  if (uint64_t(GetLe32(p + 60)) + GetLe32(p + 64) > in.jdt.size()) return m;
  for (uint64_t at = 0; at < m.sub_len;) {
    if (m.sub_len - at < 8) return m;
    const uint32_t len = GetLe32(p + 76 + at + 4);
    if (len > m.sub_len - at - 8) return m;
    at += 8 + uint64_t(len);
  }
  m.usable = true;
  return m;
}

int CheckPacked(const JamInput& in, const Options& options, const std::vector<uint8_t>& jhr,
                const std::vector<uint8_t>& jdt, const std::vector<uint8_t>& jdx) {
  const uint32_t old_base = GetLe32(in.jhr.data() + 20);
  const uint32_t old_records = uint32_t(in.jdx.size() / 8);
  std::map<uint32_t, OldMessage> old;  // by number, those that may be kept
  for (uint32_t k = 0; k < old_records; ++k) {
    OldMessage m = ReadOld(in, old_base + k, in.jdx.data() + size_t(k) * 8);
    if (m.usable && !m.deleted) old[old_base + k] = m;
  }
  if (jhr.size() < 1024 || memcmp(jhr.data(), "JAM\0", 4) != 0) return Broken("no header block");
  if (memcmp(jhr.data() + 4, in.jhr.data() + 4, 4) != 0 ||
      memcmp(jhr.data() + 16, in.jhr.data() + 16, 4) != 0 ||
      memcmp(jhr.data() + 24, in.jhr.data() + 24, 1000) != 0) {
    return Broken("header block bytes not carried over");
  }
  if (GetLe32(jhr.data() + 8) != GetLe32(in.jhr.data() + 8) + 1) return Broken("mod_counter");
  if (jdx.size() % 8 != 0) return Broken("index of %zu bytes", jdx.size());
  const uint32_t base = GetLe32(jhr.data() + 20);
  const uint32_t records = uint32_t(jdx.size() / 8);
  if (uint64_t(base) + records != uint64_t(old_base) + old_records) {
    return Broken("the next number moved: %u + %u, was %u + %u", base, records, old_base,
                  old_records);
  }
  // Every kept message: usable and not deleted in the old base, copied whole
  // but for its links and text offset, back to back in number order.
  std::map<uint32_t, uint32_t> kept;  // number -> new header offset
  uint64_t next_header = 1024, next_text = 0;
  for (uint32_t k = 0; k < records; ++k) {
    const uint32_t number = base + k;
    const uint8_t* rec = jdx.data() + size_t(k) * 8;
    if (GetLe32(rec) == 0xFFFFFFFFu && GetLe32(rec + 4) == 0xFFFFFFFFu) continue;
    const auto o = old.find(number);
    if (o == old.end()) return Broken("message %u kept, but was not a message to keep", number);
    const uint8_t* was = in.jhr.data() + o->second.offset;
    if (GetLe32(rec) != GetLe32(in.jdx.data() + size_t(number - old_base) * 8)) {
      return Broken("message %u: to_crc changed", number);
    }
    if (GetLe32(rec + 4) != next_header) return Broken("message %u: header not next", number);
    const uint64_t size = 76 + uint64_t(o->second.sub_len);
    if (next_header + size > jhr.size()) return Broken("message %u: header past the file", number);
    const uint8_t* now = jhr.data() + next_header;
    if (memcmp(now, was, 24) != 0 || memcmp(now + 36, was + 36, 24) != 0 ||
        memcmp(now + 64, was + 64, 12) != 0 || memcmp(now + 76, was + 76, o->second.sub_len) != 0) {
      return Broken("message %u: header or subfields changed", number);
    }
    const uint32_t txt_len = GetLe32(was + 64);
    if (GetLe32(now + 60) != next_text || next_text + txt_len > jdt.size() ||
        (txt_len != 0 &&
         memcmp(jdt.data() + next_text, in.jdt.data() + GetLe32(was + 60), txt_len) != 0)) {
      return Broken("message %u: text not next, or changed", number);
    }
    kept[number] = uint32_t(next_header);
    next_header += size;
    next_text += txt_len;
  }
  if (next_header != jhr.size() || next_text != jdt.size()) return Broken("bytes past the last");
  if (GetLe32(jhr.data() + 12) != kept.size()) return Broken("active_msgs %u", GetLe32(jhr.data() + 12));
  if (!kept.empty() && kept.begin()->first != base) return Broken("base_msg_num not the first kept");
  // Without rules every message that may be kept is; -$m keeps no more.
  const bool rules = options.purge_days != 0 || options.max_msgs != 0 || options.kill_read;
  if (!rules && kept.size() != old.size()) return Broken("%zu of %zu kept", kept.size(), old.size());
  if (options.max_msgs != 0 && kept.size() > options.max_msgs) return Broken("over -$m");
  // Links: to kept messages only, and those that named one unchanged.
  for (const auto& [number, at] : kept) {
    const uint8_t* now = jhr.data() + at;
    const uint8_t* was = in.jhr.data() + old.at(number).offset;
    for (int link = 0; link < 3; ++link) {
      const uint32_t to = GetLe32(now + 24 + 4 * link), before = GetLe32(was + 24 + 4 * link);
      if (to != 0 && kept.count(to) == 0) return Broken("message %u links to %u, gone", number, to);
      if (kept.count(before) != 0 && to != before) {
        return Broken("message %u: link %d to %u, kept, changed to %u", number, link, before, to);
      }
      if (link == 0 && to != before && to != 0) return Broken("message %u: ReplyTo moved", number);
    }
  }
  return 0;
}

// Packs the base at `dir`/B into `dir`/out.*; returns CompactJamBase's result.
int Pack(const std::string& dir, const Options& options, bool* unchanged) {
  const int jhr = open((dir + "/B.jhr").c_str(), O_RDONLY);
  const int jdt = open((dir + "/B.jdt").c_str(), O_RDONLY);
  const int jdx = open((dir + "/B.jdx").c_str(), O_RDONLY);
  FILE* out[3] = {fopen((dir + "/out.jhr").c_str(), "wb"), fopen((dir + "/out.jdt").c_str(), "wb"),
                  fopen((dir + "/out.jdx").c_str(), "wb")};
  if (jhr < 0 || jdt < 0 || jdx < 0 || out[0] == nullptr || out[1] == nullptr ||
      out[2] == nullptr) {
    abort();
  }
  JamCompaction* judged = nullptr;
  int rc = JudgeJamBase(jhr, jdt, jdx, "B.jhr", DiscardLog(), options, &judged);
  *unchanged = rc == 0 && JamBaseUnchanged(judged);
  if (rc == 0) rc = WriteJamBase(judged, out[0], out[1], out[2]);
  FreeJamCompaction(judged);
  bool closed = true;
  for (FILE* f : out) closed = fclose(f) == 0 && closed;
  close(jhr);
  close(jdt);
  close(jdx);
  return rc == 0 && !closed ? -1 : rc;
}

}  // namespace

int FuzzJamCompactor(const uint8_t* data, size_t size) {
  const JamInput in = SplitJamInput(data, size);
  // The pack job packs no base without its index and text file.
  if (in.jdx_kind != KIND_FILE || in.jdt_kind != KIND_FILE) return 0;
  const std::string dir = ScratchDir();
  WriteWholeFile(dir + "/B.jhr", in.jhr);
  WriteWholeFile(dir + "/B.jdt", in.jdt);
  WriteWholeFile(dir + "/B.jdx", in.jdx);
  Options options{};
  if (in.jhr.size() >= size_t(OPTIONS_AT) + 3) {
    const uint8_t* o = in.jhr.data() + OPTIONS_AT;
    if (o[0] & 1) options.flags |= OPT_KEEP_UNSENT;
    options.kill_read = (o[0] & 2) != 0;
    options.purge_days = o[1];
    options.max_msgs = o[2];
  }
  SetCurrentDateForTesting(10, 3, 2024);
  bool unchanged = false;
  const int rc = Pack(dir, options, &unchanged);
  SetCurrentDateForTesting(0, 0, 0);

  int broken = 0;
  const std::vector<uint8_t> jhr = ReadWholeFile(dir + "/out.jhr");
  const std::vector<uint8_t> jdt = ReadWholeFile(dir + "/out.jdt");
  const std::vector<uint8_t> jdx = ReadWholeFile(dir + "/out.jdx");
  if (ReadWholeFile(dir + "/B.jhr") != in.jhr || ReadWholeFile(dir + "/B.jdt") != in.jdt ||
      ReadWholeFile(dir + "/B.jdx") != in.jdx) {
    broken = Broken("the base changed");
  } else if (rc != 0 && rc != 1) {
    broken = Broken("the compaction gave %d", rc);
  } else if (rc == 0) {
    broken = CheckPacked(in, options, jhr, jdt, jdx);
    // A base said to need no packing packs into itself, but for mod_counter.
    if (broken == 0 && unchanged) {
      std::vector<uint8_t> same = in.jhr;
      memcpy(same.data() + 8, jhr.data() + 8, 4);
      if (same != jhr || in.jdt != jdt || in.jdx != jdx) {
        broken = Broken("a base said to need no packing changed");
      }
    }
  }
  return broken;
}
