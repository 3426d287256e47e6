/*
 * Runs the drav program in a given folder and collects its exit code, output and error text, with
 * standard output on a pipe or on a pseudo-terminal. Both ways share StartDrav and Finish, and
 * standard error goes through a file in the run's folder that Finish reads and removes. LogMessage
 * and LogMessages strip the changing date and time from log lines so that tests can compare them.
 */
#include "support/run_drav.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/temp_dir.h"

const char* const kBanner =
    "DRAV 1.04 - reply linker and packer for Squish and *.MSG message bases\n\n";

namespace {

// Reads until every write end of the pipe is closed, then closes `fd` itself.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

namespace {

// Starts drav with `out` as its standard output; returns its process id.
pid_t StartDrav(const std::string& cwd, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env, int out,
                const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 does not inherit close-on-exec, so it stays open in drav while the
    // original descriptor closes.
    dup2(out, 1);
    // Opened before the chdir, so a relative path means the same file here as it does to Finish in
    // the parent.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // The tester's own FIDOCONFIG must not choose a test's configuration.
    unsetenv("FIDOCONFIG");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DRAV_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(DRAV_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

void Finish(int status, const std::string& err_path, DravRun* run) {
  // An end by a signal gives -1.
  run->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run->errors = ReadText(err_path);
  unlink(err_path.c_str());
}

}  // namespace

DravRun RunDravIn(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::string err_path = cwd + "/.drav-stderr";
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
  pid_t pid = StartDrav(cwd, args, env, out_pipe[1], err_path);
  // While this process held a write end, Drain would never see the end of the output.
  close(out_pipe[1]);
  DravRun run;
  // Emptied before waitpid: drav would block on a full pipe and never end if it were waited for
  // first.
  run.output = Drain(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Finish(status, err_path, &run);
  return run;
}

DravRun RunDravOnTerminal(const std::string& cwd, const std::vector<std::string>& args) {
  std::string err_path = cwd + "/.drav-stderr";
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master) != 0 ||
      unlockpt(master) != 0) {
    return {-1, "", "no pseudo-terminal"};
  }
  // This side's own descriptor of the terminal keeps it open until drav has
  // ended, whenever its output is read.
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios mode;
  if (terminal < 0 || tcgetattr(terminal, &mode) != 0) return {-1, "", "no terminal"};
  // Raw mode stops the terminal from turning "\n" into "\r\n", so the output arrives as drav wrote
  // it.
  cfmakeraw(&mode);
  tcsetattr(terminal, TCSANOW, &mode);
  pid_t pid = StartDrav(cwd, args, {}, terminal, err_path);
  DravRun run;
  char buf[4096];
  int status = 0;
  // Reads while drav runs, so that it does not block on a full terminal buffer; the 20 ms limit
  // lets the loop notice the end of a silent run.
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) run.output.append(buf, size_t(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  close(terminal);
  // What is left: read until the closed terminal says there is no more.
  fcntl(master, F_SETFL, O_NONBLOCK);
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) run.output.append(buf, size_t(n));
  close(master);
  Finish(status, err_path, &run);
  return run;
}

std::string LogMessage(const std::string& line) {
  // "M DD Mon HH:MM:SS DRAV ": checked by hand, since <regex> alone would
  // cost this file more compile time than the rest of the tests' support.
  static const char* const kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  auto in = [&](size_t i, char lo, char hi) { return line[i] >= lo && line[i] <= hi; };
  // The length test comes first because the others index into the line. The prefix takes 23
  // characters, 0 to 22.
  bool ok = line.size() >= 23 && line[1] == ' ' && in(2, '0', '3') && in(3, '0', '9') &&
            line[4] == ' ' && line[8] == ' ' && in(9, '0', '2') && in(10, '0', '9') &&
            line[11] == ':' && in(12, '0', '5') && in(13, '0', '9') && line[14] == ':' &&
            in(15, '0', '5') && in(16, '0', '9') && line.compare(17, 6, " DRAV ") == 0;
  if (ok) {
    const char* month = strstr(kMonths, line.substr(5, 3).c_str());
    // Each month takes four characters in the list, so a match such as "an " at offset 1 is
    // refused.
    ok = month != nullptr && (month - kMonths) % 4 == 0;
  }
  // Keeps the leading mark: "+ 05 Mar 10:20:30 DRAV Done" becomes "+Done". A line of another form
  // comes back unchanged.
  return ok ? line.substr(0, 1) + line.substr(23) : line;
}

std::vector<std::string> LogMessages(const std::string& log_path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(log_path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(LogMessage(line));
  return lines;
}

std::string Formatted(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  // Cuts the result at 511 characters.
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}
