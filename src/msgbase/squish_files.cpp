#include "msgbase/squish_files.h"

#include <fcntl.h>     // open, fallocate
#include <sys/stat.h>  // lstat, fstat
#include <unistd.h>    // pread, pwrite, fsync, ftruncate, close

#include <cerrno>
#include <climits>
#include <cstdlib>  // realpath
#include <cstring>

#include "platform/file_io.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "platform/sys_file.h"
#include "platform/test_points.h"
#include "squish/formats.h"

namespace {

// A data file replaced by a rename while we waited for its lock is opened
// again; this many times at most.
const int kOpenAttempts = 10;

const char kJournalMagic[8] = {'D', 'R', 'A', 'V', 'J', 'R', 'N', 'L'};

// Copies go through a buffer of this size.
const size_t kCopyBuffer = 1 << 20;

bool IsLink(const std::string& path) {
  struct stat st;
  return SysLstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegularNoFollow(const std::string& path) {
  struct stat st;
  return SysLstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// Copies `len` bytes from the start of `from` over the start of `to`, cuts
// `to` to that length and syncs it.
int CopyOver(int from, int to, uint64_t len) {
  uint8_t* buf = static_cast<uint8_t*>(malloc(kCopyBuffer));
  if (buf == nullptr) return 1;
  int rc = 0;
  for (uint64_t done = 0; done < len && rc == 0;) {
    size_t piece = size_t(len - done < kCopyBuffer ? len - done : kCopyBuffer);
    rc = ReadFullyAt(from, done, buf, piece);
    if (rc == 0) rc = WriteFullyAt(to, done, buf, piece);
    done += piece;
  }
  free(buf);
  if (rc == 0 && SysFtruncate(to, off_t(len)) != 0) rc = 1;
  if (rc == 0 && SysFsync(to) != 0) rc = 1;
  return rc;
}

// FNV-1a, 64 bits: the journal trailer's check of what it describes.
uint64_t Fnv64(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The trailer for a packed base of `data_bytes` whose header is `header`, and
// `index_bytes` of index records.
void BuildTrailer(const uint8_t* header, uint64_t data_bytes, uint64_t index_bytes,
                  uint8_t* trailer) {
  memcpy(trailer + TRAILER_MAGIC_OFS, kJournalMagic, sizeof kJournalMagic);
  PutLe64(trailer + TRAILER_DATA_BYTES_OFS, data_bytes);
  PutLe64(trailer + TRAILER_INDEX_BYTES_OFS, index_bytes);
  uint64_t h = Fnv64(0xcbf29ce484222325ULL, header, SQBASE_SIZE);
  PutLe64(trailer + TRAILER_HASH_OFS, Fnv64(h, trailer, TRAILER_HASH_OFS));
}

// True when the temporary files hold a committed journal; fills the sizes.
bool JournalCommitted(int temp_data_fd, int temp_index_fd, uint64_t* data_bytes,
                      uint64_t* index_bytes) {
  FileState d = StateOfFd(temp_data_fd), i = StateOfFd(temp_index_fd);
  if (!d.exists || !i.exists || i.size < JOURNAL_TRAILER_SIZE || d.size < SQBASE_SIZE) {
    return false;
  }
  uint8_t trailer[JOURNAL_TRAILER_SIZE], header[SQBASE_SIZE], want[JOURNAL_TRAILER_SIZE];
  uint64_t at = uint64_t(i.size) - JOURNAL_TRAILER_SIZE;
  if (ReadFullyAt(temp_index_fd, at, trailer, sizeof trailer) != 0 ||
      ReadFullyAt(temp_data_fd, 0, header, sizeof header) != 0) {
    return false;
  }
  *data_bytes = GetLe64(trailer + TRAILER_DATA_BYTES_OFS);
  *index_bytes = GetLe64(trailer + TRAILER_INDEX_BYTES_OFS);
  if (*data_bytes != uint64_t(d.size) || *index_bytes != at || *index_bytes % SQIDX_SIZE != 0) {
    return false;
  }
  BuildTrailer(header, *data_bytes, *index_bytes, want);
  return memcmp(want, trailer, sizeof want) == 0;
}

// Records of `index` (count of them) that do not name a message frame of the
// data file carrying their UMSGID.
uint32_t IndexMismatches(int data_fd, uint64_t data_size, const uint8_t* index, uint32_t count) {
  uint32_t bad = 0;
  uint8_t head[SQHDR_SIZE + XMSG_SIZE];
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* rec = index + size_t(k) * SQIDX_SIZE;
    int64_t frame = int32_t(GetLe32(rec));
    SQHDR h;
    bool ok = frame >= SQBASE_SIZE && uint64_t(frame) + sizeof head <= data_size &&
              ReadFullyAt(data_fd, uint64_t(frame), head, sizeof head) == 0 &&
              DecodeSqhdr(head, &h) == 0 && CheckFrame(h, uint64_t(frame), data_size, FRAME_CHECK_LAYOUT) == FRAME_USABLE &&
              GetLe32(head + SQHDR_SIZE + XMSG_UMSGID_OFS) == GetLe32(rec + SQIDX_UMSGID_OFS);
    if (!ok) ++bad;
  }
  return bad;
}

void RemoveLeftover(const std::string& path, std::vector<BaseNote>* notes) {
  if (!IsRegularNoFollow(path)) return;
  if (SysUnlink(path.c_str()) == 0) {
    notes->push_back({'!', "Removed " + path + ", left over from an interrupted pack"});
  } else {
    notes->push_back({'!', "Unable to remove " + path + ", left over from an interrupted pack (" +
                               strerror(errno) + ")"});
  }
}

// Puts the temporary index in the index's place: by swapping the two names,
// or by a rename when there is no index.
int SwapIndexNames(const SquishFiles& f) {
  if (IsRegularNoFollow(f.index_path)) return ExchangeNames(f.temp_index_path, f.index_path);
  return SysRenameat2(f.temp_index_path.c_str(), f.index_path.c_str(), RENAME_NOREPLACE) == 0
             ? 0
             : 1;
}

int RedoJournal(SquishFiles* f, std::vector<BaseNote>* notes, bool* handled) {
  *handled = false;
  int tmp = SysOpen(f->temp_data_path.c_str(), O_RDONLY | O_CLOEXEC);
  int tmi = SysOpen(f->temp_index_path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t data_bytes = 0, index_bytes = 0;
  int rc = 0;
  if (tmp >= 0 && tmi >= 0 && JournalCommitted(tmp, tmi, &data_bytes, &index_bytes)) {
    *handled = true;
    rc = ApplyJournal(*f, tmp, data_bytes, tmi, index_bytes);
  }
  if (tmp >= 0) SysClose(tmp);
  if (tmi >= 0) SysClose(tmi);
  if (!*handled) return 0;
  if (rc != 0) {
    notes->push_back({'*', "Unable to complete the interrupted pack of " + f->data_name +
                               " from " + f->temp_data_path + " and " + f->temp_index_path +
                               "; base left alone"});
    return 1;
  }
  // The temporary index holds the trailer that says "redo": it goes first.
  SysUnlink(f->temp_index_path.c_str());
  SysUnlink(f->temp_data_path.c_str());
  SyncFolderOf(f->data_path);
  notes->push_back({'!', "Completed the interrupted pack of " + f->data_name + " from " +
                             f->temp_data_path});
  return 0;
}

}  // namespace

int OpenSquishFiles(const char* base, SquishFiles* files) {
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
  files->data_fd = -1;

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = SysOpen(files->data_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return BASE_CANT_OPEN;
    struct stat st;
    if (SysFstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      SysClose(fd);
      return BASE_CANT_OPEN;
    }
    switch (LockFirstByte(fd)) {
      case LOCK_TAKEN: break;
      case LOCK_BUSY: SysClose(fd); return BASE_BUSY;
      case LOCK_INTERRUPTED: SysClose(fd); return BASE_INTERRUPTED;
      default: SysClose(fd); return BASE_CANT_LOCK;
    }
    // Still the file that the name stands for?
    FileState named = StateOfPath(files->data_path);
    if (named.exists && named.dev == st.st_dev && named.ino == st.st_ino) {
      files->data_fd = fd;
      NoteFileStates(files);
      return BASE_OPENED;
    }
    SysClose(fd);
  }
  return BASE_BUSY;
}

void CloseSquishFiles(SquishFiles* files) {
  if (files->data_fd < 0) return;
  UnlockFirstByte(files->data_fd);
  SysClose(files->data_fd);
  files->data_fd = -1;
}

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

bool IndexMatchesData(int data_fd, const std::string& index_path) {
  FileState data = StateOfFd(data_fd);
  uint8_t header[SQBASE_SIZE];
  if (!data.exists || data.size < SQBASE_SIZE || ReadFullyAt(data_fd, 0, header, sizeof header) != 0) {
    return false;
  }
  const uint32_t num_msg = GetLe32(header + SQBASE_NUM_MSG_OFS);
  // Not blocking: an index that is a named pipe would wait for a writer.
  int fd = SysOpen(index_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return num_msg == 0 && errno == ENOENT;
  FileState index = StateOfFd(fd);
  bool match = index.exists && uint64_t(index.size) == uint64_t(num_msg) * SQIDX_SIZE;
  if (match && num_msg > 0) {
    uint8_t* records = static_cast<uint8_t*>(malloc(size_t(index.size)));
    match = records != nullptr && ReadFullyAt(fd, 0, records, size_t(index.size)) == 0 &&
            IndexMismatches(data_fd, uint64_t(data.size), records, num_msg) == 0;
    free(records);
  }
  SysClose(fd);
  return match;
}

int RecoverSquishFiles(SquishFiles* f, std::vector<BaseNote>* notes) {
  const bool have_tmp = IsRegularNoFollow(f->temp_data_path);
  const bool have_tmi = IsRegularNoFollow(f->temp_index_path);
  if (!have_tmp && !have_tmi) return 0;
  if (have_tmp && have_tmi) {
    bool handled = false;
    int rc = RedoJournal(f, notes, &handled);
    if (handled) {
      NoteFileStates(f);
      return rc;
    }
    // Swapped by name half way: the data file is the packed one (or the old
    // one again, after an undo) and the temporary index belongs to it.
    if (!IndexMatchesData(f->data_fd, f->index_path) &&
        IndexMatchesData(f->data_fd, f->temp_index_path)) {
      if (SwapIndexNames(*f) != 0) {
        notes->push_back({'*', "Unable to put " + f->temp_index_path + " in place of " +
                                   f->index_path + " (" + strerror(errno) +
                                   "); base left alone"});
        return 1;
      }
      SyncFolderOf(f->index_path);
      notes->push_back({'!', "Completed the interrupted swap of " + f->data_name + ": its index is " +
                                 f->temp_index_path + " now in place"});
    }
  }
  // Whatever is left belongs to no base: the base does not need it.
  RemoveLeftover(f->temp_index_path, notes);
  RemoveLeftover(f->temp_data_path, notes);
  SyncFolderOf(f->data_path);
  NoteFileStates(f);
  return 0;
}

int CommitJournal(int temp_data_fd, uint64_t data_bytes, int temp_index_fd,
                  uint64_t index_bytes) {
  uint8_t header[SQBASE_SIZE], trailer[JOURNAL_TRAILER_SIZE];
  if (ReadFullyAt(temp_data_fd, 0, header, sizeof header) != 0) return 1;
  BuildTrailer(header, data_bytes, index_bytes, trailer);
  if (WriteFullyAt(temp_index_fd, index_bytes, trailer, sizeof trailer) != 0) return 1;
  return SysFsync(temp_index_fd) == 0 ? 0 : 1;
}

int ReserveSpace(const SquishFiles& files, uint64_t data_bytes, uint64_t index_bytes) {
  // Only growth needs room; a file system that cannot reserve it is not
  // asked again.
  if (data_bytes > uint64_t(StateOfFd(files.data_fd).size) &&
      SysFallocate(files.data_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(data_bytes)) != 0 &&
      errno != EOPNOTSUPP) {
    return 1;
  }
  FileState index = StateOfPath(files.index_path);
  if (index.exists && index_bytes > uint64_t(index.size)) {
    int fd = SysOpen(files.index_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    int rc = SysFallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(index_bytes)) != 0 && errno != EOPNOTSUPP;
    SysClose(fd);
    return rc;
  }
  return 0;
}

int ApplyJournal(const SquishFiles& files, int temp_data_fd, uint64_t data_bytes,
                 int temp_index_fd, uint64_t index_bytes) {
  if (data_bytes < uint64_t(SQBASE_SIZE)) return 1;  // no packed base is that short
  if (CopyOver(temp_data_fd, files.data_fd, data_bytes) != 0) return 1;
  TestPoint("data file rewritten");
  struct stat st;
  mode_t mode = SysFstat(files.data_fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  bool created = !IsPlainFile(files.index_path);
  int fd = SysOpen(files.index_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  int rc = CopyOver(temp_index_fd, fd, index_bytes);
  if (SysClose(fd) != 0) rc = 1;
  if (rc == 0 && created) SyncFolderOf(files.index_path);
  return rc;
}
