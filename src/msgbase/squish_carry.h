// Carrying mail into a base from a data file that lost its name.
//
// When another program opened the old data file of a base just as a pack
// exchanged it for the packed one, the old file stays, under the name of the
// temporary data file, for as long as that program has it open, and a tosser
// may store mail into it meanwhile. Once nobody has it open, the messages it
// gained since the exchange (those whose UMSGID is not below the uid its
// header held at the exchange) are appended to the live base, the way a
// tosser appends a message: a frame behind end_frame linked to the last one,
// a new UMSGID from the base's uid, and the base header last; then the index
// is built anew from the chain (the program that had the old data file open
// may have written a record for its message into the base's index, which it
// shares). Reply links of a carried message name messages of the old file
// and are cleared; LINK makes them anew.
//
// The caller holds the base's lock and leases (nobody else has it open) and
// journals the carry (base_files.h): PlanCarry says what the base will look
// like, WriteCarry makes it so. SQUISH_CARRIER gives them to the transaction.
#ifndef MSGBASE_SQUISH_CARRY_H_
#define MSGBASE_SQUISH_CARRY_H_

#include <cstdint>
#include <vector>

#include "msgbase/base_files.h"
#include "squish/formats.h"

struct CarriedMessage {
  uint64_t frame;       // in the old file
  uint32_t msg_length;  // message header, control information and text
  uint32_t clen;
};

struct CarryPlan {
  std::vector<CarriedMessage> messages;  // in the old file's chain order
  uint8_t base_header[SQBASE_SIZE];      // the live base's header before
  uint8_t new_header[SQBASE_SIZE];       // and after the carry
  uint64_t data_size = 0;                // the live files' sizes before
  uint64_t index_size = 0;
};

// Finds the messages of the old data file open at `old_fd` whose UMSGID is
// at least `from_uid`, and what carrying them into the base open at
// `data_fd`/`index_fd` gives. Returns 0, or 1 when a file cannot be read
// (errno) or either file is damaged where it matters (errno 0): a chain that
// loops or leaves the file, a live header whose end_frame is not within its
// file, an index that is not whole records, or more mail than the base's
// offsets or ids can take.
int PlanCarry(int old_fd, UMSGID from_uid, int data_fd, int index_fd, CarryPlan* plan);

// Appends the planned messages to the base: frames, synced, then the new
// header, synced, then the index built anew (RebuildIndex). Returns 0, or 1
// (errno).
int WriteCarry(int old_fd, int data_fd, int index_fd, const CarryPlan& plan);

// Writes the index of the base open at `data_fd` anew from its chain, one
// record per message frame, into `index_fd`, cut to that length and synced.
// Returns 0, or 1 (errno; 0 for a chain that loops or leaves the file).
int RebuildIndex(int data_fd, int index_fd);

// The carry as the replace transaction takes it: the mark of a kept data file
// is the uid of its header (the first UMSGID its new mail can have).
extern const MailCarrier SQUISH_CARRIER;

#endif  // MSGBASE_SQUISH_CARRY_H_
