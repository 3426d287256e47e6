// The files of a Squish base, and the one transaction that replaces a base by
// a packed copy of it: found, opened, locked, leased, written into temporary
// files, put in place, and put right after a crash. Everything that touches
// the base's files for a pack is here, the forward path and its recovery side
// by side; the packer only compacts into the descriptors it is given.
//
// Names. The data file is base + ".SQD", or the one file whose extension equals
// it without regard to case; the index likewise (".SQI"), or, when there is
// none yet, base + ".SQI" in the data file's case. A name that is a symbolic
// link stands for the file it points to: that file is the one rewritten, and
// the temporary files (".TMP" beside the data file, ".TMI" beside the index, in
// their case) are made in its folder, so that the link stays a link.
//
// The lock. Programs that change a base take a write lock on the first byte of
// its data file while they do; we take the same lock before we read anything
// of the base and hold it until we close the files. Taken, the lock is on the
// file that the name still stands for: a data file replaced by a rename while
// we waited is opened and locked afresh.
//
// The leases. A tosser may keep a base open for a whole toss and write part of
// each message without the lock, so a base is only ever replaced while nobody
// else has it open. After the lock, a pack takes a write lease on the data file
// and the index (and, once made, on the new data file): the kernel grants one
// only while no other descriptor has the file open, and tells us the moment
// anybody opens it. We wait a bounded time for a moment when the files are
// closed, else the base is passed over. A break that comes before the change
// is answered at once, on a thread of its own: the leases are let go, so that
// the opener goes on within milliseconds, and the work is thrown away. Once the
// change has begun the leases are held to its end: an opener waits, then finds
// the whole new base.
//
// Groups. PACK packs many bases, and a sync per step and base costs far more
// than the writing: bases are packed in groups (packer/pack_group.h) whose
// steps are made durable together, one sync of the file system per step,
// in the order of the table below: every base of the group has its journal
// on disk before any packed file exists, its packed copy before any journal
// is committed, and so on. A base's flag `grouped` keeps its own steps from
// syncing anything.
//
// Runs. Two DRAV runs never work on one base at once: each takes the run lock
// of the base (platform/run_lock.h) before it opens any file of it, and a run
// that finds it taken waits for it, up to the lease wait. So the only other
// programs that may open a base across an exchange are the tosser and readers.
//
// The transaction. The temporary index is also the journal: a 64-byte header
// (below) with the new index records behind it. The index is always replaced
// in place, through its own inode (it is small); the data file is exchanged by
// name with the packed one when that changes nothing but the content (owner,
// group and mode given to the new file, one link, no extended attributes on
// either, a file system that exchanges names), else copied over in place.
//
//   step (forward path)                      journal  on disk afterwards      a crash here: the next run
//   1 make .TMI with its header, sync it     PENDING  base untouched          removes .TMP, then .TMI
//     and the folder; make .TMP
//   2 compact into .TMP and .TMI, sync them  PENDING  base untouched          removes them
//   3 sync the folder; commit: sizes, both   COMMITTED base untouched         exchange: rolls back (removes them)
//     header hashes, the way, the new data                                    in place: redoes the copy
//     file's inode; sync it
//   4a exchange .TMP and .SQD, sync folder   COMMITTED .SQD new, .SQI old     completes: copies the index in
//   4b (in place) copy .TMP over .SQD        COMMITTED .SQD torn or new       redoes the copy
//   5 copy the records over .SQI, sync it    COMMITTED base new               completes (copies again)
//   6 mark the journal DONE, sync it         DONE     base new                removes .TMP (the old data file
//                                                                             after an exchange), then .TMI
//   7 remove .TMP, then .TMI; sync folder    -        base new                -
//
// When another program opened the old data file just as it was exchanged and
// the new one as well, so that the old file cannot take its name back, the
// old file stays as .TMP for the program that has it, and the journal, in
// place of step 6, records it (KEPT: its inode, size, header hash and uid).
// Mail may be stored into it until it is closed. A later run that finds the
// record and can lease the old file (nobody has it open any more) carries the
// messages stored into it since the exchange into the base (squish_carry.h):
//
//   K1 the old file unchanged since the exchange        KEPT     -> removes .TMP, then .TMI
//   K2 record the carry: the base's sizes and its        CARRYING
//      header's hash before and after, synced
//   K3 append the messages, sync; write the header,      CARRYING
//      sync; build the index anew from the chain, sync
//   K4 mark DONE, remove .TMP, then .TMI                 DONE
//
// A crash in K3 leaves the base's header either as before (the next run cuts
// the data file back to the recorded size and carries again) or as after (the
// next run builds the index anew); any other header means mail came in
// meanwhile, and
// everything is left as it is with a '*' note. While the old file is still
// open, the record waits: LINK goes on, PACK passes the base over (its
// temporary names are taken).
//
// Before a COMMITTED journal is completed, the base must be in a state that
// its interrupted step can have left: the data file's header hashes to the old
// or the packed header (after an exchange: the packed one, on the recorded
// inode). Mail that another program stored after the crash changes the header,
// and then the journal and the base are left as they are, with a '*' note.
// Leftovers without a journal header of ours are named in a '!' note and left
// alone, save an empty file, which holds nothing to lose.
#ifndef MSGBASE_SQUISH_FILES_H_
#define MSGBASE_SQUISH_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base_lock.h"
#include "squish/formats.h"

