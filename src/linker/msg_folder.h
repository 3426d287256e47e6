// *.MSG folders: the numbers of the message files in ascending order, and the
// patch of the two 16-bit link fields of one message file's header.
#ifndef LINKER_MSG_FOLDER_H_
#define LINKER_MSG_FOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "squish/formats.h"

// Lists the numbers of the folder's *.MSG files (names matched without regard
// to case; the number is the decimal value at the start of the name, 0 for a
// name without one, such as NOTES.MSG). Files numbered 0 are passed over; the
// first `count` others, in name order, are kept. Returns a list of `count`
// numbers sorted ascending (slots that no file filled hold 0 and come first),
// which the caller releases with free(); or null when `count` is 0, when the
// folder cannot be listed or holds no *.MSG file, or when there is no memory.
uint32_t* ScanMsgFolder(const char* folder, uint32_t count);

// The same numbering from a listing already taken (the *.MSG names of the
// folder in name order), so that one listing serves both the count and the
// numbers: a file that a second listing would miss cannot shift the others.
uint32_t* NumberMsgFiles(const std::vector<std::string>& names, uint32_t count);

// Writes the links of the message at `position` (from 1) into its file,
// "<folder>/<list[position - 1]>.MSG" (the extension in any letter case):
// the file number of position header->replyto at offset 184 and of position
// header->replies[0] at offset 188, 16-bit little-endian, 0 for no link. No
// other byte changes and no file is created. A file number above 65535 does
// not fit the field; it is written as 0 rather than as a number that would
// name another message.
// REQUIRES: the positions in `header` are 0 or entries of `list`.
// Returns 0, or 1 when the file cannot be opened, holds no full header, or
// either field cannot be written; errno then says why (0 for a file that is
// too short or no plain file).
int PatchMsgLinks(const char* folder, uint32_t position, const uint32_t* list,
                  const XMSG* header);

#endif  // LINKER_MSG_FOLDER_H_
