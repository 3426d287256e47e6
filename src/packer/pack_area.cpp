#include "packer/pack_area.h"

#include <sys/resource.h>  // getrlimit: open files

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "msgbase/jam_files.h"
#include "msgbase/squish_files.h"
#include "packer/compactor.h"
#include "packer/jam_compactor.h"
#include "platform/background_close.h"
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
  Options own_options;  // in a group: the options the area is packed with
  std::string own_name;
  bool jam = false;  // a JAM base; else a Squish base
  BaseFiles files;
  // Sizes: the Squish data file, or the JAM header, text and index files
  // together, as they were and as packed; the packed primary file alone;
  // the new index records.
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t primary_bytes = 0;
  uint64_t index_bytes = 0;
  uint32_t old_num_msg = 0;
  std::vector<uint8_t> old_index;  // the index as it was, to tell whether it matched
  bool old_index_read = false;
  bool old_index_partial = false;  // it ended in part of a record
  CompactStats stats;
  JamCompaction* judged = nullptr;  // a JAM base, judged (PrepareJam)
  bool unchanged = false;  // packing would change nothing: the base is not rewritten
  // In a group:
  int lease_set = 0;
  std::string console;  // its console line, printed when the group is done
  int rc = 0;                // 0 while the base goes on with the group
  bool call_failed = false;  // a file call failed once the base was open
  bool open = false;         // its files are open (CloseBaseFiles is owed)
  ~PackJob() { FreeJamCompaction(judged); }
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
           job->area_name, job->files.primary.name.c_str(), why);
  return 3;
}

void ChangedBehindLock(PackJob* job) {
  LogWrite(job->log, MARK_ERROR,
           "%s was changed by another program while it was packed; left as it is",
           job->files.primary.name.c_str());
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
  FILE* temp_data = StreamOn(job->files.primary.temp_fd);
  FILE* temp_index = StreamOn(job->files.journal_fd);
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
  if (rc == 0) rc = CopyBaseHeader(job->files.primary.fd, temp_data, job->log, header);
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
    rc = CompactBase(job->files.primary.fd, temp_data, temp_index, job->log, header,
                     *job->options, &job->stats);
  }
  // Buffered writes may fail only now, when a full disk refuses them.
  const bool sync = !job->files.grouped;  // a group syncs them all together
  int finish_data = FinishTempFile(temp_data, sync);
  int error = errno;
  int finish_index = FinishTempFile(temp_index, sync);
  if (finish_data == 0) error = errno;
  if (rc == 0 && (finish_data != 0 || finish_index != 0)) {
    WriteError(job, error);
    rc = 1;
  }
  if (rc == 0) {
    // The sizes say how much of the temporary files becomes the base: a size
    // that cannot be had must not pass for an empty file.
    FileState data_state = StateOfFd(job->files.primary.temp_fd);
    FileState index_state = StateOfFd(job->files.journal_fd);
    if (!data_state.exists || !index_state.exists || data_state.size < SQBASE_SIZE ||
        index_state.size < JOURNAL_HEADER_SIZE) {
      WriteError(job, !data_state.exists || !index_state.exists ? errno : 0);
      return 1;
    }
    job->new_size = job->primary_bytes = uint64_t(data_state.size);
    job->index_bytes = uint64_t(index_state.size) - JOURNAL_HEADER_SIZE;
  }
  return rc;
}

