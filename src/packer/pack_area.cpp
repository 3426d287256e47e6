#include "packer/pack_area.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "msgbase/squish_files.h"
#include "packer/compactor.h"
#include "platform/base_lock.h"
#include "platform/file_io.h"
#include "platform/le.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "squish/formats.h"

namespace {

TempFileOpener g_temp_opener = nullptr;

// One base being packed: its files, open and locked, and what the pack found.
struct PackJob {
  const char* area_name;
  FILE* log;
  const Options* options;
  SquishFiles files;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t index_bytes = 0;
  uint32_t old_num_msg = 0;
  std::vector<uint8_t> old_index;  // the index as it was, to tell whether it matched
  bool old_index_read = false;
  bool old_index_partial = false;  // it ended in part of a record
  CompactStats stats;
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

int InUse(PackJob* job, const char* why) {
  LogWrite(job->log, MARK_ERROR, "Area %s is in use by another program (%s %s), skipped",
           job->area_name, job->files.data_name.c_str(), why);
  return 3;
}

void ChangedBehindLock(PackJob* job) {
  LogWrite(job->log, MARK_ERROR,
           "%s was changed by another program while it was packed; left as it is",
           job->files.data_name.c_str());
}

void LogNotes(FILE* log, const std::vector<BaseNote>& notes) {
  for (const BaseNote& note : notes) {
    LogWrite(log, note.mark, "%s", note.text.c_str());
    LogReason(log, note.mark, note.error);
  }
}

// A failed file call's line, then the system's reason.
void WriteError(PackJob* job, int error) {
  LogWrite(job->log, MARK_WARNING, "Error writing to temporary file");
  LogReason(job->log, MARK_WARNING, error);
}

// Writes the packed base into the temporary files and syncs them: the data
// file from its start, the index records behind the journal header. 0, 1 (the
// reason logged), or COMPACT_INTERRUPTED.
int Compact(PackJob* job) {
  FILE* temp_data = StreamOn(job->files.temp_data_fd);
  FILE* temp_index = StreamOn(job->files.temp_index_fd);
  if (temp_data == nullptr || temp_index == nullptr) {
    int error = errno;
    if (temp_data != nullptr) SysFclose(temp_data);
    if (temp_index != nullptr) SysFclose(temp_index);
    LogWrite(job->log, MARK_WARNING, "Out of memory");
    LogReason(job->log, MARK_WARNING, error);
    return 1;
  }
  uint8_t header[SQBASE_SIZE];
  int rc = SysFseeko(temp_index, JOURNAL_HEADER_SIZE, SEEK_SET) == 0 ? 0 : 1;
  if (rc != 0) WriteError(job, errno);
  if (rc == 0) rc = CopyBaseHeader(job->files.data_fd, temp_data, job->log, header);
  if (rc == 0) {
    job->old_num_msg = GetLe32(header + SQBASE_NUM_MSG_OFS);
    if (job->old_num_msg == 0 && GetLe32(header + SQBASE_BEGIN_FRAME_OFS) == 0 &&
        (job->options->flags & OPT_VERBOSE)) {
      LogWrite(job->log, MARK_INFO, "Area %s is empty", job->area_name);
    }
    static const uint8_t kNoIndex = 0;
    job->stats.old_index = !job->old_index_read   ? nullptr
                           : job->old_index.empty() ? &kNoIndex
                                                    : job->old_index.data();
    job->stats.old_index_count = uint32_t(job->old_index.size() / SQIDX_SIZE);
    rc = CompactBase(job->files.data_fd, temp_data, temp_index, job->log, header,
                     *job->options, &job->stats);
  }
  // Buffered writes may fail only now, when a full disk refuses them.
  int finish_data = FinishTempFile(temp_data);
  int error = errno;
  int finish_index = FinishTempFile(temp_index);
  if (finish_data == 0) error = errno;
  if (rc == 0 && (finish_data != 0 || finish_index != 0)) {
    WriteError(job, error);
    rc = 1;
  }
  if (rc == 0) {
    // The sizes say how much of the temporary files becomes the base: a size
    // that cannot be had must not pass for an empty file.
    FileState data_state = StateOfFd(job->files.temp_data_fd);
    FileState index_state = StateOfFd(job->files.temp_index_fd);
    if (!data_state.exists || !index_state.exists || data_state.size < SQBASE_SIZE ||
        index_state.size < JOURNAL_HEADER_SIZE) {
      WriteError(job, !data_state.exists || !index_state.exists ? errno : 0);
      return 1;
    }
    job->new_size = uint64_t(data_state.size);
    job->index_bytes = uint64_t(index_state.size) - JOURNAL_HEADER_SIZE;
  }
  return rc;
}

// Reads the index as it is (the pack tells whether it matched the chain). An
// index too large to hold is not compared.
// An index that cannot be read or held is not compared: it is built anew all
// the same.
void ReadOldIndex(PackJob* job) {
  const int fd = job->files.index_fd;
  job->old_index_read = fd < 0;  // a missing index is one that did not match
  if (fd < 0) return;
  FileState st = StateOfFd(fd);
  if (!st.exists || uint64_t(st.size) > (uint64_t(1) << 32)) return;
  job->old_index_partial = st.size % SQIDX_SIZE != 0;
  job->old_index.resize(size_t(st.size) - size_t(st.size) % SQIDX_SIZE);
  job->old_index_read =
      job->old_index.empty() ||
      ReadFullyAt(fd, 0, job->old_index.data(), job->old_index.size()) == 0;
}

// Says what the pack repaired, and with -v what it kept and dropped.
void ReportRepairs(PackJob* job) {
  const CompactStats& st = job->stats;
  const char* base = job->files.data_name.c_str();
  if (job->old_num_msg != st.messages + st.dropped_damaged) {
    LogWrite(job->log, MARK_WARNING,
             "%s: repaired the message count of the base header (%u; the chain holds %u)", base,
             job->old_num_msg, st.messages + st.dropped_damaged);
  }
  if (!st.index_matched || job->old_index_partial) {
    LogWrite(job->log, MARK_WARNING, "%s: repaired the index, which did not match the messages",
             base);
  }
  if (st.umsgids_repaired != 0) {
    LogWrite(job->log, MARK_WARNING, "%s: repaired %u UMSGID(s) that did not rise", base,
             st.umsgids_repaired);
  }
  if (job->options->flags & OPT_VERBOSE) {
    LogWrite(job->log, MARK_INFO,
             "%s: kept %u message(s), dropped %u for age, %u over the maximum count, %u read "
             "and %u damaged",
             job->area_name, st.kept, st.dropped_for_age, st.dropped_over_max, st.dropped_read,
             st.dropped_damaged);
    if (st.links_cleared != 0) {
      LogWrite(job->log, MARK_INFO, "%s: cleared the links of %u message(s) to messages gone",
               job->area_name, st.links_cleared);
    }
  }
}

// Makes the temporary files. 0, or 3 (logged).
int MakeTemps(PackJob* job) {
  const SquishFiles& f = job->files;
  const int made = BeginReplacement(&job->files);
  const int error = errno;
  switch (made) {
    case TEMPS_MADE: return 0;
    case TEMP_INDEX_FAILED:
      LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
               f.temp_index_path.c_str());
      break;
    default:
      LogWrite(job->log, MARK_ERROR, "Unable to create temporary file for area %s (%s)",
               job->area_name, f.temp_data_path.c_str());
  }
  LogReason(job->log, MARK_ERROR, error);
  return 3;
}

// Puts the packed base in place. 0, or 3 (logged).
int PutInPlace(PackJob* job) {
  std::vector<BaseNote> notes;
  int replaced = ReplaceBase(&job->files, job->new_size, job->index_bytes, &notes);
  int why = errno;
  LogNotes(job->log, notes);
  errno = why;
  const SquishFiles& f = job->files;
  switch (replaced) {
    case REPLACED: return 0;
    case REPLACE_ABANDONED: return InUse(job, "was opened while it was packed");
    case REPLACE_CHANGED: ChangedBehindLock(job); return 3;
    case REPLACE_TOO_SLOW:
      LogWrite(job->log, MARK_ERROR,
               "Area %s skipped: its packed base must be copied in place, which would keep "
               "another program that opens it waiting longer than the kernel allows (%d s, "
               "fs.lease-break-time); raise /proc/sys/fs/lease-break-time, or give the data "
               "file one link and no attributes that cannot be copied, so that it can be "
               "exchanged",
               job->area_name, LeaseBreakSeconds());
      return 3;
    case REPLACE_OUTLASTED:
      LogWrite(job->log, MARK_ERROR,
               "Area %s was packed, but its change took longer than the kernel keeps another "
               "program waiting (%d s, fs.lease-break-time): a program that opened it "
               "meanwhile may have read it half-written",
               job->area_name, LeaseBreakSeconds());
      return 3;
    case REPLACE_NO_ROOM:
      LogWrite(job->log, MARK_ERROR, "Not enough room to rewrite area %s in place (%s)",
               job->area_name, strerror(why));
      LogReason(job->log, MARK_ERROR, why);
      return 3;
    case REPLACE_HALF_DONE:
      LogWrite(job->log, MARK_ERROR,
               "Error writing %s (%s); the next run completes the pack from %s",
               f.data_name.c_str(), strerror(why), f.temp_index_path.c_str());
      LogReason(job->log, MARK_ERROR, why);
      return 3;
    default:
      LogWrite(job->log, MARK_WARNING, "Unable to put the packed base of area %s in place",
               job->area_name);
      LogReason(job->log, MARK_WARNING, why);
      return Skip(job);
  }
}

// Everything between opening the base and closing it.
int PackLocked(PackJob* job) {
  if (!job->files.data_state.exists) {
    LogWrite(job->log, MARK_ERROR, "Unable to read the size of %s for area %s",
             job->files.data_name.c_str(), job->area_name);
    LogReason(job->log, MARK_ERROR, job->files.data_state.error);
    return 3;
  }
  job->old_size = uint64_t(job->files.data_state.size);
  ReadOldIndex(job);
  int rc = MakeTemps(job);
  if (rc != 0) return rc;
  TestPoint("temporary files made");
  rc = Compact(job);
  TestPoint("packed");
  if (ReplacementAbandoned(job->files)) return InUse(job, "was opened while it was packed");
  if (rc == COMPACT_INTERRUPTED || (rc == 0 && StopSignal() != 0)) return Interrupted(job);
  if (rc != 0) {
    // A chain that ran off the end may be one that a program ignoring the
    // lock was extending: say so rather than leave it at a read error.
    if (FilesChanged(job->files)) ChangedBehindLock(job);
    return Skip(job);
  }
  rc = PutInPlace(job);
  if (rc != 0) return rc;
  ReportRepairs(job);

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

// Opens and locks the base, waiting for the leases. 0, or 3 (logged).
int OpenBase(PackJob* job, const char* base_path) {
  std::vector<BaseNote> notes;
  errno = 0;
  int opened = OpenSquishFiles(base_path, OPEN_TO_REPLACE, &job->files, &notes);
  const int error = errno;  // of the call that failed
  LogNotes(job->log, notes);
  const SquishFiles& f = job->files;
  switch (opened) {
    case BASE_OPENED: return 0;
    case BASE_BUSY: return InUse(job, "is locked");
    case BASE_RUN_BUSY:
      LogWrite(job->log, MARK_ERROR, "Area %s is in use by another DRAV run, skipped",
               job->area_name);
      return 3;
    case BASE_IN_USE: return InUse(job, "is open");
    case BASE_NO_LEASE:
      LogWrite(job->log, MARK_ERROR,
               "Area %s skipped: no lease can be had on %s, so it cannot be told whether "
               "another program has it open",
               job->area_name, f.data_name.c_str());
      LogReason(job->log, MARK_ERROR, f.lease_errno);
      return 3;
    case BASE_CANT_LOCK:
      LogWrite(job->log, MARK_ERROR, "Unable to lock data file for area %s (%s)", job->area_name,
               f.data_name.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
    case BASE_INTERRUPTED: return Interrupted(job);
    case BASE_LEFT_ALONE: return 3;
    case BASE_CANT_INDEX:
      LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
               f.index_path.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
    default:
      LogWrite(job->log, MARK_ERROR, "Unable to open data file for area %s (%s)", job->area_name,
               f.data_name.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
  }
}

}  // namespace

void SetTempFileOpenerForTesting(TempFileOpener opener) { g_temp_opener = opener; }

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
  if (OpenBase(&job, base_path) != 0) return 3;
  // Once the base is open, every failed file call counts.
  const int failed_calls = FailedCallsReported();
  int rc = PackLocked(&job);
  std::vector<BaseNote> notes;
  CloseSquishFiles(&job.files, &notes);
  LogNotes(log, notes);
  if (rc == 0) *saved_total += int64_t(job.old_size) - int64_t(job.new_size);
  return FailedCallsReported() != failed_calls ? PACK_CALL_FAILED : rc;
}