// The journal header as recorded; for tests and the fuzz seeds.
struct JournalHeader {
  uint32_t state = 0;
  uint32_t way = 0;
  uint64_t data_bytes = 0;
  uint64_t index_bytes = 0;
  uint64_t old_hash = 0;
  uint64_t new_hash = 0;
  uint64_t new_inode = 0;
};

struct SquishFiles {
  std::string run_lock_path;    // NAME.DLK beside the data file
  int run_lock_fd = -1;         // holding the run lock; -1 without
  std::string data_name;        // the data file as found (for messages)
  std::string data_path;        // the file behind it (a link's target)
  std::string index_path;       // the index (a link's target); may not exist
  std::string temp_data_path;   // beside data_path
  std::string temp_index_path;  // beside index_path
  int data_fd = -1;             // read-write, holding the lock (and a lease)
  int index_fd = -1;            // read-write while leased; -1 when there is no index
  FileState data_state;         // as last noted (NoteFileStates)
  FileState index_state;
  bool leased = false;          // leases taken on the data file and the index
  int lease_errno = 0;          // why no lease could be had (BASE_NO_LEASE)
  // The replacement, between BeginReplacement and the end of the transaction.
  int temp_data_fd = -1;
  int temp_index_fd = -1;  // the journal
  bool made_temp_index = false;  // made by this run: removed unless the base took them
  bool made_temp_data = false;
  uint8_t old_header[SQBASE_SIZE] = {};
  long long began_ms = 0;  // when the packed copy was begun (monotonic clock)
  long long copy_ms = -1;  // how long writing it took; -1 not yet known
  // Packed in a group (see "Groups" above): no step syncs anything itself.
  bool grouped = false;
  // The change, from CommitReplacement on.
  JournalHeader journal;
  bool keep_old = false;        // the old data file stays for another program
  long long change_began_ms = 0;
};

// How OpenSquishFiles treats the leases.
const int OPEN_TO_LINK = 0;     // leases only to sort out leftovers of a pack
const int OPEN_TO_REPLACE = 1;  // leases held from the first read to the end

// Results of OpenSquishFiles.
const int BASE_OPENED = 0;
const int BASE_CANT_OPEN = 1;     // no data file, or not a plain file we may write
const int BASE_BUSY = 2;          // another program held the lock for the whole wait
const int BASE_CANT_LOCK = 3;     // the file system refuses the lock
const int BASE_INTERRUPTED = 4;   // a stop signal came while we waited
const int BASE_IN_USE = 5;        // another program had a file open for the whole wait
const int BASE_NO_LEASE = 6;      // no lease can be had (lease_errno says why)
const int BASE_LEFT_ALONE = 7;    // leftovers of a pack that must not be touched (noted)
const int BASE_CANT_INDEX = 8;    // the index exists but cannot be opened read-write
const int BASE_RUN_BUSY = 9;      // another DRAV run worked on it for the whole wait

