// The Options record: what the command line asked for, read by every command.
// The parser that fills it is the driver's (driver/command_line.h).
#ifndef COMMON_OPTIONS_H_
#define COMMON_OPTIONS_H_

#include <cstdint>

// The exit code of a command that ran to its end, but in which a file call of
// some base failed (a write, a sync, a rename, a removal); the log says which
// and why.
const int EXIT_CALL_FAILED = 4;

const int CMD_LINK = 1;
const int CMD_PACK = 2;
const int CMD_PACKFILE = 3;

// Bits of Options::flags.
const uint32_t OPT_ALL = 1;           // -a: link all areas
const uint32_t OPT_NETMAIL = 2;       // -n: also link the netmail folder
const uint32_t OPT_KEEP_UNSENT = 4;   // -u: keep unsent local messages
const uint32_t OPT_DEBUG = 8;         // -d: log debug lines
const uint32_t OPT_VERBOSE = 16;      // -v: verbose logging
const uint32_t OPT_FAST = 32;         // -s: look for replies after the message only

// One per run. Text fields point at the presets or into the argument strings
// (at the character after the option letter); null means "none".
struct Options {
  int32_t command;
  const char* cfg_file;
  const char* log_file;
  const char* toss_file;
  const char* file_spec;
  uint32_t flags;
  // PACK, from the area's line of a text configuration:
  // the maximum message age in days, which replaces the base header's
  // keep_days (the header itself is not changed); 0: the header's counts.
  uint32_t purge_days = 0;
  // the newest this many messages survive, the others go; 0: no limit.
  uint32_t max_msgs = 0;
  // received messages (MSGREAD) do not survive.
  bool kill_read = false;
};

#endif  // COMMON_OPTIONS_H_
