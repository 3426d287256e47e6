/*
 * Times an open in a forked child, which sends the elapsed milliseconds through a pipe; Wait
 * collects that number once and keeps it, and the destructor ends whatever is still pending.
 */
#include "support/timed_open.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

long long NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

TimedOpen::TimedOpen(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a process with threads.
    close(fds[0]);
    const long long begin = NowNs();
    const int fd = open(path.c_str(), O_RDWR);
    const long took = fd < 0 ? -2 : long((NowNs() - begin) / 1000000);
    _exit(write(fds[1], &took, sizeof took) == sizeof took ? 0 : 1);
  }
  // With this copy open, a child that died without reporting would never give Wait an end of file.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  report_ = fds[0];
}

long TimedOpen::Wait(int wait_ms) {
  if (report_ < 0) return took_ms_;
  struct pollfd p = {report_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  // After a timeout the pipe and child stay, so Wait can be called again.
  if (ready <= 0) return -1;
  long took = -1;
  if (read(report_, &took, sizeof took) != sizeof took) took = -1;
  took_ms_ = took;
  close(report_);
  report_ = -1;
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return took_ms_;
}

TimedOpen::~TimedOpen() {
  if (report_ >= 0) close(report_);
  // The test matters: kill with -1 would signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}