// Compact for a JAM base, judged already: the packed header and text files
// from their start, the index records behind the journal's header and
// records. 0, 1 (the reason logged), or JAM_COMPACT_INTERRUPTED.
int CompactJam(PackJob* job) {
  BaseFiles& f = job->files;
  FILE* streams[3] = {StreamOn(f.primary.temp_fd), StreamOn(f.further[0].temp_fd),
                      StreamOn(f.journal_fd)};
  int error = errno;
  int rc = 0;
  for (FILE* stream : streams) {
    if (stream == nullptr) rc = 1;
  }
  if (rc != 0) {
    for (FILE* stream : streams) {
      if (stream != nullptr) SysFclose(stream);
    }
    LogWrite(job->log, MARK_WARNING, "Out of memory");
    LogReason(job->log, MARK_WARNING, error);
    return 1;
  }
  const uint64_t records_at = JournalRecordsAt(f);
  rc = SysFseeko(streams[2], off_t(records_at), SEEK_SET) == 0 ? 0 : 1;
  if (rc != 0) WriteError(job, errno);
  if (rc == 0) {
    rc = WriteJamBase(job->judged, streams[0], streams[1], streams[2]);
  }
  // Buffered writes may fail only now, when a full disk refuses them.
  const bool sync = !f.grouped;  // a group syncs them all together
  error = 0;
  bool finished = true;
  for (FILE* stream : streams) {
    if (FinishTempFile(stream, sync) != 0 && finished) {
      finished = false;
      error = errno;
    }
  }
  if (rc == 0 && !finished) {
    WriteError(job, error);
    rc = 1;
  }
  if (rc != 0) return rc;
  // The sizes say how much of the packed files becomes the base: a size that
  // cannot be had, or one other than was written, must not pass.
  const JamCompactStats& st = JamStatsOf(job->judged);
  FileState jhr = StateOfFd(f.primary.temp_fd);
  FileState jdt = StateOfFd(f.further[0].temp_fd);
  FileState journal = StateOfFd(f.journal_fd);
  if (!jhr.exists || !jdt.exists || !journal.exists || uint64_t(jhr.size) != st.jhr_bytes ||
      uint64_t(jdt.size) != st.jdt_bytes ||
      uint64_t(journal.size) != records_at + st.index_bytes) {
    WriteError(job, !jhr.exists || !jdt.exists || !journal.exists ? errno : 0);
    return 1;
  }
  job->primary_bytes = st.jhr_bytes;
  job->index_bytes = st.index_bytes;
  job->new_size = st.jhr_bytes + st.jdt_bytes + st.index_bytes;
  return 0;
}

// Reads the index as it is (the pack tells whether it matched the chain). An
// index too large to hold is not compared.
// An index that cannot be read or held is not compared: it is built anew all
// the same.
void ReadOldIndex(PackJob* job) {
  const int fd = job->files.index.fd;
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
  const char* base = job->files.primary.name.c_str();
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

// ReportRepairs for a JAM base.
void ReportJamRepairs(PackJob* job) {
  const JamCompactStats& st = JamStatsOf(job->judged);
  const char* base = job->files.primary.name.c_str();
  if (st.old_active_msgs != st.active_found) {
    LogWrite(job->log, MARK_WARNING,
             "%s: repaired the message count of the header block (%u; the index names %u)",
             base, st.old_active_msgs, st.active_found);
  }
  if (st.index_partial) {
    LogWrite(job->log, MARK_WARNING, "%s: repaired the index, which ended in part of a record",
             base);
  }
  if (job->options->flags & OPT_VERBOSE) {
    LogWrite(job->log, MARK_INFO,
             "%s: kept %u message(s), dropped %u deleted, %u for age, %u over the maximum "
             "count, %u read and %u damaged",
             job->area_name, st.kept, st.dropped_deleted, st.dropped_for_age, st.dropped_over_max,
             st.dropped_read, st.dropped_damaged);
    if (st.links_changed != 0) {
      LogWrite(job->log, MARK_INFO,
               "%s: re-threaded the links of %u message(s) past messages gone", job->area_name,
               st.links_changed);
    }
  }
}

// Makes the temporary files (`step`: BeginReplacement, or, in a group, one
// of its two steps). 0, or 3 (logged).
int MakeTemps(PackJob* job, int (*step)(BaseFiles*) = BeginReplacement) {
  const BaseFiles& f = job->files;
  const int made = step(&job->files);
  const int error = errno;
  switch (made) {
    case TEMPS_MADE: return 0;
    case TEMP_INDEX_FAILED:
      LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
               f.journal_path.c_str());
      break;
    default:
      LogWrite(job->log, MARK_ERROR, "Unable to create temporary file for area %s (%s)",
               job->area_name,
               (f.failed_path.empty() ? f.primary.temp_path : f.failed_path).c_str());
  }
  LogReason(job->log, MARK_ERROR, error);
  return 3;
}

// What a step of the replacement came to: 0, or 3 (logged).
int Replaced(PackJob* job, int replaced, int why) {
  const BaseFiles& f = job->files;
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
               f.primary.name.c_str(), strerror(why), f.journal_path.c_str());
      LogReason(job->log, MARK_ERROR, why);
      return 3;
    default:
      LogWrite(job->log, MARK_WARNING, "Unable to put the packed base of area %s in place",
               job->area_name);
      LogReason(job->log, MARK_WARNING, why);
      return Skip(job);
  }
}

