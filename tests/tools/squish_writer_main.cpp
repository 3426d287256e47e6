// squish_writer: a tosser stand-in for tests and the stress benchmark.
//
//   squish_writer <base> <keep-open|reopen|no-lock> <count> <token-prefix> [<pause-us>]
//       stores <count> messages with tokens <prefix>-1, <prefix>-2, ... and
//       prints each token once it is stored, one per line, flushed. SIGTERM or
//       SIGINT ends the run cleanly between two messages (exit code 0).
//   squish_writer check <base>
//       prints "ok <num_msg>" or "bad <problem>", then the tokens of the base
//       in chain order; exit code 0 when ok.
// Exit code 1 on a failure, with a message on stderr.
#include <signal.h>
#include <time.h>

#include <cerrno>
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
    "usage: squish_writer <base> <keep-open|reopen|no-lock> <count> <token-prefix> "
    "[<pause-microseconds>]\n"
    "       squish_writer check <base>\n";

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "check") == 0) return Check(argv[2]);
  unsigned long long count = 0, pause_us = 0;
  WriterMode mode;
  if (argc < 5 || argc > 6 || ParseCount(argv[3], &count) != 0 ||
      (argc == 6 && ParseCount(argv[5], &pause_us) != 0)) {
    fputs(USAGE, stderr);
    return 1;
  }
  if (strcmp(argv[2], "keep-open") == 0) {
    mode = WRITER_KEEP_OPEN;
  } else if (strcmp(argv[2], "reopen") == 0) {
    mode = WRITER_REOPEN;
  } else if (strcmp(argv[2], "no-lock") == 0) {
    mode = WRITER_NO_LOCK;
  } else {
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
  int rc = 0;
  for (unsigned long long n = 1; n <= count && !g_stop; ++n) {
    if (n > 1 && pause_us > 0) Pause(pause_us);
    if (g_stop) break;
    std::string token = std::string(argv[4]) + "-" + std::to_string(n);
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
