// Threads that help the program's own: they read ahead and ready pages, and
// make no counted file call (see sys_file.h).
#ifndef PLATFORM_HELPER_THREAD_H_
#define PLATFORM_HELPER_THREAD_H_

#include <functional>
#include <thread>

// Starts `body` on a helper thread with every signal blocked, so that the
// handlers of the program (the stop signals, the lease breaks, a failed store
// into a mapped file) run on the thread they were meant for. False when no
// thread can be had.
bool StartHelperThread(std::thread* thread, std::function<void()> body);

#endif  // PLATFORM_HELPER_THREAD_H_
