#include "support/run_drav.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/temp_dir.h"

const char* const kBanner =
    "DRAV 1.04 - reply linker and packer for Squish and *.MSG message bases\n\n";

namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

DravRun RunDravIn(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::string err_path = cwd + "/.drav-stderr";
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return {-1, "", "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    dup2(out_pipe[1], 1);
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
  close(out_pipe[1]);
  DravRun run;
  run.output = Drain(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = ReadText(err_path);
  unlink(err_path.c_str());
  return run;
}

std::string LogMessage(const std::string& line) {
  // "M DD Mon HH:MM:SS DRAV ": checked by hand, since <regex> alone would
  // cost this file more compile time than the rest of the tests' support.
  static const char* const kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  auto in = [&](size_t i, char lo, char hi) { return line[i] >= lo && line[i] <= hi; };
  bool ok = line.size() >= 23 && line[1] == ' ' && in(2, '0', '3') && in(3, '0', '9') &&
            line[4] == ' ' && line[8] == ' ' && in(9, '0', '2') && in(10, '0', '9') &&
            line[11] == ':' && in(12, '0', '5') && in(13, '0', '9') && line[14] == ':' &&
            in(15, '0', '5') && in(16, '0', '9') && line.compare(17, 6, " DRAV ") == 0;
  if (ok) {
    const char* month = strstr(kMonths, line.substr(5, 3).c_str());
    ok = month != nullptr && (month - kMonths) % 4 == 0;
  }
  return ok ? line.substr(0, 1) + line.substr(23) : line;
}

std::vector<std::string> LogMessages(const std::string& log_path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(log_path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(LogMessage(line));
  return lines;
}
