#include "support/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/sys_file.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

std::string g_side;  // where the child writes what it made durable
int g_events = -1;   // the child's record of events, in g_side

void Record(const std::string& line) {
  if (write(g_events, line.data(), line.size()) != ssize_t(line.size())) _exit(99);
}

std::string BaseName(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A sync of the whole file system: every file of the folder of the file open
// at `fd` is on disk as it stands, and so are the folder's names. A file the
// program holds open is read through its own descriptor: another open of it
// would break the program's lease.
void RecordWholeFolder(int fd) {
  char link_path[64], target[4096];
  snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link_path, target, sizeof target - 1);
  if (n <= 0) _exit(99);
  target[n] = '\0';
  std::string folder = target;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) _exit(99);
  if (!S_ISDIR(st.st_mode)) folder = folder.substr(0, folder.rfind('/'));
  std::map<ino_t, int> open_fds;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(fds)) {
      const int k = atoi(e->d_name);
      if (e->d_name[0] != '.' && fstat(k, &st) == 0 && S_ISREG(st.st_mode)) open_fds[st.st_ino] = k;
    }
    closedir(fds);
  }
  static int snaps = 0;
  std::string names = "dirsync";
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) _exit(99);
  while (struct dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    names += " " + std::string(e->d_name) + "=" + std::to_string(e->d_ino);
    const auto held = open_fds.find(e->d_ino);
    std::vector<uint8_t> bytes;
    if (held != open_fds.end()) {
      if (fstat(held->second, &st) != 0) _exit(99);
      bytes.resize(size_t(st.st_size));
      if (!bytes.empty() && pread(held->second, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) _exit(99);
    } else {
      bytes = ReadBytes(folder + "/" + e->d_name);
    }
    std::string snap = g_side + "/fs" + std::to_string(++snaps);
    WriteBytes(snap, bytes);
    Record("sync " + std::to_string(e->d_ino) + " " + snap + "\n");
  }
  closedir(d);
  Record(names + "\n");
}

// Runs in the child, with its own calls (the program's would be counted).
void RecordDurable(FileEvent event, int fd, const char* path, const char* path2);

// The run the power-loss sweep learns from: each event recorded as the sweep
// records it, and the number of the file call it came with written to
// g_calls, a line each.
int g_calls = -1;
void RecordWithCall(FileEvent event, int fd, const char* path, const char* path2) {
  RecordDurable(event, fd, path, path2);
  const std::string line = std::to_string(FileCallsForTesting(CALL_ANY)) + "\n";
  if (write(g_calls, line.data(), line.size()) != ssize_t(line.size())) _exit(99);
}

void RecordDurable(FileEvent event, int fd, const char* path, const char* path2) {
  static int snaps = 0;
  struct stat st;
  switch (event) {
    case EVENT_SYNC: {
      if (fstat(fd, &st) != 0) _exit(99);
      if (S_ISDIR(st.st_mode)) {
        std::string line = "dirsync";
        DIR* d = fdopendir(dup(fd));
        rewinddir(d);
        while (struct dirent* e = readdir(d)) {
          if (e->d_type == DT_REG) line += " " + std::string(e->d_name) + "=" + std::to_string(e->d_ino);
        }
        closedir(d);
        Record(line + "\n");
        return;
      }
      std::string snap = g_side + "/snap" + std::to_string(++snaps);
      std::vector<uint8_t> bytes(size_t(st.st_size));
      if (!bytes.empty() && pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) _exit(99);
      WriteBytes(snap, bytes);
      Record("sync " + std::to_string(st.st_ino) + " " + snap + "\n");
      return;
    }
    case EVENT_CREATE:
      if (fstat(fd, &st) != 0) _exit(99);
      Record("create " + BaseName(path) + " " + std::to_string(st.st_ino) + "\n");
      return;
    case EVENT_RENAME: Record("rename " + BaseName(path) + " " + BaseName(path2) + "\n"); return;
    case EVENT_EXCHANGE: Record("exchange " + BaseName(path) + " " + BaseName(path2) + "\n"); return;
    case EVENT_REMOVE: Record("remove " + BaseName(path) + "\n"); return;
    case EVENT_SYNCFS: RecordWholeFolder(fd); return;
  }
}

// One folder as a power loss leaves it: name to inode, and what each inode
// holds on disk.
struct DurableState {
  std::map<std::string, ino_t> names;
  std::vector<std::vector<std::string>> pending;  // name changes since the last folder sync
  std::map<ino_t, std::vector<uint8_t>> content;
};

DurableState ReadDurable(const std::map<std::string, ino_t>& names,
                         const std::map<ino_t, std::vector<uint8_t>>& content,
                         const std::string& events) {
  DurableState d{names, {}, content};
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "dirsync") {
      d.names.clear();
      for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].rfind('=');
        d.names[w[i].substr(0, eq)] = ino_t(std::stoull(w[i].substr(eq + 1)));
      }
      d.pending.clear();
    } else if (w[0] == "sync") {
      d.content[ino_t(std::stoull(w[1]))] = ReadBytes(w[2]);
    } else {
      d.pending.push_back(w);
    }
  }
  return d;
}

