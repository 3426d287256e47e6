/*
 * Lays out a *.MSG file in memory as a zeroed block, so that unset bytes and text padding are
 * already NUL, and makes message texts with the kludge lines that replies are matched by.
 */
#include "support/msg_folder_builder.h"

#include <algorithm>
#include <cstring>

#include "platform/le.h"

namespace {
// Copies at most width - 1 bytes, so the zeroed field keeps a closing NUL: the 20-byte date field
// takes 19 characters, just the length of the default date.
void PutText(uint8_t* dst, size_t width, const std::string& s) {
  memcpy(dst, s.data(), std::min(width - 1, s.size()));
}
}  // namespace

std::vector<uint8_t> BuildMsgFile(const TestMsgFile& m) {
  // Header, text and the NUL (already 0) in one block.
  std::vector<uint8_t> bytes(190 + m.text.size() + (m.nul_end ? 1 : 0), 0);
  uint8_t* p = bytes.data();
  PutText(p + 0, 36, m.from);
  PutText(p + 36, 36, m.to);
  PutText(p + 72, 72, m.subj);
  PutText(p + 144, 20, m.date);
  PutLe16(p + 164, 3);  // times read
  PutLe16(p + 166, m.dest_node);
  PutLe16(p + 168, m.orig_node);
  PutLe16(p + 170, 0);  // cost
  PutLe16(p + 172, m.orig_net);
  PutLe16(p + 174, m.dest_net);
  PutLe16(p + 176, m.dest_zone);
  PutLe16(p + 178, m.orig_zone);
  PutLe16(p + 180, m.dest_point);
  PutLe16(p + 182, m.orig_point);
  PutLe16(p + 184, m.reply_to);
  PutLe16(p + 186, m.attr);
  PutLe16(p + 188, m.next_reply);
  memcpy(p + 190, m.text.data(), m.text.size());
  return bytes;
}

std::string MsgText(const std::string& msgid, const std::string& reply) {
  std::string t;
  if (!msgid.empty()) t += "\001MSGID: " + msgid + "\r";
  if (!reply.empty()) t += "\001REPLY: " + reply + "\r";
  return t + "Body text\r";
}
