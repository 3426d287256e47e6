// Toss lists: plain text, one area name (the first word) per line.
#ifndef CONFIG_TOSS_LIST_H_
#define CONFIG_TOSS_LIST_H_

#include <cstdio>
#include <functional>

const int TOSS_LINE_SIZE = 100;  // one read takes at most 99 characters

// Reduces a line, in place, to its first word: leading blanks skipped, the word
// runs to the next blank, newline or NUL. Only blanks separate words (a tab is
// part of the name). Empty when the line names nothing.
void ReadTossName(char* line);

// The reading loop of LINK and PACK: logs "Reading file %s.", opens the list
// (on failure logs "Can't open %s!" with '*' and returns 3), hands every
// non-empty name to `handle` in file order, closes the list and returns 0.
// A line longer than 99 characters is handled in pieces, each as a line. A CR
// before the line end is dropped, so CR LF lists read like LF ones.
int ReadTossList(const char* path, FILE* log,
                 const std::function<void(const char* name)>& handle);

#endif  // CONFIG_TOSS_LIST_H_