// Puts the packed base in place. 0, or 3 (logged).
int PutInPlace(PackJob* job) {
  std::vector<BaseNote> notes;
  int replaced = ReplaceBase(&job->files, job->primary_bytes, job->index_bytes, &notes);
  int why = errno;
  LogNotes(job->log, notes);
  return Replaced(job, replaced, why);
}

// Prepare for a JAM base: judges it (a base that packing would not change is
// left as it is). Its text file and index must be there, since no message
// can be found without the index nor kept without its text; a file that is
// not there is no failed call: the reason is told, not counted.
int PrepareJam(PackJob* job) {
  for (const BaseFile* file : {&job->files.further[0], &job->files.index}) {
    if (file->fd < 0 || !file->state.exists) {
      LogWrite(job->log, MARK_ERROR, "Unable to open %s for area %s (%s)", file->kind->noun,
               job->area_name, file->name.c_str());
      LogWrite(job->log, MARK_ERROR, "%s",
               strerror(file->state.exists || file->state.error == 0 ? ENOENT
                                                                      : file->state.error));
      return 3;
    }
    job->old_size += uint64_t(file->state.size);
  }
  const BaseFiles& f = job->files;
  const int rc = JudgeJamBase(f.primary.fd, f.further[0].fd, f.index.fd, f.primary.name.c_str(),
                              job->log, *job->options, &job->judged);
  if (ReplacementAbandoned(f)) return InUse(job, "was opened while it was packed");
  if (rc == JAM_COMPACT_INTERRUPTED || (rc == 0 && StopSignal() != 0)) return Interrupted(job);
  if (rc != 0) {
    if (FilesChanged(f)) ChangedBehindLock(job);
    return Skip(job);
  }
  if (JamStatsOf(job->judged).records == 0 && (job->options->flags & OPT_VERBOSE)) {
    LogWrite(job->log, MARK_INFO, "Area %s is empty", job->area_name);
  }
  if (JamBaseUnchanged(job->judged)) {
    job->unchanged = true;
    job->new_size = job->old_size;
  }
  return 0;
}

// Takes the base's size and old index. 0, or 3 (logged).
int Prepare(PackJob* job) {
  if (!job->files.primary.state.exists) {
    LogWrite(job->log, MARK_ERROR, "Unable to read the size of %s for area %s",
             job->files.primary.name.c_str(), job->area_name);
    LogReason(job->log, MARK_ERROR, job->files.primary.state.error);
    return 3;
  }
  job->old_size = uint64_t(job->files.primary.state.size);
  if (job->jam) return PrepareJam(job);
  ReadOldIndex(job);
  return 0;
}

// Writes the packed copy into the temporary files, made already. 0, or 3
// (logged).
int WritePackedCopy(PackJob* job) {
  TestPoint("temporary files made");
  int rc = job->jam ? CompactJam(job) : Compact(job);
  if (PackedCopyWritten(&job->files) != 0 && rc == 0) {
    WriteError(job, errno);
    rc = 1;
  }
  TestPoint("packed");
  if (ReplacementAbandoned(job->files)) return InUse(job, "was opened while it was packed");
  static_assert(COMPACT_INTERRUPTED == JAM_COMPACT_INTERRUPTED);
  if (rc == COMPACT_INTERRUPTED || (rc == 0 && StopSignal() != 0)) return Interrupted(job);
  if (rc != 0) {
    // A chain that ran off the end may be one that a program ignoring the
    // lock was extending: say so rather than leave it at a read error.
    if (FilesChanged(job->files)) ChangedBehindLock(job);
    return Skip(job);
  }
  return 0;
}

// The lines of a base that was packed.
void ReportPacked(PackJob* job) {
  if (job->jam) {
    ReportJamRepairs(job);
  } else {
    ReportRepairs(job);
  }
  int64_t saved = int64_t(job->old_size) - int64_t(job->new_size);
  // A damaged base can grow: the percentage is then negative, not wrapped.
  int64_t percent = job->old_size != 0 ? saved * 100 / int64_t(job->old_size) : 0;
  ConsolePrint("Old: %9llu; New: %9llu; Saved: %lld%%\n", (unsigned long long)job->old_size,
               (unsigned long long)job->new_size, (long long)percent);
  if (job->options->flags & OPT_VERBOSE) {
    LogWrite(job->log, MARK_INFO, "%s: %lld%% saved", job->area_name, (long long)percent);
  }
}

