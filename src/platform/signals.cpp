/*
 * Records the first stop signal in one flag, which the handler sets and polling code reads.
 */
#include "platform/signals.h"

#include <signal.h>

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int signal_number) {
  // SIGTERM after SIGINT changes nothing: the flag stays 2 until set anew.
  if (g_stop_signal == 0) g_stop_signal = signal_number;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

int StopSignal() { return g_stop_signal; }

void SetStopSignalForTesting(int signal_number) { g_stop_signal = signal_number; }
