#include "msgbase/base_files.h"

#include <fcntl.h>     // open, fallocate
#include <sys/stat.h>  // lstat, fstat
#include <time.h>      // nanosleep
#include <unistd.h>    // read, close

#include <cerrno>
#include <climits>
#include <cstdlib>  // realpath
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/run_lock.h"
#include "platform/signals.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"

namespace {

// A primary file replaced by a rename while we waited for its lock is opened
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

uint64_t HeadHash(const BaseFiles& f, const uint8_t* head) {
  return HashHead(head, f.layout->head_bytes);
}

// FNV-1a of the bytes from `from` to `to` of the file open at `fd`. 0, or 1
// (errno; 0 when it ends first).
int HashRange(int fd, uint64_t from, uint64_t to, uint64_t* hash) {
  *hash = kFnvStart;
  if (from >= to) return 0;
  uint8_t* buf = static_cast<uint8_t*>(malloc(kCopyBuffer));
  if (buf == nullptr) return 1;
  int rc = 0;
  for (uint64_t at = from; at < to && rc == 0;) {
    const size_t piece = size_t(to - at < kCopyBuffer ? to - at : kCopyBuffer);
    rc = ReadFullyAt(fd, at, buf, piece);
    if (rc == 0) *hash = Fnv64(*hash, buf, piece);
    at += piece;
  }
  free(buf);
  return rc;
}

// Whether the bytes from `from` to `to` of the file open at `fd` are those at
// `packed_at` + `from` on of the file open at `packed_fd`: 0 with `*same`
// set, or 1 when either cannot be read (errno; 0 when it ends first).
int SameBytes(int fd, int packed_fd, uint64_t packed_at, uint64_t from, uint64_t to, bool* same) {
  const size_t half = kCopyBuffer / 2;
  uint8_t* buf = static_cast<uint8_t*>(malloc(kCopyBuffer));
  if (buf == nullptr) return 1;
  int rc = 0;
  *same = true;
  for (uint64_t at = from; at < to && rc == 0 && *same;) {
    const size_t piece = size_t(to - at < half ? to - at : half);
    rc = ReadFullyAt(fd, at, buf, piece);
    if (rc == 0) rc = ReadFullyAt(packed_fd, packed_at + at, buf + half, piece);
    if (rc == 0) *same = memcmp(buf, buf + half, piece) == 0;
    at += piece;
  }
  free(buf);
  return rc;
}

// The files that are replaced, in the order they are exchanged: the further
// files, the primary file last.
std::vector<BaseFile*> ReplacedFiles(BaseFiles* f) {
  std::vector<BaseFile*> files;
  for (BaseFile& file : f->further) files.push_back(&file);
  files.push_back(&f->primary);
  return files;
}

std::vector<const BaseFile*> ReplacedFiles(const BaseFiles& f) {
  std::vector<const BaseFile*> files;
  for (const BaseFile& file : f.further) files.push_back(&file);
  files.push_back(&f.primary);
  return files;
}

// The files that have a copy record, in the order of their records: the
// further files, the primary file, the index.
std::vector<BaseFile*> RecordedFiles(BaseFiles* f) {
  std::vector<BaseFile*> files = ReplacedFiles(f);
  files.push_back(&f->index);
  return files;
}

std::vector<const BaseFile*> RecordedFiles(const BaseFiles& f) {
  std::vector<const BaseFile*> files = ReplacedFiles(f);
  files.push_back(&f.index);
  return files;
}

// The packed files, in the order they are made, named and removed: the
// primary file's first.
std::vector<const BaseFile*> PackedFiles(const BaseFiles& f) {
  std::vector<const BaseFile*> files = {&f.primary};
  for (const BaseFile& file : f.further) files.push_back(&file);
  return files;
}

std::vector<BaseFile*> PackedFiles(BaseFiles* f) {
  std::vector<BaseFile*> files = {&f->primary};
  for (BaseFile& file : f->further) files.push_back(&file);
  return files;
}

// Makes the names in the folders of the base's files (and of their temporary
// files, which are beside them) durable, each folder once. 0/1.
int SyncFolders(const BaseFiles& f) {
  std::vector<const std::string*> paths = {&f.primary.path};
  for (const BaseFile& file : f.further) paths.push_back(&file.path);
  paths.push_back(&f.index.path);
  int rc = 0;
  std::vector<std::string> synced;
  for (const std::string* path : paths) {
    std::string folder, name;
    SplitPath(*path, &folder, &name);
    bool seen = false;
    for (const std::string& known : synced) seen = seen || known == folder;
    if (seen) continue;
    synced.push_back(folder);
    if (SyncFolderOf(*path) != 0) rc = 1;
  }
  return rc;
}

// SyncFolders, with a note when it fails: the removal or rename just made
// may not be on disk.
void NoteFolderSync(const BaseFiles& f, std::vector<BaseNote>* notes) {
  if (SyncFolders(f) != 0) {
    notes->push_back({'*', "Unable to make the change of names in the folder of " +
                               f.primary.name + " durable",
                      errno});
  }
}

int WriteJournal(int fd, const JournalHeader& j, bool sync = true) {
  uint8_t raw[JOURNAL_HEADER_SIZE];
  EncodeJournalHeader(j, raw);
  if (WriteFullyAt(fd, 0, raw, sizeof raw) != 0) return 1;
  return !sync || SysFsync(fd) == 0 ? 0 : 1;
}

// What a journal holds.
const int JOURNAL_NONE = 0;     // there is no journal
const int JOURNAL_EMPTY = 1;    // an empty file
const int JOURNAL_FOREIGN = 2;  // a file that is not a journal of ours
const int JOURNAL_OURS = 3;

int ReadJournal(const BaseFiles& f, JournalHeader* j) {
  struct stat st;
  if (!IsRegularNoFollow(f.journal_path, &st)) return JOURNAL_NONE;
  if (st.st_size == 0) return JOURNAL_EMPTY;
  int fd = SysOpen(f.journal_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return JOURNAL_FOREIGN;
  uint8_t raw[JOURNAL_HEADER_SIZE];
  int kind = ReadFullyAt(fd, 0, raw, sizeof raw) == 0 &&
                     DecodeJournalHeader(raw, *f.layout, j) == 0
                 ? JOURNAL_OURS
                 : JOURNAL_FOREIGN;
  SysClose(fd);
  return kind;
}

// Reads `count` records of `size` bytes each from offset `at` of the journal
// open at `fd`, decoding each with `decode` (0 when whole). 0, or 1 when one
// cannot be read or is not whole.
template <typename Record>
int ReadJournalRecords(int fd, uint64_t at, size_t count, size_t size,
                       int (*decode)(const uint8_t*, Record*), std::vector<Record>* records) {
  records->assign(count, Record());
  if (count == 0) return 0;
  std::vector<uint8_t> raw(count * size);
  if (ReadFullyAt(fd, at, raw.data(), raw.size()) != 0) return 1;
  for (size_t i = 0; i < count; ++i) {
    if (decode(&raw[i * size], &(*records)[i]) != 0) {
      errno = 0;
      return 1;
    }
  }
  return 0;
}

// Reads the records of the further files from the journal open at `fd`. 0, or
// 1 when one cannot be read or is not whole.
int ReadFurtherRecords(int fd, std::vector<FurtherRecord>* records, size_t count) {
  return ReadJournalRecords(fd, JOURNAL_HEADER_SIZE, count, JOURNAL_FURTHER_SIZE,
                            DecodeFurtherRecord, records);
}

// Where the copy records start in the journal.
uint64_t CopyRecordsAt(const BaseFiles& f) {
  return JOURNAL_HEADER_SIZE + uint64_t(JOURNAL_FURTHER_SIZE) * f.further.size();
}

// Reads the copy records of the files of `f` (none without further files)
// from the journal open at `fd`. 0, or 1 when one cannot be read or is not
// whole.
int ReadCopyRecords(int fd, const BaseFiles& f, std::vector<CopyRecord>* records) {
  const size_t count = f.further.empty() ? 0 : f.further.size() + 2;
  return ReadJournalRecords(fd, CopyRecordsAt(f), count, JOURNAL_COPY_SIZE, DecodeCopyRecord,
                            records);
}

// Writes the copy records of the files of `f` into its journal, unsynced: the
// header's sync makes them durable with it. 0, or 1 (errno).
int WriteCopyRecords(const BaseFiles& f) {
  if (f.further.empty()) return 0;
  const std::vector<const BaseFile*> files = RecordedFiles(f);
  std::vector<uint8_t> raw(files.size() * JOURNAL_COPY_SIZE);
  for (size_t i = 0; i < files.size(); ++i) {
    EncodeCopyRecord(files[i]->copy, &raw[i * JOURNAL_COPY_SIZE]);
  }
  return WriteFullyAt(f.journal_fd, CopyRecordsAt(f), raw.data(), raw.size());
}

// A journal whose completion writes the base: it needs the leases.
bool HasCommittedJournal(const BaseFiles& f) {
  JournalHeader j;
  return ReadJournal(f, &j) == JOURNAL_OURS &&
         (j.state == JOURNAL_COMMITTED || j.state == JOURNAL_KEPT ||
          j.state == JOURNAL_CARRYING);
}

// Copies `len` bytes of `from`, from `from_ofs` on, in place of `file`,
// through its own inode; a file that did not exist is made with the primary
// file's mode.
int CopyIn(const BaseFiles& f, const BaseFile& file, int from, uint64_t from_ofs, uint64_t len) {
  const bool sync = !f.grouped;  // a group syncs them all together
  if (file.fd >= 0) return CopyOver(from, from_ofs, file.fd, len, sync);
  struct stat st;
  mode_t mode = SysFstat(f.primary.fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = SysOpen(file.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  int rc = CopyOver(from, from_ofs, fd, len, sync);
  if (SysClose(fd) != 0) rc = 1;
  if (rc == 0 && sync) rc = SyncFolderOf(file.path);
  return rc;
}

// Puts `index_bytes` of records of the journal at `journal_fd` in place of the
// index.
int CopyIndexIn(const BaseFiles& f, int journal_fd, uint64_t index_bytes) {
  return CopyIn(f, f.index, journal_fd, JournalRecordsAt(f), index_bytes);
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

// Removes the temporary files, the journal last: while it is there, what is
// left can be told for ours.
void RemoveLeftovers(const BaseFiles& f, std::vector<BaseNote>* notes) {
  for (const BaseFile* file : PackedFiles(f)) {
    if (IsRegularNoFollow(file->temp_path) && Removed(file->temp_path, notes) != 0) return;
  }
  Removed(f.journal_path, notes);
  NoteFolderSync(f, notes);
}

// RemoveLeftovers, with the notes of what went left out: what the caller says
// covers them.
void RemoveLeftoversQuietly(const BaseFiles& f, std::vector<BaseNote>* notes) {
  std::vector<BaseNote> removed;
  RemoveLeftovers(f, &removed);
  for (const BaseNote& n : removed) {
    if (n.text.compare(0, 7, "Removed") != 0) notes->push_back(n);
  }
}

void LeftAlone(const BaseFiles& f, const std::string& why, std::vector<BaseNote>* notes,
               int error = 0) {
  std::string names;
  for (const BaseFile* file : PackedFiles(f)) names += file->temp_path + ", ";
  names.resize(names.size() - 2);
  notes->push_back({'*', "Unable to complete the interrupted pack of " + f.primary.name + ": " +
                             why + "; the base, " + names + " and " + f.journal_path +
                             " are left as they are",
                    error});
}

std::string Noun(const BaseFile& file) { return file.kind->noun; }

// Opens the temporary file of `file` read-only, and, when `lease`, leases it:
// a file that takes the base's name in a recovery must keep an opener
// waiting as well. -1 when it cannot be (errno).
int OpenTemp(const BaseFile& file, bool lease) {
  int fd = SysOpen(file.temp_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && lease && TakeWriteLease(fd) != 0) {
    const int error = errno;
    SysClose(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void CloseTemp(int fd, bool leased) {
  if (fd < 0) return;
  if (leased) ReleaseLease(fd);
  SysClose(fd);
}

// What a COMMITTED journal found of a further file.
struct FurtherFound {
  FurtherRecord record;
  bool exchanged = false;  // the packed file has the base's name
  bool changed = false;    // not exchanged, and the old file is not as it was
};

// What a copy in place over a file left, as CopyLeft finds it.
const int COPY_LEFT = 0;     // a state the copy can have left
const int COPY_WRITTEN = 1;  // none: another program wrote to the file
const int COPY_UNREAD = 2;   // the file or its packed copy cannot be read (errno)

// Tells whether the file open at `fd` (-1: none, which counts as empty) is as
// a copy in place over it, recorded in `r`, of the packed bytes at
// `packed_at` on of the file at `packed_path` can have left it (see the
// header).
int CopyLeft(int fd, const CopyRecord& r, const std::string& packed_path, uint64_t packed_at) {
  uint64_t size = 0;
  if (fd >= 0) {
    const FileState st = StateOfFd(fd);
    if (!st.exists) {
      errno = st.error;
      return COPY_UNREAD;
    }
    size = uint64_t(st.size);
  }
  const uint64_t old_bytes = r.old_bytes;
  const uint64_t packed_bytes = r.packed_bytes;
  if (packed_bytes <= old_bytes) {
    // Cut to the packed size, or not yet: then what the cut takes off must
    // be the old bytes still.
    if (size == packed_bytes) return COPY_LEFT;
    if (size != old_bytes) return COPY_WRITTEN;
    uint64_t cut = 0;
    if (HashRange(fd, packed_bytes, old_bytes, &cut) != 0) return COPY_UNREAD;
    return cut == r.cut_hash ? COPY_LEFT : COPY_WRITTEN;
  }
  // Growing: whatever lies past the old end, the copy wrote.
  if (size < old_bytes || size > packed_bytes) return COPY_WRITTEN;
  if (size == old_bytes) return COPY_LEFT;
  const int packed = SysOpen(packed_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  bool same = false;
  const int rc = packed >= 0 ? SameBytes(fd, packed, packed_at, old_bytes, size, &same) : 1;
  const int error = errno;
  if (packed >= 0) SysClose(packed);
  errno = error;
  if (rc != 0) return COPY_UNREAD;
  return same ? COPY_LEFT : COPY_WRITTEN;
}

// Before the copies of a committed journal `j` are done again: each file that
// the completion copies in place (after an exchange, the index; else every
// file) must be as the copy can have left it, its copy record in `copies`.
// A program that appends to each file and rewrites the head only at the end
// leaves the head as it was. 0, or 1 when another program wrote to one, or
// one cannot be read, and the base must be left alone (noted).
int CheckCopies(const BaseFiles& f, const JournalHeader& j,
                const std::vector<CopyRecord>& copies, std::vector<BaseNote>* notes) {
  const std::vector<const BaseFile*> files = RecordedFiles(f);
  std::vector<std::string> written;
  for (size_t k = 0; k < copies.size(); ++k) {
    const BaseFile& file = *files[k];
    const bool index = &file == &f.index;
    if (j.way == JOURNAL_EXCHANGE && !index) continue;
    const int left = index ? CopyLeft(file.fd, copies[k], f.journal_path, JournalRecordsAt(f))
                           : CopyLeft(file.fd, copies[k], file.temp_path, 0);
    if (left == COPY_UNREAD) {
      LeftAlone(f, "the " + Noun(file) + " or its packed copy cannot be read", notes, errno);
      return 1;
    }
    if (left == COPY_WRITTEN) written.push_back(file.name);
  }
  if (written.empty()) return 0;
  std::string names = written[0];
  for (size_t k = 1; k < written.size(); ++k) {
    names += (k + 1 < written.size() ? ", " : " and ") + written[k];
  }
  LeftAlone(f, "another program wrote to " + names + " after the pack was interrupted, " +
                   "which completing it would overwrite",
            notes);
  notes->back().text += ". The base is passed over until " + f.journal_path +
                        " is moved away by hand: save the mail stored at the end of " + names +
                        " first";
  return 1;
}

// Copies the packed base of the journal `j` in place (the primary file unless
// it was `exchanged`; `tmp_st` is the packed primary file's status, null when
// there is none; the further files as `found` says), closes the journal and
// removes the temporary files. 0, or 1 when the base must be left alone
// (noted).
int RedoJournalHeld(BaseFiles* f, const JournalHeader& j, bool exchanged,
                    const struct stat* tmp_st, const std::vector<FurtherFound>& found,
                    std::vector<BaseNote>* notes) {
  const bool have_tmp = tmp_st != nullptr;
  int tmi = SysOpen(f->journal_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  int rc = tmi >= 0 ? 0 : 1;
  // The further files first, as in the forward path.
  for (size_t i = 0; rc == 0 && i < f->further.size(); ++i) {
    BaseFile& file = f->further[i];
    if (found[i].exchanged) continue;
    const int tmp = OpenTemp(file, exchanged);
    struct stat st;
    if (tmp < 0 || SysFstat(tmp, &st) != 0 ||
        uint64_t(st.st_size) != found[i].record.packed_bytes) {
      rc = 1;
      LeftAlone(*f, "its packed " + Noun(file) + " is not whole", notes, tmp < 0 ? errno : 0);
    } else if (exchanged) {
      if (ExchangeNames(file.temp_path, file.path) != 0 || SyncFolderOf(file.path) != 0) {
        rc = 1;
        LeftAlone(*f, "the " + Noun(file) + " cannot be put in place", notes, errno);
      }
    } else if (CopyIn(*f, file, tmp, 0, found[i].record.packed_bytes) != 0) {
      rc = 1;
      LeftAlone(*f, "the " + Noun(file) + " cannot be written", notes, errno);
    }
    CloseTemp(tmp, exchanged);
  }
  if (rc == 0 && !exchanged) {
    int tmp = have_tmp ? SysOpen(f->primary.temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                       : -1;
    std::vector<uint8_t> packed(f->layout->head_bytes);
    rc = tmp >= 0 && uint64_t(tmp_st->st_size) == j.data_bytes &&
                 ReadFullyAt(tmp, 0, packed.data(), packed.size()) == 0 &&
                 HeadHash(*f, packed.data()) == j.new_hash
             ? 0
             : 1;
    if (rc != 0) {
      LeftAlone(*f, "its packed " + Noun(f->primary) + " is not whole", notes);
    } else if (CopyOver(tmp, 0, f->primary.fd, j.data_bytes) != 0) {
      rc = 1;
      LeftAlone(*f, "the " + Noun(f->primary) + " cannot be written", notes, errno);
    }
    if (tmp >= 0) SysClose(tmp);
  }
  if (rc == 0) TestPoint("journal redone in part");
  if (rc == 0 && CopyIndexIn(*f, tmi, j.index_bytes) != 0) {
    rc = 1;
    LeftAlone(*f, "the " + Noun(f->index) + " cannot be written", notes, errno);
  }
  JournalHeader done = j;
  done.state = JOURNAL_DONE;
  if (rc == 0 && WriteJournal(tmi, done) != 0) {
    rc = 1;
    LeftAlone(*f, "its journal cannot be closed", notes, errno);
  }
  if (tmi >= 0) SysClose(tmi);
  if (rc != 0) return 1;
  notes->push_back({'!', "Completed the interrupted pack of " + f->primary.name + " from " +
                             f->journal_path});
  RemoveLeftoversQuietly(*f, notes);  // the completion says it all
  return 0;
}

// CheckCopies, then RedoJournalHeld.
int RedoJournal(BaseFiles* f, const JournalHeader& j, bool exchanged, const struct stat* tmp_st,
                const std::vector<FurtherFound>& found, const std::vector<CopyRecord>& copies,
                std::vector<BaseNote>* notes) {
  // As in the forward path: an opener waits until the base is whole again;
  // and nobody writes between the check and the copies.
  HoldLeasesThroughBreaks(true);
  const int rc = CheckCopies(*f, j, copies, notes) == 0
                     ? RedoJournalHeld(f, j, exchanged, tmp_st, found, notes)
                     : 1;
  HoldLeasesThroughBreaks(false);
  return rc;
}

uint64_t InodeOf(const std::string& path, uint64_t* size = nullptr) {
  struct stat st;
  if (!IsRegularNoFollow(path, &st)) return 0;
  if (size != nullptr) *size = uint64_t(st.st_size);
  return uint64_t(st.st_ino);
}

// An exchange that did not reach the primary file is undone: the further
// files that were exchanged take their old files back (each of them as the
// pack left it), and the temporary files go. 0, or 1 when the base must be
// left alone (noted).
int RollBack(BaseFiles* f, const std::vector<FurtherFound>& found, std::vector<BaseNote>* notes) {
  bool any = false;
  for (size_t i = 0; i < f->further.size(); ++i) {
    if (!found[i].exchanged) continue;
    any = true;
    uint64_t size = 0;
    InodeOf(f->further[i].path, &size);
    if (size != found[i].record.packed_bytes) {
      LeftAlone(*f, "the base was changed after the pack was interrupted", notes);
      return 1;
    }
  }
  if (any) {
    HoldLeasesThroughBreaks(true);
    int rc = 0;
    for (size_t i = f->further.size(); rc == 0 && i-- > 0;) {
      if (!found[i].exchanged) continue;
      // Leased, as the files the run opened are: an opener waits for the
      // whole old base.
      const int tmp = OpenTemp(f->further[i], true);
      if (tmp < 0 || ExchangeNames(f->further[i].temp_path, f->further[i].path) != 0) {
        rc = 1;
        LeftAlone(*f, "the " + Noun(f->further[i]) + " cannot be put back", notes, errno);
      }
      CloseTemp(tmp, true);
    }
    if (rc == 0 && SyncFolders(*f) != 0) {
      rc = 1;
      LeftAlone(*f, "the " + Noun(f->further[0]) + " cannot be put back", notes, errno);
    }
    HoldLeasesThroughBreaks(false);
    if (rc != 0) return 1;
  }
  RemoveLeftovers(*f, notes);
  return 0;
}

// Completes a committed journal, or rolls it back where the primary file was
// not yet touched. Returns 0, or 1 when the base must be left alone (noted).
int CompleteJournal(BaseFiles* f, const JournalHeader& j, std::vector<BaseNote>* notes) {
  std::vector<uint8_t> head(f->layout->head_bytes);
  struct stat data_st, tmp_st, tmi_st;
  bool have_head = ReadFullyAt(f->primary.fd, 0, head.data(), head.size()) == 0;
  uint64_t hash = have_head ? HeadHash(*f, head.data()) : 0;
  bool have_tmp = IsRegularNoFollow(f->primary.temp_path, &tmp_st);
  std::vector<FurtherRecord> records;
  std::vector<CopyRecord> copies;
  int tmi = -1;
  bool whole = SysFstat(f->primary.fd, &data_st) == 0 &&
               IsRegularNoFollow(f->journal_path, &tmi_st) &&
               uint64_t(tmi_st.st_size) == JournalRecordsAt(*f) + j.index_bytes;
  if (whole && !f->further.empty()) {
    tmi = SysOpen(f->journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    whole = tmi >= 0 && ReadFurtherRecords(tmi, &records, f->further.size()) == 0 &&
            ReadCopyRecords(tmi, *f, &copies) == 0;
    if (tmi >= 0) SysClose(tmi);
  }
  if (!whole) {
    LeftAlone(*f, "its journal is not whole", notes);
    return 1;
  }
  const bool exchange = j.way == JOURNAL_EXCHANGE;
  bool exchanged = exchange && uint64_t(data_st.st_ino) == j.new_inode;
  // Each further file: under its name the old or (after its exchange) the
  // packed one, and under the temporary name the other; in place, the old
  // one under its name.
  std::vector<FurtherFound> found(f->further.size());
  bool theirs = true;
  for (size_t i = 0; i < f->further.size(); ++i) {
    const FurtherRecord& r = records[i];
    found[i].record = r;
    if (!exchange) continue;
    const FileState named = StateOfPath(f->further[i].path);
    const uint64_t temp = InodeOf(f->further[i].temp_path);
    if (named.exists && uint64_t(named.ino) == r.packed_inode && temp == r.old_inode) {
      found[i].exchanged = true;
    } else if (!named.exists || uint64_t(named.ino) != r.old_inode ||
               (temp != r.packed_inode && temp != 0)) {
      theirs = false;
    } else {
      found[i].changed = uint64_t(named.size) != r.old_bytes ||
                         uint64_t(named.mtime_ns) != r.old_mtime_ns;
    }
  }
  if (exchange && !exchanged) {
    // The primary file was not exchanged: the base is the old one, but for
    // further files exchanged before it, which are exchanged back.
    if (theirs && (!have_tmp || uint64_t(tmp_st.st_ino) == j.new_inode)) {
      return RollBack(f, found, notes);
    }
    LeftAlone(*f, "its files are not those the pack left", notes);
    return 1;
  }
  if (!theirs) {
    LeftAlone(*f, "its files are not those the pack left", notes);
    return 1;
  }
  // After its exchange the primary file is the packed one, whole; the further
  // files still to be exchanged are as they were.
  bool changed = exchanged ? hash != j.new_hash || uint64_t(data_st.st_size) != j.data_bytes
                           : hash != j.old_hash && hash != j.new_hash;
  for (const FurtherFound& file : found) changed = changed || (exchanged && file.changed);
  if (changed) {
    LeftAlone(*f, "the base was changed after the pack was interrupted", notes);
    return 1;
  }
  return RedoJournal(f, j, exchanged, have_tmp ? &tmp_st : nullptr, found, copies, notes);
}

// The kept old files and their record are done with: the record is marked
// DONE, then the files go, then the record. 0, or 1 (noted).
int DropKeptFiles(BaseFiles* f, int journal_fd, JournalHeader j, std::vector<BaseNote>* notes) {
  j.state = JOURNAL_DONE;
  if (WriteJournal(journal_fd, j) != 0) {
    LeftAlone(*f, "its journal cannot be closed", notes, errno);
    return 1;
  }
  RemoveLeftoversQuietly(*f, notes);
  return 0;
}

// Carries the mail stored into the kept old primary file (open and leased at
// `old_fd`) into the base, recording it in the journal at `journal_fd`: K2 to
// K4 of the table in the header. 0, or 1 (noted).
int CarryKeptMail(BaseFiles* f, int journal_fd, int old_fd, JournalHeader j,
                  std::vector<BaseNote>* notes) {
  const MailCarrier& carrier = *f->layout->carrier;
  const uint64_t carry_at = JournalRecordsAt(*f);
  if (f->index.fd < 0) {
    LeftAlone(*f, "the base has no " + Noun(f->index) + " to carry the mail into", notes);
    return 1;
  }
  std::vector<uint8_t> head(f->layout->head_bytes);
  if (ReadFullyAt(f->primary.fd, 0, head.data(), head.size()) != 0) {
    LeftAlone(*f, "the " + Noun(f->primary) + " cannot be read", notes, errno);
    return 1;
  }
  if (j.state == JOURNAL_CARRYING) {
    uint8_t raw[16];
    if (ReadFullyAt(journal_fd, carry_at, raw, sizeof raw) != 0) {
      LeftAlone(*f, "its journal is not whole", notes, errno);
      return 1;
    }
    const uint64_t after = GetLe64(raw + 8);
    const uint64_t now = HeadHash(*f, head.data());
    if (now == after) {
      // Carried; the index may not have been built anew yet.
      if (carrier.rebuild_index(f->primary.fd, f->index.fd) != 0) {
        LeftAlone(*f, "the " + Noun(f->index) + " cannot be written", notes, errno);
        return 1;
      }
      return DropKeptFiles(f, journal_fd, j, notes);
    }
    if (now != j.new_hash) {
      LeftAlone(*f, "the base was changed while mail was carried into it", notes);
      return 1;
    }
    // Cut short before its head: what was appended behind it goes, and the
    // mail is carried again.
    if (SysFtruncate(f->primary.fd, off_t(j.data_bytes)) != 0) {
      LeftAlone(*f, "the base cannot be written", notes, errno);
      return 1;
    }
  }
  CarryOutline plan;
  if (carrier.plan(old_fd, j.index_bytes, f->primary.fd, f->index.fd, &plan) != 0) {
    LeftAlone(*f, "the mail stored into it cannot be read, or the base cannot take it", notes,
              errno);
    return 1;
  }
  JournalHeader carrying = j;
  carrying.state = JOURNAL_CARRYING;
  carrying.data_bytes = plan.primary_size;
  carrying.new_hash = HeadHash(*f, plan.head_before.data());
  uint8_t raw[16];
  PutLe64(raw, plan.index_size);
  PutLe64(raw + 8, HeadHash(*f, plan.head_after.data()));
  // The sizes and hashes are on disk before the header names them.
  if (WriteFullyAt(journal_fd, carry_at, raw, sizeof raw) != 0 || SysFsync(journal_fd) != 0 ||
      WriteJournal(journal_fd, carrying) != 0) {
    LeftAlone(*f, "its journal cannot be written", notes, errno);
    return 1;
  }
  TestPoint("carry recorded");
  if (carrier.write(old_fd, f->primary.fd, f->index.fd, plan) != 0) {
    LeftAlone(*f, "the base cannot be written; the next run carries the mail again", notes,
              errno);
    return 1;
  }
  TestPoint("mail carried");
  notes->push_back({'!', "Carried " + std::to_string(plan.messages) + " message(s) into " +
                             f->primary.name + " from " + f->primary.temp_path + ", its old " +
                             Noun(f->primary) +
                             ", which another program had open when it was packed"});
  return DropKeptFiles(f, journal_fd, carrying, notes);
}

// An old file kept for another program, as a later run finds it.
struct KeptFile {
  const BaseFile* file;
  int fd = -1;         // open and leased, or -1
  bool gone = false;   // taken away by hand
  bool changed = false;
};

// Sorts out the old files that a pack kept for another program (KEPT or
// CARRYING). 0 when the base may be used, 1 when it must be left alone
// (noted): always so for a pack while a kept file is still open, since its
// temporary names are taken.
int SettleKeptFiles(BaseFiles* f, const JournalHeader& j, int purpose,
                    std::vector<BaseNote>* notes) {
  const int journal_fd = SysOpen(f->journal_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (journal_fd < 0) {
    LeftAlone(*f, "its journal cannot be opened", notes, errno);
    return 1;
  }
  std::vector<FurtherRecord> records;
  if (ReadFurtherRecords(journal_fd, &records, f->further.size()) != 0) {
    SysClose(journal_fd);
    LeftAlone(*f, "its journal is not whole", notes, errno);
    return 1;
  }
  std::vector<KeptFile> kept;
  for (const BaseFile* file : PackedFiles(*f)) kept.push_back({file});
  int rc = 0;
  bool open_elsewhere = false;
  for (size_t k = 0; rc == 0 && k < kept.size(); ++k) {
    KeptFile& old = kept[k];
    const bool primary = k == 0;
    const uint64_t inode = primary ? j.new_inode : records[k - 1].old_inode;
    old.fd = SysOpen(old.file->temp_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (old.fd < 0 && errno == ENOENT && (j.state == JOURNAL_KEPT || !primary)) {
      old.gone = true;  // taken away by hand: nothing is left to carry
    } else if (old.fd < 0 || SysFstat(old.fd, &st) != 0 || uint64_t(st.st_ino) != inode) {
      LeftAlone(*f, "its files are not those the pack left", notes, old.fd < 0 ? errno : 0);
      rc = 1;
    } else if (TakeWriteLease(old.fd) != 0) {
      SysClose(old.fd);
      old.fd = -1;
      open_elsewhere = true;
      const bool carried = primary && f->layout->carrier != nullptr;
      notes->push_back({'!', old.file->temp_path + ", the old " + Noun(*old.file) + " of " +
                                 f->primary.name + ", is still open in another program; " +
                                 (carried ? "the mail stored into it is carried into the base "
                                            "by a later run"
                                          : "the base is not packed until it is closed")});
    } else if (primary) {
      std::vector<uint8_t> head(f->layout->head_bytes);
      old.changed = j.state != JOURNAL_KEPT ||
                    ReadFullyAt(old.fd, 0, head.data(), head.size()) != 0 ||
                    HeadHash(*f, head.data()) != j.old_hash ||
                    uint64_t(st.st_size) != j.data_bytes;
    } else {
      const FileState now = StateOfFd(old.fd);
      old.changed = uint64_t(now.size) != records[k - 1].old_bytes ||
                    uint64_t(now.mtime_ns) != records[k - 1].old_mtime_ns;
    }
  }
  if (rc == 0 && open_elsewhere) rc = purpose == OPEN_TO_REPLACE ? 1 : 0;
  if (rc == 0 && !open_elsewhere) {
    // Nobody has them open now, and whoever opens one waits until we are done.
    HoldLeasesThroughBreaks(true);
    bool uncarried = false;
    for (size_t k = 0; k < kept.size(); ++k) {
      if (!kept[k].changed || (k == 0 && f->layout->carrier != nullptr)) continue;
      uncarried = true;
      notes->push_back({'*', kept[k].file->temp_path + ", the old " + Noun(*kept[k].file) +
                                 " of " + f->primary.name +
                                 ", which another program had open when it was packed, was "
                                 "changed since: mail may have been stored into it. It is left "
                                 "as it is, and the base is not packed until it is moved away"});
    }
    if (uncarried) {
      rc = purpose == OPEN_TO_REPLACE ? 1 : 0;
    } else if (kept[0].changed) {
      rc = CarryKeptMail(f, journal_fd, kept[0].fd, j, notes);
    } else {
      rc = DropKeptFiles(f, journal_fd, j, notes);
      // Of several old files, another program may have had only one open.
      const std::string kept_for = f->further.empty()
                                       ? "which another program had open when it was packed"
                                       : "kept while another program had the base open when it "
                                         "was packed";
      for (size_t k = 0; rc == 0 && k < kept.size(); ++k) {
        if (kept[k].gone) continue;
        notes->push_back({'!', "Removed " + kept[k].file->temp_path + ", the old " +
                                   Noun(*kept[k].file) + " of " + f->primary.name + ", " +
                                   kept_for + ": nothing was stored into it"});
      }
    }
    for (KeptFile& old : kept) {
      CloseTemp(old.fd, true);
      old.fd = -1;
    }
    HoldLeasesThroughBreaks(false);
  }
  for (KeptFile& old : kept) CloseTemp(old.fd, true);
  SysClose(journal_fd);
  return rc;
}

// Sorts out what an interrupted pack left behind (see the header). Returns 0
// when the base may be used, 1 when it must be left alone (noted).
int Recover(BaseFiles* f, int purpose, std::vector<BaseNote>* notes) {
  std::vector<const BaseFile*> packed = PackedFiles(*f);
  std::vector<struct stat> tmp_st(packed.size());
  bool any_tmp = false;
  std::vector<bool> have_tmp(packed.size());
  for (size_t k = 0; k < packed.size(); ++k) {
    have_tmp[k] = IsRegularNoFollow(packed[k]->temp_path, &tmp_st[k]);
    any_tmp = any_tmp || have_tmp[k];
  }
  JournalHeader j;
  const int journal = ReadJournal(*f, &j);
  if (!any_tmp && journal == JOURNAL_NONE) return 0;
  if (journal == JOURNAL_OURS) {
    if (j.state == JOURNAL_COMMITTED) return CompleteJournal(f, j, notes);
    if (j.state == JOURNAL_KEPT || j.state == JOURNAL_CARRYING) {
      return SettleKeptFiles(f, j, purpose, notes);
    }
    RemoveLeftovers(*f, notes);
    return 0;
  }
  // Not ours, unless empty: an empty file holds nothing to lose.
  if (journal == JOURNAL_EMPTY) Removed(f->journal_path, notes);
  if (journal == JOURNAL_FOREIGN) {
    notes->push_back({'!', "Found " + f->journal_path + ", which DRAV did not write; left " +
                               "alone: move it away by hand, the base cannot be packed while it " +
                               "is there"});
  }
  for (size_t k = 0; k < packed.size(); ++k) {
    if (have_tmp[k] && tmp_st[k].st_size == 0) Removed(packed[k]->temp_path, notes);
    if (have_tmp[k] && tmp_st[k].st_size != 0) {
      notes->push_back({'!', "Found " + packed[k]->temp_path + ", which DRAV did not write; " +
                                 "left alone: move it away by hand, the base cannot be packed " +
                                 "while it is there"});
    }
  }
  return 0;
}

// Opens the primary file and takes the lock on the file its name stands for.
int OpenAndLock(BaseFiles* files) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = SysOpen(files->primary.path.c_str(), O_RDWR | O_CLOEXEC);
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
    FileState named = StateOfPath(files->primary.path);
    if (named.exists && named.dev == st.st_dev && named.ino == st.st_ino) {
      files->primary.fd = fd;
      return BASE_OPENED;
    }
    SysClose(fd);
  }
  return BASE_BUSY;
}

// Every file of the set but the primary one, in the order they are leased.
std::vector<BaseFile*> OtherFiles(BaseFiles* f) {
  std::vector<BaseFile*> files;
  for (BaseFile& file : f->further) files.push_back(&file);
  files.push_back(&f->index);
  for (BaseFile& file : f->leased_only) files.push_back(&file);
  return files;
}

std::vector<const BaseFile*> OtherFiles(const BaseFiles& f) {
  std::vector<const BaseFile*> files;
  for (const BaseFile& file : f.further) files.push_back(&file);
  files.push_back(&f.index);
  for (const BaseFile& file : f.leased_only) files.push_back(&file);
  return files;
}

// Closes every file of the set but the primary one. A file that the exchange
// replaced has no name left once the temporary files went: its last close
// only frees it, which may take its time, and is left to the closing thread.
void CloseOthers(BaseFiles* f) {
  for (BaseFile* file : OtherFiles(f)) {
    if (file->fd < 0) continue;
    struct stat st;
    if (file != &f->index && SysFstat(file->fd, &st) == 0 && st.st_nlink == 0) {
      SysCloseLater(file->fd);
    } else {
      SysClose(file->fd);
    }
    file->fd = -1;
  }
}

void DropLeases(BaseFiles* f) {
  if (f->leased) {
    ReleaseLease(f->primary.fd);
    for (BaseFile* file : OtherFiles(f)) {
      if (file->fd >= 0) ReleaseLease(file->fd);
    }
  }
  f->leased = false;
  HoldLeasesThroughBreaks(false);
}

// Unlocks and closes what OpenAndLock and TakeLeases opened.
void Release(BaseFiles* f) {
  DropLeases(f);
  CloseOthers(f);
  if (f->primary.fd >= 0) {
    UnlockFirstByte(f->primary.fd);
    struct stat st;
    if (SysFstat(f->primary.fd, &st) == 0 && st.st_nlink == 0) {
      SysCloseLater(f->primary.fd);
    } else {
      SysClose(f->primary.fd);
    }
  }
  f->primary.fd = -1;
}

// Opens `file` when it exists (not blocking: a file that is a named pipe would
// wait for a writer). 0, or -1 with errno when it exists but cannot be opened
// as a plain file.
int OpenOther(BaseFile* file, int mode) {
  struct stat st;
  // Only a file that is not there is no file: one whose status cannot be had
  // is one we cannot lease.
  if (SysStat(file->path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  file->fd = SysOpen(file->path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
  // errno: the failed call's, or 0 for a file that is no plain file.
  int error = file->fd < 0 ? errno : SysFstat(file->fd, &st) != 0 ? errno : 0;
  if (error != 0 || !S_ISREG(st.st_mode)) {
    if (file->fd >= 0) SysClose(file->fd);
    file->fd = -1;
    errno = error;
    return -1;
  }
  return 0;
}

// Opens the other files of the set (those there are) and takes the leases on
// them all. 0; -1 with errno, failed_path naming the file that cannot be
// opened; or 1 with errno when a lease cannot be had.
int TakeLeases(BaseFiles* f) {
  for (BaseFile* file : OtherFiles(f)) {
    const bool leased_only = file->temp_path.empty() && file != &f->index;
    if (OpenOther(file, leased_only ? O_RDONLY : O_RDWR) != 0) {
      const int error = errno;
      f->failed_path = file->path;
      CloseOthers(f);
      errno = error;
      return -1;
    }
  }
  ResetLeaseBreak();
  if (TakeWriteLease(f->primary.fd) != 0) return 1;
  std::vector<BaseFile*> others = OtherFiles(f);
  for (size_t k = 0; k < others.size(); ++k) {
    if (others[k]->fd < 0 || TakeWriteLease(others[k]->fd) == 0) continue;
    int saved = errno;
    ReleaseLease(f->primary.fd);
    for (size_t i = 0; i < k; ++i) {
      if (others[i]->fd >= 0) ReleaseLease(others[i]->fd);
    }
    errno = saved;
    return 1;
  }
  f->leased = true;
  return 0;
}

// The lock, and the leases when `want_leases`: waits, within the lease wait,
// for a moment when nobody else has the files open.
int LockAndLease(BaseFiles* f, bool want_leases) {
  for (int waited = 0;; waited += kLeasePollMs) {
    int rc = OpenAndLock(f);
    if (rc != BASE_OPENED || !want_leases) return rc;
    int leased = TakeLeases(f);
    if (leased == 0) return BASE_OPENED;
    int why = errno;
    Release(f);
    errno = why;
    if (leased < 0) return f->failed_path == f->index.path ? BASE_CANT_INDEX : BASE_CANT_OPEN_FILE;
    if (why != EAGAIN && why != EBUSY) {
      f->lease_errno = why;
      return BASE_NO_LEASE;
    }
    if (StopSignal() != 0) return BASE_INTERRUPTED;
    if (waited >= g_lease_wait_ms) return BASE_IN_USE;
    Pause(kLeasePollMs);
  }
}

// True when a further file is no longer the file its name stands for: a
// recovery exchanged it.
bool FurtherMoved(const BaseFiles& f) {
  for (const BaseFile& file : f.further) {
    if (file.fd < 0) continue;
    const FileState named = StateOfPath(file.path);
    const FileState held = StateOfFd(file.fd);
    if (named.exists != held.exists || named.ino != held.ino) return true;
  }
  return false;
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

// Gives the new file exactly the extended attributes of the old one (ACLs
// among them), and takes away those it got from its folder. False when any
// cannot be had or set (a security label that only root may write).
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

// The new file gets the old one's owner, group, extended attributes and mode,
// where we may give them. True when a swap by name then changes nothing but
// the content: the same owner, group, attributes and mode, and one link.
bool ExchangeKeepsAll(const BaseFile& file) {
  struct stat old_st, new_st;
  if (file.fd < 0 || SysFstat(file.fd, &old_st) != 0 || old_st.st_nlink != 1) return false;
  const mode_t mode = old_st.st_mode & 07777;
  if (SysFstat(file.temp_fd, &new_st) != 0) return false;
  if ((new_st.st_uid != old_st.st_uid || new_st.st_gid != old_st.st_gid) &&
      SysFchown(file.temp_fd, new_st.st_uid != old_st.st_uid ? old_st.st_uid : uid_t(-1),
                old_st.st_gid) != 0) {
    return false;
  }
  if (!CopyAttributes(file.fd, file.temp_fd)) return false;
  // A change of owner may clear the set-id bits, and an access list sets the
  // group bits: the mode comes last.
  if (SysFchmod(file.temp_fd, mode) != 0 || SysFstat(file.temp_fd, &new_st) != 0) return false;
  return new_st.st_uid == old_st.st_uid && new_st.st_gid == old_st.st_gid &&
         (new_st.st_mode & 07777) == mode;
}

// Makes room in `fd` for `bytes`, when it grows; a file system that cannot
// reserve it is not asked again. 0/1.
int Reserve(int fd, uint64_t bytes) {
  if (fd < 0 || bytes <= uint64_t(StateOfFd(fd).size)) return 0;
  return SysFallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) != 0 && errno != EOPNOTSUPP
             ? 1
             : 0;
}

// Makes room in the base files for the packed base before the journal is
// committed, so that a full disk stops the pack while the base is untouched.
int ReserveSpace(const BaseFiles& f, uint64_t primary_bytes, uint64_t index_bytes) {
  if (Reserve(f.primary.fd, primary_bytes) != 0) return 1;
  for (const BaseFile& file : f.further) {
    if (Reserve(file.fd, file.record.packed_bytes) != 0) return 1;
  }
  return Reserve(f.index.fd, index_bytes);
}

// LEASE_WHOLE, LEASE_GONE, or LEASE_UNKNOWN when a query failed (errno).
int LeasesState(const BaseFiles& f) {
  if (!f.leased || LeaseBroken()) return LEASE_GONE;
  int state = LeaseState(f.primary.fd);
  for (const BaseFile* file : OtherFiles(f)) {
    if (state == LEASE_WHOLE && file->fd >= 0) state = LeaseState(file->fd);
  }
  return state;
}

// Closes the journal once the base is whole: through its open descriptor, and
// checked, before the lock is let go.
int CloseJournal(BaseFiles* f, JournalHeader j, bool sync) {
  j.state = JOURNAL_DONE;
  return WriteJournal(f->journal_fd, j, sync);
}

// Removes the temporary files once the base has taken what it needs, the
// journal last.
void DropTemps(BaseFiles* f, std::vector<BaseNote>* notes) {
  bool removed = true;
  for (BaseFile* file : PackedFiles(f)) {
    if (removed && file->made_temp && SysUnlink(file->temp_path.c_str()) != 0 &&
        errno != ENOENT) {
      notes->push_back({'!', "Unable to remove " + file->temp_path + "; the next run removes it",
                        errno});
      removed = false;  // the journal stays while anything of ours does
    }
    file->made_temp = false;
  }
  if (removed && f->made_journal && SysUnlink(f->journal_path.c_str()) != 0 && errno != ENOENT) {
    notes->push_back({'!', "Unable to remove " + f->journal_path + "; the next run removes it",
                      errno});
  }
  f->made_journal = false;
  if (!f->grouped) NoteFolderSync(*f, notes);
}

bool MadeAny(const BaseFiles& f) {
  bool made = f.made_journal;
  for (const BaseFile* file : PackedFiles(f)) made = made || file->made_temp;
  return made;
}

// Exchanges back the first `count` files of `order`, the last first. 0/1.
int ExchangeBack(BaseFiles* f, const std::vector<BaseFile*>& order, size_t count) {
  for (size_t k = count; k-- > 0;) {
    if (ExchangeNames(order[k]->temp_path, order[k]->path) != 0 ||
        (!f->grouped && SyncFolderOf(order[k]->path) != 0)) {
      return 1;
    }
  }
  return 0;
}

// The files by exchange of names: the further files, then the primary file.
// REPLACED (index still to copy), REPLACE_ABANDONED or REPLACE_FAILED with
// the base untouched, or REPLACE_HALF_DONE.
int ExchangeFiles(BaseFiles* f, std::vector<BaseNote>* notes) {
  const std::vector<BaseFile*> order = ReplacedFiles(f);
  for (size_t k = 0; k < order.size(); ++k) {
    BaseFile* file = order[k];
    if (ExchangeNames(file->temp_path, file->path) != 0) {
      const int why = errno;
      const int rc = ExchangeBack(f, order, k) == 0 ? REPLACE_FAILED : REPLACE_HALF_DONE;
      errno = why;
      return rc;
    }
    TestPoint(file == &f->primary ? "data file exchanged" : "further file exchanged");
    const int synced = f->grouped ? 0 : SyncFolderOf(file->path);
    int why = errno;
    const int old_lease = synced == 0 ? LeaseState(file->fd) : LEASE_UNKNOWN;
    if (old_lease == LEASE_WHOLE) continue;
    if (synced == 0) why = errno;
    // Somebody opened the old file by its name just as it was exchanged, or
    // that cannot be told, or the exchange is not on disk: the old files
    // take their names back, unless somebody holds a new one as well.
    bool new_opened = false;
    for (size_t i = 0; i <= k; ++i) {
      new_opened = new_opened || LeaseState(order[i]->temp_fd) == LEASE_GONE;
    }
    if (!new_opened) {
      if (ExchangeBack(f, order, k + 1) == 0) {
        errno = why;
        return old_lease == LEASE_GONE ? REPLACE_ABANDONED : REPLACE_FAILED;
      }
      return REPLACE_HALF_DONE;
    }
    f->keep_old = true;
    notes->push_back({'*', "Another program opened " + file->name +
                               " while it was exchanged for the packed one; the old " +
                               Noun(*file) + " stays as " + file->temp_path});
  }
  return REPLACED;
}

}  // namespace

void SetLeaseWaitForTesting(int wait_ms) {
  g_lease_wait_ms = wait_ms < 0 ? LEASE_WAIT_MS : wait_ms;
}

void SetSwapByNameForTesting(bool allowed) { g_swap_by_name = allowed; }

uint64_t HashHead(const uint8_t* head, size_t bytes) { return Fnv64(kFnvStart, head, bytes); }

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

int DecodeJournalHeader(const uint8_t* raw, const BaseLayout& layout, JournalHeader* j) {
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
                 j->index_bytes % layout.index_record_bytes == 0 &&
                 j->data_bytes >= layout.head_bytes)) &&
               (j->state < JOURNAL_KEPT ||
                (j->way == JOURNAL_EXCHANGE && j->index_bytes <= UINT32_MAX));
  return known ? 0 : 1;
}

void EncodeFurtherRecord(const FurtherRecord& r, uint8_t* raw) {
  PutLe64(raw + FURTHER_PACKED_BYTES_OFS, r.packed_bytes);
  PutLe64(raw + FURTHER_PACKED_INODE_OFS, r.packed_inode);
  PutLe64(raw + FURTHER_OLD_INODE_OFS, r.old_inode);
  PutLe64(raw + FURTHER_OLD_BYTES_OFS, r.old_bytes);
  PutLe64(raw + FURTHER_OLD_MTIME_OFS, r.old_mtime_ns);
  PutLe64(raw + FURTHER_CHECK_OFS, Fnv64(kFnvStart, raw, FURTHER_CHECK_OFS));
}

int DecodeFurtherRecord(const uint8_t* raw, FurtherRecord* r) {
  if (GetLe64(raw + FURTHER_CHECK_OFS) != Fnv64(kFnvStart, raw, FURTHER_CHECK_OFS)) return 1;
  r->packed_bytes = GetLe64(raw + FURTHER_PACKED_BYTES_OFS);
  r->packed_inode = GetLe64(raw + FURTHER_PACKED_INODE_OFS);
  r->old_inode = GetLe64(raw + FURTHER_OLD_INODE_OFS);
  r->old_bytes = GetLe64(raw + FURTHER_OLD_BYTES_OFS);
  r->old_mtime_ns = GetLe64(raw + FURTHER_OLD_MTIME_OFS);
  return 0;
}

void EncodeCopyRecord(const CopyRecord& r, uint8_t* raw) {
  PutLe64(raw + COPY_OLD_BYTES_OFS, r.old_bytes);
  PutLe64(raw + COPY_PACKED_BYTES_OFS, r.packed_bytes);
  PutLe64(raw + COPY_CUT_HASH_OFS, r.cut_hash);
  PutLe64(raw + COPY_CHECK_OFS, Fnv64(kFnvStart, raw, COPY_CHECK_OFS));
}

int DecodeCopyRecord(const uint8_t* raw, CopyRecord* r) {
  if (GetLe64(raw + COPY_CHECK_OFS) != Fnv64(kFnvStart, raw, COPY_CHECK_OFS)) return 1;
  r->old_bytes = GetLe64(raw + COPY_OLD_BYTES_OFS);
  r->packed_bytes = GetLe64(raw + COPY_PACKED_BYTES_OFS);
  r->cut_hash = GetLe64(raw + COPY_CUT_HASH_OFS);
  return 0;
}

uint64_t JournalRecordsAt(const BaseFiles& files) {
  const uint64_t further = files.further.size();
  // A set without further files has no copy records either: its journal is
  // the header and the index records.
  const uint64_t copies = further == 0 ? 0 : further + 2;
  return JOURNAL_HEADER_SIZE + uint64_t(JOURNAL_FURTHER_SIZE) * further +
         uint64_t(JOURNAL_COPY_SIZE) * copies;
}

namespace {
int OpenLocked(BaseFiles* files, int purpose, std::vector<BaseNote>* notes);
void CloseFiles(BaseFiles* files, std::vector<BaseNote>* notes);

// Fills the names of one file of the set: `base` + its extension as found,
// else in the case of the primary file's extension `primary_ext`.
void Name(const std::string& base, const BaseFileName& kind, const std::string& primary_ext,
          BaseFile* file) {
  file->kind = &kind;
  file->name = ResolveExtension(base, kind.ext);
  if (!IsPlainFile(file->name) && !IsLink(file->name)) {
    file->name = base + ExtensionLike(primary_ext, kind.ext);
  }
  file->path = Target(file->name);
  file->fd = file->temp_fd = -1;
}
}  // namespace

int OpenBaseFiles(const char* base, const BaseLayout& layout, int purpose, BaseFiles* files,
                  std::vector<BaseNote>* notes) {
  const std::string b(base);
  files->layout = &layout;
  files->primary.kind = &layout.primary;
  files->primary.name = ResolveExtension(b, layout.primary.ext);
  const std::string primary_ext = files->primary.name.substr(b.size());
  files->primary.path = Target(files->primary.name);
  files->primary.temp_path = Sibling(files->primary.path, layout.primary.temp_ext);
  files->primary.fd = files->primary.temp_fd = -1;
  files->further.assign(layout.further.size(), BaseFile());
  for (size_t i = 0; i < layout.further.size(); ++i) {
    Name(b, layout.further[i], primary_ext, &files->further[i]);
    files->further[i].temp_path = Sibling(files->further[i].path, layout.further[i].temp_ext);
  }
  Name(b, layout.index, primary_ext, &files->index);
  files->journal_path = Sibling(files->index.path, layout.index.temp_ext);
  files->leased_only.assign(layout.leased.size(), BaseFile());
  for (size_t i = 0; i < layout.leased.size(); ++i) {
    Name(b, layout.leased[i], primary_ext, &files->leased_only[i]);
  }
  files->run_lock_path = Sibling(files->primary.path, layout.run_lock_ext);

  // Another DRAV run on this base is waited for before any file of it is
  // opened: its leases would break at our open.
  struct stat data_st;
  const mode_t lock_mode =
      SysStat(files->primary.path.c_str(), &data_st) == 0 ? (data_st.st_mode & 0666) : 0644;
  switch (TakeRunLock(files->run_lock_path, lock_mode, g_lease_wait_ms, &files->run_lock_fd)) {
    case RUN_LOCK_BUSY: return BASE_RUN_BUSY;
    case RUN_LOCK_INTERRUPTED: return BASE_INTERRUPTED;
    default: break;  // taken, or no lock file can be made here: we go on
  }
  int rc = OpenLocked(files, purpose, notes);
  if (rc != BASE_OPENED) ReleaseRunLock(files->run_lock_path, &files->run_lock_fd);
  return rc;
}

void CloseBaseFiles(BaseFiles* files, std::vector<BaseNote>* notes) {
  CloseFiles(files, notes);
  ReleaseRunLock(files->run_lock_path, &files->run_lock_fd);
}

namespace {

// OpenBaseFiles with the run lock held.
int OpenLocked(BaseFiles* files, int purpose, std::vector<BaseNote>* notes) {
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
  if (purpose == OPEN_TO_REPLACE && FurtherMoved(*files)) {
    // The recovery put other files in the further files' places: the pack
    // works on those.
    Release(files);
    rc = LockAndLease(files, true);
    if (rc != BASE_OPENED) return rc;
  }
  NoteFileStates(files);
  if (purpose != OPEN_TO_REPLACE) {
    DropLeases(files);
    CloseOthers(files);
  }
  return BASE_OPENED;
}

void CloseFiles(BaseFiles* files, std::vector<BaseNote>* notes) {
  // Ours and not taken by the base: they go while the lock is still held.
  if (MadeAny(*files)) {
    std::vector<BaseNote> ignored;
    DropTemps(files, notes != nullptr ? notes : &ignored);
  }
  for (BaseFile* file : ReplacedFiles(files)) {
    if (file->temp_fd < 0) continue;
    ReleaseLease(file->temp_fd);
    SysClose(file->temp_fd);
    file->temp_fd = -1;
  }
  if (files->journal_fd >= 0) SysClose(files->journal_fd);
  files->journal_fd = -1;
  Release(files);
}

}  // namespace

void NoteFileStates(BaseFiles* files) {
  files->primary.state = StateOfFd(files->primary.fd);
  for (BaseFile& file : files->further) file.state = StateOfPath(file.path);
  files->index.state = StateOfPath(files->index.path);
}

bool FilesChanged(const BaseFiles& files) {
  FileState named = StateOfPath(files.primary.path);
  bool changed = !SameState(StateOfFd(files.primary.fd), files.primary.state) ||
                 !SameState(named, files.primary.state);
  for (const BaseFile& file : files.further) {
    changed = changed || !SameState(StateOfPath(file.path), file.state);
  }
  return changed || !SameState(StateOfPath(files.index.path), files.index.state);
}

bool ReplacementAbandoned(const BaseFiles& files) { return files.leased && LeaseBroken(); }

int BeginJournal(BaseFiles* f) {
  f->old_head.assign(f->layout->head_bytes, 0);
  if (ReadFullyAt(f->primary.fd, 0, f->old_head.data(), f->old_head.size()) != 0) {
    f->old_head.assign(f->layout->head_bytes, 0);
  }
  struct stat st;
  mode_t mode = SysFstat(f->primary.fd, &st) == 0 ? (st.st_mode & 0666) : 0644;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The journal first, marked ours and on disk before the packed files exist:
  // whatever a crash leaves, it can be told for ours. In a group the caller
  // syncs all journals at once before it makes the packed files.
  f->journal_fd = SysOpen(f->journal_path.c_str(), flags, mode);
  if (f->journal_fd < 0) return TEMP_INDEX_FAILED;
  f->made_journal = true;
  JournalHeader j;
  j.state = JOURNAL_PENDING;
  j.old_hash = HeadHash(*f, f->old_head.data());
  uint8_t raw[JOURNAL_HEADER_SIZE];
  EncodeJournalHeader(j, raw);
  // Room for the records of the further files, which come once they are
  // written.
  std::vector<uint8_t> head(raw, raw + sizeof raw);
  head.resize(size_t(JournalRecordsAt(*f)), 0);
  if (WriteFullyAt(f->journal_fd, 0, head.data(), head.size()) != 0) return TEMP_INDEX_FAILED;
  if (f->grouped) return TEMPS_MADE;
  if (SysFsync(f->journal_fd) != 0 || SyncFolderOf(f->journal_path) != 0) {
    return TEMP_INDEX_FAILED;
  }
  return TEMPS_MADE;
}

int MakeTempData(BaseFiles* f) {
  f->began_ms = NowMs();
  f->copy_ms = -1;
  struct stat st;
  mode_t mode = SysFstat(f->primary.fd, &st) == 0 ? (st.st_mode & 0666) : 0644;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (BaseFile* file : PackedFiles(f)) {
    file->temp_fd = SysOpen(file->temp_path.c_str(), flags, mode);
    if (file->temp_fd < 0) {
      f->failed_path = file->temp_path;
      return TEMP_DATA_FAILED;
    }
    file->made_temp = true;
    // Leased too: a program that opens it once it carries the base's name
    // waits until the index is in place as well. Without that lease the
    // packed base is copied in place instead (CommitReplacement asks for it).
    if (g_swap_by_name) TakeWriteLease(file->temp_fd);
  }
  return TEMPS_MADE;
}

int BeginReplacement(BaseFiles* f) {
  const int made = BeginJournal(f);
  return made != TEMPS_MADE ? made : MakeTempData(f);
}

int PackedCopyWritten(BaseFiles* f) {
  f->copy_ms = NowMs() - f->began_ms;
  if (f->further.empty()) return 0;
  std::vector<uint8_t> raw(f->further.size() * JOURNAL_FURTHER_SIZE);
  for (size_t i = 0; i < f->further.size(); ++i) {
    BaseFile& file = f->further[i];
    struct stat packed, old;
    if (SysFstat(file.temp_fd, &packed) != 0) return 1;
    file.record = FurtherRecord();
    file.record.packed_bytes = uint64_t(packed.st_size);
    file.record.packed_inode = uint64_t(packed.st_ino);
    if (file.fd >= 0) {
      if (SysFstat(file.fd, &old) != 0) return 1;
      file.record.old_inode = uint64_t(old.st_ino);
      file.record.old_bytes = uint64_t(old.st_size);
      file.record.old_mtime_ns = uint64_t(StateOfFd(file.fd).mtime_ns);
    }
    EncodeFurtherRecord(file.record, &raw[i * JOURNAL_FURTHER_SIZE]);
  }
  // On disk before the journal is committed: in a group, with the packed
  // copies.
  if (WriteFullyAt(f->journal_fd, JOURNAL_HEADER_SIZE, raw.data(), raw.size()) != 0) return 1;
  return f->grouped || SysFsync(f->journal_fd) == 0 ? 0 : 1;
}

namespace {

// Chooses the way of the change into `j` and, with further files, fills the
// copy record of each file: after an exchange only the index is copied in
// place, else every file, and their bytes that the copy cuts off are hashed.
// 0, or 1 (errno).
int PlanChange(BaseFiles* f, uint64_t primary_bytes, uint64_t index_bytes, JournalHeader* j) {
  bool exchange = g_swap_by_name;
  for (const BaseFile* file : ReplacedFiles(*f)) {
    exchange = exchange && LeaseHeld(file->temp_fd);
  }
  for (const BaseFile* file : ReplacedFiles(*f)) {
    exchange = exchange && ExchangeKeepsAll(*file);
  }
  j->way = exchange ? JOURNAL_EXCHANGE : JOURNAL_IN_PLACE;
  if (f->further.empty()) return 0;
  for (BaseFile* file : RecordedFiles(f)) {
    const bool index = file == &f->index;
    CopyRecord& r = file->copy;
    r = CopyRecord();
    r.packed_bytes = index                 ? index_bytes
                     : file == &f->primary ? primary_bytes
                                           : file->record.packed_bytes;
    if (file->fd >= 0) {
      const FileState st = StateOfFd(file->fd);
      if (!st.exists) {
        errno = st.error;
        return 1;
      }
      r.old_bytes = uint64_t(st.size);
    }
    if (exchange && !index) continue;
    if (HashRange(file->fd, r.packed_bytes, r.old_bytes, &r.cut_hash) != 0) return 1;
  }
  return 0;
}

// Step 3 of the table: with the leases whole and the files as noted, makes
// room for a copy in place and commits the journal `j`, whose way is chosen.
// REPLACED when the change may begin, or the result that stops it with the
// base untouched.
int CommitJournal(BaseFiles* f, uint64_t primary_bytes, uint64_t index_bytes, JournalHeader* j) {
  switch (LeasesState(*f)) {
    case LEASE_WHOLE: break;
    case LEASE_GONE: return REPLACE_ABANDONED;
    default: return REPLACE_FAILED;
  }
  TestPoint("last look");
  if (FilesChanged(*f)) return REPLACE_CHANGED;
  j->state = JOURNAL_COMMITTED;
  j->data_bytes = primary_bytes;
  j->index_bytes = index_bytes;
  j->old_hash = HeadHash(*f, f->old_head.data());
  std::vector<uint8_t> packed(f->layout->head_bytes);
  struct stat tmp_st;
  if (ReadFullyAt(f->primary.temp_fd, 0, packed.data(), packed.size()) != 0 ||
      SysFstat(f->primary.temp_fd, &tmp_st) != 0) {
    return REPLACE_FAILED;
  }
  j->new_hash = HeadHash(*f, packed.data());
  j->new_inode = uint64_t(tmp_st.st_ino);
  const bool exchange = j->way == JOURNAL_EXCHANGE;
  // A copy in place costs about what writing the packed copy cost; it must
  // end well within the time the kernel keeps an opener waiting.
  const long long copy_ms = f->copy_ms >= 0 ? f->copy_ms : NowMs() - f->began_ms;
  if (!exchange && copy_ms * 2 >= (long long)LeaseBreakSeconds() * 1000) {
    return REPLACE_TOO_SLOW;
  }
  if (!exchange) {
    if (ReserveSpace(*f, primary_bytes, index_bytes) != 0) return REPLACE_NO_ROOM;
    NoteFileStates(f);  // room made for a file that grows changes its time
  }
  // The packed files' names are on disk before the journal names them (in a
  // group, the sync before the commit made it so; the journal is made durable
  // with the others, and the last look follows that: ConfirmCommit).
  // The copy records go with the header, made durable by its sync.
  if (f->grouped) {
    return WriteCopyRecords(*f) == 0 && WriteJournal(f->journal_fd, *j, false) == 0
               ? REPLACED
               : REPLACE_FAILED;
  }
  if (SyncFolders(*f) != 0 || WriteCopyRecords(*f) != 0 || WriteJournal(f->journal_fd, *j) != 0) {
    return REPLACE_FAILED;
  }
  // The last look, after every sync that came before the change.
  return ConfirmCommit(f);
}

}  // namespace

int CommitReplacement(BaseFiles* f, uint64_t primary_bytes, uint64_t index_bytes) {
  f->keep_old = false;
  // Reading what a copy in place cuts off takes a while: a break meanwhile
  // is answered at once, and the last look gives up.
  const int planned = PlanChange(f, primary_bytes, index_bytes, &f->journal);
  // From here on a break lets no lease go: either the change has not begun
  // and we give up, or the opener waits for the whole new base.
  HoldLeasesThroughBreaks(true);
  if (planned != 0) return REPLACE_FAILED;
  return CommitJournal(f, primary_bytes, index_bytes, &f->journal);
}

int ConfirmCommit(BaseFiles* f) {
  if (FilesChanged(*f)) {
    // Withdrawn before the temporary files go: a journal left behind must
    // never be completed over the other program's change.
    JournalHeader withdrawn = f->journal;
    withdrawn.state = JOURNAL_DONE;
    WriteJournal(f->journal_fd, withdrawn);
    return REPLACE_CHANGED;
  }
  TestPoint("journal committed");
  return REPLACED;
}

int ChangeBase(BaseFiles* f, std::vector<BaseNote>* notes) {
  f->change_began_ms = NowMs();
  if (f->journal.way == JOURNAL_EXCHANGE) {
    const int rc = ExchangeFiles(f, notes);
    if (rc == REPLACE_HALF_DONE) KeepTemps(f);
    if (rc != REPLACED) return rc;
  } else {
    for (BaseFile& file : f->further) {
      if (CopyIn(*f, file, file.temp_fd, 0, file.record.packed_bytes) != 0) {
        KeepTemps(f);  // the journal completes it
        return REPLACE_HALF_DONE;
      }
      TestPoint("further file in place");
    }
    if (CopyOver(f->primary.temp_fd, 0, f->primary.fd, f->journal.data_bytes, !f->grouped) != 0) {
      KeepTemps(f);
      return REPLACE_HALF_DONE;
    }
  }
  TestPoint("data file in place");
  return REPLACED;
}

int PutIndexIn(BaseFiles* f) {
  if (CopyIndexIn(*f, f->journal_fd, f->journal.index_bytes) != 0) {
    KeepTemps(f);
    return REPLACE_HALF_DONE;
  }
  TestPoint("index in place");
  return REPLACED;
}

int CloseReplacement(BaseFiles* f, std::vector<BaseNote>* notes) {
  // A program that opened the base during the change waited at most the
  // kernel's lease-break time; a change that took longer let it in early.
  const bool outlasted = LeaseBroken() && NowMs() - f->change_began_ms >=
                                              (long long)LeaseBreakSeconds() * 1000;
  const int done = outlasted ? REPLACE_OUTLASTED : REPLACED;
  const bool sync = !f->grouped;
  if (f->keep_old) {
    // The old files stay for the program that has one, recorded for a later
    // run, which settles them once they are closed (and carries the mail
    // stored into the primary file meanwhile into the base, where the format
    // can).
    JournalHeader kept = f->journal;
    kept.state = JOURNAL_KEPT;
    kept.old_hash = HeadHash(*f, f->old_head.data());
    const MailCarrier* carrier = f->layout->carrier;
    kept.index_bytes = carrier != nullptr ? carrier->kept_mark(f->old_head.data()) : 0;
    struct stat old_st;
    int recorded = SysFstat(f->primary.fd, &old_st);
    if (recorded == 0) {
      kept.data_bytes = uint64_t(old_st.st_size);
      kept.new_inode = uint64_t(old_st.st_ino);
      recorded = WriteJournal(f->journal_fd, kept, sync);
    }
    if (recorded != 0) {
      const int error = errno;
      for (const BaseFile* file : PackedFiles(*f)) {
        notes->push_back({'*', "Unable to record in " + f->journal_path + " that " +
                                   file->temp_path + " is the old " + Noun(*file) + " of " +
                                   f->primary.name + ", kept for another program; move it "
                                   "away by hand once that program has ended, and look for new "
                                   "mail in it",
                          error});
      }
    }
    KeepTemps(f);
    if (sync) NoteFolderSync(*f, notes);
    return done;
  }
  if (CloseJournal(f, f->journal, sync) != 0) {
    KeepTemps(f);
    notes->push_back({'*', "Unable to close the journal " + f->journal_path +
                               "; the next run checks the base against it", errno});
  }
  return done;
}

void KeepTemps(BaseFiles* f) {
  f->made_journal = false;
  f->primary.made_temp = false;
  for (BaseFile& file : f->further) file.made_temp = false;
}

void DropReplacedTemps(BaseFiles* f, std::vector<BaseNote>* notes) {
  if (MadeAny(*f)) DropTemps(f, notes);
}

int ReplaceBase(BaseFiles* f, uint64_t primary_bytes, uint64_t index_bytes,
                std::vector<BaseNote>* notes) {
  int rc = CommitReplacement(f, primary_bytes, index_bytes);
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
