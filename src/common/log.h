// The activity log: one time-stamped line per event, and the console echo of
// errors. There is no global log: the stream is passed down as an argument.
#ifndef COMMON_LOG_H_
#define COMMON_LOG_H_

#include <cstdio>
#include <string>

// Marks, the first character of every log line.
const char MARK_INFO = ' ';
const char MARK_WARNING = '!';
const char MARK_ERROR = '*';  // also shown on the console
const char MARK_DEBUG = '#';

// Opens the activity log `name` for appending. When it cannot be opened, says
// so on the console with the system's reason ("Can't open log file X! No such
// file or directory") and returns null: the run goes on without a log.
FILE* OpenLog(const char* name);

// Closes a log that OpenLog opened (null is accepted). Returns 0, or 1 when
// its last lines could not be written (reported as LogWrite reports it).
int CloseLog(FILE* log);

// Writes "<mark> DD Mon HH:MM:SS DRAV <message>\n" to `log`. A '*' message is
// also printed, without the prefix, on standard output, whether there is a log
// or not: a sysop whose log cannot be opened must still see the errors.
// Returns 0, or 1 when `log` is null (then only that echo is written). The
// caller tests OPT_DEBUG / OPT_VERBOSE before it calls; this writes whatever
// it is given.
//
// Bytes below 0x20 and 0x7F in the message (names and paths from a damaged
// configuration or a toss list of binary junk) are written as \xNN, in the log
// and on the console alike.
//
// The first line of the log that cannot be written or flushed is reported
// once on the console, with the system's reason ("Can't write log file X: No
// space left on device"); the run goes on.
int LogWrite(FILE* log, char mark, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The line that follows a line reporting a failed system call: the system's
// text for `error` (an errno value, "No space left on device"), with the
// same mark. Writes nothing and returns 1 when `error` is 0, that is when the
// failure was not a system call's (a short file, a damaged header); otherwise
// returns what LogWrite returns.
int LogReason(FILE* log, char mark, int error);

// How many failed system calls LogReason has reported in this run: a command
// compares the count before and after a base to tell whether a file call of
// its work failed.
int FailedCallsReported();

// `text` with every byte below 0x20 and 0x7F written as \xNN, for names and
// paths that are printed on the console. Embedded NUL bytes are kept (as
// \x00) from the string form.
std::string Printable(const std::string& text);
std::string Printable(const char* text);

// Console output: formatted to standard output and flushed at once, so that an
// area's name is visible while the area is worked on.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While `into` is set (not null), ConsolePrint and the console echo of '*'
// lines append to it instead of printing, and progress words are left out:
// the lines of bases packed together in a group are printed in order once
// the group is done.
void CaptureConsole(std::string* into);

// A progress word ("Read..."), followed by as many backspaces as it is long
// so that the next text overwrites it. Printed only when standard output is a
// terminal: in a file, a pipe or cron's mail the backspaces would stay.
void ConsoleProgress(const char* word);

#endif  // COMMON_LOG_H_
