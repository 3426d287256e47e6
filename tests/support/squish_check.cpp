#include "support/squish_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "squish/formats.h"

namespace {

struct Files {
  FILE* sqd = nullptr;
  FILE* sqi = nullptr;
  int64_t sqd_size = 0;
  int64_t sqi_size = 0;
};

// Keeps the first problem only: later ones are often its consequences.
void Problem(BaseReport* r, const char* format, ...) {
  if (!r->ok) return;
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  r->ok = false;
  r->problem = text;
}

int64_t FileSize(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return int64_t(ftello(f));
}

int ReadAt(FILE* f, int64_t ofs, void* buf, size_t size) {
  if (fseeko(f, off_t(ofs), SEEK_SET) != 0) return 1;
  return fread(buf, 1, size, f) == size ? 0 : 1;
}

// The value of the first "TOKEN:" line of a message text, or "" without one.
std::string TokenOf(const std::string& text) {
  static const char kTag[] = "TOKEN:";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(std::string("\r\n\0", 3), at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, sizeof kTag - 1, kTag) == 0) {
      return text.substr(at + sizeof kTag - 1, end - at - (sizeof kTag - 1));
    }
    at = end + 1;
  }
  return "";
}

// Walks the chain; fills `frames` and `umsgids` in chain order.
void WalkChain(const Files& f, const SQBASE& b, BaseReport* r, std::vector<FOFS>* frames,
               std::vector<UMSGID>* umsgids) {
  std::unordered_set<FOFS> seen;
  std::unordered_map<std::string, size_t> token_at;
  FOFS prev = 0;
  for (FOFS cur = b.begin_frame; cur != 0;) {
    size_t k = frames->size() + 1;  // message number
    if (cur < SQBASE_SIZE || int64_t(cur) + SQHDR_SIZE > f.sqd_size) {
      return Problem(r, "message %zu: frame 0x%x outside the data file (%lld bytes)", k,
                     unsigned(cur), (long long)f.sqd_size);
    }
    if (!seen.insert(cur).second) {
      return Problem(r, "message %zu: the chain loops back to frame 0x%x", k, unsigned(cur));
    }
    uint8_t raw[SQHDR_SIZE];
    SQHDR h;
    if (ReadAt(f.sqd, cur, raw, sizeof raw) != 0) {
      return Problem(r, "message %zu: cannot read frame 0x%x", k, unsigned(cur));
    }
    if (DecodeSqhdr(raw, &h) != 0) {
      return Problem(r, "message %zu: frame 0x%x has id 0x%08x", k, unsigned(cur), h.id);
    }
    if (h.frame_type != FRAME_NORMAL) {
      Problem(r, "message %zu: frame 0x%x has frame_type %u", k, unsigned(cur), h.frame_type);
    }
    if (h.prev_frame != prev) {
      Problem(r, "message %zu: frame 0x%x has prev_frame 0x%x, not 0x%x", k, unsigned(cur),
              unsigned(h.prev_frame), unsigned(prev));
    }
    if (h.msg_length < uint32_t(XMSG_SIZE) || h.msg_length > h.frame_length ||
        h.clen > h.msg_length - XMSG_SIZE ||
        int64_t(cur) + SQHDR_SIZE + h.frame_length > f.sqd_size) {
      return Problem(r, "message %zu: frame 0x%x has lengths %u/%u/%u beyond its frame or file",
                     k, unsigned(cur), h.frame_length, h.msg_length, h.clen);
    }
    std::vector<uint8_t> msg(h.msg_length);
    if (ReadAt(f.sqd, int64_t(cur) + SQHDR_SIZE, msg.data(), msg.size()) != 0) {
      return Problem(r, "message %zu: cannot read frame 0x%x", k, unsigned(cur));
    }
    XMSG x;
    DecodeXmsg(msg.data(), &x);
    frames->push_back(cur);
    umsgids->push_back(x.umsgid);
    std::string text(msg.begin() + XMSG_SIZE + h.clen, msg.end());
    std::string token = TokenOf(text);
    if (!token.empty()) {
      auto [it, fresh] = token_at.emplace(token, k);
      if (!fresh) Problem(r, "token %s in messages %zu and %zu", token.c_str(), it->second, k);
      r->tokens.push_back(token);
    }
    prev = cur;
    cur = h.next_frame;
  }
}

}  // namespace

