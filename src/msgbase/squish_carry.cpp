/*
 * Carries late mail in two passes that share a CarryPlan. PlanCarry writes to no file: it walks
 * the old chain, picks the messages and works out in memory how the live header will grow.
 * WriteCarry starts from the same saved header and repeats the same offset and uid arithmetic, so
 * its frames land where the planned header says; a change to one loop needs the same change in the
 * other. ForEachMessage walks the old file for the plan and the live file for the index. The
 * functions at the end fit this to MailCarrier.
 */
#include "msgbase/squish_carry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include "platform/file_io.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"

namespace {

// Clears errno so that a caller can tell damage from a failed system call, and returns 1 to serve
// directly as a return value.
int Damaged() {
  errno = 0;
  return 1;
}

// Calls `each` with the offset, frame header and message header of every
// usable message frame of the chain from `begin` of the data file open at
// `fd` (of `size` bytes), each frame once. Returns 0, or 1 when a read fails
// (errno) or the chain loops or leaves the file (errno 0).
int ForEachMessage(int fd, uint64_t size, FOFS begin,
                   const std::function<void(FOFS, const SQHDR&, const uint8_t*)>& each) {
  std::unordered_set<int64_t> visited;
  for (FOFS at = begin; at != 0;) {
    // Negative offsets fail the first test too. The last one bounds walk and memory: a file of
    // `size` bytes has room for no more than size / SQHDR_SIZE separate headers, so a longer chain
    // must have overlapping frames.
    if (at < SQBASE_SIZE || !visited.insert(at).second || visited.size() > size / SQHDR_SIZE) {
      return Damaged();
    }
    uint8_t raw[SQHDR_SIZE + XMSG_SIZE];
    if (ReadFullyAt(fd, uint64_t(at), raw, SQHDR_SIZE) != 0) return 1;
    SQHDR h;
    DecodeSqhdr(raw, &h);
    if (CheckFrame(h, uint64_t(at), size, 0) == FRAME_USABLE) {
      if (ReadFullyAt(fd, uint64_t(at) + SQHDR_SIZE, raw + SQHDR_SIZE, XMSG_SIZE) != 0) return 1;
      each(at, h, raw + SQHDR_SIZE);
    }
    // Also taken from a frame that was not usable, so one bad frame does not hide the messages
    // behind it.
    at = h.next_frame;
  }
  return 0;
}

int SizeOf(int fd, uint64_t* size) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return 1;
  *size = uint64_t(st.st_size);
  return 0;
}

}  // namespace

int PlanCarry(int old_fd, UMSGID from_uid, int data_fd, int index_fd, CarryPlan* plan) {
  plan->messages.clear();
  uint64_t old_size;
  uint8_t old_header[SQBASE_SIZE];
  if (SizeOf(old_fd, &old_size) != 0 || SizeOf(data_fd, &plan->data_size) != 0 ||
      SizeOf(index_fd, &plan->index_size) != 0 ||
      ReadFullyAt(old_fd, 0, old_header, SQBASE_SIZE) != 0 ||
      ReadFullyAt(data_fd, 0, plan->base_header, SQBASE_SIZE) != 0) {
    return 1;
  }
  SQBASE old, live;
  DecodeSqbase(old_header, &old);
  DecodeSqbase(plan->base_header, &live);

  // The old file's messages that came since the exchange.
  if (ForEachMessage(old_fd, old_size, old.begin_frame,
                     [&](FOFS at, const SQHDR& h, const uint8_t* msg) {
                       // The bound itself counts as new: with from_uid 50, message 49 stays behind
                       // and message 50 is carried.
                       if (GetLe32(msg + XMSG_UMSGID_OFS) >= from_uid) {
                         plan->messages.push_back({uint64_t(at), h.msg_length, h.clen});
                       }
                     }) != 0) {
    return 1;
  }

  // Where the messages go in the live base.
  if (live.end_frame < SQBASE_SIZE || uint64_t(live.end_frame) > plan->data_size ||
      plan->index_size % SQIDX_SIZE != 0) {
    return Damaged();
  }
  // Kept in 64 bits so that adding a large msg_length cannot wrap before the INT32_MAX check
  // below.
  uint64_t end = uint64_t(live.end_frame);
  if (live.uid == 0) live.uid = 1;  // 0 names no message
  for (const CarriedMessage& m : plan->messages) {
    const FOFS frame = FOFS(end);
    end += SQHDR_SIZE + uint64_t(m.msg_length);
    // A uid of UINT32_MAX is refused because the increment below would wrap it to 0.
    if (end > uint64_t(INT32_MAX) || live.uid == UINT32_MAX) return Damaged();
    if (live.begin_frame == 0) live.begin_frame = frame;
    live.last_frame = frame;
    ++live.num_msg;
    live.high_msg = live.num_msg;
    ++live.uid;
  }
  // With end_frame 1000, uid 50 and messages of 300 and 500 bytes, the frames start at 1000 and
  // 1300 + SQHDR_SIZE, end_frame becomes 1800 + 2 * SQHDR_SIZE and uid 52.
  live.end_frame = FOFS(end);
  EncodeSqbase(&live, plan->new_header);
  return 0;
}

