#include "platform/background_close.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/helper_thread.h"

namespace {

// At most this many closes wait at once: the descriptors stay open meanwhile.
const size_t kMaxWaiting = 256;

// Never destroyed: the thread may still wait on them while the process ends.
std::mutex& g_lock = *new std::mutex();
std::condition_variable& g_changed = *new std::condition_variable();
std::deque<int>& g_waiting = *new std::deque<int>();  // guarded by g_lock
bool g_closing = false;     // the thread is in a close
bool g_running = false;     // the thread runs in this process

void CloseWhatWaits() {
  std::unique_lock<std::mutex> held(g_lock);
  for (;;) {
    g_changed.wait(held, [] { return !g_waiting.empty(); });
    const int fd = g_waiting.front();
    g_waiting.pop_front();
    g_closing = true;
    held.unlock();
    close(fd);  // counted where it was handed over
    held.lock();
    g_closing = false;
    g_changed.notify_all();
  }
}

// A child that fork() makes has no closing thread, and the descriptors that
// wait are the parent's to close.
void AfterForkInChild() {
  new (&g_lock) std::mutex();
  new (&g_changed) std::condition_variable();
  for (int fd : g_waiting) close(fd);
  g_waiting.clear();
  g_closing = false;
  g_running = false;
}

}  // namespace

bool HandOverClose(int fd) {
  if (!g_running) {
    static bool fork_handler = pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
    (void)fork_handler;
    std::thread closer;
    if (!StartHelperThread(&closer, CloseWhatWaits)) return false;
    closer.detach();  // it waits until the process ends
    g_running = true;
  }
  std::unique_lock<std::mutex> held(g_lock);
  g_changed.wait(held, [] { return g_waiting.size() < kMaxWaiting; });
  g_waiting.push_back(fd);
  g_changed.notify_all();
  return true;
}

void WaitForBackgroundCloses() {
  if (!g_running) return;
  std::unique_lock<std::mutex> held(g_lock);
  g_changed.wait(held, [] { return g_waiting.empty() && !g_closing; });
}
