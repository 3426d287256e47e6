#include "msgbase/squish_files.h"

#include <fcntl.h>     // open, fallocate
#include <sys/stat.h>  // lstat, fstat
#include <time.h>      // nanosleep
#include <unistd.h>    // geteuid

#include <cerrno>
#include <climits>
#include <cstdlib>  // realpath
#include <cstring>
#include <string>

#include "msgbase/squish_carry.h"
#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/run_lock.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"

namespace {

// A data file replaced by a rename while we waited for its lock is opened
// again; this many times at most.
const int kOpenAttempts = 10;

// Between two tries for the leases the lock is let go, so that a tosser that
// holds the files open can go on storing mail while we wait.
const int kLeasePollMs = 20;
int g_lease_wait_ms = LEASE_WAIT_MS;

bool g_swap_by_name = true;

// fs.lease-break-time in seconds; -1 until read.
int g_lease_break_s = -1;

long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

const char kJournalMagic[8] = {'D', 'R', 'A', 'V', 'P', 'A', 'C', 'K'};

// Copies go through a buffer of this size.
const size_t kCopyBuffer = 1 << 20;

bool IsLink(const std::string& path) {
  struct stat st;
  return SysLstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegularNoFollow(const std::string& path, struct stat* st) {
  return SysLstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

bool IsRegularNoFollow(const std::string& path) {
  struct stat st;
  return IsRegularNoFollow(path, &st);
}

// The file a name stands for: the name itself, or the end of its links.
std::string Target(const std::string& path) {
  if (!IsLink(path)) return path;
  char resolved[PATH_MAX];
  if (SysRealpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// `path` with its extension replaced by `ext` in the old extension's case:
// "a/echo.sqd" and ".TMP" give "a/echo.tmp". A name without a three-letter
// extension gets `ext` appended.
std::string Sibling(const std::string& path, const char* ext) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  if (name.size() > 4 && name[name.size() - 4] == '.') {
    std::string old_ext = name.substr(name.size() - 4);
    return folder + name.substr(0, name.size() - 4) + ExtensionLike(old_ext, ext);
  }
  return path + ext;
}

void Pause(int ms) {
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, nullptr);
}

// Copies `len` bytes of `from`, starting at `from_ofs`, over the start of
// `to`, cuts `to` to that length and, when `sync`, syncs it.
int CopyOver(int from, uint64_t from_ofs, int to, uint64_t len, bool sync = true) {
  uint8_t* buf = static_cast<uint8_t*>(malloc(kCopyBuffer));
  if (buf == nullptr) return 1;
  int rc = 0;
  for (uint64_t done = 0; done < len && rc == 0;) {
    size_t piece = size_t(len - done < kCopyBuffer ? len - done : kCopyBuffer);
    rc = ReadFullyAt(from, from_ofs + done, buf, piece);
    if (rc == 0) rc = WriteFullyAt(to, done, buf, piece);
    done += piece;
  }
  free(buf);
  if (rc == 0 && SysFtruncate(to, off_t(len)) != 0) rc = 1;
  if (rc == 0 && sync && SysFsync(to) != 0) rc = 1;
  return rc;
}

// FNV-1a, 64 bits.
uint64_t Fnv64(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}
const uint64_t kFnvStart = 0xcbf29ce484222325ULL;

// Makes the names in the folders of the base's files durable. 0/1.
int SyncFolders(const SquishFiles& f) {
  int rc = SyncFolderOf(f.data_path);
  std::string data_folder, index_folder, name;
  SplitPath(f.data_path, &data_folder, &name);
  SplitPath(f.index_path, &index_folder, &name);
  if (data_folder != index_folder && SyncFolderOf(f.index_path) != 0) rc = 1;
  return rc;
}

// SyncFolders, with a note when it fails: the removal or rename just made
// may not be on disk.
void NoteFolderSync(const SquishFiles& f, std::vector<BaseNote>* notes) {
  if (SyncFolders(f) != 0) {
    notes->push_back({'*', "Unable to make the change of names in the folder of " + f.data_name +
                               " durable", errno});
  }
}

int WriteJournal(int fd, const JournalHeader& j, bool sync = true) {
  uint8_t raw[JOURNAL_HEADER_SIZE];
  EncodeJournalHeader(j, raw);
  if (WriteFullyAt(fd, 0, raw, sizeof raw) != 0) return 1;
  return !sync || SysFsync(fd) == 0 ? 0 : 1;
}

// What a temporary index holds.
const int JOURNAL_NONE = 0;     // there is no temporary index
const int JOURNAL_EMPTY = 1;    // an empty file
const int JOURNAL_FOREIGN = 2;  // a file that is not a journal of ours
const int JOURNAL_OURS = 3;

int ReadJournal(const std::string& path, JournalHeader* j) {
  struct stat st;
  if (!IsRegularNoFollow(path, &st)) return JOURNAL_NONE;
  if (st.st_size == 0) return JOURNAL_EMPTY;
  int fd = SysOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return JOURNAL_FOREIGN;
  uint8_t raw[JOURNAL_HEADER_SIZE];
  int kind = ReadFullyAt(fd, 0, raw, sizeof raw) == 0 && DecodeJournalHeader(raw, j) == 0
                 ? JOURNAL_OURS
                 : JOURNAL_FOREIGN;
  SysClose(fd);
  return kind;
}

// A journal whose completion writes the base: it needs the leases.
bool HasCommittedJournal(const SquishFiles& f) {
  JournalHeader j;
  return ReadJournal(f.temp_index_path, &j) == JOURNAL_OURS &&
         (j.state == JOURNAL_COMMITTED || j.state == JOURNAL_KEPT ||
          j.state == JOURNAL_CARRYING);
}

// Puts `index_bytes` of records of the journal at `journal_fd` in place of the
// index, through its own inode; an index that did not exist is made with the
// data file's mode.
int CopyIndexIn(const SquishFiles& f, int journal_fd, uint64_t index_bytes) {
  const bool sync = !f.grouped;  // a group syncs them all together
  if (f.index_fd >= 0) {
    return CopyOver(journal_fd, JOURNAL_HEADER_SIZE, f.index_fd, index_bytes, sync);
  }
  struct stat st;
  mode_t mode = SysFstat(f.data_fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = SysOpen(f.index_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  int rc = CopyOver(journal_fd, JOURNAL_HEADER_SIZE, fd, index_bytes, sync);
  if (SysClose(fd) != 0) rc = 1;
  if (rc == 0 && sync) rc = SyncFolderOf(f.index_path);
  return rc;
}

// 0 when `path` is gone.
int Removed(const std::string& path, std::vector<BaseNote>* notes) {
  if (SysUnlink(path.c_str()) == 0) {
    notes->push_back({'!', "Removed " + path + ", left over from an interrupted pack"});
    return 0;
  }
  if (errno == ENOENT) return 0;
  notes->push_back({'!', "Unable to remove " + path + ", left over from an interrupted pack (" +
                             strerror(errno) + ")", errno});
  return 1;
}

// Removes both temporary files, the journal last: while it is there, what is
// left can be told for ours.
void RemoveLeftovers(const SquishFiles& f, std::vector<BaseNote>* notes) {
  if (IsRegularNoFollow(f.temp_data_path) && Removed(f.temp_data_path, notes) != 0) return;
  Removed(f.temp_index_path, notes);
  NoteFolderSync(f, notes);
}

void LeftAlone(const SquishFiles& f, const std::string& why, std::vector<BaseNote>* notes,
               int error = 0) {
  notes->push_back({'*', "Unable to complete the interrupted pack of " + f.data_name + ": " + why +
                             "; the base, " + f.temp_data_path + " and " + f.temp_index_path +
                             " are left as they are", error});
}

// Copies the packed base of the journal `j` in place (the data file unless it
// was `exchanged`; `tmp_st` is the packed data file's status, null when there
// is none), closes the journal and removes the temporary files. 0, or 1 when
// the base must be left alone (noted).
int RedoJournalHeld(SquishFiles* f, const JournalHeader& j, bool exchanged,
                    const struct stat* tmp_st, std::vector<BaseNote>* notes) {
  const bool have_tmp = tmp_st != nullptr;
  int tmi = SysOpen(f->temp_index_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  int tmp = !exchanged && have_tmp ? SysOpen(f->temp_data_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  int rc = tmi >= 0 ? 0 : 1;
  if (rc == 0 && !exchanged) {
    uint8_t packed[SQBASE_SIZE];
    rc = tmp >= 0 && uint64_t(tmp_st->st_size) == j.data_bytes &&
                 ReadFullyAt(tmp, 0, packed, sizeof packed) == 0 &&
                 HashBaseHeader(packed) == j.new_hash
             ? 0
             : 1;
    if (rc != 0) {
      LeftAlone(*f, "its packed data file is not whole", notes);
    } else if (CopyOver(tmp, 0, f->data_fd, j.data_bytes) != 0) {
      rc = 1;
      LeftAlone(*f, "the data file cannot be written", notes, errno);
    }
  }
  if (rc == 0) TestPoint("journal redone in part");
  if (rc == 0 && CopyIndexIn(*f, tmi, j.index_bytes) != 0) {
    rc = 1;
    LeftAlone(*f, "the index cannot be written", notes, errno);
  }
  JournalHeader done = j;
  done.state = JOURNAL_DONE;
  if (rc == 0 && WriteJournal(tmi, done) != 0) {
    rc = 1;
    LeftAlone(*f, "its journal cannot be closed", notes, errno);
  }
  if (tmi >= 0) SysClose(tmi);
  if (tmp >= 0) SysClose(tmp);
  if (rc != 0) return 1;
  notes->push_back({'!', "Completed the interrupted pack of " + f->data_name + " from " +
                             f->temp_index_path});
  std::vector<BaseNote> removed;  // the completion says it all
  RemoveLeftovers(*f, &removed);
  for (const BaseNote& n : removed) {
    if (n.text.compare(0, 7, "Removed") != 0) notes->push_back(n);
  }
  return 0;
}

int RedoJournal(SquishFiles* f, const JournalHeader& j, bool exchanged, const struct stat* tmp_st,
                std::vector<BaseNote>* notes) {
  // As in the forward path: an opener waits until the base is whole again.
  HoldLeasesThroughBreaks(true);
  const int rc = RedoJournalHeld(f, j, exchanged, tmp_st, notes);
  HoldLeasesThroughBreaks(false);
  return rc;
}

// Completes a committed journal, or rolls it back where the base was not yet
// touched. Returns 0, or 1 when the base must be left alone (noted).
int CompleteJournal(SquishFiles* f, const JournalHeader& j, std::vector<BaseNote>* notes) {
  uint8_t header[SQBASE_SIZE];
  struct stat data_st, tmp_st, tmi_st;
  bool have_header = ReadFullyAt(f->data_fd, 0, header, sizeof header) == 0;
  uint64_t hash = have_header ? HashBaseHeader(header) : 0;
  bool have_tmp = IsRegularNoFollow(f->temp_data_path, &tmp_st);
  if (SysFstat(f->data_fd, &data_st) != 0 || !IsRegularNoFollow(f->temp_index_path, &tmi_st) ||
      uint64_t(tmi_st.st_size) != JOURNAL_HEADER_SIZE + j.index_bytes) {
    LeftAlone(*f, "its journal is not whole", notes);
    return 1;
  }
  bool exchanged = j.way == JOURNAL_EXCHANGE && uint64_t(data_st.st_ino) == j.new_inode;
  if (j.way == JOURNAL_EXCHANGE && !exchanged) {
    // The names were not exchanged: the base is the old one, untouched, and
    // the temporary files go.
    if (!have_tmp || uint64_t(tmp_st.st_ino) == j.new_inode) {
      RemoveLeftovers(*f, notes);
      return 0;
    }
    LeftAlone(*f, "its files are not those the pack left", notes);
    return 1;
  }
  if (exchanged ? hash != j.new_hash : (hash != j.old_hash && hash != j.new_hash)) {
    LeftAlone(*f, "the base was changed after the pack was interrupted", notes);
    return 1;
  }
  return RedoJournal(f, j, exchanged, have_tmp ? &tmp_st : nullptr, notes);
}

// The kept old data file and its record are done with: the record is marked
// DONE, then the file goes, then the record. 0, or 1 (noted).
int DropKeptFile(SquishFiles* f, int journal_fd, JournalHeader j, std::vector<BaseNote>* notes) {
  j.state = JOURNAL_DONE;
  if (WriteJournal(journal_fd, j) != 0) {
    LeftAlone(*f, "its journal cannot be closed", notes, errno);
    return 1;
  }
  std::vector<BaseNote> removed;
  RemoveLeftovers(*f, &removed);
  for (const BaseNote& n : removed) {
    if (n.text.compare(0, 7, "Removed") != 0) notes->push_back(n);
  }
  return 0;
}

// Carries the mail stored into the kept old data file (open and leased at
// `old_fd`) into the base, recording it in the journal at `journal_fd`:
// K2 to K4 of the table in the header. 0, or 1 (noted).
int CarryKeptMail(SquishFiles* f, int journal_fd, int old_fd, JournalHeader j,
                  std::vector<BaseNote>* notes) {
  if (f->index_fd < 0) {
    LeftAlone(*f, "the base has no index to carry the mail into", notes);
    return 1;
  }
  uint8_t header[SQBASE_SIZE];
  if (ReadFullyAt(f->data_fd, 0, header, sizeof header) != 0) {
    LeftAlone(*f, "the data file cannot be read", notes, errno);
    return 1;
  }
  if (j.state == JOURNAL_CARRYING) {
    uint8_t raw[JOURNAL_CARRY_SIZE - JOURNAL_HEADER_SIZE];
    if (ReadFullyAt(journal_fd, JOURNAL_CARRY_INDEX_OFS, raw, sizeof raw) != 0) {
      LeftAlone(*f, "its journal is not whole", notes, errno);
      return 1;
    }
    const uint64_t after = GetLe64(raw + 8);
    const uint64_t now = HashBaseHeader(header);
    if (now == after) {
      // Carried; the index may not have been built anew yet.
      if (RebuildIndex(f->data_fd, f->index_fd) != 0) {
        LeftAlone(*f, "the index cannot be written", notes, errno);
        return 1;
      }
      return DropKeptFile(f, journal_fd, j, notes);
    }
    if (now != j.new_hash) {
      LeftAlone(*f, "the base was changed while mail was carried into it", notes);
      return 1;
    }
    // Cut short before its header: the frames behind it go, and the mail is
    // carried again.
    if (SysFtruncate(f->data_fd, off_t(j.data_bytes)) != 0) {
      LeftAlone(*f, "the base cannot be written", notes, errno);
      return 1;
    }
  }
  const UMSGID from_uid = UMSGID(j.index_bytes);
  CarryPlan plan;
  if (PlanCarry(old_fd, from_uid, f->data_fd, f->index_fd, &plan) != 0) {
    LeftAlone(*f, "the mail stored into it cannot be read, or the base cannot take it", notes,
              errno);
    return 1;
  }
  JournalHeader carrying = j;
  carrying.state = JOURNAL_CARRYING;
  carrying.data_bytes = plan.data_size;
  carrying.new_hash = HashBaseHeader(plan.base_header);
  uint8_t raw[JOURNAL_CARRY_SIZE - JOURNAL_HEADER_SIZE];
  PutLe64(raw, plan.index_size);
  PutLe64(raw + 8, HashBaseHeader(plan.new_header));
  // The sizes and hashes are on disk before the header names them.
  if (WriteFullyAt(journal_fd, JOURNAL_CARRY_INDEX_OFS, raw, sizeof raw) != 0 ||
      SysFsync(journal_fd) != 0 || WriteJournal(journal_fd, carrying) != 0) {
    LeftAlone(*f, "its journal cannot be written", notes, errno);
    return 1;
  }
  TestPoint("carry recorded");
  if (WriteCarry(old_fd, f->data_fd, f->index_fd, plan) != 0) {
    LeftAlone(*f, "the base cannot be written; the next run carries the mail again", notes,
              errno);
    return 1;
  }
  TestPoint("mail carried");
  notes->push_back({'!', "Carried " + std::to_string(plan.messages.size()) +
                             " message(s) into " + f->data_name + " from " + f->temp_data_path +
                             ", its old data file, which another program had open when it was "
                             "packed"});
  return DropKeptFile(f, journal_fd, carrying, notes);
}

// Sorts out an old data file that a pack kept for another program (KEPT or
// CARRYING). 0 when the base may be used, 1 when it must be left alone
// (noted): always so for a pack while the old file is still open, since its
// temporary names are taken.
int SettleKeptFile(SquishFiles* f, const JournalHeader& j, int purpose,
                   std::vector<BaseNote>* notes) {
  const int journal_fd = SysOpen(f->temp_index_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (journal_fd < 0) {
    LeftAlone(*f, "its journal cannot be opened", notes, errno);
    return 1;
  }
  int rc = 0;
  const int old_fd =
      SysOpen(f->temp_data_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (old_fd < 0 && errno == ENOENT && j.state == JOURNAL_KEPT) {
    // Taken away by hand: nothing is left to carry.
    rc = DropKeptFile(f, journal_fd, j, notes);
  } else if (old_fd < 0 || SysFstat(old_fd, &st) != 0 || uint64_t(st.st_ino) != j.new_inode) {
    LeftAlone(*f, "its files are not those the pack left", notes, old_fd < 0 ? errno : 0);
    rc = 1;
  } else if (TakeWriteLease(old_fd) != 0) {
    notes->push_back({'!', f->temp_data_path + ", the old data file of " + f->data_name +
                               ", is still open in another program; the mail stored into it is "
                               "carried into the base by a later run"});
    rc = purpose == OPEN_TO_REPLACE ? 1 : 0;
  } else {
    // Nobody has it open now, and whoever opens it waits until we are done.
    HoldLeasesThroughBreaks(true);
    uint8_t header[SQBASE_SIZE];
    if (j.state == JOURNAL_KEPT && ReadFullyAt(old_fd, 0, header, sizeof header) == 0 &&
        HashBaseHeader(header) == j.old_hash && uint64_t(st.st_size) == j.data_bytes) {
      rc = DropKeptFile(f, journal_fd, j, notes);
      if (rc == 0) {
        notes->push_back({'!', "Removed " + f->temp_data_path + ", the old data file of " +
                                   f->data_name + ", which another program had open when it "
                                   "was packed: nothing was stored into it"});
      }
    } else {
      rc = CarryKeptMail(f, journal_fd, old_fd, j, notes);
    }
    ReleaseLease(old_fd);
    HoldLeasesThroughBreaks(false);
  }
  if (old_fd >= 0) SysClose(old_fd);
  SysClose(journal_fd);
  return rc;
}

// Sorts out what an interrupted pack left behind (see the header). Returns 0
// when the base may be used, 1 when it must be left alone (noted).
int Recover(SquishFiles* f, int purpose, std::vector<BaseNote>* notes) {
  struct stat tmp_st;
  const bool have_tmp = IsRegularNoFollow(f->temp_data_path, &tmp_st);
  JournalHeader j;
  const int journal = ReadJournal(f->temp_index_path, &j);
  if (!have_tmp && journal == JOURNAL_NONE) return 0;
  if (journal == JOURNAL_OURS) {
    if (j.state == JOURNAL_COMMITTED) return CompleteJournal(f, j, notes);
    if (j.state == JOURNAL_KEPT || j.state == JOURNAL_CARRYING) {
      return SettleKeptFile(f, j, purpose, notes);
    }
    RemoveLeftovers(*f, notes);
    return 0;
  }
  // Not ours, unless empty: an empty file holds nothing to lose.
  if (journal == JOURNAL_EMPTY) Removed(f->temp_index_path, notes);
  if (journal == JOURNAL_FOREIGN) {
    notes->push_back({'!', "Found " + f->temp_index_path + ", which DRAV did not write; left " +
                               "alone: move it away by hand, the base cannot be packed while it " +
                               "is there"});
  }
  if (have_tmp && tmp_st.st_size == 0) Removed(f->temp_data_path, notes);
  if (have_tmp && tmp_st.st_size != 0) {
    notes->push_back({'!', "Found " + f->temp_data_path + ", which DRAV did not write; left " +
                               "alone: move it away by hand, the base cannot be packed while it " +
                               "is there"});
  }
  return 0;
}

// Opens the data file and takes the lock on the file its name stands for.
int OpenAndLock(SquishFiles* files) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = SysOpen(files->data_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return BASE_CANT_OPEN;
    struct stat st;
    // errno: the status call's, or 0 for a file that is no plain file.
    int error = SysFstat(fd, &st) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(st.st_mode)) {
      SysClose(fd);
      errno = error;
      return BASE_CANT_OPEN;
    }
    int locked = LockFirstByte(fd);
    error = errno;
    if (locked != LOCK_TAKEN) {
      SysClose(fd);
      errno = error;
      return locked == LOCK_BUSY ? BASE_BUSY
             : locked == LOCK_INTERRUPTED ? BASE_INTERRUPTED
                                          : BASE_CANT_LOCK;
    }
    // Still the file that the name stands for?
    FileState named = StateOfPath(files->data_path);
    if (named.exists && named.dev == st.st_dev && named.ino == st.st_ino) {
      files->data_fd = fd;
      return BASE_OPENED;
    }
    SysClose(fd);
  }
  return BASE_BUSY;
}

void CloseIndex(SquishFiles* f) {
  if (f->index_fd >= 0) SysClose(f->index_fd);
  f->index_fd = -1;
}

void DropLeases(SquishFiles* f) {
  if (f->leased) {
    ReleaseLease(f->data_fd);
    if (f->index_fd >= 0) ReleaseLease(f->index_fd);
  }
  f->leased = false;
  HoldLeasesThroughBreaks(false);
}

// Unlocks and closes what OpenAndLock and TakeLeases opened. A data file
// that the exchange replaced has no name left once the temporary files went:
// its last close only frees it, which may take its time, and is left to the
// closing thread.
void Release(SquishFiles* f) {
  DropLeases(f);
  CloseIndex(f);
  if (f->data_fd >= 0) {
    UnlockFirstByte(f->data_fd);
    struct stat st;
    if (SysFstat(f->data_fd, &st) == 0 && st.st_nlink == 0) {
      SysCloseLater(f->data_fd);
    } else {
      SysClose(f->data_fd);
    }
  }
  f->data_fd = -1;
}

// Opens the index read-write (when there is one) and takes the leases on both
// files. 0, or 1 with errno.
int TakeLeases(SquishFiles* f) {
  struct stat st;
  // Only an index that is not there is no index: one whose status cannot be
  // had is one we cannot lease.
  const bool have_index = SysStat(f->index_path.c_str(), &st) == 0;
  if (!have_index && errno != ENOENT) return -1;
  if (have_index) {
    // Not blocking: an index that is a named pipe would wait for a writer.
    f->index_fd = SysOpen(f->index_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // errno: the failed call's, or 0 for an index that is no plain file.
    int error = f->index_fd < 0 ? errno : SysFstat(f->index_fd, &st) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(st.st_mode)) {
      CloseIndex(f);
      errno = error;
      return -1;
    }
  }
  ResetLeaseBreak();
  if (TakeWriteLease(f->data_fd) != 0) return 1;
  if (f->index_fd >= 0 && TakeWriteLease(f->index_fd) != 0) {
    int saved = errno;
    ReleaseLease(f->data_fd);
    errno = saved;
    return 1;
  }
  f->leased = true;
  return 0;
}

// The lock, and the leases when `want_leases`: waits, within the lease wait,
// for a moment when nobody else has the files open.
int LockAndLease(SquishFiles* f, bool want_leases) {
  for (int waited = 0;; waited += kLeasePollMs) {
    int rc = OpenAndLock(f);
    if (rc != BASE_OPENED || !want_leases) return rc;
    int leased = TakeLeases(f);
    if (leased == 0) return BASE_OPENED;
    int why = errno;
    Release(f);
    errno = why;
    if (leased < 0) return BASE_CANT_INDEX;
    if (why != EAGAIN && why != EBUSY) {
      f->lease_errno = why;
      return BASE_NO_LEASE;
    }
    if (StopSignal() != 0) return BASE_INTERRUPTED;
    if (waited >= g_lease_wait_ms) return BASE_IN_USE;
    Pause(kLeasePollMs);
  }
}

// The names of the extended attributes of the file open at `fd`, each with
// its NUL. True when they could be listed (a file system without attributes
// has none).
bool AttributeNames(int fd, std::vector<std::string>* names) {
  names->clear();
  ssize_t size = SysFlistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string list(size_t(size), '\0');
  if (size > 0) {
    size = SysFlistxattr(fd, &list[0], list.size());
    if (size < 0) return false;  // grown meanwhile: the caller copies in place
    list.resize(size_t(size));
  }
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    if (end == std::string::npos) return false;
    names->push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// Gives the new data file exactly the extended attributes of the old one
// (ACLs among them), and takes away those it got from its folder. False when
// any cannot be had or set (a security label that only root may write).
bool CopyAttributes(int old_fd, int new_fd) {
  std::vector<std::string> old_names, new_names;
  if (!AttributeNames(old_fd, &old_names) || !AttributeNames(new_fd, &new_names)) return false;
  std::vector<uint8_t> value;
  for (const std::string& name : old_names) {
    ssize_t size = SysFgetxattr(old_fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size) + 1);
    size = SysFgetxattr(old_fd, name.c_str(), value.data(), value.size());
    if (size < 0 || SysFsetxattr(new_fd, name.c_str(), value.data(), size_t(size)) != 0) {
      return false;
    }
  }
  for (const std::string& name : new_names) {
    bool kept = false;
    for (const std::string& old_name : old_names) kept = kept || old_name == name;
    if (!kept && SysFremovexattr(new_fd, name.c_str()) != 0) return false;
  }
  return true;
}

// The new data file gets the old one's owner, group, extended attributes and
// mode, where we may give them. True when a swap by name then changes nothing
// but the content: the same owner, group, attributes and mode, and one link.
bool ExchangeKeepsAll(const SquishFiles& f) {
  struct stat old_st, new_st;
  if (SysFstat(f.data_fd, &old_st) != 0 || old_st.st_nlink != 1) return false;
  const mode_t mode = old_st.st_mode & 07777;
  if (SysFstat(f.temp_data_fd, &new_st) != 0) return false;
  if ((new_st.st_uid != old_st.st_uid || new_st.st_gid != old_st.st_gid) &&
      SysFchown(f.temp_data_fd, new_st.st_uid != old_st.st_uid ? old_st.st_uid : uid_t(-1),
                old_st.st_gid) != 0) {
    return false;
  }
  if (!CopyAttributes(f.data_fd, f.temp_data_fd)) return false;
  // A change of owner may clear the set-id bits, and an access list sets the
  // group bits: the mode comes last.
  if (SysFchmod(f.temp_data_fd, mode) != 0 || SysFstat(f.temp_data_fd, &new_st) != 0) return false;
  return new_st.st_uid == old_st.st_uid && new_st.st_gid == old_st.st_gid &&
         (new_st.st_mode & 07777) == mode;
}

// Makes room in the base files for the packed base before the journal is
// committed, so that a full disk stops the pack while the base is untouched.
int ReserveSpace(const SquishFiles& f, uint64_t data_bytes, uint64_t index_bytes) {
  // Only growth needs room; a file system that cannot reserve it is not
  // asked again.
  if (data_bytes > uint64_t(StateOfFd(f.data_fd).size) &&
      SysFallocate(f.data_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(data_bytes)) != 0 &&
      errno != EOPNOTSUPP) {
    return 1;
  }
  if (f.index_fd >= 0 && index_bytes > uint64_t(StateOfFd(f.index_fd).size) &&
      SysFallocate(f.index_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(index_bytes)) != 0 &&
      errno != EOPNOTSUPP) {
    return 1;
  }
  return 0;
}

// LEASE_WHOLE, LEASE_GONE, or LEASE_UNKNOWN when a query failed (errno).
int LeasesState(const SquishFiles& f) {
  if (!f.leased || LeaseBroken()) return LEASE_GONE;
  int state = LeaseState(f.data_fd);
  if (state == LEASE_WHOLE && f.index_fd >= 0) state = LeaseState(f.index_fd);
  return state;
}

// Closes the journal once the base is whole: through its open descriptor, and
// checked, before the lock is let go.
int CloseJournal(SquishFiles* f, JournalHeader j, bool sync) {
  j.state = JOURNAL_DONE;
  return WriteJournal(f->temp_index_fd, j, sync);
}

// Removes the temporary files once the base has taken what it needs, the
// journal last.
void DropTemps(SquishFiles* f, std::vector<BaseNote>* notes) {
  if (f->made_temp_data && SysUnlink(f->temp_data_path.c_str()) != 0 && errno != ENOENT) {
    notes->push_back({'!', "Unable to remove " + f->temp_data_path + "; the next run removes it",
                      errno});
    // The journal stays while anything of ours does.
  } else if (f->made_temp_index && SysUnlink(f->temp_index_path.c_str()) != 0 && errno != ENOENT) {
    notes->push_back({'!', "Unable to remove " + f->temp_index_path + "; the next run removes it",
                      errno});
  }
  f->made_temp_data = f->made_temp_index = false;
  if (!f->grouped) NoteFolderSync(*f, notes);
}

// The temporary files now belong to the base or to the journal: they stay.
void KeepTemps(SquishFiles* f) { f->made_temp_data = f->made_temp_index = false; }

// The data file by exchange of names. REPLACED (index still to copy),
// REPLACE_ABANDONED or REPLACE_FAILED with the base untouched, or
// REPLACE_HALF_DONE.
int ExchangeData(SquishFiles* f, bool* keep_old, std::vector<BaseNote>* notes) {
  if (ExchangeNames(f->temp_data_path, f->data_path) != 0) return REPLACE_FAILED;
  TestPoint("data file exchanged");
  const int synced = f->grouped ? 0 : SyncFolderOf(f->data_path);
  int why = errno;
  const int old_lease = synced == 0 ? LeaseState(f->data_fd) : LEASE_UNKNOWN;
  if (old_lease == LEASE_WHOLE) return REPLACED;
  if (synced == 0) why = errno;
  // Somebody opened the old data file by its name just as it was exchanged,
  // or that cannot be told, or the exchange is not on disk: the old file
  // takes its name back, unless somebody holds the new one as well.
  if (LeaseState(f->temp_data_fd) != LEASE_GONE) {
    if (ExchangeNames(f->temp_data_path, f->data_path) == 0 &&
        (f->grouped || SyncFolderOf(f->data_path) == 0)) {
      errno = why;
      return old_lease == LEASE_GONE ? REPLACE_ABANDONED : REPLACE_FAILED;
    }
    return REPLACE_HALF_DONE;
  }
  *keep_old = true;
  notes->push_back({'*', "Another program opened " + f->data_name +
                             " while it was exchanged for the packed one; the old data file stays as " +
                             f->temp_data_path});
  return REPLACED;
}

}  // namespace

void SetLeaseWaitForTesting(int wait_ms) {
  g_lease_wait_ms = wait_ms < 0 ? LEASE_WAIT_MS : wait_ms;
}

void SetSwapByNameForTesting(bool allowed) { g_swap_by_name = allowed; }

uint64_t HashBaseHeader(const uint8_t* header) { return Fnv64(kFnvStart, header, SQBASE_SIZE); }

void EncodeJournalHeader(const JournalHeader& j, uint8_t* raw) {
  memcpy(raw + JOURNAL_MAGIC_OFS, kJournalMagic, sizeof kJournalMagic);
  PutLe32(raw + JOURNAL_STATE_OFS, j.state);
  PutLe32(raw + JOURNAL_WAY_OFS, j.way);
  PutLe64(raw + JOURNAL_DATA_BYTES_OFS, j.data_bytes);
  PutLe64(raw + JOURNAL_INDEX_BYTES_OFS, j.index_bytes);
  PutLe64(raw + JOURNAL_OLD_HASH_OFS, j.old_hash);
  PutLe64(raw + JOURNAL_NEW_HASH_OFS, j.new_hash);
  PutLe64(raw + JOURNAL_NEW_INODE_OFS, j.new_inode);
  PutLe64(raw + JOURNAL_CHECK_OFS, Fnv64(kFnvStart, raw, JOURNAL_CHECK_OFS));
}

int DecodeJournalHeader(const uint8_t* raw, JournalHeader* j) {
  if (memcmp(raw + JOURNAL_MAGIC_OFS, kJournalMagic, sizeof kJournalMagic) != 0 ||
      GetLe64(raw + JOURNAL_CHECK_OFS) != Fnv64(kFnvStart, raw, JOURNAL_CHECK_OFS)) {
    return 1;
  }
  j->state = GetLe32(raw + JOURNAL_STATE_OFS);
  j->way = GetLe32(raw + JOURNAL_WAY_OFS);
  j->data_bytes = GetLe64(raw + JOURNAL_DATA_BYTES_OFS);
  j->index_bytes = GetLe64(raw + JOURNAL_INDEX_BYTES_OFS);
  j->old_hash = GetLe64(raw + JOURNAL_OLD_HASH_OFS);
  j->new_hash = GetLe64(raw + JOURNAL_NEW_HASH_OFS);
  j->new_inode = GetLe64(raw + JOURNAL_NEW_INODE_OFS);
  bool known = j->state >= JOURNAL_PENDING && j->state <= JOURNAL_CARRYING &&
               (j->state != JOURNAL_COMMITTED ||
                ((j->way == JOURNAL_EXCHANGE || j->way == JOURNAL_IN_PLACE) &&
                 j->index_bytes % SQIDX_SIZE == 0 && j->data_bytes >= SQBASE_SIZE)) &&
               (j->state < JOURNAL_KEPT ||
                (j->way == JOURNAL_EXCHANGE && j->index_bytes <= UINT32_MAX));
  return known ? 0 : 1;
}

namespace {
int OpenLocked(SquishFiles* files, int purpose, std::vector<BaseNote>* notes);
void CloseFiles(SquishFiles* files, std::vector<BaseNote>* notes);
}  // namespace

int OpenSquishFiles(const char* base, int purpose, SquishFiles* files,
                    std::vector<BaseNote>* notes) {
  const std::string b(base);
  files->data_name = ResolveExtension(b, ".SQD");
  const std::string data_ext = files->data_name.substr(b.size());
  std::string index_name = ResolveExtension(b, ".SQI");
  if (!IsPlainFile(index_name) && !IsLink(index_name)) {
    index_name = b + ExtensionLike(data_ext, ".SQI");
  }
  files->data_path = Target(files->data_name);
  files->index_path = Target(index_name);
  files->temp_data_path = Sibling(files->data_path, ".TMP");
  files->temp_index_path = Sibling(files->index_path, ".TMI");
  files->run_lock_path = Sibling(files->data_path, ".DLK");
  files->data_fd = files->index_fd = -1;

  // Another DRAV run on this base is waited for before any file of it is
  // opened: its leases would break at our open.
  struct stat data_st;
  const mode_t lock_mode =
      SysStat(files->data_path.c_str(), &data_st) == 0 ? (data_st.st_mode & 0666) : 0644;
  switch (TakeRunLock(files->run_lock_path, lock_mode, g_lease_wait_ms, &files->run_lock_fd)) {
    case RUN_LOCK_BUSY: return BASE_RUN_BUSY;
    case RUN_LOCK_INTERRUPTED: return BASE_INTERRUPTED;
    default: break;  // taken, or no lock file can be made here: we go on
  }
  int rc = OpenLocked(files, purpose, notes);
  if (rc != BASE_OPENED) ReleaseRunLock(files->run_lock_path, &files->run_lock_fd);
  return rc;
}

void CloseSquishFiles(SquishFiles* files, std::vector<BaseNote>* notes) {
  CloseFiles(files, notes);
  ReleaseRunLock(files->run_lock_path, &files->run_lock_fd);
}

namespace {

// OpenSquishFiles with the run lock held.
int OpenLocked(SquishFiles* files, int purpose, std::vector<BaseNote>* notes) {
  // A link run needs the leases only to complete a journal, which writes the
  // base.
  int rc = LockAndLease(files, purpose == OPEN_TO_REPLACE);
  if (rc == BASE_OPENED && !files->leased && HasCommittedJournal(*files)) {
    Release(files);
    rc = LockAndLease(files, true);
  }
  if (rc != BASE_OPENED) return rc;
  NoteFileStates(files);
  if (Recover(files, purpose, notes) != 0) {
    Release(files);
    return BASE_LEFT_ALONE;
  }
  NoteFileStates(files);
  if (purpose != OPEN_TO_REPLACE) {
    DropLeases(files);
    CloseIndex(files);
  }
  return BASE_OPENED;
}

void CloseFiles(SquishFiles* files, std::vector<BaseNote>* notes) {
  // Ours and not taken by the base: they go while the lock is still held.
  if (files->made_temp_index || files->made_temp_data) {
    std::vector<BaseNote> ignored;
    DropTemps(files, notes != nullptr ? notes : &ignored);
  }
  if (files->temp_data_fd >= 0) {
    ReleaseLease(files->temp_data_fd);
    SysClose(files->temp_data_fd);
  }
  if (files->temp_index_fd >= 0) SysClose(files->temp_index_fd);
  files->temp_data_fd = files->temp_index_fd = -1;
  Release(files);
}

}  // namespace

void NoteFileStates(SquishFiles* files) {
  files->data_state = StateOfFd(files->data_fd);
  files->index_state = StateOfPath(files->index_path);
}

bool FilesChanged(const SquishFiles& files) {
  FileState named = StateOfPath(files.data_path);
  return !SameState(StateOfFd(files.data_fd), files.data_state) ||
         !SameState(named, files.data_state) ||
         !SameState(StateOfPath(files.index_path), files.index_state);
}

bool ReplacementAbandoned(const SquishFiles& files) { return files.leased && LeaseBroken(); }

int BeginJournal(SquishFiles* f) {
  if (ReadFullyAt(f->data_fd, 0, f->old_header, SQBASE_SIZE) != 0) {
    memset(f->old_header, 0, SQBASE_SIZE);
  }
  struct stat st;
  mode_t mode = SysFstat(f->data_fd, &st) == 0 ? (st.st_mode & 0666) : 0644;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The journal first, marked ours and on disk before the packed data file
  // exists: whatever a crash leaves, it can be told for ours. In a group the
  // caller syncs all journals at once before it makes the packed files.
  f->temp_index_fd = SysOpen(f->temp_index_path.c_str(), flags, mode);
  if (f->temp_index_fd < 0) return TEMP_INDEX_FAILED;
  f->made_temp_index = true;
  JournalHeader j;
  j.state = JOURNAL_PENDING;
  j.old_hash = HashBaseHeader(f->old_header);
  if (f->grouped) return WriteJournal(f->temp_index_fd, j, false) == 0 ? TEMPS_MADE : TEMP_INDEX_FAILED;
  if (WriteJournal(f->temp_index_fd, j) != 0 || SyncFolderOf(f->temp_index_path) != 0) {
    return TEMP_INDEX_FAILED;
  }
  return TEMPS_MADE;
}

int MakeTempData(SquishFiles* f) {
  f->began_ms = NowMs();
  f->copy_ms = -1;
  struct stat st;
  mode_t mode = SysFstat(f->data_fd, &st) == 0 ? (st.st_mode & 0666) : 0644;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  f->temp_data_fd = SysOpen(f->temp_data_path.c_str(), flags, mode);
  if (f->temp_data_fd < 0) return TEMP_DATA_FAILED;
  f->made_temp_data = true;
  // Leased too: a program that opens it once it carries the data file's name
  // waits until the index is in place as well. Without that lease the packed
  // base is copied in place instead (ReplaceBase asks for it).
  if (g_swap_by_name) TakeWriteLease(f->temp_data_fd);
  return TEMPS_MADE;
}

int BeginReplacement(SquishFiles* f) {
  const int made = BeginJournal(f);
  return made != TEMPS_MADE ? made : MakeTempData(f);
}

void PackedCopyWritten(SquishFiles* f) { f->copy_ms = NowMs() - f->began_ms; }

namespace {

// Step 3 of the table: with the leases whole and the files as noted, chooses
// the way, makes room for a copy in place and commits the journal `j`.
// REPLACED when the change may begin, or the result that stops it with the
// base untouched.
int CommitJournal(SquishFiles* f, uint64_t data_bytes, uint64_t index_bytes, JournalHeader* j) {
  switch (LeasesState(*f)) {
    case LEASE_WHOLE: break;
    case LEASE_GONE: return REPLACE_ABANDONED;
    default: return REPLACE_FAILED;
  }
  TestPoint("last look");
  if (FilesChanged(*f)) return REPLACE_CHANGED;
  j->state = JOURNAL_COMMITTED;
  j->data_bytes = data_bytes;
  j->index_bytes = index_bytes;
  j->old_hash = HashBaseHeader(f->old_header);
  uint8_t packed[SQBASE_SIZE];
  struct stat tmp_st;
  if (ReadFullyAt(f->temp_data_fd, 0, packed, sizeof packed) != 0 ||
      SysFstat(f->temp_data_fd, &tmp_st) != 0) {
    return REPLACE_FAILED;
  }
  j->new_hash = HashBaseHeader(packed);
  j->new_inode = uint64_t(tmp_st.st_ino);
  const bool exchange = g_swap_by_name && LeaseHeld(f->temp_data_fd) && ExchangeKeepsAll(*f);
  j->way = exchange ? JOURNAL_EXCHANGE : JOURNAL_IN_PLACE;
  // A copy in place costs about what writing the packed copy cost; it must
  // end well within the time the kernel keeps an opener waiting.
  const long long copy_ms = f->copy_ms >= 0 ? f->copy_ms : NowMs() - f->began_ms;
  if (!exchange && copy_ms * 2 >= (long long)LeaseBreakSeconds() * 1000) {
    return REPLACE_TOO_SLOW;
  }
  if (!exchange) {
    if (ReserveSpace(*f, data_bytes, index_bytes) != 0) return REPLACE_NO_ROOM;
    NoteFileStates(f);  // room made for a file that grows changes its time
  }
  // The packed data file's name is on disk before the journal names it (in a
  // group, the sync before the commit made it so; the journal is made durable
  // with the others, and the last look follows that: ConfirmCommit).
  if (f->grouped) return WriteJournal(f->temp_index_fd, *j, false) == 0 ? REPLACED : REPLACE_FAILED;
  if (SyncFolders(*f) != 0 || WriteJournal(f->temp_index_fd, *j) != 0) return REPLACE_FAILED;
  // The last look, after every sync that came before the change.
  if (FilesChanged(*f)) {
    // Withdrawn before the temporary files go: a journal left behind must
    // never be completed over the other program's change.
    JournalHeader withdrawn = *j;
    withdrawn.state = JOURNAL_DONE;
    WriteJournal(f->temp_index_fd, withdrawn);
    return REPLACE_CHANGED;
  }
  TestPoint("journal committed");
  return REPLACED;
}

}  // namespace

int CommitReplacement(SquishFiles* f, uint64_t data_bytes, uint64_t index_bytes) {
  // From here on a break lets no lease go: either the change has not begun
  // and we give up, or the opener waits for the whole new base.
  HoldLeasesThroughBreaks(true);
  f->keep_old = false;
  return CommitJournal(f, data_bytes, index_bytes, &f->journal);
}

int ConfirmCommit(SquishFiles* f) {
  if (FilesChanged(*f)) {
    // Withdrawn before the temporary files go: a journal left behind must
    // never be completed over the other program's change.
    JournalHeader withdrawn = f->journal;
    withdrawn.state = JOURNAL_DONE;
    WriteJournal(f->temp_index_fd, withdrawn);
    return REPLACE_CHANGED;
  }
  TestPoint("journal committed");
  return REPLACED;
}

int ChangeBase(SquishFiles* f, std::vector<BaseNote>* notes) {
  f->change_began_ms = NowMs();
  if (f->journal.way == JOURNAL_EXCHANGE) {
    const int rc = ExchangeData(f, &f->keep_old, notes);
    if (rc == REPLACE_HALF_DONE) KeepTemps(f);
    if (rc != REPLACED) return rc;
  } else if (CopyOver(f->temp_data_fd, 0, f->data_fd, f->journal.data_bytes, !f->grouped) != 0) {
    KeepTemps(f);  // the journal completes it
    return REPLACE_HALF_DONE;
  }
  TestPoint("data file in place");
  return REPLACED;
}

int PutIndexIn(SquishFiles* f) {
  if (CopyIndexIn(*f, f->temp_index_fd, f->journal.index_bytes) != 0) {
    KeepTemps(f);
    return REPLACE_HALF_DONE;
  }
  TestPoint("index in place");
  return REPLACED;
}

int CloseReplacement(SquishFiles* f, std::vector<BaseNote>* notes) {
  // A program that opened the base during the change waited at most the
  // kernel's lease-break time; a change that took longer let it in early.
  const bool outlasted = LeaseBroken() && NowMs() - f->change_began_ms >=
                                              (long long)LeaseBreakSeconds() * 1000;
  const int done = outlasted ? REPLACE_OUTLASTED : REPLACED;
  const bool sync = !f->grouped;
  if (f->keep_old) {
    // The old data file stays for the program that has it, recorded for a
    // later run, which carries the mail stored into it meanwhile into the
    // base.
    JournalHeader kept = f->journal;
    kept.state = JOURNAL_KEPT;
    kept.old_hash = HashBaseHeader(f->old_header);
    kept.index_bytes = GetLe32(f->old_header + SQBASE_UID_OFS);
    struct stat old_st;
    int recorded = SysFstat(f->data_fd, &old_st);
    if (recorded == 0) {
      kept.data_bytes = uint64_t(old_st.st_size);
      kept.new_inode = uint64_t(old_st.st_ino);
      recorded = WriteJournal(f->temp_index_fd, kept, sync);
    }
    if (recorded != 0) {
      notes->push_back({'*', "Unable to record in " + f->temp_index_path + " that " +
                                 f->temp_data_path + " is the old data file of " + f->data_name +
                                 ", kept for another program; move it away by hand once that "
                                 "program has ended, and look for new mail in it",
                        errno});
    }
    KeepTemps(f);
    if (sync) NoteFolderSync(*f, notes);
    return done;
  }
  if (CloseJournal(f, f->journal, sync) != 0) {
    KeepTemps(f);
    notes->push_back({'*', "Unable to close the journal " + f->temp_index_path +
                               "; the next run checks the base against it", errno});
  }
  return done;
}

void DropReplacedTemps(SquishFiles* f, std::vector<BaseNote>* notes) {
  if (f->made_temp_data || f->made_temp_index) DropTemps(f, notes);
}

int ReplaceBase(SquishFiles* f, uint64_t data_bytes, uint64_t index_bytes,
                std::vector<BaseNote>* notes) {
  int rc = CommitReplacement(f, data_bytes, index_bytes);
  if (rc == REPLACED) rc = ChangeBase(f, notes);
  if (rc == REPLACED) rc = PutIndexIn(f);
  if (rc != REPLACED) return rc;
  rc = CloseReplacement(f, notes);
  DropReplacedTemps(f, notes);
  return rc;
}

int SyncFileSystemOf(int fd) { return SysSyncfs(fd) == 0 ? 0 : 1; }

int LeaseBreakSeconds() {
  if (g_lease_break_s < 0) {
    // Not a file of a base: read past the file calls' seam.
    g_lease_break_s = 45;
    int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32] = {};
      ssize_t got = read(fd, text, sizeof text - 1);
      close(fd);
      char* end = nullptr;
      long value = got > 0 ? strtol(text, &end, 10) : -1;
      if (end != text && value >= 0 && value < 1000000) g_lease_break_s = int(value);
    }
  }
  return g_lease_break_s;
}

void SetLeaseBreakSecondsForTesting(int seconds) { g_lease_break_s = seconds; }
