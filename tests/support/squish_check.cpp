#include "support/squish_check.h"

#include <fcntl.h>     // open
#include <sys/mman.h>  // mmap
#include <sys/stat.h>  // fstat
#include <unistd.h>    // close

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "squish/formats.h"
#include "support/files.h"

// The data file is mapped and walked in place, the index read whole: the
// live-system tests check bases of 20,000 messages (11 MB) after every run,
// and a read per frame, a copy of every text and a string per line cost more
// than the runs themselves.

namespace {

// A file mapped for reading. REQUIRES: nobody cuts the file short while it
// is mapped (the checker looks at bases at rest).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    opened_ = true;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(at);
        size_ = size_t(st.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool opened() const { return opened_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }  // 0 for an empty file, or one that could not be mapped

 private:
  bool opened_ = false;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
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

// The value of the first "TOKEN:" line of a message text, or "" without one.
// Lines end at CR, LF or NUL.
std::string_view TokenOf(std::string_view text) {
  static constexpr std::string_view kTag = "TOKEN:";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(std::string_view("\r\n\0", 3), at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.substr(0, kTag.size()) == kTag) return line.substr(kTag.size());
    at = end + 1;
  }
  return {};
}

// Walks the chain of `sqd`; fills `frames` and `umsgids` in chain order.
void WalkChain(const MappedFile& sqd, const SQBASE& b, BaseReport* r, std::vector<FOFS>* frames,
               std::vector<UMSGID>* umsgids) {
  const int64_t size = int64_t(sqd.size());
  std::unordered_set<FOFS> seen;
  std::unordered_map<std::string_view, size_t> token_at;  // views into `sqd`
  FOFS prev = 0;
  for (FOFS cur = b.begin_frame; cur != 0;) {
    size_t k = frames->size() + 1;  // message number
    if (cur < SQBASE_SIZE || int64_t(cur) + SQHDR_SIZE > size) {
      return Problem(r, "message %zu: frame 0x%x outside the data file (%lld bytes)", k,
                     unsigned(cur), (long long)size);
    }
    if (!seen.insert(cur).second) {
      return Problem(r, "message %zu: the chain loops back to frame 0x%x", k, unsigned(cur));
    }
    SQHDR h;
    if (DecodeSqhdr(sqd.data() + cur, &h) != 0) {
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
        int64_t(cur) + SQHDR_SIZE + h.frame_length > size) {
      return Problem(r, "message %zu: frame 0x%x has lengths %u/%u/%u beyond its frame or file",
                     k, unsigned(cur), h.frame_length, h.msg_length, h.clen);
    }
    const uint8_t* msg = sqd.data() + cur + SQHDR_SIZE;
    XMSG x;
    DecodeXmsg(msg, &x);
    frames->push_back(cur);
    umsgids->push_back(x.umsgid);
    const size_t text_at = size_t(XMSG_SIZE) + h.clen;
    std::string_view token = TokenOf(std::string_view(
        reinterpret_cast<const char*>(msg) + text_at, h.msg_length - text_at));
    if (!token.empty()) {
      auto [it, fresh] = token_at.emplace(token, k);
      if (!fresh) {
        Problem(r, "token %.*s in messages %zu and %zu", int(token.size()), token.data(),
                it->second, k);
      }
      r->tokens.emplace_back(token);
    }
    prev = cur;
    cur = h.next_frame;
  }
}

}  // namespace

BaseReport CheckBase(const std::string& base_path) {
  BaseReport r{true, "", {}, 0};
  const MappedFile sqd(base_path + ".SQD");
  const std::string sqi_path = base_path + ".SQI";
  if (!sqd.opened() || !FileExists(sqi_path)) {
    Problem(&r, "cannot open %s", sqd.opened() ? ".SQI" : ".SQD");
    return r;
  }
  const std::vector<uint8_t> sqi = ReadBytes(sqi_path);
  if (sqd.size() < size_t(SQBASE_SIZE)) {
    Problem(&r, "data file shorter than its header");
    return r;
  }
  SQBASE b{};
  DecodeSqbase(sqd.data(), &b);
  r.num_msg = b.num_msg;
  if (b.end_frame < SQBASE_SIZE || int64_t(b.end_frame) > int64_t(sqd.size())) {
    Problem(&r, "end_frame 0x%x outside the data file (%lld bytes)", unsigned(b.end_frame),
            (long long)sqd.size());
  }
  std::vector<FOFS> frames;
  std::vector<UMSGID> umsgids;
  WalkChain(sqd, b, &r, &frames, &umsgids);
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
  if (r.ok && sqi.size() != size_t(b.num_msg) * SQIDX_SIZE) {
    Problem(&r, "index holds %zu bytes, num_msg %u needs %lld", sqi.size(), b.num_msg,
            (long long)b.num_msg * SQIDX_SIZE);
  }
  for (size_t k = 0; r.ok && k < frames.size(); ++k) {
    SQIDX x;
    DecodeSqidx(&sqi[k * SQIDX_SIZE], &x);
    if (x.ofs != frames[k] || x.umsgid != umsgids[k]) {
      Problem(&r, "index record %zu names 0x%x umsgid %u; message %zu is 0x%x umsgid %u", k,
              unsigned(x.ofs), x.umsgid, k + 1, unsigned(frames[k]), umsgids[k]);
    }
  }
  return r;
}
