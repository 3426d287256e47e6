// Every file call of a PACK run (Squish and JAM) and of a LINK run (Squish and
// *.MSG) failed in turn, with ENOSPC, EIO and EINTR, and the process killed after each call:
// no crash, the base unchanged, done, or left for the next run to complete; a
// log line for every failure that shows; and a clean run afterwards that gives
// the clean result.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_image.h"
#include "driver/command_line.h"
#include "jam/formats.h"
#include "linker/link_area.h"
#include "msgbase/squish_files.h"
#include "packer/pack_area.h"
#include "platform/clock.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "support/jam_builder.h"
#include "support/msg_folder_builder.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> Files;

struct Outcome {
  int rc;
  std::string log;
};

// The power-loss model: only synced data and synced names survive, and names
// change on disk in the order they were changed. A run killed after a file
// call writes, as it goes, what it made durable: the content of each file at
// its last sync, the folder's names at its last sync, and the name changes
// since. From them the parent builds each state a power loss at that moment
// can leave: the synced names with any first few of the later changes.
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

// The kind of each file call of the run the kill sweep learns from.
std::vector<FileCallKind> g_kinds;
void NoteKind(FileCallKind kind) { g_kinds.push_back(kind); }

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

bool EndsWith(const std::string& name, const char* ext) {
  const size_t n = strlen(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// A file a pack makes beside a base: a packed copy or a journal.
bool IsTemporary(const std::string& name) {
  for (const char* ext : {".TMP", ".TMI", ".TMH", ".TMT", ".TMJ"}) {
    if (EndsWith(name, ext)) return true;
  }
  return false;
}

// For the data file of a Squish base, or the header file of a JAM base, in
// `files`: the files whose contents make the base (the data file; the
// header, text and index files). Empty for any other name.
std::vector<std::string> FilesOfBase(const std::string& name, const Files& files) {
  if (EndsWith(name, ".SQD")) return {name};
  if (!EndsWith(name, ".jhr")) return {};
  const std::string stem = name.substr(0, name.size() - 4);
  std::vector<std::string> out = {name};
  for (const char* ext : {".jdt", ".jdx"}) {
    if (files.count(stem + ext)) out.push_back(stem + ext);
  }
  return out;
}

class FaultSweep : public DatedTempDirTest {
 protected:
  // The sweeps run a job hundreds of times; what a power loss leaves is
  // modelled from the syncs the job asks for, so the disk need not wait.
  void SetUp() override {
    DatedTempDirTest::SetUp();
    SetSyncsSkippedForTesting(true);
  }
  void TearDown() override {
    SetFileCallObserverForTesting(nullptr);
    SetSyncsSkippedForTesting(false);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    SetSwapByNameForTesting(true);
    DatedTempDirTest::TearDown();
  }

  Files Snapshot() {
    Files files;
    for (const auto& name : ListFolder(dir_)) {
      struct stat st;
      if (stat(Path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const auto& inner : ListFolder(Path(name))) {
          files[name + "/" + inner] = ReadBytes(Path(name + "/" + inner));
        }
      } else {
        files[name] = ReadBytes(Path(name));
      }
    }
    return files;
  }
  void Restore(const Files& files) {
    for (const auto& [name, bytes] : Snapshot()) remove(Path(name).c_str());
    for (const auto& [name, bytes] : files) WriteBytes(Path(name), bytes);
  }

  // Runs `job` with the log in memory and the console captured.
  Outcome Run(const std::function<int(FILE*)>& job) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* log = open_memstream(&buf, &len);
    testing::internal::CaptureStdout();
    int rc = job(log);
    testing::internal::GetCapturedStdout();
    fclose(log);
    Outcome out{rc, std::string(buf, len)};
    free(buf);
    return out;
  }

  // The sweep: `before` is the base, `after` what a clean run makes of it.
  // With `reasons`, a run whose log tells of a failure also gives the
  // system's reason for it.
  void Sweep(const Files& before, const std::function<int(FILE*)>& job, bool reasons = false) {
    Restore(before);
    SetFileFaultForTesting(CALL_ANY, 0, 0);
    ASSERT_EQ(0, Run(job).rc);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    ASSERT_GT(calls, 5u);
    // No code tells EIO from ENOSPC: the sanitizer build, which looks for
    // faults on the paths a failure takes, fails each call with one of them
    // and with EINTR, which is retried; the plain build checks the reason
    // given for all three.
    const std::vector<int> errors =
        kSanitizerBuild ? std::vector<int>{ENOSPC, EINTR} : std::vector<int>{ENOSPC, EIO, EINTR};
    for (int error : errors) {
      for (unsigned long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails with " +
                     strerror(error));
        Restore(before);
        SetFileFaultForTesting(CALL_ANY, n, error);
        Outcome faulted = Run(job);
        SetFileFaultForTesting(CALL_ANY, 0, 0);
        // (A look at the files that fails before the first write is taken for a
        // change by another program, which has no reason of its own to give.)
        if (reasons && error != EINTR && faulted.log.find_first_of("!*") != std::string::npos &&
            faulted.log.find("was changed by another program") == std::string::npos) {
          EXPECT_NE(std::string::npos, faulted.log.find(std::string(" DRAV ") + strerror(error)))
              << faulted.log;
        }
        Files now = Snapshot();
        if (now != after && now != before) {
          // Neither old nor done: only a state the next run completes, and
          // the failure must have been told.
          EXPECT_NE(std::string::npos, faulted.log.find_first_of("!*")) << faulted.log;
        }
        if (now == before && faulted.rc == 0) {
          // Nothing done: fine only when a line said why.
          EXPECT_NE(std::string::npos, faulted.log.find_first_of("!*")) << faulted.log;
        }
        Outcome clean = Run(job);
        EXPECT_EQ(0, clean.rc) << clean.log;
        EXPECT_TRUE(Snapshot() == after) << "faulted run:\n" << faulted.log << "clean run:\n"
                                         << clean.log;
      }
    }
  }

  // What a run finds in the folder: each file's name, mode, link count and
  // bytes.
  std::string Fingerprint() {
    std::string print;
    for (const auto& [name, bytes] : Snapshot()) {
      struct stat st;
      if (stat(Path(name).c_str(), &st) != 0) st = {};
      print += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
               std::to_string(bytes.size()) + ":";
      print.append(bytes.begin(), bytes.end());
    }
    return print;
  }

  // Kills the job after each file call in a child, then runs it clean. A
  // read, a look at a file's status, a lock or a sync changes no byte and no
  // name: killed after one, the run leaves what it left killed before it, so
  // it is killed only after the other calls (a first run, whole, tells their
  // kinds; the run is the same each time). The killed run is in a process of
  // its own, so this one is as it was before each clean run: a clean run on a
  // folder it has already completed, to the byte, would take the same path
  // again, and is left out.
  void KillSweep(const Files& before, const std::function<int(FILE*)>& job) {
    Restore(before);
    SetKillAfterFileCallForTesting(0);
    g_kinds.clear();
    SetFileCallObserverForTesting(NoteKind);
    ASSERT_EQ(0, Run(job).rc);
    SetFileCallObserverForTesting(nullptr);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    ASSERT_EQ(calls, g_kinds.size());
    std::set<std::string> completed;
    for (unsigned long n = 1; n <= calls; ++n) {
      const FileCallKind kind = g_kinds[n - 1];
      if (kind == CALL_READ || kind == CALL_STAT || kind == CALL_LOCK || kind == CALL_SYNC) continue;
      SCOPED_TRACE("killed after call " + std::to_string(n) + " of " + std::to_string(calls));
      Restore(before);
      pid_t pid = ForkQuietly();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        SetKillAfterFileCallForTesting(n);
        FILE* log = fopen("/dev/null", "w");
        _exit(job(log));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!completed.insert(Fingerprint()).second) continue;
      Outcome clean = Run(job);
      EXPECT_EQ(0, clean.rc) << clean.log;
      EXPECT_TRUE(Snapshot() == after) << clean.log;
    }
  }

  // Kills the job after each file call in a child, then builds every state a
  // power loss at that moment can leave and runs the job clean on each: it
  // must end with the clean result, and say so when it found leftovers. The
  // files keep their inodes (the journal names one): they are kept alive by
  // links in a side folder and put back by link.
  // A power loss after a call that made nothing durable and changed no name
  // leaves what one after the call before it did: a first run, whole, tells
  // the calls that did (the run is the same each time), and only after the
  // first call and those is the job killed.
  void PowerLossSweep(const Files& before, const std::function<int(FILE*)>& job) {
    Restore(before);
    SetKillAfterFileCallForTesting(0);
    ASSERT_EQ(0, Run(job).rc);
    const Files after = Snapshot();
    const unsigned long calls = FileCallsForTesting(CALL_ANY);
    char side_template[] = "/tmp/drav-power-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(side_template));
    g_side = side_template;
    std::set<unsigned long> kill_after = {1};
    {
      Restore(before);
      const std::string calls_path = g_side + "/calls";
      g_events = open((g_side + "/events").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      g_calls = open(calls_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      pid_t pid = ForkQuietly();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        FILE* log = fopen("/dev/null", "w");
        SetNameOrSyncObserverForTesting(RecordWithCall);
        SetKillAfterFileCallForTesting(0);  // counts from 1 again
        _exit(job(log));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      close(g_events);
      close(g_calls);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      std::istringstream lines(ReadText(calls_path));
      for (unsigned long n; lines >> n;) kill_after.insert(n);
    }
    int states = 0;
    size_t last_event_count = size_t(-1);
    for (unsigned long n : kill_after) {
      Restore(before);
      std::map<std::string, ino_t> names;
      std::map<ino_t, std::vector<uint8_t>> content;
      for (const auto& [name, bytes] : before) {
        struct stat st;
        ASSERT_EQ(0, stat(Path(name).c_str(), &st));
        names[name] = st.st_ino;
        content[st.st_ino] = bytes;
      }
      const std::string events_path = g_side + "/events";
      g_events = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Every inode the run makes stays reachable from the side folder.
      pid_t pid = ForkQuietly();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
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
      for (const auto& name : ListFolder(dir_)) {
        struct stat st;
        if (stat(Path(name).c_str(), &st) != 0) continue;
        std::string keep = g_side + "/ino" + std::to_string(st.st_ino);
        if (link(Path(name).c_str(), keep.c_str()) == 0) kept[st.st_ino] = keep;
      }
      for (size_t p = 0; p <= d.pending.size(); ++p) {
        SCOPED_TRACE("power lost after call " + std::to_string(n) + " of " +
                     std::to_string(calls) + ", " + std::to_string(p) + " of " +
                     std::to_string(d.pending.size()) + " name changes on disk");
        for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
        bool leftovers = false;
        for (const auto& [name, ino] : NamesAfter(d, p)) {
          const auto k = kept.find(ino);
          if (k == kept.end() || link(k->second.c_str(), Path(name).c_str()) != 0) {
            WriteBytes(Path(name), {});
          }
          const auto c = d.content.find(ino);
          // A file never synced holds nothing after the power loss.
          WriteBytes(Path(name), c != d.content.end() ? c->second : std::vector<uint8_t>());
          if (IsTemporary(name)) leftovers = true;
        }
        Files lost = Snapshot();
        // A base whose files are all old or all new is whole; one that is
        // neither must have left what the next run completes it from.
        for (const auto& [name, bytes] : before) {
          const std::vector<std::string> files = FilesOfBase(name, before);
          if (files.empty()) continue;
          bool old_base = true, new_base = true;
          for (const std::string& f : files) {
            old_base = old_base && lost.count(f) && lost.at(f) == before.at(f);
            new_base = new_base && lost.count(f) && lost.at(f) == after.at(f);
          }
          EXPECT_TRUE(old_base || new_base || leftovers) << name << " is neither";
        }
        Outcome clean = Run(job);
        EXPECT_EQ(0, clean.rc) << clean.log << ReadText(events_path);
        EXPECT_TRUE(Snapshot() == after) << clean.log;
        if (leftovers) {
          EXPECT_NE(std::string::npos, clean.log.find("interrupted")) << clean.log;
        }
        ++states;
      }
      for (const auto& [ino, keep] : kept) unlink(keep.c_str());
    }
    std::filesystem::remove_all(g_side);
    EXPECT_GT(states, 10);
  }
};

int PackJob(const std::string& base, FILE* log, bool jam = false) {
  Options options{};
  int64_t total = 0;
  return PackArea("AREA", base.c_str(), log, options, &total, jam);
}

int LinkJob(const std::string& path, int type, FILE* log) {
  Options options;
  PresetOptions(&options);
  return LinkArea(&options, "AREA", path.c_str(), type, log);
}

Files PackBase() {
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  return {{"ECHO.SQD", in.BuildData()}, {"ECHO.SQI", in.BuildIndex()}};
}

// Two bases packed in one group.
int PackGroupJob(const std::string& dir, FILE* log) {
  std::vector<PackRequest> requests;
  for (std::string name : {"ECHO", "TWO"}) {
    requests.push_back({name, [dir, name](std::string* base, Options* options) {
                          *base = dir + "/" + name;
                          *options = Options{};
                          return true;
                        }});
  }
  int areas = 0;
  int64_t saved = 0;
  bool failed_call = false;
  PackAreas(requests, log, &areas, &saved, &failed_call);
  return failed_call ? PACK_CALL_FAILED : 0;
}

Files GroupBase() {
  Files files = PackBase();
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  in.messages[0].text = "another\r";
  files["TWO.SQD"] = in.BuildData();
  files["TWO.SQI"] = in.BuildIndex();
  return files;
}

// A JAM base of four messages: the second deleted, the third damaged (its
// text runs past the text file); the fourth replies to the first through the
// second. A reader has a place in its last-read file.
Files JamPackBase() {
  JamBuilder b;
  JamTestMessage m;
  m.text = "first\r";
  m.reply_1st = 2;
  b.Add(m);
  m = JamTestMessage();
  m.attribute = JAM_MSG_DELETED;
  m.reply_to = 1;
  m.reply_next = 4;
  b.Add(m);
  m = JamTestMessage();
  m.text = "damaged\r";
  b.Add(m);
  m = JamTestMessage();
  m.text = "fourth\r";
  m.reply_to = 1;
  b.Add(m);
  b.last_read.push_back({0x1234, 1, 3, 4});
  b.Build();
  PutLe32(&b.jhr[b.hdr_offsets[2] + JAMHDR_TXT_LEN_OFS], 1 << 20);
  std::vector<uint8_t> jlr(JAMLREAD_SIZE);
  EncodeJamlread(&b.last_read[0], jlr.data());
  return {{"ECHO.jhr", b.jhr}, {"ECHO.jdt", b.jdt}, {"ECHO.jdx", b.jdx}, {"ECHO.jlr", jlr}};
}

// A JAM base and a Squish base packed in one group.
int PackMixedGroupJob(const std::string& dir, FILE* log) {
  std::vector<PackRequest> requests;
  for (std::string name : {"ECHO", "TWO"}) {
    requests.push_back({name,
                        [dir, name](std::string* base, Options* options) {
                          *base = dir + "/" + name;
                          *options = Options{};
                          return true;
                        },
                        name == "ECHO"});
  }
  int areas = 0;
  int64_t saved = 0;
  bool failed_call = false;
  PackAreas(requests, log, &areas, &saved, &failed_call);
  return failed_call ? PACK_CALL_FAILED : 0;
}

Files MixedGroupBase() {
  Files files = JamPackBase();
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  files["TWO.SQD"] = in.BuildData();
  files["TWO.SQI"] = in.BuildIndex();
  return files;
}

Files LinkBase() {
  SquishBuilder b;
  for (const char* id : {"aa", "bb", "cc"}) {
    TestMessage m;
    m.control = Kludges(std::string("1:2/3 ") + id, id[0] == 'a' ? "" : "1:2/3 aa");
    b.Add(m);
  }
  return {{"ECHO.SQD", b.BuildData()}, {"ECHO.SQI", b.BuildIndex()}};
}

Files MsgFolder() {
  Files files;
  TestMsgFile m;
  m.text = MsgText("2:5020/1 aaaa");
  files["local/1.MSG"] = BuildMsgFile(m);
  m.text = MsgText("2:5020/1 bbbb", "2:5020/1 aaaa");
  files["local/2.MSG"] = BuildMsgFile(m);
  m.text = MsgText("", "2:5020/1 bbbb");
  files["local/5.MSG"] = BuildMsgFile(m);
  return files;
}

}  // namespace