// How long OpenSquishFiles waits for a moment when nobody has the files open.
const int LEASE_WAIT_MS = 5000;
void SetLeaseWaitForTesting(int wait_ms);  // negative restores LEASE_WAIT_MS

// A line for the log: mark (' ', '!' or '*') and text; for a failed file
// call, its errno, which the log gives on a line of its own (0: none).
struct BaseNote {
  char mark;
  std::string text;
  int error = 0;
};

// Finds the files of the base at `base` (no extension), opens the data file
// read-write, takes the lock and, as `purpose` says, the leases, and sorts out
// what an interrupted pack left behind (notes for the log). On BASE_OPENED the
// caller ends with CloseSquishFiles; on any other result nothing is left open
// (the names are filled all the same).
int OpenSquishFiles(const char* base, int purpose, SquishFiles* files,
                    std::vector<BaseNote>* notes);

// Ends the transaction: removes temporary files of this run that the base did
// not take (a note when one cannot be), lets the leases go, releases the lock
// and closes every file.
void CloseSquishFiles(SquishFiles* files, std::vector<BaseNote>* notes = nullptr);

// Notes the present state of both files, for FilesChanged.
void NoteFileStates(SquishFiles* files);

// True when the data file or the index differs from the state noted last:
// other size, modification time or identity.
bool FilesChanged(const SquishFiles& files);

// True once another program opened a leased file: the leases are gone, and
// the work must be thrown away.
bool ReplacementAbandoned(const SquishFiles& files);

// Where the index records start in the temporary index, behind the journal
// header.
const int JOURNAL_HEADER_SIZE = 64;

// Results of BeginReplacement.
const int TEMPS_MADE = 0;
const int TEMP_INDEX_FAILED = 1;  // errno set
const int TEMP_DATA_FAILED = 2;   // errno set

// Makes the two temporary files, the journal marked PENDING and synced; the
// new data file leased. The packer writes the packed data file from offset 0 of
// temp_data_fd and the index records from JOURNAL_HEADER_SIZE of
// temp_index_fd, then syncs both (in a group: leaves them to the group's
// sync), and calls PackedCopyWritten.
int BeginReplacement(SquishFiles* files);

// BeginReplacement in its two steps, for a group, whose journals are made
// durable together between them: the journal, then the new data file.
int BeginJournal(SquishFiles* files);
int MakeTempData(SquishFiles* files);

// The packed copy is written: its time is what a copy in place would take.
void PackedCopyWritten(SquishFiles* files);

// Results of ReplaceBase.
const int REPLACED = 0;
const int REPLACE_ABANDONED = 1;  // a file was opened meanwhile; base untouched
const int REPLACE_CHANGED = 2;    // changed behind the lock; base untouched
const int REPLACE_FAILED = 3;     // a failure before the change; base untouched (errno)
const int REPLACE_HALF_DONE = 4;  // a failure during the change; the next run completes it (errno)
const int REPLACE_NO_ROOM = 5;    // no room to copy in place; base untouched (errno)
// The copy in place would likely take longer than the kernel keeps another
// program waiting for a lease (fs.lease-break-time); base untouched.
const int REPLACE_TOO_SLOW = 6;
// The change took longer than that while another program was waiting to
// open the base: the kernel let it in, and it may have seen the base
// half-written. The base is the packed one, but this is no success.
const int REPLACE_OUTLASTED = 7;

// The kernel's fs.lease-break-time, in seconds (45 when it cannot be read).
int LeaseBreakSeconds();
void SetLeaseBreakSecondsForTesting(int seconds);  // negative: read it again

// Puts the packed base of the temporary files (data_bytes of data file,
// index_bytes of records) in place. `notes` gets a line for anything the
// sysop must know beside the result.
int ReplaceBase(SquishFiles* files, uint64_t data_bytes, uint64_t index_bytes,
                std::vector<BaseNote>* notes);

