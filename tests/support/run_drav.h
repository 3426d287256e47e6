// Runs the built drav program in a folder and captures what it prints.
#ifndef SUPPORT_RUN_DRAV_H_
#define SUPPORT_RUN_DRAV_H_

#include <string>
#include <utility>
#include <vector>

struct DravRun {
  int exit_code;       // -1 when it did not exit normally (a crash)
  std::string output;  // standard output, byte for byte
  std::string errors;  // standard error (should stay empty)
};

// Runs drav with `args` (argv[1..]) in `cwd`, with `env` added to the
// environment (name, value pairs); FIDOCONFIG is set only when `env` sets it.
DravRun RunDravIn(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// The same with standard output on a terminal (a pseudo-terminal in raw mode,
// so that the bytes arrive as drav wrote them).
DravRun RunDravOnTerminal(const std::string& cwd, const std::vector<std::string>& args);

// True in the sanitizer build. The end-to-end tests that wait out one of the
// program's real waits (a lock or a lease held for all of its 5 seconds) run
// in the plain build only: there the wait passes while the sanitizer build
// compiles, and the code they run is run under the sanitizers by in-process
// tests whose waits are shortened (LiveBaseTest).
#ifdef DRAV_SANITIZED
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// printf into a string (up to 511 bytes), for expected console texts.
std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The banner that starts every run's output.
extern const char* const kBanner;

// One log line (without its newline) with its 23-character time prefix
// replaced by the mark alone: " Begin, version 1.04" for
// " 05 Mar 14:02:09 DRAV Begin, ...". A line that does not have the prefix is
// returned whole, so a bad prefix shows.
std::string LogMessage(const std::string& line);

// LogMessage of every line of a log file.
std::vector<std::string> LogMessages(const std::string& log_path);

#endif  // SUPPORT_RUN_DRAV_H_
