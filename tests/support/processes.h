// Other processes of the tests: a program started beside the test, a command
// whose output is wanted, and another program's lock on a data file.
#ifndef SUPPORT_PROCESSES_H_
#define SUPPORT_PROCESSES_H_

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `program` (a path, or a name looked up in PATH) with `args` in `cwd`,
// its standard output and error into the file `out_path` (created or
// emptied). Returns its process id; it exits with 127 when it cannot be
// started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& cwd, const std::string& out_path);

// Waits for the process: its exit code, or 128 + the number of the signal
// that ended it.
int WaitExit(pid_t pid);

// True while the process has not ended. Once it has, reaps it and sets
// `code` as WaitExit returns it.
bool Running(pid_t pid, int* code);

// Runs `command` with the shell: its standard output; `status` gets the exit
// code (-1 when a signal ended it).
std::string CommandOutput(const std::string& command, int* status);

// fork(), once no thread of this process is closing a file for the code
// under test (platform/background_close.h). For children that run code under
// test: in the sanitizer build a child forked while another thread is inside
// the allocator waits for its lock forever.
pid_t ForkQuietly();

// Another program's record write lock on the first byte of a data file, as a
// tosser takes it to store a message. It is held by a child process: a lock
// of this process's own would be dropped the moment the code under test
// closes its descriptor of the file. Held until Release or destruction.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path);
  ~ForeignLock() { Release(); }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool taken() const { return taken_; }
  // Lets the lock go and reaps the child; the lock is free on return.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closing it ends the child
  bool taken_ = false;
};

#endif  // SUPPORT_PROCESSES_H_
