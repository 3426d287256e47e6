// The libFuzzer entry of one target; DRAV_FUZZ_HARNESS names its harness.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

namespace {

// libFuzzer's timer (SIGALRM, every second) interrupts a system call that
// blocks, which then fails with EINTR and lets the program go on, so a call
// that would block for ever passes unseen. Restarted instead, it blocks on
// until libFuzzer reports the input as a hang. The handler is libFuzzer's,
// in place only once the fuzzing has begun.
void RestartCallsOnAlarm() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction action;
  if (sigaction(SIGALRM, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0) {
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The console lines of LINK would drown libFuzzer's report (on stderr).
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RestartCallsOnAlarm();
  // A broken invariant is a crash for libFuzzer: it keeps the input.
  if (DRAV_FUZZ_HARNESS(data, size) != 0) abort();
  return 0;
}
