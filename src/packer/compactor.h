// The base compactor: rewrites the data file of a Squish base into a packed
// temporary data file and a new index.
//
// The packed data file is the base header, then one frame per surviving
// message in chain order, back to back from offset 256: a 28-byte frame header
// whose frame_length equals its msg_length (spare space is dropped), then the
// message. prev_frame/next_frame link the frames in file order; the free chain
// is empty; UMSGIDs rise strictly along the chain and uid lies above them all.
// The old index is never read: the new one is built from the chain alone.
//
// Neither operation closes a file. After a failure (result 1, reason already
// logged) the temporary files are incomplete and must be discarded; the data
// file itself is only ever read.
#ifndef PACKER_COMPACTOR_H_
#define PACKER_COMPACTOR_H_

#include <cstdint>
#include <cstdio>

#include "common/options.h"

// Reads the 256-byte base header at the start of the data file open at
// `data_fd` into `header` and writes the same bytes to the empty `temp_data`.
// Returns 0 or 1. The data file is only ever read with pread: no stream or
// second descriptor of it is made, which could cost the base its lock.
int CopyBaseHeader(int data_fd, FILE* temp_data, FILE* log, uint8_t* header);

// Walks the message chain of the data file at `data_fd` from the begin_frame of `header` (the 256
// bytes CopyBaseHeader read; not changed), writes the survivors into
// `temp_data` behind the copied header, then the final header at offset 0 and
// the index records into the empty `temp_index`. A count of 0 in the header
// before a chain that begins somewhere is taken as damaged: the chain is
// walked all the same. Reads OPT_DEBUG, max_msgs (of the messages that the
// retention rule keeps, only the newest max_msgs survive, those of the skip
// count among them and never dropped for it) and, through the retention rule,
// OPT_KEEP_UNSENT, purge_days and kill_read; the header keeps its keep_days.
// In the packed base no reply link names a message that is not in it: a
// link to a dropped (or missing) message is cleared, and the replies left
// move up to the first slots. Returns 0, 1, or COMPACT_INTERRUPTED (not logged) when a stop
// signal arrived during the walk, or another program opened the base
// (LeaseBroken).
//
// A damaged chain stops the walk with result 1 rather than losing or
// inventing mail: a link back to a frame already visited, a frame or message
// that runs past the end of the file, more message frames than the file can
// hold. Unusable frames (wrong id, not a message frame, zero or too short for a
// message header) are skipped with a warning.
// A base whose UMSGIDs would have to pass 0xFFFFFFFF (to 0, "no message") to
// rise along the chain, or to leave a uid above them, stops with result 1.
const int COMPACT_INTERRUPTED = 2;

// What a compaction found and did, for the pack job's report. The job may give
// the old index (old_index, old_index_count records; the compactor only reads
// it) to learn whether it matched the chain.
struct CompactStats {
  const uint8_t* old_index = nullptr;
  uint32_t old_index_count = 0;
  uint32_t messages = 0;         // message frames of the chain that could be read
  uint32_t kept = 0;
  uint32_t dropped_for_age = 0;
  uint32_t dropped_over_max = 0;  // -$m
  uint32_t dropped_read = 0;      // -killRead
  uint32_t dropped_damaged = 0;  // frames skipped as unusable
  uint32_t links_cleared = 0;    // kept messages whose links named a message gone
  uint32_t umsgids_repaired = 0;
  bool index_matched = true;     // the old index named the chain's messages, in order
};

int CompactBase(int data_fd, FILE* temp_data, FILE* temp_index, FILE* log,
                const uint8_t* header, const Options& options, CompactStats* stats = nullptr);

#endif  // PACKER_COMPACTOR_H_
