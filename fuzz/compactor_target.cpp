// The compactor on an arbitrary data file, with the invariants of a packed
// base checked on every success.
#include <fcntl.h>   // open
#include <unistd.h>  // ftruncate, pwrite, close

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/options.h"
#include "fuzz_support.h"
#include "packer/compactor.h"
#include "packer/retention.h"
#include "platform/clock.h"
#include "platform/le.h"
#include "squish/formats.h"

namespace {

// The bytes of the base header that a pack carries over unchanged: len and
// rsvd1, skip_msg and high_water, base, max_msg, keep_days, sz_sqhdr, rsvd2.
struct Span {
  int ofs, len;
};
const Span kCarried[] = {{0, 4}, {12, 8}, {24, 80}, {124, 132}};

// Byte 132 (the first of rsvd2, carried over and never read) chooses the
// options, so that the fuzzer reaches every path with the same input layout:
// bit 0 -u, bit 1 -d, bit 2 a stretched file (below).
const int OPTIONS_BYTE = 132;

// A stretched input stands for a data file of megabytes: its last 8 bytes are
// not part of the file but say where (32 bits, cut to the length of the rest)
// to insert how many zero bytes (32 bits, modulo STRETCH_LIMIT), left as a
// hole in the file. So frames can lie far apart and messages be larger than
// the compactor's windows of 1 MB.
const uint32_t STRETCH_LIMIT = (2u << 20) + 4096;

struct Stretch {
  size_t at = 0, zeros = 0, kept = 0;  // kept: bytes of the input in the file
};

Stretch StretchOf(const uint8_t* data, size_t size) {
  Stretch st;
  st.kept = size;
  if (size >= size_t(OPTIONS_BYTE) + 1 + 8 && (data[OPTIONS_BYTE] & 4) != 0) {
    st.kept = size - 8;
    st.at = std::min<size_t>(GetLe32(data + st.kept), st.kept);
    st.zeros = GetLe32(data + st.kept + 4) % STRETCH_LIMIT;
  }
  return st;
}

// Writes the data file; returns its bytes.
std::vector<uint8_t> WriteDataFile(const std::string& path, const uint8_t* data, const Stretch& st) {
  if (st.zeros == 0) {
    WriteWholeFile(path, data, st.kept);
    return std::vector<uint8_t>(data, data + st.kept);
  }
  WriteWholeFile(path, data, st.at);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(st.at + st.zeros)) != 0 ||
      pwrite(fd, data + st.at, st.kept - st.at, off_t(st.at + st.zeros)) !=
          ssize_t(st.kept - st.at)) {
    perror(path.c_str());
    abort();
  }
  close(fd);
  std::vector<uint8_t> bytes(data, data + st.at);
  bytes.resize(st.at + st.zeros, 0);
  bytes.insert(bytes.end(), data + st.at, data + st.kept);
  return bytes;
}