BaseReport CheckBase(const std::string& base_path) {
  BaseReport r{true, "", {}, 0};
  Files f;
  f.sqd = fopen((base_path + ".SQD").c_str(), "rb");
  f.sqi = fopen((base_path + ".SQI").c_str(), "rb");
  if (f.sqd == nullptr || f.sqi == nullptr) {
    Problem(&r, "cannot open %s", f.sqd == nullptr ? ".SQD" : ".SQI");
  } else {
    f.sqd_size = FileSize(f.sqd);
    f.sqi_size = FileSize(f.sqi);
  }
  uint8_t raw[SQBASE_SIZE];
  SQBASE b{};
  if (r.ok && (f.sqd_size < SQBASE_SIZE || ReadAt(f.sqd, 0, raw, sizeof raw) != 0)) {
    Problem(&r, "data file shorter than its header");
  }
  std::vector<FOFS> frames;
  std::vector<UMSGID> umsgids;
  if (r.ok) {
    DecodeSqbase(raw, &b);
    r.num_msg = b.num_msg;
    if (b.end_frame < SQBASE_SIZE || int64_t(b.end_frame) > f.sqd_size) {
      Problem(&r, "end_frame 0x%x outside the data file (%lld bytes)", unsigned(b.end_frame),
              (long long)f.sqd_size);
    }
    WalkChain(f, b, &r, &frames, &umsgids);
    if (frames.size() != b.num_msg) {
      Problem(&r, "the chain holds %zu messages, num_msg says %u", frames.size(), b.num_msg);
    }
    FOFS last = frames.empty() ? 0 : frames.back();
    if (b.last_frame != last) {
      Problem(&r, "last_frame is 0x%x, the chain ends at 0x%x", unsigned(b.last_frame),
              unsigned(last));
    }
    for (size_t i = 1; i < umsgids.size(); ++i) {
      if (umsgids[i] <= umsgids[i - 1]) {
        Problem(&r, "message %zu: umsgid %u does not rise above %u", i + 1, umsgids[i],
                umsgids[i - 1]);
      }
    }
    if (!umsgids.empty() && b.uid <= umsgids.back()) {
      Problem(&r, "uid %u is not above umsgid %u", b.uid, umsgids.back());
    }
  }
  if (r.ok && f.sqi_size != int64_t(b.num_msg) * SQIDX_SIZE) {
    Problem(&r, "index holds %lld bytes, num_msg %u needs %lld", (long long)f.sqi_size,
            b.num_msg, (long long)b.num_msg * SQIDX_SIZE);
  }
  if (r.ok) {
    std::vector<uint8_t> index(size_t(f.sqi_size));
    if (!index.empty() && ReadAt(f.sqi, 0, index.data(), index.size()) != 0) {
      Problem(&r, "cannot read the index");
    }
    for (size_t k = 0; r.ok && k < frames.size(); ++k) {
      SQIDX x;
      DecodeSqidx(&index[k * SQIDX_SIZE], &x);
      if (x.ofs != frames[k] || x.umsgid != umsgids[k]) {
        Problem(&r, "index record %zu names 0x%x umsgid %u; message %zu is 0x%x umsgid %u", k,
                unsigned(x.ofs), x.umsgid, k + 1, unsigned(frames[k]), umsgids[k]);
      }
    }
  }
  if (f.sqd != nullptr) fclose(f.sqd);
  if (f.sqi != nullptr) fclose(f.sqi);
  return r;
}
