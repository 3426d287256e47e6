// Builds Squish bases (data and index file) in memory, message by message.
#ifndef SUPPORT_SQUISH_BUILDER_H_
#define SUPPORT_SQUISH_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "squish/formats.h"

struct TestMessage {
  uint32_t attr = 0;
  std::string from = "Sender";
  std::string to = "All";
  std::string subj = "Subject";
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;
  UMSGID umsgid = 0;  // 0: the builder numbers messages 1, 2, 3 ...
  UMSGID replyto = 0;
  UMSGID replies[MAX_REPLY] = {};
  std::string control;  // raw control information, e.g. "\001MSGID: 1:2/3 1"
  std::string text = "Hello\r";
  uint32_t spare = 0;  // extra frame space after the message
};

struct SquishBuilder {
  SQBASE base{};          // len, sz_sqhdr and the frame fields are set by Build
  bool reverse_layout = false;  // place the frames in the file in reverse chain order
  std::vector<TestMessage> messages;

  SquishBuilder();
  SquishBuilder& Add(const TestMessage& m) {
    messages.push_back(m);
    return *this;
  }
  // Builds the data file; fills frame_offsets (chain order).
  std::vector<uint8_t> BuildData();
  // The index that matches the last BuildData.
  std::vector<uint8_t> BuildIndex() const;
  // Writes base + ".SQD" and base + ".SQI" (or the given extensions).
  void Write(const std::string& base, const char* data_ext = ".SQD",
             const char* index_ext = ".SQI");

  std::vector<FOFS> frame_offsets;
  std::vector<UMSGID> umsgids;  // as written, chain order
};

// A message with this text and arrival date, and `spare` bytes of frame space.
TestMessage DatedMessage(const std::string& text, uint32_t arrived, uint32_t spare = 0);

// Three messages, the middle one dated `old` and so too old for keep_days 30,
// the others `recent`; the first with 100 bytes of spare space. `packed` gets
// the base they must pack into (the first and third message, no spare space).
void ThreeMessageBase(uint32_t recent, uint32_t old, SquishBuilder* in,
                      SquishBuilder* packed);

// Damages a written base the way a cut-short pack or a foreign program can:
// its header's count becomes `num_msg`, and its index keeps only its first
// `index_records` records.
void SetCountAndIndexLength(const std::string& data_path, const std::string& index_path,
                            uint32_t num_msg, uint32_t index_records);

// The index hash of an addressee name, computed independently of the program.
uint32_t ReferenceHash(const std::string& to, uint32_t attr);

// Message bytes for a MSGID/REPLY control block.
std::string Kludges(const std::string& msgid, const std::string& reply = "");

#endif  // SUPPORT_SQUISH_BUILDER_H_
