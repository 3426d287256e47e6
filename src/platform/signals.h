// The signals that ask a run to stop: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// Their handler only notes the signal. Long work polls StopSignal() at points
// where it can stop with every base whole: a pack removes its temporary files,
// a write-back already under way is finished first.
#ifndef PLATFORM_SIGNALS_H_
#define PLATFORM_SIGNALS_H_

// Installs the handler for the three signals. System calls they interrupt are
// restarted.
void CatchStopSignals();

// The number of the first stop signal received, or 0.
int StopSignal();

// Tests raise and clear it without a real signal.
void SetStopSignalForTesting(int signal_number);

#endif  // PLATFORM_SIGNALS_H_