// Everything between opening the base and closing it.
int PackLocked(PackJob* job) {
  int rc = Prepare(job);
  if (rc == 0 && job->unchanged) {
    ReportPacked(job);
    return 0;
  }
  if (rc == 0) rc = MakeTemps(job);
  if (rc == 0) rc = WritePackedCopy(job);
  if (rc == 0) rc = PutInPlace(job);
  if (rc == 0) ReportPacked(job);
  return rc;
}

// Opens and locks the base, waiting for the leases. 0, or 3 (logged).
int OpenBase(PackJob* job, const char* base_path) {
  std::vector<BaseNote> notes;
  errno = 0;
  int opened = job->jam ? OpenJamFiles(base_path, OPEN_TO_REPLACE, &job->files, &notes)
                        : OpenSquishFiles(base_path, OPEN_TO_REPLACE, &job->files, &notes);
  const int error = errno;  // of the call that failed
  LogNotes(job->log, notes);
  const BaseFiles& f = job->files;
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
               job->area_name, f.primary.name.c_str());
      LogReason(job->log, MARK_ERROR, f.lease_errno);
      return 3;
    case BASE_CANT_LOCK:
      LogWrite(job->log, MARK_ERROR, "Unable to lock %s for area %s (%s)",
               f.layout->primary.noun, job->area_name, f.primary.name.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
    case BASE_INTERRUPTED: return Interrupted(job);
    case BASE_LEFT_ALONE: return 3;
    case BASE_CANT_INDEX:
      LogWrite(job->log, MARK_ERROR, "Unable to open index file for area %s (%s)", job->area_name,
               f.index.path.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
    case BASE_CANT_OPEN_FILE:
      LogWrite(job->log, MARK_ERROR, "Unable to open a file of area %s (%s)", job->area_name,
               f.failed_path.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
    default:
      LogWrite(job->log, MARK_ERROR, "Unable to open %s for area %s (%s)",
               f.layout->primary.noun, job->area_name, f.primary.name.c_str());
      LogReason(job->log, MARK_ERROR, error);
      return 3;
  }
}

}  // namespace

void SetTempFileOpenerForTesting(TempFileOpener opener) { g_temp_opener = opener; }

int FinishTempFile(FILE* file, bool sync) {
  int rc = SysFflush(file) == 0 ? 0 : 1;
  if (rc == 0 && sync && SysFsync(fileno(file)) != 0) rc = 1;
  if (SysFclose(file) != 0) rc = 1;
  return rc;
}

int PackArea(const char* area_name, const char* base_path, FILE* log,
             const Options& options, int64_t* saved_total, bool jam) {
  PackJob job;
  job.jam = jam;
  job.area_name = area_name;
  job.log = log;
  job.options = &options;
  if (OpenBase(&job, base_path) != 0) return 3;
  // Once the base is open, every failed file call counts.
  const int failed_calls = FailedCallsReported();
  int rc = PackLocked(&job);
  std::vector<BaseNote> notes;
  CloseBaseFiles(&job.files, &notes);
  LogNotes(log, notes);
  if (rc == 0) *saved_total += int64_t(job.old_size) - int64_t(job.new_size);
  return FailedCallsReported() != failed_calls ? PACK_CALL_FAILED : rc;
}

namespace {

// Bounds of a group: the bases it holds open and leased together, and the
// descriptors they hold (within the process's limit of open files), and the
// bytes of their files, which bound what one sync of the group writes and so
// how long a base is leased (a group of 256 MB is packed and put in place in
// about a second). Each group costs six syncs of the file system, each a
// few milliseconds even with little to write: fewer, larger groups are what
// makes a system of many small bases fast.
const size_t kGroupBases = 240;
const uint64_t kGroupBytes = 256ull << 20;

// The descriptors a base holds while it is packed: its files, their packed
// copies and the journal, and the run lock; five for a Squish base, eight
// for a JAM base, the most.
size_t DescriptorsOf(const BaseLayout& layout) {
  return 2 * (2 + layout.further.size()) + layout.leased.size() + 1;
}
const size_t kMostDescriptorsPerBase = 8;

// The descriptors the bases of a group may hold within the limit of open
// files.
size_t GroupDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16 * kMostDescriptorsPerBase;
  // A few dozen descriptors for the rest of the run (log, standard files,
  // folder syncs, the configuration).
  const rlim_t spare = limit.rlim_cur > 96 ? limit.rlim_cur - 64 : 32;
  return std::max<size_t>(kMostDescriptorsPerBase, size_t(spare));
}

