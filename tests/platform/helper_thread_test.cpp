#include "platform/helper_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// In a child process: with the address space limited to what it holds and
// the heap used up, the thread's state cannot be allocated. The start must
// then say so and give the caller its signal mask back. Exits 0, or 1 (the
// start threw), 2 (the mask changed), 3 (the start did not fail).
[[noreturn]] void StartWithoutMemory() {
  sigset_t mine, after;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
  std::function<void()> body = [] {};
  std::thread thread;
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(4);
  fclose(statm);
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
  struct rlimit limit = {bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
  // Every size class of the heap emptied, so that no allocation succeeds.
  for (size_t size = 8; size <= 4096; size += 8) {
    while (malloc(size) != nullptr) {
    }
  }
  int code;
  try {
    code = StartHelperThread(&thread, std::move(body)) ? 3 : 0;
  } catch (...) {
    code = 1;
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  if (code == 0 && (sigismember(&after, SIGUSR2) != 1 || sigismember(&after, SIGINT) != 0)) {
    code = 2;
  }
  _exit(code);
}

TEST(HelperThread, AStartWithoutMemoryFailsAndKeepsTheSignalMask) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator needs more address space than the process holds";
#else
  pid_t pid = fork();
  if (pid == 0) StartWithoutMemory();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

}  // namespace
