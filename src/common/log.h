// The activity log: one time-stamped line per event, and the console echo of
// errors. There is no global log: the stream is passed down as an argument.
#ifndef COMMON_LOG_H_
#define COMMON_LOG_H_

#include <cstdio>

// Marks, the first character of every log line.
const char MARK_INFO = ' ';
const char MARK_WARNING = '!';
const char MARK_ERROR = '*';  // also shown on the console
const char MARK_DEBUG = '#';

// Writes "<mark> DD Mon HH:MM:SS DRAV <message>\n" to `log`. A '*' message is
// also printed, without the prefix, on standard output, whether there is a log
// or not: a sysop whose log cannot be opened must still see the errors.
// Returns 0, or 1 when `log` is null (then only that echo is written). The
// caller tests OPT_DEBUG / OPT_VERBOSE before it calls; this writes whatever
// it is given.
int LogWrite(FILE* log, char mark, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Console output: formatted to standard output and flushed at once, so that an
// area's name is visible while the area is worked on.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // COMMON_LOG_H_
