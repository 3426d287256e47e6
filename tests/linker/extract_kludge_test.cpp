#include "linker/extract_kludge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ExtractKludge, FindsTheValue) {
  const std::string v100(100, 'v'), v101(101, 'v');
  static const struct {
    std::string control;
    const char* name;
    std::string value;
  } cases[] = {
      {"\001MSGID: 2:5020/1 abcd\001REPLY: 2:5020/2 1234", "MSGID", "2:5020/1 abcd"},
      {"\001MSGID: 2:5020/1 abcd\001REPLY: 2:5020/2 1234", "REPLY", "2:5020/2 1234"},
      {"", "MSGID", ""},
      {"MSGID: not a kludge line", "MSGID", ""},
      {"junk\001MSGID: x", "MSGID", "x"},
      {"\001\001\001MSGID: x", "MSGID", "x"},        // a run of 0x01 introduces a line
      {"\001msgid: x", "MSGID", ""},                 // case counts
      {"\001MSGIDX: x\001MSGID: y", "MSGID", "y"},   // the colon follows the name
      {"\001MSGID:abc", "MSGID", "bc"},              // one character is skipped, whatever it is
      {"\001MSGID: abc \001REPLY: x", "MSGID", "abc "},  // trailing blank kept
      {"\001MSGID: first\001MSGID: second", "MSGID", "first"},
      {"\001MSGID:", "MSGID", ""},                   // colon ends the text
      {"\001MSGID: ", "MSGID", ""},                  // nothing after the blank
      {"\001MSGID:\001REPLY: x", "MSGID", ""},       // the line ends at the colon
      {"\001MSGID: \001REPLY: x", "MSGID", ""},
      {"\001REPLY: x\001MSGID", "MSGID", ""},        // name without colon
      {"\001CHRS: CP866 2", "MSGID", ""},
      {"\001MSGID: " + v100, "MSGID", v100},
      {"\001MSGID: " + v101, "MSGID", ""},           // too long: left out, not cut
      {"\001MSGID: " + v101 + "\001REPLY: r", "REPLY", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    char value[KLUDGE_VALUE_SIZE] = {};
    ExtractKludge(c.control.c_str(), c.name, value);
    EXPECT_EQ(c.value, std::string(value));
  }
}

// Both values in one pass are what two lookups give, for every length of the
// text, which need not end in a NUL; a NUL ends the text early.
TEST(ExtractKludge, LinkKludgesInOnePass) {
  const std::string v100(100, 'v'), v101(101, 'v');
  const std::string controls[] = {
      "\001MSGID: 2:5020/1 abcd\001REPLY: 2:5020/2 1234",
      "\001REPLY: r1\001MSGID: m1\001REPLY: r2\001MSGID: m2",
      "junk\001\001MSGID:abc\001\001\001REPLY:xyz",
      "\001MSGIDX: x\001REPLYY: y\001msgid: z\001MSGID: \001REPLY:",
      "\001MSGID: " + v100 + "\001REPLY: " + v101,
      "\001MSGID: " + v101 + "\001REPLY: " + v100,
      std::string("\001MSGID: a\0\001REPLY: b", 19),
      "",
  };
  for (const std::string& control : controls) {
    for (size_t len = 0; len <= control.size(); ++len) {
      SCOPED_TRACE(control.substr(0, len));
      const std::string text = control.substr(0, len);
      char want_msgid[KLUDGE_VALUE_SIZE] = {}, want_reply[KLUDGE_VALUE_SIZE] = {};
      ExtractKludge(text.c_str(), "MSGID", want_msgid);
      ExtractKludge(text.c_str(), "REPLY", want_reply);
      // Exactly `len` bytes, with no NUL behind them.
      std::vector<char> bytes(text.begin(), text.end());
      char msgid[KLUDGE_VALUE_SIZE] = {}, reply[KLUDGE_VALUE_SIZE] = {};
      size_t msgid_len = 99, reply_len = 99;
      ExtractLinkKludges(bytes.data(), bytes.size(), msgid, &msgid_len, reply, &reply_len);
      EXPECT_STREQ(want_msgid, msgid);
      EXPECT_STREQ(want_reply, reply);
      EXPECT_EQ(strlen(want_msgid), msgid_len);
      EXPECT_EQ(strlen(want_reply), reply_len);
    }
  }
}

}  // namespace
