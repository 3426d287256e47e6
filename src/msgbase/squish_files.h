// The two files of a Squish base, found, opened and locked by a job that reads
// and changes the base, and put right again after a pack that a crash or a
// killed run left half done.
//
// Names. The data file is base + ".SQD", or the one file whose extension equals
// it without regard to case; the index likewise (".SQI"), or, when there is
// none yet, base + ".SQI" in the data file's case. A name that is a symbolic
// link stands for the file it points to: that file is the one rewritten, and
// the temporary files (".TMP" beside the data file, ".TMI" beside the index, in
// their case) are made in its folder, so that the link stays a link.
//
// The lock. Other programs that change a base take a write lock on the first
// byte of its data file while they do; the job takes the same lock before it
// reads anything of the base and holds it until it closes the files. Taken,
// the lock is on the file that the name still stands for: a data file replaced
// by a rename while we waited is opened and locked afresh.
//
// The journal. While a base is packed, its temporary files hold the packed
// base. They are only ever created, used and removed under the lock, so any
// that exist when the lock is taken are left over from a run that died. Such
// leftovers are sorted out before anything else is done to the base:
//   - a temporary index that ends with a complete journal trailer means the
//     base was being rewritten in place: the rewrite is done again, whole, and
//     the temporary files removed;
//   - a data file that does not match its index but does match the temporary
//     index means the files were being swapped by name: the index is swapped
//     too, which completes the pack, or rolls it back when the data file swap
//     had already been undone;
//   - anything else is a pack that had not yet touched the base: the leftovers
//     are removed.
// Each of these is reported in a note for the log.
#ifndef MSGBASE_SQUISH_FILES_H_
#define MSGBASE_SQUISH_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base_lock.h"

struct SquishFiles {
  std::string data_name;        // the data file as found (for messages)
  std::string data_path;        // the file behind it (a link's target)
  std::string index_path;       // the index (a link's target); may not exist
  std::string temp_data_path;   // beside data_path
  std::string temp_index_path;  // beside index_path
  int data_fd = -1;             // read-write, holding the lock
  FileState data_state;         // as last noted (NoteFileStates)
  FileState index_state;
};

// Results of OpenSquishFiles.
const int BASE_OPENED = 0;
const int BASE_CANT_OPEN = 1;     // no data file, or not a plain file we may write
const int BASE_BUSY = 2;          // another program held the lock for the whole wait
const int BASE_CANT_LOCK = 3;     // the file system refuses the lock
const int BASE_INTERRUPTED = 4;   // a stop signal came while we waited

// Finds the files of the base at `base` (no extension), opens the data file
// read-write and takes the lock. On BASE_OPENED the caller closes the files
// with CloseSquishFiles; on any other result nothing is left open (the names
// are filled all the same).
int OpenSquishFiles(const char* base, SquishFiles* files);

// Releases the lock and closes the data file.
void CloseSquishFiles(SquishFiles* files);

// Notes the present state of both files, for FilesChanged.
void NoteFileStates(SquishFiles* files);

// True when the data file or the index differs from the state noted last:
// other size, modification time or identity. Under the lock only a program
// that ignores it can have done this.
bool FilesChanged(const SquishFiles& files);

// A line for the log: mark (' ', '!' or '*') and text.
struct BaseNote {
  char mark;
  std::string text;
};

// Sorts out leftover temporary files (see the top of this file). Returns 0
// when the base is whole and may be used, or 1 when leftovers could not be
// sorted out: the base must then be left alone (a '*' note says why).
int RecoverSquishFiles(SquishFiles* files, std::vector<BaseNote>* notes);

// True when the index at `index_path` describes the data file open at
// `data_fd`: as many records as the base header's num_msg, and every record
// naming a message frame that carries the record's UMSGID. A missing index
// matches an empty base.
bool IndexMatchesData(int data_fd, const std::string& index_path);

// Journal of an in-place rewrite. The temporary index gets a trailer after its
// records (magic, both sizes, a hash of the packed base header): once it is
// on disk, the packed base in the temporary files is the one that counts.
const int JOURNAL_TRAILER_SIZE = 32;
const int TRAILER_MAGIC_OFS = 0;         // 8 bytes, "DRAVJRNL"
const int TRAILER_DATA_BYTES_OFS = 8;    // 64 bits: size of the packed data file
const int TRAILER_INDEX_BYTES_OFS = 16;  // 64 bits: bytes of index records before it
const int TRAILER_HASH_OFS = 24;         // 64 bits: FNV-1a of the packed header, then of
                                         // the trailer's first 24 bytes

// Writes the trailer behind `index_bytes` bytes of records and syncs it; both
// temporary files must already be synced. 0/1.
int CommitJournal(int temp_data_fd, uint64_t data_bytes, int temp_index_fd,
                  uint64_t index_bytes);

// Makes room in the base files for the packed base before it is committed, so
// that a full disk stops the pack while the base is still untouched. 0/1.
int ReserveSpace(const SquishFiles& files, uint64_t data_bytes, uint64_t index_bytes);

// Rewrites the base files in place with the packed base of the committed
// journal: the data file through the locked descriptor, then the index (made
// when it did not exist, with the data file's mode); each cut to its new
// length and synced. Can be done again after a crash. 0/1.
int ApplyJournal(const SquishFiles& files, int temp_data_fd, uint64_t data_bytes,
                 int temp_index_fd, uint64_t index_bytes);

#endif  // MSGBASE_SQUISH_FILES_H_
