// Finding one kludge line ("\001MSGID: 2:5020/1 1234abcd") in the control
// information of a message.
#ifndef LINKER_EXTRACT_KLUDGE_H_
#define LINKER_EXTRACT_KLUDGE_H_

#include <cstddef>
#include <cstring>

// A kludge value holds at most 100 characters and its NUL.
const int KLUDGE_VALUE_SIZE = 101;

// Copies the `len` bytes at `src` (less than KLUDGE_VALUE_SIZE) to `value`
// and ends them with a NUL. Values are a few dozen bytes: moves of a fixed
// size, the last overlapping the one before, cost a fraction of a copy of
// any length (a call, or a string instruction slow to start).
inline void CopyKludgeValue(char* value, const char* src, size_t len) {
  if (len >= 16) {
    for (size_t i = 0; i + 16 < len; i += 16) memcpy(value + i, src + i, 16);
    memcpy(value + len - 16, src + len - 16, 16);
  } else if (len >= 8) {
    memcpy(value, src, 8);
    memcpy(value + len - 8, src + len - 8, 8);
  } else if (len >= 4) {
    memcpy(value, src, 4);
    memcpy(value + len - 4, src + len - 4, 4);
  } else {
    for (size_t i = 0; i < len; ++i) value[i] = src[i];
  }
  value[len] = '\0';
}

// Looks in the NUL-terminated `control` for the first line that begins, after
// its run of 0x01 bytes, with `name` and a colon (case counts), skips one more
// character (the blank) and copies the rest of the line, up to the next 0x01
// or the end, into `value` (KLUDGE_VALUE_SIZE bytes, empty before the call).
// `value` stays empty when there is no such line, when the value is empty, and
// when it is longer than 100 characters: a value cut short could make two
// different identifiers look equal, so a long one is left out altogether.
void ExtractKludge(const char* control, const char* name, char* value);

// ExtractKludge of "MSGID" into `msgid` and of "REPLY" into `reply`, in one
// pass over the control information, the `len` bytes at `control` up to the
// first NUL among them (no NUL need follow); both values must be empty before
// the call. Stores the length of each value in *msgid_len and *reply_len.
void ExtractLinkKludges(const char* control, size_t len, char* msgid, size_t* msgid_len,
                        char* reply, size_t* reply_len);

#endif  // LINKER_EXTRACT_KLUDGE_H_
