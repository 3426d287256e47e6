// Checks that a Squish base is whole after programs wrote it side by side,
// and lists the tokens of the messages that squish_writer stored in it.
#ifndef SUPPORT_SQUISH_CHECK_H_
#define SUPPORT_SQUISH_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

struct BaseReport {
  bool ok;
  std::string problem;              // the first inconsistency found; empty when ok
  std::vector<std::string> tokens;  // "TOKEN:<x>" values in chain order
  uint32_t num_msg;                 // as the base header says
};

// Walks the base `base_path` (no extension; ".SQD" and ".SQI" appended) from
// begin_frame along next_frame and checks: every frame inside the file, with
// the frame id, frame_type 0 and prev_frame naming the frame before it; no
// loop; last_frame names the last frame; as many frames as num_msg; an index
// of exactly num_msg records, record k naming frame k with its umsgid;
// umsgids rising strictly along the chain, uid above them all; no token
// twice. On the first inconsistency `ok` is false and `problem` says what and
// where; the tokens are listed as far as the chain could be followed.
BaseReport CheckBase(const std::string& base_path);

#endif  // SUPPORT_SQUISH_CHECK_H_
