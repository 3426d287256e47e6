#include "packer/pack_area.h"

#include <fcntl.h>     // open, renameat2
#include <sys/stat.h>  // fstat, fchmod
#include <unistd.h>    // fsync, close, dup, fchown, geteuid, unlink

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "msgbase/squish_files.h"
#include "packer/compactor.h"
#include "platform/base_lock.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "squish/formats.h"

namespace {

TempFileOpener g_temp_opener = nullptr;
bool g_swap_by_name = true;

// One base being packed: its locked files, the leases, the temporary files.
struct PackJob {
  const char* area_name;
  FILE* log;
  const Options* options;
  SquishFiles files;
  int index_fd = -1;  // the index, open to hold its lease
  bool leased = false;
  bool index_existed = false;
  int temp_data_fd = -1;
  int temp_index_fd = -1;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t index_bytes = 0;
};

FILE* StreamOn(int fd) {
  if (g_temp_opener != nullptr) return g_temp_opener(fd);
  int copy = SysDup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = SysFdopen(copy, "wb");
  if (stream == nullptr) SysClose(copy);
  return stream;
}

int Skip(PackJob* job) {
  ConsolePrint("Skipped.\n");
  LogWrite(job->log, MARK_WARNING, "%s: Skipped.", job->area_name);
  return 3;
}

int Interrupted(PackJob* job) {
  ConsolePrint("Interrupted.\n");
  LogWrite(job->log, MARK_WARNING, "%s: interrupted, left as it was.", job->area_name);
  return 3;
}

void ChangedBehindLock(PackJob* job) {
  LogWrite(job->log, MARK_ERROR,
           "%s was changed by another program while it was packed; left as it is",
           job->files.data_name.c_str());
}

void LogNotes(FILE* log, const std::vector<BaseNote>& notes) {
  for (const BaseNote& note : notes) LogWrite(log, note.mark, "%s", note.text.c_str());
}

void CloseTemps(PackJob* job) {
  if (job->temp_data_fd >= 0) SysClose(job->temp_data_fd);
  if (job->temp_index_fd >= 0) SysClose(job->temp_index_fd);
  job->temp_data_fd = job->temp_index_fd = -1;
}

// A temporary file that stays behind is named in the log: the next run
// removes it, but the sysop should know why it is there.
void RemoveTemp(PackJob* job, const std::string& path) {
  if (SysUnlink(path.c_str()) != 0 && errno != ENOENT) {
    LogWrite(job->log, MARK_WARNING, "Unable to remove %s (%s)", path.c_str(), strerror(errno));
  }
}

// The temporary files were made by this job under the lock: nobody else has
// written them, and they go.
void DropTemps(PackJob* job) {
  CloseTemps(job);
  RemoveTemp(job, job->files.temp_data_path);
  RemoveTemp(job, job->files.temp_index_path);
}

void DropLeases(PackJob* job) {
  if (job->leased) {
    ReleaseLease(job->files.data_fd);
    if (job->index_fd >= 0) ReleaseLease(job->index_fd);
  }
  job->leased = false;
  if (job->index_fd >= 0) SysClose(job->index_fd);
  job->index_fd = -1;
}

bool LeasesHeld(const PackJob* job) {
  return job->leased && LeaseHeld(job->files.data_fd) &&
         (job->index_fd < 0 || LeaseHeld(job->index_fd));
}

// The index must be a file we can rewrite, before any work is done for it.
int OpenIndex(PackJob* job) {
  if (!job->index_existed) return 0;
  job->index_fd = SysOpen(job->files.index_path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (job->index_fd < 0 || SysFstat(job->index_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
             job->files.index_path.c_str());
    return 3;
  }
  return 0;
}

// Leases on both files, granted only when no other program has either open.
void TakeLeases(PackJob* job) {
  job->leased = false;
  if (!g_swap_by_name || TakeWriteLease(job->files.data_fd) != 0) return;
  if (job->index_fd >= 0 && TakeWriteLease(job->index_fd) != 0) {
    ReleaseLease(job->files.data_fd);
    return;
  }
  job->leased = true;
}

// Creates both temporary files; neither may exist (leftovers were sorted out
// under the lock, so one that exists now is not ours to truncate).
int CreateTemps(PackJob* job) {
  struct stat st;
  mode_t mode = SysFstat(job->files.data_fd, &st) == 0 ? (st.st_mode & 0666) : 0644;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  job->temp_index_fd = SysOpen(job->files.temp_index_path.c_str(), flags, mode);
  if (job->temp_index_fd < 0) {
    LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
             job->files.temp_index_path.c_str());
    return 3;
  }
  job->temp_data_fd = SysOpen(job->files.temp_data_path.c_str(), flags, mode);
  if (job->temp_data_fd < 0) {
    int create_errno = errno;
    SysClose(job->temp_index_fd);
    job->temp_index_fd = -1;
    RemoveTemp(job, job->files.temp_index_path);
    errno = create_errno;
    LogWrite(job->log, MARK_ERROR, "Unable to create temporary file for area %s (%s)",
             job->area_name, job->files.temp_data_path.c_str());
    return 3;
  }
  return 0;
}

// Writes the packed base into the temporary files and syncs them. 0, 1 (the
// reason logged), or COMPACT_INTERRUPTED.
int Compact(PackJob* job) {
  int data_copy = SysDup(job->files.data_fd);
  FILE* data = data_copy >= 0 ? SysFdopen(data_copy, "rb") : nullptr;
  FILE* temp_data = StreamOn(job->temp_data_fd);
  FILE* temp_index = StreamOn(job->temp_index_fd);
  if (data == nullptr || temp_data == nullptr || temp_index == nullptr) {
    if (data != nullptr) SysFclose(data);
    else if (data_copy >= 0) SysClose(data_copy);
    if (temp_data != nullptr) SysFclose(temp_data);
    if (temp_index != nullptr) SysFclose(temp_index);
    LogWrite(job->log, MARK_WARNING, "Out of memory");
    return 1;
  }
  uint8_t header[SQBASE_SIZE];
  int rc = SysFseeko(data, 0, SEEK_SET) == 0 ? 0 : 1;
  if (rc == 0) rc = CopyBaseHeader(data, temp_data, job->log, header);
  if (rc == 0) {
    if (GetLe32(header + SQBASE_NUM_MSG_OFS) == 0 && (job->options->flags & OPT_VERBOSE)) {
      LogWrite(job->log, MARK_INFO, "Area %s is empty", job->area_name);
    }
    rc = CompactBase(data, temp_data, temp_index, job->log, header, *job->options);
  }
  SysFclose(data);
  // Buffered writes may fail only now, when a full disk refuses them.
  int finish_data = FinishTempFile(temp_data);
  int finish_index = FinishTempFile(temp_index);
  if (rc == 0 && (finish_data != 0 || finish_index != 0)) {
    LogWrite(job->log, MARK_WARNING, "Error writing to temporary file");
    rc = 1;
  }
  if (rc == 0) {
    // The sizes say how much of the temporary files becomes the base: a size
    // that cannot be had must not pass for an empty file.
    FileState data_state = StateOfFd(job->temp_data_fd);
    FileState index_state = StateOfFd(job->temp_index_fd);
    if (!data_state.exists || !index_state.exists || data_state.size < SQBASE_SIZE) {
      LogWrite(job->log, MARK_WARNING, "Error writing to temporary file");
      return 1;
    }
    job->new_size = uint64_t(data_state.size);
    job->index_bytes = uint64_t(index_state.size);
  }
  return rc;
}

// The new files get the old ones' mode, and their owner and group when we may
// give them (as root).
void CopyOwnership(PackJob* job, int from, int to, const std::string& name) {
  struct stat st;
  bool ok = SysFstat(from, &st) == 0 && fchmod(to, st.st_mode & 07777) == 0;
  if (ok && geteuid() == 0 && fchown(to, st.st_uid, st.st_gid) != 0) ok = false;
  if (ok && geteuid() == 0) ok = fchmod(to, st.st_mode & 07777) == 0;  // chown may clear bits
  if (!ok) {
    LogWrite(job->log, MARK_WARNING, "Unable to give %s the owner and mode of the old file (%s)",
             name.c_str(), strerror(errno));
  }
}

// Puts the temporary index in the index's place, or back: by exchanging the
// names, or by a rename when there was no index.
int SwapIndex(const PackJob* job, bool forward) {
  const SquishFiles& f = job->files;
  if (job->index_existed) return ExchangeNames(f.temp_index_path, f.index_path);
  const std::string& from = forward ? f.temp_index_path : f.index_path;
  const std::string& to = forward ? f.index_path : f.temp_index_path;
  return SysRenameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : 1;
}

// Makes the names in the base's folders durable. Returns 0, or 1 (logged)
// when a folder cannot be synced.
int SyncFolders(PackJob* job) {
  const SquishFiles& f = job->files;
  int rc = SyncFolderOf(f.data_path);
  std::string data_folder, index_folder, name;
  SplitPath(f.data_path, &data_folder, &name);
  SplitPath(f.index_path, &index_folder, &name);
  if (data_folder != index_folder && SyncFolderOf(f.index_path) != 0) rc = 1;
  if (rc != 0) {
    LogWrite(job->log, MARK_WARNING, "Unable to sync folder of area %s (%s)", job->area_name,
             strerror(errno));
  }
  return rc;
}

const int SWAPPED = 0;
const int NOT_SWAPPED = 1;    // the base is as before: rewrite it in place
const int SWAP_BROKEN = 2;    // a half swap the next run completes (logged)

int BrokenSwap(PackJob* job) {
  LogWrite(job->log, MARK_ERROR,
           "Unable to swap the files of area %s (%s); the next run puts them right",
           job->area_name, strerror(errno));
  return SWAP_BROKEN;
}

// Swap by name, while no other program has the old files open.
int SwapByName(PackJob* job) {
  if (!LeasesHeld(job)) return NOT_SWAPPED;
  const SquishFiles& f = job->files;
  CopyOwnership(job, f.data_fd, job->temp_data_fd, f.data_path);
  CopyOwnership(job, job->index_existed ? job->index_fd : f.data_fd, job->temp_index_fd,
                f.index_path);
  // A program that opens the new data file once it has its name waits for us.
  if (LockFirstByte(job->temp_data_fd) != LOCK_TAKEN) return NOT_SWAPPED;
  TestPoint("before swap");
  if (!LeasesHeld(job) || FilesChanged(f)) return NOT_SWAPPED;
  // The index first: a program opens the data file first, so one that finds
  // the new data file under its name finds the new index too.
  if (SwapIndex(job, true) != 0) return NOT_SWAPPED;
  TestPoint("index swapped");
  if (ExchangeNames(f.temp_data_path, f.data_path) != 0) {
    if (SwapIndex(job, false) != 0) return BrokenSwap(job);
    return NOT_SWAPPED;
  }
  TestPoint("data file swapped");
  SyncFolders(job);
  if (LeasesHeld(job)) {
    // Nobody opened the old files: under the temporary names now, they go.
    RemoveTemp(job, f.temp_index_path);
    TestPoint("old index removed");
    RemoveTemp(job, f.temp_data_path);
    SyncFolders(job);
    return SWAPPED;
  }
  // Somebody opened an old file while its name was given away: he must find
  // it under its name, so the names go back.
  if (ExchangeNames(f.temp_data_path, f.data_path) != 0) return BrokenSwap(job);
  TestPoint("data file swapped back");
  if (SwapIndex(job, false) != 0) return BrokenSwap(job);
  SyncFolders(job);
  return NOT_SWAPPED;
}

// Rewrite in place, through the journal.
int RewriteInPlace(PackJob* job) {
  // Programs that opened the files while we held the leases may go on: they
  // wait for the lock.
  DropLeases(job);
  const SquishFiles& f = job->files;
  // The last look before the base is changed. (Reserving room changes the
  // modification time of a file that grows, so it comes after.)
  TestPoint("last look");
  if (FilesChanged(f)) {
    ChangedBehindLock(job);
    DropTemps(job);
    return 3;
  }
  if (ReserveSpace(f, job->new_size, job->index_bytes) != 0) {
    LogWrite(job->log, MARK_ERROR, "Not enough room to rewrite area %s in place (%s)",
             job->area_name, strerror(errno));
    DropTemps(job);
    return 3;
  }
  TestPoint("journal written");
  if (CommitJournal(job->temp_data_fd, job->new_size, job->temp_index_fd, job->index_bytes) != 0) {
    LogWrite(job->log, MARK_WARNING, "Error writing to temporary file");
    DropTemps(job);
    return Skip(job);
  }
  // The journal's names must be on disk too before the base is touched.
  if (SyncFolders(job) != 0) {
    DropTemps(job);
    return Skip(job);
  }
  if (ApplyJournal(f, job->temp_data_fd, job->new_size, job->temp_index_fd, job->index_bytes) !=
      0) {
    LogWrite(job->log, MARK_ERROR, "Error writing %s (%s); the next run completes the pack from %s",
             f.data_name.c_str(), strerror(errno), f.temp_data_path.c_str());
    CloseTemps(job);
    return 3;
  }
  TestPoint("base rewritten");
  // The temporary index holds the trailer that says "redo": it goes first.
  CloseTemps(job);
  RemoveTemp(job, f.temp_index_path);
  TestPoint("journal removed");
  RemoveTemp(job, f.temp_data_path);
  SyncFolders(job);
  return 0;
}

// Everything between taking the lock and releasing it.
int PackLocked(PackJob* job) {
  std::vector<BaseNote> notes;
  int recovered = RecoverSquishFiles(&job->files, &notes);
  LogNotes(job->log, notes);
  if (recovered != 0) return 3;
  if (!job->files.data_state.exists) {
    LogWrite(job->log, MARK_ERROR, "Unable to read the size of %s for area %s",
             job->files.data_name.c_str(), job->area_name);
    return 3;
  }
  job->old_size = uint64_t(job->files.data_state.size);
  job->index_existed = job->files.index_state.exists;

  int rc = OpenIndex(job);
  if (rc != 0) return rc;
  TakeLeases(job);
  rc = CreateTemps(job);
  if (rc != 0) return rc;
  TestPoint("temporary files made");
  rc = Compact(job);
  TestPoint("packed");
  if (rc == COMPACT_INTERRUPTED || (rc == 0 && StopSignal() != 0)) {
    DropTemps(job);
    return Interrupted(job);
  }
  if (rc != 0) {
    // A chain that ran off the end may be one that a program ignoring the
    // lock was extending: say so rather than leave it at a read error.
    if (FilesChanged(job->files)) ChangedBehindLock(job);
    DropTemps(job);
    return Skip(job);
  }
  int swap = g_swap_by_name ? SwapByName(job) : NOT_SWAPPED;
  if (swap == SWAP_BROKEN) {
    CloseTemps(job);
    return 3;
  }
  if (swap == SWAPPED) {
    CloseTemps(job);
  } else if ((rc = RewriteInPlace(job)) != 0) {
    return rc;
  }

  int64_t saved = int64_t(job->old_size) - int64_t(job->new_size);
  // A damaged base can grow: the percentage is then negative, not wrapped.
  int64_t percent = job->old_size != 0 ? saved * 100 / int64_t(job->old_size) : 0;
  ConsolePrint("Old: %9llu; New: %9llu; Saved: %lld%%\n", (unsigned long long)job->old_size,
               (unsigned long long)job->new_size, (long long)percent);
  if (job->options->flags & OPT_VERBOSE) {
    LogWrite(job->log, MARK_INFO, "%s: %lld%% saved", job->area_name, (long long)percent);
  }
  return 0;
}

}  // namespace

