// squish_writer: a tosser stand-in for tests and the stress benchmark.
//
//   squish_writer <base> <mode> <count> <token-prefix> [<pause-us> [<hold>]]
//       stores <count> messages with tokens <prefix>-1, <prefix>-2, ... and
//       prints each token once it is stored, one per line, flushed; pauses
//       <pause-us> microseconds between two messages. SIGTERM or SIGINT ends
//       the run cleanly between two messages (exit code 0).
//       <mode> is keep-open, reopen, no-lock or
//       three-step[:<batch>[:<rest-ms>]]: the message in three steps, the
//       files open for <batch> messages (default: the whole run), then closed
//       for <rest-ms> milliseconds (default 0) before the next batch.
//       <hold> (three-step only) is <steps>:<ms>, steps one or more of a, b
//       and c: after each of those steps of every message the writer says
//       "squish_writer: <token> held after step <step>" on stderr and sleeps
//       <ms> milliseconds, no lock held and the files open. A stop signal
//       cuts the hold short; the message is then finished and the run ends.
//   squish_writer check <base>
//       prints "ok <num_msg>" or "bad <problem>", then the tokens of the base
//       in chain order; exit code 0 when ok.
// Exit code 1 on a failure, with a message on stderr.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/squish_check.h"
#include "support/squish_writer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

const char* const USAGE =
    "usage: squish_writer <base> <mode> <count> <token-prefix> "
    "[<pause-microseconds> [<hold>]]\n"
    "         <mode>: keep-open, reopen, no-lock or three-step[:<batch>[:<rest-ms>]]\n"
    "         <hold>: <steps>:<ms>, steps of a, b and c (three-step only)\n"
    "       squish_writer check <base>\n";

// The hold of the three-step mode, and the message in progress.
unsigned g_hold_steps = 0;  // bit 1 << WriterStep for each step held after
unsigned long long g_hold_ms = 0;
std::string g_token;

int Check(const std::string& base) {
  BaseReport r = CheckBase(base);
  if (r.ok) {
    printf("ok %u\n", r.num_msg);
  } else {
    printf("bad %s\n", r.problem.c_str());
  }
  for (const std::string& t : r.tokens) printf("%s\n", t.c_str());
  return r.ok ? 0 : 1;
}

// Parses an unsigned decimal number; returns 1 when `text` is not one.
int ParseCount(const char* text, unsigned long long* value) {
  if (*text < '0' || *text > '9') return 1;
  char* end = nullptr;
  errno = 0;
  *value = strtoull(text, &end, 10);
  return errno != 0 || *end != '\0' ? 1 : 0;
}

void Pause(unsigned long long us) {
  struct timespec ts;
  ts.tv_sec = time_t(us / 1000000);
  ts.tv_nsec = long(us % 1000000) * 1000;
  // A stop signal cuts the pause short; any other wake-up is not worth a retry.
  nanosleep(&ts, nullptr);
}

void HoldAtStep(int step) {
  if ((g_hold_steps & (1u << step)) == 0) return;
  fprintf(stderr, "squish_writer: %s held after step %c\n", g_token.c_str(), 'a' + step - 1);
  if (!g_stop) Pause(g_hold_ms * 1000);
}

// Parses a mode name, for three-step with its batch and rest; returns 1 when
// `text` is none.
int ParseMode(const char* text, WriterMode* mode, unsigned long long* batch,
              unsigned long long* rest_ms) {
  static const struct { const char* name; WriterMode mode; } kModes[] = {
      {"keep-open", WRITER_KEEP_OPEN},
      {"reopen", WRITER_REOPEN},
      {"no-lock", WRITER_NO_LOCK},
  };
  for (const auto& m : kModes) {
    if (strcmp(text, m.name) != 0) continue;
    *mode = m.mode;
    return 0;
  }
  static const char kThreeStep[] = "three-step";
  if (strncmp(text, kThreeStep, sizeof kThreeStep - 1) != 0) return 1;
  *mode = WRITER_THREE_STEP;
  std::string rest = text + sizeof kThreeStep - 1;
  if (rest.empty()) return 0;
  if (rest[0] != ':') return 1;
  rest.erase(0, 1);
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (ParseCount(rest.c_str() + colon + 1, rest_ms) != 0) return 1;
    rest.resize(colon);
  }
  return ParseCount(rest.c_str(), batch) != 0 || *batch > UINT_MAX ? 1 : 0;
}

// Parses "<steps>:<ms>" into g_hold_steps and g_hold_ms; returns 1 when
// `text` is not one.
int ParseHold(const char* text) {
  for (; *text >= 'a' && *text <= 'c'; ++text) g_hold_steps |= 1u << (*text - 'a' + 1);
  if (g_hold_steps == 0 || *text != ':') return 1;
  return ParseCount(text + 1, &g_hold_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "check") == 0) return Check(argv[2]);
  unsigned long long count = 0, pause_us = 0, batch = 0, rest_ms = 0;
  WriterMode mode = WRITER_KEEP_OPEN;
  bool ok = argc >= 5 && argc <= 7 && ParseMode(argv[2], &mode, &batch, &rest_ms) == 0 &&
            ParseCount(argv[3], &count) == 0 &&
            (argc < 6 || ParseCount(argv[5], &pause_us) == 0) &&
            (argc < 7 || (mode == WRITER_THREE_STEP && ParseHold(argv[6]) == 0));
  if (!ok) {
    fputs(USAGE, stderr);
    return 1;
  }
  // No SA_RESTART: a stop signal must also end a wait for the lock.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  SquishWriter* w = OpenSquishWriter(argv[1], mode);
  if (w == nullptr) return 1;
  SetWriterBatch(w, unsigned(batch));
  if (g_hold_steps != 0) SetWriterStepHook(w, HoldAtStep);
  int rc = 0;
  for (unsigned long long n = 1; n <= count && !g_stop; ++n) {
    if (n > 1 && pause_us > 0) Pause(pause_us);
    // The files are closed between two batches (the writer closed them).
    if (n > 1 && batch > 0 && (n - 1) % batch == 0 && rest_ms > 0 && !g_stop) {
      Pause(rest_ms * 1000);
    }
    if (g_stop) break;
    std::string token = std::string(argv[4]) + "-" + std::to_string(n);
    g_token = token;
    int stored = StoreMessage(w, token);
    if (stored == 2 && g_stop) break;  // interrupted before anything was written
    if (stored != 0) {
      if (stored == 2) fprintf(stderr, "squish_writer: the wait for the lock was interrupted\n");
      rc = 1;
      break;
    }
    printf("%s\n", token.c_str());
    fflush(stdout);
  }
  CloseSquishWriter(w);
  return rc;
}