TEST_F(FaultSweep, PackSwappingByName) {
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); }, true);
}

TEST_F(FaultSweep, PackRewritingInPlace) {
  SetSwapByNameForTesting(false);
  Sweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); }, true);
}

// A group: every step is made durable for both bases at once.
TEST_F(FaultSweep, PackGroup) {
  Sweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); }, true);
}

TEST_F(FaultSweep, PackGroupKilledAfterEveryCall) {
  KillSweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); });
}

TEST_F(FaultSweep, PackGroupPowerLostAfterEveryCall) {
  PowerLossSweep(GroupBase(), [&](FILE* log) { return PackGroupJob(dir_, log); });
}

TEST_F(FaultSweep, LinkSquish) {
  Sweep(LinkBase(), [&](FILE* log) { return LinkJob(Path("ECHO"), STORAGE_SQUISH, log); },
        true);
}

TEST_F(FaultSweep, LinkMsgFolder) {
  mkdir(Path("local").c_str(), 0755);
  Sweep(MsgFolder(), [&](FILE* log) { return LinkJob(Path("local"), STORAGE_MSG, log); },
        true);
}

TEST_F(FaultSweep, PackKilledAfterEveryCall) {
  for (bool swap_by_name : {true, false}) {
    SetSwapByNameForTesting(swap_by_name);
    KillSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
  }
}

