#include "linker/extract_kludge.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