// ReplaceBase in its steps, for a group, which makes each step durable for
// all its bases at once (SyncFileSystemOf) before any base takes the next:
//   CommitReplacement  journal COMMITTED (REPLACED, or a result that stops
//                      the base untouched)          -> sync
//   ConfirmCommit      the last look: REPLACED or REPLACE_CHANGED (withdrawn)
//   ChangeBase         the data file exchanged or copied in place -> sync
//   PutIndexIn         the index copied in place    -> sync
//   CloseReplacement   journal DONE (or KEPT): REPLACED or REPLACE_OUTLASTED
//                                                   -> sync
//   DropReplacedTemps  the temporary files removed  -> sync
// Each returns as ReplaceBase does; after a failure of a step the base is
// left there (a half-done change is completed by the next run).
int CommitReplacement(SquishFiles* files, uint64_t data_bytes, uint64_t index_bytes);
int ConfirmCommit(SquishFiles* files);
int ChangeBase(SquishFiles* files, std::vector<BaseNote>* notes);
int PutIndexIn(SquishFiles* files);
int CloseReplacement(SquishFiles* files, std::vector<BaseNote>* notes);
void DropReplacedTemps(SquishFiles* files, std::vector<BaseNote>* notes);

// Makes everything written on the file system of the file open at `fd`
// durable, names and contents (syncfs). 0/1 (errno).
int SyncFileSystemOf(int fd);

// The journal header, little-endian.
const int JOURNAL_MAGIC_OFS = 0;         // 8 bytes, "DRAVPACK"
const int JOURNAL_STATE_OFS = 8;         // 32 bits: JOURNAL_PENDING, _COMMITTED, _DONE
const int JOURNAL_WAY_OFS = 12;          // 32 bits: JOURNAL_EXCHANGE or JOURNAL_IN_PLACE
const int JOURNAL_DATA_BYTES_OFS = 16;   // 64 bits: size of the packed data file
const int JOURNAL_INDEX_BYTES_OFS = 24;  // 64 bits: bytes of index records behind the header
const int JOURNAL_OLD_HASH_OFS = 32;     // 64 bits: FNV-1a of the old base header
const int JOURNAL_NEW_HASH_OFS = 40;     // 64 bits: FNV-1a of the packed base header
const int JOURNAL_NEW_INODE_OFS = 48;    // 64 bits: inode of the packed data file (exchange);
                                         // KEPT, CARRYING: of the old data file
const int JOURNAL_CHECK_OFS = 56;        // 64 bits: FNV-1a of the 56 bytes before
const uint32_t JOURNAL_PENDING = 1;
const uint32_t JOURNAL_COMMITTED = 2;
const uint32_t JOURNAL_DONE = 3;
// The old data file stays as the temporary data file for a program that had
// it open. data_bytes: its size, old_hash: its header's hash, index_bytes:
// the uid of that header (the first UMSGID its new mail can have).
const uint32_t JOURNAL_KEPT = 4;
// Its new mail is being carried into the base. As KEPT, but data_bytes is
// the base's data file size before the carry and new_hash its header's hash;
// behind the header: the index size before (64 bits) and the hash of the
// base header after the carry (64 bits).
const uint32_t JOURNAL_CARRYING = 5;
const int JOURNAL_CARRY_INDEX_OFS = JOURNAL_HEADER_SIZE;
const int JOURNAL_CARRY_AFTER_OFS = JOURNAL_HEADER_SIZE + 8;
const int JOURNAL_CARRY_SIZE = JOURNAL_HEADER_SIZE + 16;
const uint32_t JOURNAL_EXCHANGE = 1;
const uint32_t JOURNAL_IN_PLACE = 2;

uint64_t HashBaseHeader(const uint8_t* header);
void EncodeJournalHeader(const JournalHeader& j, uint8_t* raw);
// 0 when `raw` holds a whole header of ours, else 1.
int DecodeJournalHeader(const uint8_t* raw, JournalHeader* j);

// Seam for tests: whether a swap by name may be used at all.
void SetSwapByNameForTesting(bool allowed);

#endif  // MSGBASE_SQUISH_FILES_H_
