// Checks that a JAM base is whole after programs wrote it side by side, that
// its reply links are right, and lists the tokens of the messages that
// jam_writer stored in it.
#ifndef SUPPORT_JAM_CHECK_H_
#define SUPPORT_JAM_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "support/jam_builder.h"

struct JamBaseReport {
  bool ok = true;
  std::string problem;              // the first inconsistency found; empty when ok
  std::vector<std::string> tokens;  // "TOKEN:<x>" values, in number order
  std::vector<uint32_t> numbers;    // the message number of each token
  uint32_t base_msg_num = 0;        // as the header block says
  uint32_t active_msgs = 0;         // as the header block says
  uint32_t messages = 0;            // index records that name a message not deleted
  uint32_t next_number = 0;         // the number the next message would get
};

// Reads the base `base_path` (no extension; ".jhr", ".jdt", ".jdx" appended)
// and checks: the header block's signature; every index record empty or
// naming a header that lies in the file, with its signature, its number, its
// subfields and its text inside the files; no header or text named twice or
// overlapping another; no token twice. The links: every ReplyTo, Reply1st and
// ReplyNext names a message of the base or is 0; the replies of a message are
// exactly the messages whose ReplyTo names it, each once along its Reply1st
// and ReplyNext chain; a ReplyTo names a message whose MSGID is the REPLY of
// the one that names it. With `linked`, also: every message whose REPLY is
// the MSGID of exactly one other message of the base names it in ReplyTo.
// On the first inconsistency `ok` is false and `problem` says what and where.
JamBaseReport CheckJamBase(const std::string& base_path, bool linked = false);

// The base that packing `in` must give when the messages `kept` (indexes
// into in.messages) survive, by the builder's own layout: the others stand
// for no number, those before the first kept one go (base_msg_num becomes its
// number), mod_counter is raised. The links are as in `in`: a test sets
// those it expects changed.
JamBuilder PackedJamBase(const JamBuilder& in, const std::vector<size_t>& kept);

#endif  // SUPPORT_JAM_CHECK_H_