int CheckPacked(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
                const std::vector<uint8_t>& index) {
  if (out.size() < size_t(SQBASE_SIZE)) return Broken("packed file shorter than its header");
  SQBASE old_base, b;
  DecodeSqbase(in.data(), &old_base);
  DecodeSqbase(out.data(), &b);
  for (const Span& s : kCarried) {
    if (memcmp(in.data() + s.ofs, out.data() + s.ofs, size_t(s.len)) != 0) {
      return Broken("header bytes %d-%d not carried over", s.ofs, s.ofs + s.len - 1);
    }
  }
  if (uint64_t(uint32_t(b.end_frame)) != out.size()) {
    return Broken("end_frame %08x, length %zu", unsigned(b.end_frame), out.size());
  }
  if (b.free_frame != 0 || b.last_free_frame != 0) return Broken("free chain not empty");
  if (b.high_msg != b.num_msg) return Broken("high_msg %u, num_msg %u", b.high_msg, b.num_msg);
  // A count below the chain's is repaired: the chain decides, within what the
  // old file can hold.
  const uint64_t fit = in.size() > size_t(SQBASE_SIZE)
                           ? (in.size() - SQBASE_SIZE) / (SQHDR_SIZE + XMSG_SIZE)
                           : 0;
  if (b.num_msg > fit) return Broken("more messages than the old file can hold");
  if (b.uid < old_base.uid) return Broken("uid lowered");
  if (index.size() != size_t(b.num_msg) * SQIDX_SIZE) {
    return Broken("index of %zu bytes for %u messages", index.size(), b.num_msg);
  }
  if (b.num_msg == 0) {
    if (b.begin_frame != 0 || b.last_frame != 0 || out.size() != size_t(SQBASE_SIZE)) {
      return Broken("empty base with frames");
    }
    return b.uid == 0 ? Broken("uid 0") : 0;
  }
  if (b.begin_frame != SQBASE_SIZE) return Broken("begin_frame %08x", unsigned(b.begin_frame));

  // The chain: frames back to back from 256 in file order, linked both ways.
  uint64_t expect = SQBASE_SIZE;
  uint64_t prev = 0;
  UMSGID last_umsgid = 0;
  uint32_t count = 0;
  uint64_t at = uint64_t(uint32_t(b.begin_frame));
  while (at != 0) {
    if (count == b.num_msg) return Broken("chain longer than num_msg %u", b.num_msg);
    if (at != expect) return Broken("frame %u at %llx, not %llx", count, (unsigned long long)at, (unsigned long long)expect);
    if (at + SQHDR_SIZE + XMSG_SIZE > out.size()) return Broken("frame %u runs past the end", count);
    SQHDR h;
    if (DecodeSqhdr(out.data() + at, &h) != 0) return Broken("frame %u: bad id", count);
    if (h.frame_type != FRAME_NORMAL) return Broken("frame %u: type %u", count, h.frame_type);
    if (uint64_t(uint32_t(h.prev_frame)) != prev) return Broken("frame %u: prev_frame %08x", count, unsigned(h.prev_frame));
    if (h.frame_length != h.msg_length) return Broken("frame %u: spare space kept", count);
    if (h.msg_length < uint32_t(XMSG_SIZE)) return Broken("frame %u: message shorter than its header", count);
    if (at + SQHDR_SIZE + h.msg_length > out.size()) return Broken("frame %u: message runs past the end", count);
    const uint8_t* msg = out.data() + at + SQHDR_SIZE;
    UMSGID umsgid = GetLe32(msg + XMSG_UMSGID_OFS);
    if (umsgid <= last_umsgid) return Broken("frame %u: umsgid %08x after %08x", count, umsgid, last_umsgid);
    if (umsgid >= b.uid) return Broken("frame %u: umsgid %08x not below uid %08x", count, umsgid, b.uid);
    const uint8_t* rec = index.data() + size_t(count) * SQIDX_SIZE;
    if (GetLe32(rec) != at || GetLe32(rec + 4) != umsgid || GetLe32(rec + 8) != SquishHash(msg)) {
      return Broken("index record %u does not match its frame", count);
    }
    last_umsgid = umsgid;
    prev = at;
    expect = at + SQHDR_SIZE + h.msg_length;
    at = uint64_t(uint32_t(h.next_frame));
    ++count;
  }
  if (count != b.num_msg) return Broken("chain of %u frames, num_msg %u", count, b.num_msg);
  if (uint64_t(uint32_t(b.last_frame)) != prev) return Broken("last_frame is not the last frame");
  if (expect != out.size()) return Broken("bytes after the last frame");
  return 0;
}

}  // namespace

int FuzzCompactor(const uint8_t* data, size_t size) {
  const std::string dir = ScratchDir();
  const std::string in_path = dir + "/in.SQD", tmp_path = dir + "/out.TMP", tmi_path = dir + "/out.TMI";
  const std::vector<uint8_t> input = WriteDataFile(in_path, data, StretchOf(data, size));
  Options options{};
  if (size > size_t(OPTIONS_BYTE)) {
    if (data[OPTIONS_BYTE] & 1) options.flags |= OPT_KEEP_UNSENT;
    if (data[OPTIONS_BYTE] & 2) options.flags |= OPT_DEBUG;
  }
  // "Today" is fixed, so that an input is judged the same on every run.
  SetCurrentDateForTesting(10, 3, 2024);

  FILE* in = fopen(in_path.c_str(), "rb");
  FILE* tmp = fopen(tmp_path.c_str(), "wb");
  FILE* tmi = fopen(tmi_path.c_str(), "wb");
  if (in == nullptr || tmp == nullptr || tmi == nullptr) abort();
  uint8_t header[SQBASE_SIZE];
  int rc = CopyBaseHeader(fileno(in), tmp, DiscardLog(), header);
  if (rc == 0) rc = CompactBase(fileno(in), tmp, tmi, DiscardLog(), header, options);
  fclose(in);
  bool closed = fclose(tmp) == 0;
  closed = fclose(tmi) == 0 && closed;
  SetCurrentDateForTesting(0, 0, 0);

  int broken = 0;
  if (ReadWholeFile(in_path) != input) {
    broken = Broken("the data file changed");
  } else if (rc != 0 && rc != 1) {
    broken = Broken("CompactBase gave %d", rc);
  } else if (rc == 0 && !closed) {
    broken = Broken("temporary files not written");
  } else if (rc == 0) {
    broken = CheckPacked(input, ReadWholeFile(tmp_path), ReadWholeFile(tmi_path));
  }
  return broken;
}