int WriteCarry(int old_fd, int data_fd, int index_fd, const CarryPlan& plan) {
  // Positions come from the plan, not from the file as it is now, so a repeat with the same plan
  // and old file writes the same bytes to the same places.
  SQBASE live;
  DecodeSqbase(plan.base_header, &live);
  uint64_t end = uint64_t(live.end_frame);
  FOFS last = live.last_frame;
  UMSGID uid = live.uid != 0 ? live.uid : 1;
  std::vector<uint8_t> body;
  for (const CarriedMessage& m : plan.messages) {
    // ForEachMessage passed this frame as usable, so the body holds at least a message header and
    // the patches below stay inside it.
    body.resize(size_t(m.msg_length));
    if (ReadFullyAt(old_fd, m.frame + SQHDR_SIZE, body.data(), body.size()) != 0) return 1;
    uint8_t* msg = body.data();
    PutLe32(msg + XMSG_UMSGID_OFS, uid);
    // Its links name messages of the old file.
    memset(msg + XMSG_REPLYTO_OFS, 0, 4 * (1 + MAX_REPLY));
    // The frame is exactly as long as its message. Its next link starts as 0 and is filled in when
    // the following message is written.
    SQHDR h = {SQHDRID, 0, last, m.msg_length, m.msg_length, m.clen, FRAME_NORMAL, 0};
    uint8_t frame[SQHDR_SIZE];
    EncodeSqhdr(&h, frame);
    uint8_t link[4];
    PutLe32(link, uint32_t(end));
    if (WriteFullyAt(data_fd, end, frame, SQHDR_SIZE) != 0 ||
        WriteFullyAt(data_fd, end + SQHDR_SIZE, body.data(), body.size()) != 0 ||
        (last != 0 &&
         WriteFullyAt(data_fd, uint64_t(last) + SQHDR_NEXT_FRAME_OFS, link, sizeof link) != 0)) {
      return 1;
    }
    last = FOFS(end);
    end += SQHDR_SIZE + uint64_t(m.msg_length);
    ++uid;
  }
  // The frames must be on disk before the header that counts them; otherwise a crash could leave a
  // header pointing at frames that were never stored.
  if (SysFsync(data_fd) != 0) return 1;
  TestPoint("carried frames written");
  if (WriteFullyAt(data_fd, 0, plan.new_header, SQBASE_SIZE) != 0 || SysFsync(data_fd) != 0) {
    return 1;
  }
  TestPoint("carried header written");
  return RebuildIndex(data_fd, index_fd);
}

// Follows the chain from begin_frame and ignores num_msg. The records are gathered in memory
// first, so a chain that cannot be walked leaves the index file as it was.
int RebuildIndex(int data_fd, int index_fd) {
  uint64_t size;
  uint8_t raw[SQBASE_SIZE];
  if (SizeOf(data_fd, &size) != 0 || ReadFullyAt(data_fd, 0, raw, SQBASE_SIZE) != 0) return 1;
  SQBASE base;
  DecodeSqbase(raw, &base);
  std::vector<uint8_t> index;
  if (ForEachMessage(data_fd, size, base.begin_frame,
                     [&](FOFS at, const SQHDR&, const uint8_t* msg) {
                       uint8_t record[SQIDX_SIZE];
                       PutLe32(record + SQIDX_OFS_OFS, uint32_t(at));
                       PutLe32(record + SQIDX_UMSGID_OFS, GetLe32(msg + XMSG_UMSGID_OFS));
                       PutLe32(record + SQIDX_HASH_OFS, SquishHash(msg));
                       index.insert(index.end(), record, record + SQIDX_SIZE);
                     }) != 0) {
    return 1;
  }
  // Overwrites from the start, then cuts what is left over: 10 new records over 12 old ones lose
  // the last 2. With no records, just the cut to 0 is made.
  if ((!index.empty() && WriteFullyAt(index_fd, 0, index.data(), index.size()) != 0) ||
      SysFtruncate(index_fd, off_t(index.size())) != 0) {
    return 1;
  }
  return SysFsync(index_fd) == 0 ? 0 : 1;
}

namespace {

uint64_t KeptMark(const uint8_t* old_header) { return GetLe32(old_header + SQBASE_UID_OFS); }

// Fills the outline after planning succeeded, so a failure leaves it untouched. The outline shares
// ownership of the plan, which therefore outlives this call.
int Plan(int old_fd, uint64_t mark, int data_fd, int index_fd, CarryOutline* outline) {
  auto plan = std::make_shared<CarryPlan>();
  if (PlanCarry(old_fd, UMSGID(mark), data_fd, index_fd, plan.get()) != 0) return 1;
  outline->primary_size = plan->data_size;
  outline->index_size = plan->index_size;
  outline->head_before.assign(plan->base_header, plan->base_header + SQBASE_SIZE);
  outline->head_after.assign(plan->new_header, plan->new_header + SQBASE_SIZE);
  outline->messages = plan->messages.size();
  outline->plan = plan;
  return 0;
}

// The cast relies on the outline having been filled by Plan above.
int Write(int old_fd, int data_fd, int index_fd, const CarryOutline& outline) {
  return WriteCarry(old_fd, data_fd, index_fd, *static_cast<const CarryPlan*>(outline.plan.get()));
}

}  // namespace

const MailCarrier SQUISH_CARRIER = {KeptMark, Plan, Write, RebuildIndex};