void SetTempFileOpenerForTesting(TempFileOpener opener) { g_temp_opener = opener; }

void SetSwapByNameForTesting(bool allowed) { g_swap_by_name = allowed; }

int FinishTempFile(FILE* file) {
  int rc = SysFflush(file) == 0 ? 0 : 1;
  if (rc == 0 && SysFsync(fileno(file)) != 0) rc = 1;
  if (SysFclose(file) != 0) rc = 1;
  return rc;
}

int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total) {
  PackJob job;
  job.area_name = area_name;
  job.log = log;
  job.options = &options;
  switch (OpenSquishFiles(base_path, &job.files)) {
    case BASE_OPENED: break;
    case BASE_BUSY:
      LogWrite(log, MARK_ERROR, "Area %s is in use by another program (%s is locked), skipped",
               area_name, job.files.data_name.c_str());
      return 3;
    case BASE_CANT_LOCK:
      LogWrite(log, MARK_ERROR, "Unable to lock data file for area %s (%s)", area_name,
               job.files.data_name.c_str());
      return 3;
    case BASE_INTERRUPTED:
      return Interrupted(&job);
    default:
      LogWrite(log, MARK_ERROR, "Unable to open data file for area %s (%s)", area_name,
               job.files.data_name.c_str());
      return 3;
  }
  int rc = PackLocked(&job);
  DropLeases(&job);
  CloseTemps(&job);
  CloseSquishFiles(&job.files);
  if (rc == 0) *saved_total += int64_t(job.old_size) - int64_t(job.new_size);
  return rc;
}
