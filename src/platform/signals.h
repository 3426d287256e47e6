// The signals that ask a run to stop: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// Their handler only notes the signal. Long work polls StopSignal() at points
// where it can stop with every base whole: a pack removes its temporary files,
// a write-back already under way is finished first.
#ifndef PLATFORM_SIGNALS_H_
#define PLATFORM_SIGNALS_H_

#include <functional>
#include <thread>

// Installs the handler for the three signals. System calls they interrupt are
// restarted.
void CatchStopSignals();

// The number of the first stop signal received, or 0.
int StopSignal();

// Tests raise and clear it without a real signal.
void SetStopSignalForTesting(int signal_number);

// Starts `body` on a helper thread with every signal blocked, so that the
// handlers of the program (these, the lease breaks, a failed store into a
// mapped file) run on the thread they were meant for. False when no thread
// can be had.
bool StartHelperThread(std::thread* thread, std::function<void()> body);

#endif  // PLATFORM_SIGNALS_H_
