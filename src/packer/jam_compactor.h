// The JAM compactor: rewrites the header and text files of a JAM base into
// packed copies and builds its new index, keeping every message's number.
//
// Which messages go: those marked deleted, damaged ones (an index record that
// leads to no usable header, subfields that run past their header, a text
// outside the text file: jam/formats.h, CheckJamhdr and NextSubfield), and
// those the area's rules drop (KeepJamMessage; then, with max_msgs, all but
// the newest max_msgs of those left, by number). An index record that stands
// for no message stands for none in the packed base either.
//
// What the packed base is:
//   header file  the header block as it was (date_created, the password, the
//                reserved bytes), base_msg_num the lowest number kept,
//                active_msgs the count kept, mod_counter raised by one; then
//                each kept header with its subfields, in number order, back
//                to back; each header's offset names its text's new place
//                and its reply links are re-threaded (below);
//   text file    the kept texts in number order, back to back;
//   index        a record for every number from the lowest kept to the
//                highest the old index held: the kept messages' records
//                (their to_crc as it was, the new header offsets), and
//                0xFFFFFFFF pairs for the numbers of no message. The index
//                does not end before its old last number, so that the next
//                message stored gets the number it would have got without
//                the pack: a number once given is never given again, and a
//                reader's last-read place (by number) stays right. A base
//                that keeps nothing gets an empty index and base_msg_num the
//                number the next message would have got.
// The last-read file is not read or written.
//
// Reply links. Where both ends are kept, a link stays. A ReplyTo that names a
// message gone is cleared. A Reply1st or ReplyNext that names a message gone
// is moved along the ReplyNext chain of the messages gone to the first kept
// message there (0 when there is none), so that every kept reply of a kept
// message stays reachable from it and no link names a message gone. A chain
// of messages gone that loops ends the move with 0.
//
// Reads: the old index once, whole; the headers twice, in index order (the
// choice, then the copy), the texts once, through read windows; writes in
// large pieces. Memory: the old index and 13 bytes per index record, beside
// the windows.
#ifndef PACKER_JAM_COMPACTOR_H_
#define PACKER_JAM_COMPACTOR_H_

#include <cstdint>
#include <cstdio>

#include "common/options.h"

// What a compaction found and did, for the pack job's report.
struct JamCompactStats {
  uint32_t records = 0;           // whole records of the old index
  bool index_partial = false;     // the old index ended in part of a record
  uint32_t old_active_msgs = 0;   // as the old header block said
  uint32_t active_found = 0;      // messages named by the index not marked deleted,
                                  // damaged ones among them
  uint32_t kept = 0;
  uint32_t dropped_deleted = 0;
  uint32_t dropped_for_age = 0;
  uint32_t dropped_over_max = 0;  // -$m
  uint32_t dropped_read = 0;      // -killRead
  uint32_t dropped_damaged = 0;
  uint32_t links_changed = 0;     // kept messages whose links named a message gone
  uint32_t old_base_msg_num = 0;
  uint32_t new_base_msg_num = 0;
  uint64_t jhr_bytes = 0;         // sizes of the packed files
  uint64_t jdt_bytes = 0;
  uint64_t index_bytes = 0;       // of the new index records
};

// Returns of the compaction beside 0 and 1.
const int JAM_COMPACT_INTERRUPTED = 2;  // a stop signal, or another program
                                        // opened the base (LeaseBroken)

// A compaction in its two steps: the judging of every message (which go,
// which stay, their links), then the writing of the packed files. Between
// them a group holds many bases judged at once: a judged base holds its old
// index and 13 bytes per record, no window.
struct JamCompaction;

// Judges the base whose header, text and index files are open at jhr_fd,
// jdt_fd and jdx_fd (only read, with pread; they must stay open until the
// compaction is freed). `jhr_name` names the base in log lines. Reads
// OPT_DEBUG, OPT_KEEP_UNSENT, purge_days, max_msgs and kill_read (`options`
// must outlive the compaction). Returns 0 with *out set (the caller frees it
// with FreeJamCompaction); 1 when the base cannot be packed or a read failed
// (the reason logged); or JAM_COMPACT_INTERRUPTED (not logged). A damaged
// message is logged with its number and why it goes.
int JudgeJamBase(int jhr_fd, int jdt_fd, int jdx_fd, const char* jhr_name, FILE* log,
                 const Options& options, JamCompaction** out);

// True when packing the judged base would change nothing but mod_counter:
// every message stays, each header and text already where the packed files
// would put it, no link changes, the header block and the index already say
// what the packed ones would. Such a base is not rewritten (and a base packed
// once packs to itself).
bool JamBaseUnchanged(const JamCompaction* c);

// What the judging found; once written, also the sizes of the packed files.
// For an unchanged base, the sizes are the base's own.
const JamCompactStats& JamStatsOf(const JamCompaction* c);

// Writes the packed base of a judged base into the empty streams `temp_jhr`
// and `temp_jdt` (from their start) and `temp_jdx` (the index records, from
// the stream's position). Returns 0, 1 (the reason logged; the streams hold
// nothing to keep) or JAM_COMPACT_INTERRUPTED. Neither stream is flushed or
// closed.
int WriteJamBase(JamCompaction* c, FILE* temp_jhr, FILE* temp_jdt, FILE* temp_jdx);

// Accepts nullptr.
void FreeJamCompaction(JamCompaction* c);

// Both steps at once, the base written even when unchanged; `stats`, when
// not null, gets what they found (on success).
int CompactJamBase(int jhr_fd, int jdt_fd, int jdx_fd, FILE* temp_jhr, FILE* temp_jdt,
                   FILE* temp_jdx, const char* jhr_name, FILE* log, const Options& options,
                   JamCompactStats* stats);

#endif  // PACKER_JAM_COMPACTOR_H_
