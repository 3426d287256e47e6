// Builds *.MSG message files: the 190-byte stored-message header and the text.
#ifndef SUPPORT_MSG_FOLDER_BUILDER_H_
#define SUPPORT_MSG_FOLDER_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

struct TestMsgFile {
  std::string from = "Sender";
  std::string to = "Sysop";
  std::string subj = "Subject";
  std::string date = "01 Jan 24  12:00:00";
  uint16_t attr = 0;
  uint16_t reply_to = 0;    // offset 184
  uint16_t next_reply = 0;  // offset 188
  uint16_t orig_zone = 2, orig_net = 5020, orig_node = 1, orig_point = 0;
  uint16_t dest_zone = 2, dest_net = 5020, dest_node = 2, dest_point = 0;
  std::string text = "Hello\r";  // kludge lines, body, as stored
  bool nul_end = true;            // a NUL after the text
};

// The bytes of a message file.
std::vector<uint8_t> BuildMsgFile(const TestMsgFile& m);

// A text with MSGID/REPLY kludge lines (CR-ended) before a line of body.
std::string MsgText(const std::string& msgid, const std::string& reply = "");

#endif  // SUPPORT_MSG_FOLDER_BUILDER_H_
