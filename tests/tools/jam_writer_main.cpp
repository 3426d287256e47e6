// jam_writer: a JAM tosser stand-in for tests and the benchmark.
//
//   jam_writer <base> <count> <token-prefix> [<pause-us> [<batch>[:<rest-ms>]]]
//       stores <count> messages with tokens <prefix>-1, <prefix>-2, ... and
//       prints each token once it is stored, one per line, flushed; pauses
//       <pause-us> microseconds between two messages. Message n has the MSGID
//       "2:5020/9 <prefix>-<n>" and, from n = 2 on, replies to message n / 2.
//       A toss holds <batch> messages (default: the whole run); between two
//       tosses the files are closed for <rest-ms> milliseconds (default 0).
//       SIGTERM or SIGINT ends the run cleanly between two messages (exit
//       code 0), the toss ended as ever.
//   jam_writer check <base> [linked]
//       prints "ok <messages>" or "bad <problem>", then the tokens of the
//       base in number order; exit code 0 when ok. With "linked", every
//       reply must be linked to the message it replies to.
// Exit code 1 on a failure, with a message on stderr.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/jam_check.h"
#include "support/jam_writer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

const char* const USAGE =
    "usage: jam_writer <base> <count> <token-prefix> [<pause-us> [<batch>[:<rest-ms>]]]\n"
    "       jam_writer check <base> [linked]\n";

int Check(const std::string& base, bool linked) {
  JamBaseReport r = CheckJamBase(base, linked);
  if (r.ok) {
    printf("ok %u\n", r.messages);
  } else {
    printf("bad %s\n", r.problem.c_str());
  }
  for (const std::string& t : r.tokens) printf("%s\n", t.c_str());
  return r.ok ? 0 : 1;
}

// Parses an unsigned decimal number that ends at `end` (a character, or
// '\0'); returns 1 when `text` is not one.
int ParseCount(const char* text, char end, unsigned long long* value, const char** rest) {
  if (*text < '0' || *text > '9') return 1;
  char* stop = nullptr;
  errno = 0;
  *value = strtoull(text, &stop, 10);
  if (errno != 0 || (*stop != '\0' && *stop != end)) return 1;
  if (rest != nullptr) *rest = stop;
  return 0;
}

void Pause(unsigned long long us) {
  struct timespec ts;
  ts.tv_sec = time_t(us / 1000000);
  ts.tv_nsec = long(us % 1000000) * 1000;
  nanosleep(&ts, nullptr);  // a stop signal cuts it short
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "check") == 0) {
    return Check(argv[2], argc == 4 && strcmp(argv[3], "linked") == 0);
  }
  unsigned long long count = 0, pause_us = 0, batch = 0, rest_ms = 0;
  const char* rest = nullptr;
  bool ok = argc >= 4 && argc <= 6 && ParseCount(argv[2], '\0', &count, nullptr) == 0 &&
            (argc < 5 || ParseCount(argv[4], '\0', &pause_us, nullptr) == 0) &&
            (argc < 6 || ParseCount(argv[5], ':', &batch, &rest) == 0) &&
            (rest == nullptr || *rest == '\0' || ParseCount(rest + 1, '\0', &rest_ms, nullptr) == 0);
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

  JamWriter* w = OpenJamWriter(argv[1]);
  if (w == nullptr) return 1;
  SetJamWriterBatch(w, unsigned(batch));
  const std::string prefix = argv[3];
  int rc = 0;
  for (unsigned long long n = 1; n <= count && !g_stop; ++n) {
    if (n > 1 && pause_us > 0) Pause(pause_us);
    if (n > 1 && batch > 0 && (n - 1) % batch == 0 && rest_ms > 0 && !g_stop) {
      Pause(rest_ms * 1000);
    }
    if (g_stop) break;
    JamWriterMessage m;
    m.token = prefix + "-" + std::to_string(n);
    m.msgid = "2:5020/9 " + m.token;
    if (n > 1) m.reply = "2:5020/9 " + prefix + "-" + std::to_string(n / 2);
    const int stored = StoreJamMessage(w, m);
    if (stored == 2 && g_stop) break;  // interrupted before anything was written
    if (stored != 0) {
      if (stored == 2) fprintf(stderr, "jam_writer: the wait for the lock was interrupted\n");
      rc = 1;
      break;
    }
    printf("%s\n", m.token.c_str());
    fflush(stdout);
  }
  if (CloseJamWriter(w) != 0) rc = 1;
  return rc;
}