TEST_F(FaultSweep, LinkKilledAfterEveryCall) {
  KillSweep(LinkBase(), [&](FILE* log) { return LinkJob(Path("ECHO"), STORAGE_SQUISH, log); });
}

TEST_F(FaultSweep, LinkMsgFolderKilledAfterEveryCall) {
  mkdir(Path("local").c_str(), 0755);
  KillSweep(MsgFolder(), [&](FILE* log) { return LinkJob(Path("local"), STORAGE_MSG, log); });
}

TEST_F(FaultSweep, PackPowerLostAfterEveryCall) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    SetSwapByNameForTesting(swap_by_name);
    PowerLossSweep(PackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log); });
  }
  // A base without an index: the new one is made, not copied over.
  Files base = PackBase();
  base.erase("ECHO.SQI");
  SetSwapByNameForTesting(true);
  PowerLossSweep(base, [&](FILE* log) { return PackJob(Path("ECHO"), log); });
}

TEST_F(FaultSweep, PackJam) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    SetSwapByNameForTesting(swap_by_name);
    Sweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); }, true);
  }
}

TEST_F(FaultSweep, PackJamKilledAfterEveryCall) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    SetSwapByNameForTesting(swap_by_name);
    KillSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
  }
}

TEST_F(FaultSweep, PackJamPowerLostAfterEveryCall) {
  for (bool swap_by_name : {true, false}) {
    SCOPED_TRACE(swap_by_name ? "swap by name" : "rewrite in place");
    SetSwapByNameForTesting(swap_by_name);
    PowerLossSweep(JamPackBase(), [&](FILE* log) { return PackJob(Path("ECHO"), log, true); });
  }
}

// A JAM base and a Squish base in one group: every step made durable for
// both at once.
TEST_F(FaultSweep, PackMixedGroup) {
  Sweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); }, true);
  KillSweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); });
  PowerLossSweep(MixedGroupBase(), [&](FILE* log) { return PackMixedGroupJob(dir_, log); });
}
