// Threads that help the program's own: the one that answers lease breaks
// (base_lock.h). They make no counted file call (see sys_file.h).
#ifndef PLATFORM_HELPER_THREAD_H_
#define PLATFORM_HELPER_THREAD_H_

#include <functional>
#include <thread>

// Starts `body` on a helper thread with every signal blocked, so that the
// handlers of the program (the stop signals, a failed store into a mapped
// file) run on the thread they were meant for, and a lease break reaches only
// the thread that waits for it (see base_lock.h). False when no
// thread can be had (the caller's signal mask is then as it was).
bool StartHelperThread(std::thread* thread, std::function<void()> body);

#endif  // PLATFORM_HELPER_THREAD_H_
