/*
 * Starts, awaits and reaps child processes for the tests. ForeignLock keeps a child alive to hold
 * a lock, with one pipe to report on it and one to end it.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/background_close.h"

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& cwd, const std::string& out_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the chdir, so a relative out_path is taken from the caller's folder, not from
    // `cwd`.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

namespace {

int ExitCode(int status) {
  // An exit with 3 gives 3; an end by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int WaitExit(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? ExitCode(status) : -1;
}

bool Running(pid_t pid, int* code) {
  int status = 0;
  // WNOHANG makes waitpid return 0 at once while the child runs. After a false the child is
  // reaped, and asking again would set -1.
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == 0) return true;
  *code = got == pid ? ExitCode(status) : -1;
  return false;
}

pid_t ForkQuietly() {
  WaitForBackgroundCloses();
  return fork();
}

std::string CommandOutput(const std::string& command, int* status) {
  std::string out;
  *status = -1;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int raw = pclose(p);
  if (raw != -1 && WIFEXITED(raw)) *status = WEXITSTATUS(raw);
  return out;
}

ForeignLock::ForeignLock(const std::string& path) {
  // `ready` brings back one byte, whether the lock was got. `done` carries no data: its end of
  // file tells the child to exit.
  int ready[2], done[2];
  // Not left open in the programs the test starts meanwhile.
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(done, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(done[1]);  // so that the parent's close ends the read below
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  // Otherwise the read below would hang if the child died without an answer.
  close(ready[1]);
  close(done[0]);
  release_ = done[1];
  char ok = 0;
  taken_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
}

void ForeignLock::Release() {
  // Resetting both members makes a second call, as from the destructor after Release, do nothing.
  if (release_ >= 0) close(release_);
  release_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}
