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

// Reads the 256-byte base header of `data` (at its start) into `header` and
// writes the same bytes to the empty `temp_data`. Returns 0 or 1.
int CopyBaseHeader(FILE* data, FILE* temp_data, FILE* log, uint8_t* header);

// Walks the message chain of `data` from the begin_frame of `header` (the 256
// bytes CopyBaseHeader read; not changed), writes the survivors into
// `temp_data` behind the copied header, then the final header at offset 0 and
// the index records into the empty `temp_index`. Reads OPT_DEBUG and, through
// the retention rule, OPT_KEEP_UNSENT and purge_days; the header keeps its
// keep_days. Returns 0, 1, or COMPACT_INTERRUPTED
// (not logged) when a stop signal arrived during the walk.
//
// A damaged chain stops the walk with result 1 rather than losing or
// inventing mail: a link back to a frame already visited, a frame or message
// that runs past the end of the file, more surviving messages than the header
// counts (or than the file can hold). Unusable frames (wrong id, not a message
// frame, zero or too short for a message header) are skipped with a warning.
// A base whose UMSGIDs would have to pass 0xFFFFFFFF (to 0, "no message") to
// rise along the chain, or to leave a uid above them, stops with result 1.
const int COMPACT_INTERRUPTED = 2;
int CompactBase(FILE* data, FILE* temp_data, FILE* temp_index, FILE* log,
                const uint8_t* header, const Options& options);

#endif  // PACKER_COMPACTOR_H_