// Syncs the file systems of the bases of `jobs` still in the group (one sync
// of each). On a failure every such base gets `why` and the result 3; once
// its change has begun (`changing`), its journal and packed files stay for
// the next run, which completes the change from them: what was written since
// the journal was committed may not be on disk.
void SyncGroup(std::vector<std::unique_ptr<PackJob>>& jobs, const char* why,
               bool changing = false) {
  std::set<dev_t> synced;
  int error = 0;
  for (auto& job : jobs) {
    if (job->rc != 0 || job->unchanged) continue;
    FileState state = StateOfFd(job->files.primary.fd);
    if (!state.exists || !synced.insert(state.dev).second) continue;
    if (SyncFileSystemOf(job->files.primary.fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  if (error == 0) return;
  for (auto& job : jobs) {
    if (job->rc != 0 || job->unchanged) continue;
    CaptureConsole(&job->console);
    LogWrite(job->log, MARK_ERROR, "Unable to make %s of area %s durable", why, job->area_name);
    LogReason(job->log, MARK_ERROR, error);
    CaptureConsole(nullptr);
    job->rc = 3;
    job->call_failed = true;
    if (changing) {
      // The journal and the packed files are the next run's to complete.
      KeepTemps(&job->files);
    }
  }
}

// Runs `step` on every base of the group that is still in it, in its lease
// set and with its console captured; a result other than 0 takes the base
// out of the group. A base left unchanged takes only the steps `unchanged_too`.
void ForEach(std::vector<std::unique_ptr<PackJob>>& jobs, const std::function<int(PackJob*)>& step,
             bool unchanged_too = false) {
  for (auto& job : jobs) {
    if (job->rc != 0 || (job->unchanged && !unchanged_too)) continue;
    UseLeaseSet(job->lease_set);
    CaptureConsole(&job->console);
    const int failed_before = FailedCallsReported();
    job->rc = step(job.get());
    if (FailedCallsReported() != failed_before) job->call_failed = true;
    CaptureConsole(nullptr);
  }
  UseLeaseSet(0);
}

// One step of the replacement, for a base of a group.
int ReplaceStep(PackJob* job, const std::function<int(BaseFiles*, std::vector<BaseNote>*)>& step) {
  std::vector<BaseNote> notes;
  const int replaced = step(&job->files, &notes);
  const int why = errno;
  LogNotes(job->log, notes);
  return Replaced(job, replaced, why);
}

// Packs the bases of a group, whose journals are made, together: each step
// is taken for every base, then made durable for all with one sync, before
// the next. A base that fails or is given up leaves the group; the others go
// on. Then closes every base and prints the console lines in order.
void RunGroup(std::vector<std::unique_ptr<PackJob>>& jobs, int64_t* saved_total,
              bool* failed_call) {
  SyncGroup(jobs, "the journals");
  ForEach(jobs, [](PackJob* job) {
    int rc = MakeTemps(job, MakeTempData);
    return rc != 0 ? rc : WritePackedCopy(job);
  });
  SyncGroup(jobs, "the packed copies");
  // A stop signal ends the group here: nothing has been changed yet.
  ForEach(jobs, [](PackJob* job) { return StopSignal() != 0 ? Interrupted(job) : 0; });
  ForEach(jobs, [](PackJob* job) {
    return ReplaceStep(job, [job](BaseFiles* f, std::vector<BaseNote>*) {
      return CommitReplacement(f, job->primary_bytes, job->index_bytes);
    });
  });
  SyncGroup(jobs, "the journals");
  ForEach(jobs, [](PackJob* job) {
    return ReplaceStep(job, [](BaseFiles* f, std::vector<BaseNote>*) { return ConfirmCommit(f); });
  });
  // From here on every base of the group is changed to its end; a failed
  // sync leaves the rest to the next run, which completes it from the journal.
  ForEach(jobs, [](PackJob* job) { return ReplaceStep(job, ChangeBase); });
  SyncGroup(jobs, "the exchanged data files", true);
  ForEach(jobs, [](PackJob* job) {
    return ReplaceStep(job, [](BaseFiles* f, std::vector<BaseNote>*) { return PutIndexIn(f); });
  });
  SyncGroup(jobs, "the new indexes", true);
  ForEach(jobs, [](PackJob* job) { return ReplaceStep(job, CloseReplacement); });
  SyncGroup(jobs, "the closed journals");
  // The removals need no sync of their own: a closed journal left by a crash
  // is removed by the next run.
  ForEach(
      jobs,
      [](PackJob* job) {
        if (!job->unchanged) {
          std::vector<BaseNote> notes;
          DropReplacedTemps(&job->files, &notes);
          LogNotes(job->log, notes);
        }
        ReportPacked(job);
        return 0;
      },
      true);
  for (auto& job : jobs) {
    UseLeaseSet(job->lease_set);
    CaptureConsole(&job->console);
    if (job->open) {
      const int failed_before = FailedCallsReported();
      std::vector<BaseNote> notes;
      CloseBaseFiles(&job->files, &notes);
      LogNotes(job->log, notes);
      job->open = false;
      if (FailedCallsReported() != failed_before) job->call_failed = true;
    }
    if (job->rc == 0) *saved_total += int64_t(job->old_size) - int64_t(job->new_size);
    if (job->call_failed) *failed_call = true;
    CaptureConsole(nullptr);
    ConsolePrint("%s", job->console.c_str());
  }
  UseLeaseSet(0);
  jobs.clear();
}

}  // namespace

void PackAreas(const std::vector<PackRequest>& requests, FILE* log, int* areas,
               int64_t* saved_total, bool* failed_call) {
  std::vector<std::unique_ptr<PackJob>> group;
  uint64_t group_bytes = 0;
  size_t group_fds = 0;
  const size_t group_bases = std::min<size_t>(kGroupBases, LEASE_SETS);
  const size_t group_descriptors = GroupDescriptors();
  for (const PackRequest& request : requests) {
    if (StopSignal() != 0) break;
    auto job = std::make_unique<PackJob>();
    job->jam = request.jam;
    job->own_name = request.area_name;
    job->area_name = job->own_name.c_str();
    job->log = log;
    job->options = &job->own_options;
    job->lease_set = int(group.size());
    std::string base_path;
    CaptureConsole(&job->console);
    const bool to_pack = request.locate(&base_path, &job->own_options);
    if (!to_pack) {
      // Passed over: its lines keep their place among the others.
      job->rc = 3;
      CaptureConsole(nullptr);
      group.push_back(std::move(job));
      continue;
    }
    ++*areas;
    UseLeaseSet(job->lease_set);
    ConsolePrint("%-30s: ", Printable(request.area_name).c_str());
    // Each base's leases are its own: a break of another base's is none of it.
    ResetLeaseBreak();
    if (OpenBase(job.get(), base_path.c_str()) != 0) {
      job->rc = 3;
    } else {
      job->open = true;
      group_fds += DescriptorsOf(*job->files.layout);
      job->files.grouped = true;
      const int failed_before = FailedCallsReported();
      job->rc = Prepare(job.get());
      if (job->rc == 0 && !job->unchanged) {
        job->rc = MakeTemps(job.get(), BeginJournal);
        if (job->rc == 0) group_bytes += job->old_size;
      }
      job->call_failed = FailedCallsReported() != failed_before;
    }
    CaptureConsole(nullptr);
    UseLeaseSet(0);
    group.push_back(std::move(job));
    if (group.size() >= group_bases || group_bytes >= kGroupBytes ||
        group_fds + kMostDescriptorsPerBase > group_descriptors) {
      RunGroup(group, saved_total, failed_call);
      group_bytes = 0;
      group_fds = 0;
    }
  }
  if (!group.empty()) RunGroup(group, saved_total, failed_call);
  // The replaced data files are freed as the packing goes on; the run is
  // done when the last of them is.
  WaitForBackgroundCloses();
}
