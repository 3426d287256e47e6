#include "platform/helper_thread.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

bool StartHelperThread(std::thread* thread, std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  // Whatever the start throws (no thread: std::system_error; no memory for
  // its state: std::bad_alloc), the caller's mask comes back.
  try {
    *thread = std::thread(std::move(body));
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}