// The names after the first `n` pending changes.
std::map<std::string, ino_t> NamesAfter(const DurableState& d, size_t n) {
  std::map<std::string, ino_t> names = d.names;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<std::string>& w = d.pending[i];
    if (w[0] == "create") {
      names[w[1]] = ino_t(std::stoull(w[2]));
    } else if (w[0] == "remove") {
      names.erase(w[1]);
    } else if (w[0] == "rename" && names.count(w[1])) {
      names[w[2]] = names[w[1]];
      names.erase(w[1]);
    } else if (w[0] == "exchange" && names.count(w[1]) && names.count(w[2])) {
      std::swap(names[w[1]], names[w[2]]);
    }
  }
  return names;
}

}  // namespace

int ForEachPowerLossState(const std::string& dir, const FolderFiles& before,
                          const std::function<int(FILE*)>& job,
                          const std::function<void(const std::string& state)>& check) {
  auto path = [&](const std::string& name) { return dir + "/" + name; };
  auto lay = [&](const FolderFiles& files) {
    for (const auto& name : ListFolder(dir)) remove(path(name).c_str());
    for (const auto& [name, bytes] : files) WriteBytes(path(name), bytes);
  };
  char side_template[] = "/tmp/drav-power-XXXXXX";
  if (mkdtemp(side_template) == nullptr) {
    ADD_FAILURE() << "no side folder";
    return 0;
  }
  g_side = side_template;
  // A power loss after a call that made nothing durable and changed no name
  // leaves what one after the call before it did: only after the first call
  // and those is the job killed.
  std::set<unsigned long> kill_after = {1};
  {
    lay(before);
    const std::string calls_path = g_side + "/calls";
    g_events = open((g_side + "/events").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    g_calls = open(calls_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
      FILE* log = fopen("/dev/null", "w");
      SetNameOrSyncObserverForTesting(RecordWithCall);
      SetKillAfterFileCallForTesting(0);  // counts from 1 again
      _exit(job(log));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(g_events);
    close(g_calls);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the job, run whole, ended with " << status;
      std::filesystem::remove_all(g_side);
      return 0;
    }
    std::istringstream lines(ReadText(calls_path));
    for (unsigned long n; lines >> n;) kill_after.insert(n);
  }
  int states = 0;
  size_t last_event_count = size_t(-1);
  for (unsigned long n : kill_after) {
    lay(before);
    std::map<std::string, ino_t> names;
    std::map<ino_t, std::vector<uint8_t>> content;
    for (const auto& [name, bytes] : before) {
      struct stat st;
      if (stat(path(name).c_str(), &st) != 0) ADD_FAILURE() << name;
      names[name] = st.st_ino;
      content[st.st_ino] = bytes;
    }
    const std::string events_path = g_side + "/events";
    g_events = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Every inode the run makes stays reachable from the side folder.
    pid_t pid = ForkQuietly();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
      FILE* log = fopen("/dev/null", "w");
      SetNameOrSyncObserverForTesting(RecordDurable);
      SetKillAfterFileCallForTesting(n);
      _exit(job(log));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(g_events);
    if (!WIFSIGNALED(status)) break;  // the run ended before call n
    // The run is the same each time: as long as nothing more was made
    // durable or renamed, the states a power loss leaves are those tried.
    const std::string events = ReadText(events_path);
    const size_t event_count = size_t(std::count(events.begin(), events.end(), '\n'));
    if (event_count == last_event_count) continue;
    last_event_count = event_count;
    const DurableState d = ReadDurable(names, content, events);
    // The inodes left in the folder after the kill, kept by links.
    std::map<ino_t, std::string> kept;
    for (const auto& name : ListFolder(dir)) {
      struct stat st;
      if (stat(path(name).c_str(), &st) != 0) continue;
      std::string keep = g_side + "/ino" + std::to_string(st.st_ino);
      if (link(path(name).c_str(), keep.c_str()) == 0) kept[st.st_ino] = keep;
    }
    for (size_t p = 0; p <= d.pending.size(); ++p) {
      for (const auto& name : ListFolder(dir)) remove(path(name).c_str());
      for (const auto& [name, ino] : NamesAfter(d, p)) {
        const auto k = kept.find(ino);
        if (k == kept.end() || link(k->second.c_str(), path(name).c_str()) != 0) {
          WriteBytes(path(name), {});
        }
        const auto c = d.content.find(ino);
        // A file never synced holds nothing after the power loss.
        WriteBytes(path(name), c != d.content.end() ? c->second : std::vector<uint8_t>());
      }
      check("power lost after call " + std::to_string(n) + ", " + std::to_string(p) + " of " +
            std::to_string(d.pending.size()) + " name changes on disk\n" + events);
      ++states;
    }
    for (const auto& [ino, keep] : kept) unlink(keep.c_str());
  }
  std::filesystem::remove_all(g_side);
  return states;
}
