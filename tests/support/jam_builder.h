// Builds JAM bases (header, text, index and last-read file) in memory,
// message by message, the way the tosser lays them out: texts and headers in
// number order, each header followed at once by its subfields.
#ifndef SUPPORT_JAM_BUILDER_H_
#define SUPPORT_JAM_BUILDER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jam/formats.h"

struct JamTestMessage {
  bool absent = false;  // no message for this number: an index record of
                        // 0xFFFFFFFF pairs, no header, no text
  uint32_t attribute = 0;
  std::string from = "Sender";
  std::string to = "All";
  std::string subject = "Subject";
  std::string msgid;  // without a subfield when empty
  std::string reply;  // without a subfield when empty
  std::vector<std::pair<uint16_t, std::string>> subfields;  // after the above
  uint32_t date_written = 0;
  uint32_t date_received = 0;
  uint32_t date_processed = 0;
  uint32_t reply_to = 0;
  uint32_t reply_1st = 0;
  uint32_t reply_next = 0;
  uint32_t times_read = 0;
  uint32_t cost = 0;
  std::string text = "Hello\r";
};

struct JamBuilder {
  JAMBASE base{};  // signature, base_msg_num 1, no password, a fixed creation
                   // date; active_msgs is set by Build unless keep_active_msgs
  bool keep_active_msgs = false;
  bool reverse_layout = false;  // headers and texts in reverse number order
  std::vector<JamTestMessage> messages;  // message k has number base_msg_num + k
  std::vector<JAMLREAD> last_read;       // the records of the .jlr file

  JamBuilder();
  JamBuilder& Add(const JamTestMessage& m) {
    messages.push_back(m);
    return *this;
  }
  // A number not in use, between messages.
  JamBuilder& AddAbsent() {
    JamTestMessage m;
    m.absent = true;
    return Add(m);
  }
  // Builds the three files into jhr, jdt and jdx; fills hdr_offsets.
  void Build();
  // Builds and writes base + ".jhr", ".jdt", ".jdx" and ".jlr" (the last
  // empty without last_read records); the extensions may be given in another
  // letter case, null for a file not to be written.
  void Write(const std::string& path, const char* jhr_ext = ".jhr", const char* jdt_ext = ".jdt",
             const char* jdx_ext = ".jdx", const char* jlr_ext = ".jlr");

  // Message number of messages[k].
  uint32_t Number(size_t k) const { return base.base_msg_num + uint32_t(k); }

  std::vector<uint8_t> jhr, jdt, jdx;
  std::vector<uint32_t> hdr_offsets;  // of messages[k]'s header; JAM_NO_HEADER
                                      // for an absent one
};

// The JAM CRC of a text, computed independently of the program.
uint32_t ReferenceJamCrc(const std::string& text);

// Sets the three reply links of the header at `hdr_offset` of a .jhr image.
void SetJamLinks(std::vector<uint8_t>* jhr, uint32_t hdr_offset, uint32_t reply_to,
                 uint32_t reply_1st, uint32_t reply_next);

#endif  // SUPPORT_JAM_BUILDER_H_
