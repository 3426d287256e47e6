// Finding one kludge line ("\001MSGID: 2:5020/1 1234abcd") in the control
// information of a message.
#ifndef LINKER_EXTRACT_KLUDGE_H_
#define LINKER_EXTRACT_KLUDGE_H_

#include <cstddef>

// A kludge value holds at most 100 characters and its NUL.
const int KLUDGE_VALUE_SIZE = 101;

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
