#include "platform/helper_thread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

bool StartHelperThread(std::thread* thread, std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}
