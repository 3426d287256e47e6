// Another program that opens a file while this one holds a lease on it: a
// child process opens the file read-write, waiting for as long as the kernel
// makes it (until the lease is let go), and reports how long its open took.
#ifndef SUPPORT_TIMED_OPEN_H_
#define SUPPORT_TIMED_OPEN_H_

#include <sys/types.h>

#include <string>

class TimedOpen {
 public:
  // Starts the child; its open begins at once.
  explicit TimedOpen(const std::string& path);
  // Kills the child if its open has not returned, and reaps it.
  ~TimedOpen();
  TimedOpen(const TimedOpen&) = delete;
  TimedOpen& operator=(const TimedOpen&) = delete;

  // Milliseconds the open took (-2 when it failed), or -1 when it has not
  // returned within `wait_ms`. Waits with every signal of the calling thread
  // as it is.
  long Wait(int wait_ms);

 private:
  pid_t pid_ = -1;
  int report_ = -1;  // read end of the child's pipe
  long took_ms_ = -1;
};

#endif  // SUPPORT_TIMED_OPEN_H_
