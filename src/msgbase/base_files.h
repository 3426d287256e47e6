// The files of a message base, and the one transaction that replaces a base
// by a packed copy of it: found, opened, locked, leased, written into
// temporary files, put in place, and put right after a crash. Everything that
// touches a base's files for a pack is here, the forward path and its recovery
// side by side. It knows no format: a format describes the set of files its
// bases are made of (a BaseLayout) and compacts into the descriptors it is
// given; the transaction does the rest.
//
// The set. A base is
//   - one primary file, which carries the lock and whose head (its first
//     head_bytes) tells its states apart: the journal records the hash of the
//     old and of the packed head;
//   - further files, replaced together with it (none, or a text file beside a
//     header file), each exchanged by name or copied in place as the primary
//     file is;
//   - one index, small, always copied in place through its own inode from the
//     records that the journal holds behind its header;
//   - files that are only leased, never replaced (a last-read file), so that
//     no reader has any file of the base open while it is replaced.
// Each replaced file has its temporary name beside it, in its own case: the
// packed copy, and for the index the journal.
//
// How a format uses it. It defines a BaseLayout (names and extensions, the
// nouns its log lines use, head_bytes, the size of an index record, and a
// MailCarrier where it can carry mail out of a kept old primary file) and
// then, to pack one base:
//     OpenBaseFiles(path, layout, OPEN_TO_REPLACE, &files, &notes);
//     BeginReplacement(&files);
//     ... writes primary.temp_fd and each further[i].temp_fd from offset 0,
//         the index records from JournalRecordsAt(files) of journal_fd, and
//         syncs them (not in a group) ...
//     PackedCopyWritten(&files);
//     ReplaceBase(&files, primary bytes, index bytes, &notes);
//     CloseBaseFiles(&files, &notes);
// or, in a group, the step functions below in the order of the table. To
// read or link a base it opens it with OPEN_TO_LINK, which puts right what an
// interrupted pack left and holds the primary file open and locked.
//
// The two formats. A Squish base (squish_files.h) is its data file ".SQD"
// (packed into ".TMP"), no further file, its index ".SQI" (journal ".TMI"),
// a head of 256 bytes, and a carry. A JAM base (jam_files.h) is its header
// file ".jhr" (packed into ".TMH"), the text file ".jdt" (".TMT"), the index
// ".jdx" (journal ".TMJ"), the last-read file ".jlr" only leased, a head of
// the 1024-byte header block, records of 8 bytes, and no carry: none of these
// names is one of the format's own. Both take the run lock ".DLK". A JAM
// tosser rewrites the header block only at the end of a toss; what it appends
// meanwhile a recovery tells by the files' sizes and bytes, not by the head
// (below).
//
// Names. The primary file is base + its extension, or the one file whose
// extension equals it without regard to case; every other file likewise, or,
// when there is none yet, base + its extension in the primary file's case. A
// name that is a symbolic link stands for the file it points to: that file is
// the one rewritten, and its temporary file is made in its folder, so that the
// link stays a link.
//
// The lock. Programs that change a base take a write lock on the first byte of
// its primary file while they do; we take the same lock before we read
// anything of the base and hold it until we close the files. Taken, the lock
// is on the file that the name still stands for: a primary file replaced by a
// rename while we waited is opened and locked afresh.
//
// The leases. A tosser may keep a base open for a whole toss and write part of
// each message without the lock, so a base is only ever replaced while nobody
// else has it open. After the lock, a pack takes a write lease on every file
// of the set that exists (and, once made, on the packed files): the kernel
// grants one only while no other descriptor has the file open, and tells us
// the moment anybody opens it. We wait a bounded time for a moment when the
// files are closed, else the base is passed over. A break that comes before
// the change is answered at once, on a thread of its own: the leases are let
// go, so that the opener goes on within milliseconds, and the work is thrown
// away. Once the change has begun the leases are held to its end: an opener
// waits, then finds the whole new base.
//
// Groups. PACK packs many bases, and a sync per step and base costs far more
// than the writing: bases are packed in groups whose steps are made durable
// together, one sync of the file system per step, in the order of the table
// below: every base of the group has its journal on disk before any packed
// file exists, its packed copy before any journal is committed, and so on. A
// base's flag `grouped` keeps its own steps from syncing anything.
//
// Runs. Two DRAV runs never work on one base at once: each takes the run lock
// of the base (platform/run_lock.h) before it opens any file of it, and a run
// that finds it taken waits for it, up to the lease wait. So the only other
// programs that may open a base across an exchange are the tosser and readers.
//
// The transaction. The temporary index is also the journal: a 64-byte header
// (below); for a set with further files, a 48-byte record for each further
// file, then a 32-byte copy record for each further file, the primary file
// and the index, in that order; then the new index records. The files are
// exchanged by name with the packed ones when that changes nothing but their
// content (owner, group and mode given to each new file, one link, extended
// attributes copied, a file system that exchanges names, every old file
// there), else all copied over in place; the further files first, the
// primary file last.
//
//   step (forward path)                      journal  on disk afterwards      a crash here: the next run
//   1 make the journal with its header, sync PENDING  base untouched          removes the packed files,
//     it and the folder; make the packed                                      then the journal
//     files
//   2 compact into them and the journal,     PENDING  base untouched          removes them
//     sync them; record each further file's
//     packed size and inodes, sync
//   3 sync the folders; commit: sizes, both  COMMITTED base untouched         exchange: rolls back (removes them)
//     head hashes, the way, the packed                                        in place: redoes the copies
//     primary file's inode, the copy
//     records; sync it
//   4a exchange each further file, then the  COMMITTED files new, index old   primary not exchanged: exchanges
//     primary file, sync each folder                                          back what was, removes the rest;
//                                                                             else exchanges the rest, copies
//                                                                             the index in
//   4b (in place) copy each packed file over COMMITTED torn or new            redoes the copies
//   5 copy the records over the index, sync  COMMITTED base new               completes (copies again)
//   6 mark the journal DONE, sync it         DONE     base new                removes the packed files (the old
//                                                                             files after an exchange), then
//                                                                             the journal
//   7 remove the packed files, then the      -        base new                -
//     journal; sync the folders
//
// When another program opened an old file just as it was exchanged and the
// new one as well, so that the old file cannot take its name back, every old
// file stays under its temporary name for the program that has it, and the
// journal, in place of step 6, records them (KEPT: the old primary file's
// inode, size and head hash, and the format's mark; the further files' old
// inodes, sizes and times are in their records already). Mail may be stored
// into a kept file until it is closed. A later run that can lease every kept
// file (nobody has it open any more) settles them:
//
//   K1 every kept file unchanged since the exchange      KEPT     -> removes them, then the journal
//   K2 the primary file changed, and the format carries  CARRYING
//      mail: record the carry (the base's sizes, its
//      head's hash before and after), synced
//   K3 append the messages, sync; write the head, sync;  CARRYING
//      build the index anew from the primary file, sync
//   K4 mark DONE, remove the kept files, then the        DONE
//      journal
//   -  a kept file changed that no carry can take in     KEPT     -> left as it is, with a '*' note
//
// A crash in K3 leaves the base's head either as before (the next run cuts
// the primary file back to the recorded size and carries again) or as after
// (the next run builds the index anew); any other head means mail came in
// meanwhile, and everything is left as it is with a '*' note. While a kept
// file is still open, or changed without a carry, LINK goes on and PACK
// passes the base over (its temporary names are taken) until the sysop has
// moved the file away.
//
// Before a COMMITTED journal is completed, the base must be in a state that
// its interrupted step can have left: the primary file's head hashes to the
// old or the packed head (after an exchange: the packed one, on the recorded
// inode), and each further file under each name is the old or the packed one
// (by inode), the packed one of its recorded size. Mail that another program
// stored after the crash changes the head, and then the journal and the base
// are left as they are, with a '*' note.
//
// That is enough for a set of one data file and its index, whose head counts
// every message stored into it. A set with further files may take mail
// without a change of its head: a JAM tosser appends to each file and
// rewrites the header block only at the end of its toss, which it may never
// reach. So every file that a completion copies in place again (the index;
// in place, every file) must first be as the copy can have left it, which
// its copy record tells. A copy over a file of O old bytes, packed to P,
// writes the packed bytes from offset 0, then cuts the file to P. Killed, or
// cut short by a power loss (which keeps one of the sizes the file had), it
// leaves the file
//   - of P bytes;
//   - of O bytes, those from P on still the old ones (P < O);
//   - of O to P bytes, those from O on the packed ones (P > O).
// A program that stores mail appends it to one of these. Where P < O the
// file then has neither size, or O bytes grown from P, whose bytes from P on
// are not the old ones that the copy cut off: the record holds their hash.
// Where P > O it has more than P bytes, or bytes past the old end that are
// not the packed ones (bytes that happen to equal them lose nothing when they
// are written again). Such a file was written by another program: the base is
// left as it is, with a '*' note that names it. A missing file counts as
// empty. The copy records are written with the header and made durable by
// the same sync, before the change begins: a committed journal whose records
// are not whole is left alone, as one whose further records are not. A set
// without further files has none, and its journal is as it always was.
//
// Leftovers without a journal header of ours are named in a '!' note and
// left alone, save an empty file, which holds nothing to lose.
#ifndef MSGBASE_BASE_FILES_H_
#define MSGBASE_BASE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base_lock.h"

// One kind of file of a base, as its format names it.
struct BaseFileName {
  const char* ext;       // ".SQD": appended to the base's path
  const char* temp_ext;  // ".TMP": its packed copy (the index: the journal)
  const char* noun;      // "data file": for the log's lines
};

// What carrying the mail of a kept old primary file into the base comes to,
// as the format plans it.
struct CarryOutline {
  uint64_t primary_size = 0;         // the live files' sizes before the carry
  uint64_t index_size = 0;
  std::vector<uint8_t> head_before;  // the live primary file's head before
  std::vector<uint8_t> head_after;   // and after the carry
  size_t messages = 0;
  std::shared_ptr<void> plan;        // the format's own
};

// A format that can carry mail stored into a kept old primary file into the
// live base. The caller holds the base's lock and leases, and journals the
// carry.
struct MailCarrier {
  // The mark recorded with the kept file, from its head at the exchange: what
  // tells the mail stored into it since.
  uint64_t (*kept_mark)(const uint8_t* old_head);
  // Plans the carry from the old file open at `old_fd` into the base open at
  // `primary_fd` and `index_fd`. 0, or 1 (errno; 0 for damage that stops it).
  int (*plan)(int old_fd, uint64_t mark, int primary_fd, int index_fd, CarryOutline* outline);
  // Carries the planned mail: the messages, synced; the head, synced; the
  // index built anew, synced. 0, or 1 (errno).
  int (*write)(int old_fd, int primary_fd, int index_fd, const CarryOutline& outline);
  // Builds the index anew from the primary file. 0, or 1 (errno).
  int (*rebuild_index)(int primary_fd, int index_fd);
};

// The set of files a format's bases are made of.
struct BaseLayout {
  BaseFileName primary;
  std::vector<BaseFileName> further;  // replaced with the primary file, in this order
  BaseFileName index;                 // temp_ext names the journal
  std::vector<BaseFileName> leased;   // only leased (ext and noun)
  const char* run_lock_ext;           // the run lock beside the primary file
  size_t head_bytes;                  // what the hash of the primary file covers
  size_t index_record_bytes;          // the index is whole records of this size
  const MailCarrier* carrier;         // null: kept mail cannot be carried
};

// The copy record of a replaced file or the index in the journal: what a copy
// in place must find of it (see the header).
struct CopyRecord {
  uint64_t old_bytes = 0;     // its size before the change; 0: there was none
  uint64_t packed_bytes = 0;  // and after
  // FNV-1a of its old bytes from packed_bytes on, which a copy in place cuts
  // off (of none: the start value); 0 for a file exchanged by name.
  uint64_t cut_hash = 0;
};

// The record of a further file in the journal.
struct FurtherRecord {
  uint64_t packed_bytes = 0;  // size of the packed file
  uint64_t packed_inode = 0;
  uint64_t old_inode = 0;     // 0: there was no old file
  uint64_t old_bytes = 0;     // the old file's size and modification time
  uint64_t old_mtime_ns = 0;  // when the packed copy was written
};

// One file of the set.
struct BaseFile {
  const BaseFileName* kind = nullptr;
  std::string name;       // as found (for messages)
  std::string path;       // the file behind it (a link's target); may not exist
  std::string temp_path;  // beside path; empty for a file only leased and the index
  int fd = -1;            // open (the primary file locked), or -1
  int temp_fd = -1;       // the packed copy, between BeginReplacement and the end
  bool made_temp = false;  // made by this run: removed unless the base took it
  FileState state;         // as last noted (NoteFileStates)
  FurtherRecord record;    // a further file's, from PackedCopyWritten on
  CopyRecord copy;         // with further files, from CommitReplacement on
};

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

struct BaseFiles {
  const BaseLayout* layout = nullptr;
  std::string run_lock_path;  // beside the primary file
  int run_lock_fd = -1;       // holding the run lock; -1 without
  BaseFile primary;                // read-write, holding the lock (and a lease)
  std::vector<BaseFile> further;   // read-write while leased; -1 when missing
  BaseFile index;                  // read-write while leased; -1 when missing
  std::vector<BaseFile> leased_only;  // read-only while leased; -1 when missing
  std::string journal_path;        // beside index.path
  int journal_fd = -1;
  bool made_journal = false;
  bool leased = false;        // leases taken on every file of the set there is
  int lease_errno = 0;        // why no lease could be had (BASE_NO_LEASE)
  std::string failed_path;    // the file that could not be opened (BASE_CANT_OPEN_FILE)
  std::vector<uint8_t> old_head;
  long long began_ms = 0;  // when the packed copy was begun (monotonic clock)
  long long copy_ms = -1;  // how long writing it took; -1 not yet known
  // Packed in a group (see "Groups" above): no step syncs anything itself.
  bool grouped = false;
  // The change, from CommitReplacement on.
  JournalHeader journal;
  bool keep_old = false;  // the old files stay for another program
  long long change_began_ms = 0;
};

// How OpenBaseFiles treats the leases.
const int OPEN_TO_LINK = 0;     // leases only to sort out leftovers of a pack
const int OPEN_TO_REPLACE = 1;  // leases held from the first read to the end

// Results of OpenBaseFiles.
const int BASE_OPENED = 0;
const int BASE_CANT_OPEN = 1;     // no primary file, or not a plain file we may write
const int BASE_BUSY = 2;          // another program held the lock for the whole wait
const int BASE_CANT_LOCK = 3;     // the file system refuses the lock
const int BASE_INTERRUPTED = 4;   // a stop signal came while we waited
const int BASE_IN_USE = 5;        // another program had a file open for the whole wait
const int BASE_NO_LEASE = 6;      // no lease can be had (lease_errno says why)
const int BASE_LEFT_ALONE = 7;    // leftovers of a pack that must not be touched (noted)
const int BASE_CANT_INDEX = 8;    // the index exists but cannot be opened read-write
const int BASE_RUN_BUSY = 9;      // another DRAV run worked on it for the whole wait
const int BASE_CANT_OPEN_FILE = 10;  // a further or leased file exists but cannot be
                                     // opened (failed_path)

// How long OpenBaseFiles waits for a moment when nobody has the files open.
const int LEASE_WAIT_MS = 5000;
void SetLeaseWaitForTesting(int wait_ms);  // negative restores LEASE_WAIT_MS

// A line for the log: mark (' ', '!' or '*') and text; for a failed file
// call, its errno, which the log gives on a line of its own (0: none).
struct BaseNote {
  char mark;
  std::string text;
  int error = 0;
};

// Finds the files of the base at `base` (no extension) as `layout` names
// them, opens the primary file read-write, takes the lock and, as `purpose`
// says, the leases, and sorts out what an interrupted pack left behind (notes
// for the log). On BASE_OPENED the caller ends with CloseBaseFiles; on any
// other result nothing is left open (the names are filled all the same).
// With OPEN_TO_LINK only the primary file stays open.
int OpenBaseFiles(const char* base, const BaseLayout& layout, int purpose, BaseFiles* files,
                  std::vector<BaseNote>* notes);

// Ends the transaction: removes temporary files of this run that the base did
// not take (a note when one cannot be), lets the leases go, releases the lock
// and closes every file.
void CloseBaseFiles(BaseFiles* files, std::vector<BaseNote>* notes = nullptr);

// Notes the present state of the replaced files, for FilesChanged.
void NoteFileStates(BaseFiles* files);

// True when a replaced file differs from the state noted last: other size,
// modification time or identity.
bool FilesChanged(const BaseFiles& files);

// True once another program opened a leased file: the leases are gone, and
// the work must be thrown away.
bool ReplacementAbandoned(const BaseFiles& files);

// The journal header's size; the further files' records follow it, then the
// copy records.
const int JOURNAL_HEADER_SIZE = 64;
const int JOURNAL_FURTHER_SIZE = 48;
const int JOURNAL_COPY_SIZE = 32;

// Where the index records start in the journal: behind its header and, with
// further files, their records and the copy records.
uint64_t JournalRecordsAt(const BaseFiles& files);

// Results of BeginReplacement.
const int TEMPS_MADE = 0;
const int TEMP_INDEX_FAILED = 1;  // the journal; errno set
const int TEMP_DATA_FAILED = 2;   // a packed file; errno set, failed_path names it

// Makes the journal, marked PENDING and synced, and the packed files, leased.
// The format writes the packed files from offset 0 of each temp_fd and the
// index records from JournalRecordsAt of journal_fd, then syncs them all (in
// a group: leaves them to the group's sync), and calls PackedCopyWritten.
int BeginReplacement(BaseFiles* files);

// BeginReplacement in its two steps, for a group, whose journals are made
// durable together between them: the journal, then the packed files.
int BeginJournal(BaseFiles* files);
int MakeTempData(BaseFiles* files);

// The packed copy is written: its time is what a copy in place would take,
// and the journal records each further file's packed size and the inodes of
// its packed and old file (synced, out of a group). 0, or 1 (errno).
int PackedCopyWritten(BaseFiles* files);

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

// Puts the packed base of the temporary files (primary_bytes of the packed
// primary file, index_bytes of records) in place. `notes` gets a line for
// anything the sysop must know beside the result.
int ReplaceBase(BaseFiles* files, uint64_t primary_bytes, uint64_t index_bytes,
                std::vector<BaseNote>* notes);

// ReplaceBase in its steps, for a group, which makes each step durable for
// all its bases at once (SyncFileSystemOf) before any base takes the next:
//   CommitReplacement  journal COMMITTED (REPLACED, or a result that stops
//                      the base untouched)          -> sync
//   ConfirmCommit      the last look: REPLACED or REPLACE_CHANGED (withdrawn)
//   ChangeBase         the files exchanged or copied in place -> sync
//   PutIndexIn         the index copied in place    -> sync
//   CloseReplacement   journal DONE (or KEPT): REPLACED or REPLACE_OUTLASTED
//                                                   -> sync
//   DropReplacedTemps  the temporary files removed  -> sync
// Each returns as ReplaceBase does; after a failure of a step the base is
// left there (a half-done change is completed by the next run).
int CommitReplacement(BaseFiles* files, uint64_t primary_bytes, uint64_t index_bytes);
int ConfirmCommit(BaseFiles* files);
int ChangeBase(BaseFiles* files, std::vector<BaseNote>* notes);
int PutIndexIn(BaseFiles* files);
int CloseReplacement(BaseFiles* files, std::vector<BaseNote>* notes);
void DropReplacedTemps(BaseFiles* files, std::vector<BaseNote>* notes);

// The temporary files now belong to the base or to the journal: closing the
// base leaves them for the next run (after a step whose sync failed, say).
void KeepTemps(BaseFiles* files);

// Makes everything written on the file system of the file open at `fd`
// durable, names and contents (syncfs). 0/1 (errno).
int SyncFileSystemOf(int fd);

// The journal header, little-endian.
const int JOURNAL_MAGIC_OFS = 0;         // 8 bytes, "DRAVPACK"
const int JOURNAL_STATE_OFS = 8;         // 32 bits: JOURNAL_PENDING, _COMMITTED, _DONE
const int JOURNAL_WAY_OFS = 12;          // 32 bits: JOURNAL_EXCHANGE or JOURNAL_IN_PLACE
const int JOURNAL_DATA_BYTES_OFS = 16;   // 64 bits: size of the packed primary file
const int JOURNAL_INDEX_BYTES_OFS = 24;  // 64 bits: bytes of index records in the journal
const int JOURNAL_OLD_HASH_OFS = 32;     // 64 bits: FNV-1a of the old head
const int JOURNAL_NEW_HASH_OFS = 40;     // 64 bits: FNV-1a of the packed head
const int JOURNAL_NEW_INODE_OFS = 48;    // 64 bits: inode of the packed primary file
                                         // (exchange); KEPT, CARRYING: of the old one
const int JOURNAL_CHECK_OFS = 56;        // 64 bits: FNV-1a of the 56 bytes before
const uint32_t JOURNAL_PENDING = 1;
const uint32_t JOURNAL_COMMITTED = 2;
const uint32_t JOURNAL_DONE = 3;
// The old files stay under their temporary names for a program that had one
// open. data_bytes: the old primary file's size, old_hash: its head's hash,
// index_bytes: the format's mark (MailCarrier::kept_mark; 0 without).
const uint32_t JOURNAL_KEPT = 4;
// Its new mail is being carried into the base. As KEPT, but data_bytes is
// the base's primary file size before the carry and new_hash its head's
// hash; at JournalRecordsAt: the index size before (64 bits) and the hash of
// the head after the carry (64 bits).
const uint32_t JOURNAL_CARRYING = 5;
const uint32_t JOURNAL_EXCHANGE = 1;
const uint32_t JOURNAL_IN_PLACE = 2;

// A further file's record, little-endian, JOURNAL_FURTHER_SIZE bytes.
const int FURTHER_PACKED_BYTES_OFS = 0;  // 64 bits
const int FURTHER_PACKED_INODE_OFS = 8;  // 64 bits
const int FURTHER_OLD_INODE_OFS = 16;    // 64 bits: 0 without an old file
const int FURTHER_OLD_BYTES_OFS = 24;    // 64 bits
const int FURTHER_OLD_MTIME_OFS = 32;    // 64 bits: nanoseconds
const int FURTHER_CHECK_OFS = 40;        // 64 bits: FNV-1a of the 40 bytes before

// A copy record, little-endian, JOURNAL_COPY_SIZE bytes.
const int COPY_OLD_BYTES_OFS = 0;     // 64 bits
const int COPY_PACKED_BYTES_OFS = 8;  // 64 bits
const int COPY_CUT_HASH_OFS = 16;     // 64 bits
const int COPY_CHECK_OFS = 24;        // 64 bits: FNV-1a of the 24 bytes before

// FNV-1a, 64 bits, of `bytes` bytes of a head.
uint64_t HashHead(const uint8_t* head, size_t bytes);
void EncodeJournalHeader(const JournalHeader& j, uint8_t* raw);
// 0 when `raw` holds a whole header of ours that fits `layout`, else 1.
int DecodeJournalHeader(const uint8_t* raw, const BaseLayout& layout, JournalHeader* j);
void EncodeFurtherRecord(const FurtherRecord& r, uint8_t* raw);
// 0 when `raw` holds a whole record, else 1.
int DecodeFurtherRecord(const uint8_t* raw, FurtherRecord* r);
void EncodeCopyRecord(const CopyRecord& r, uint8_t* raw);
// 0 when `raw` holds a whole record, else 1.
int DecodeCopyRecord(const uint8_t* raw, CopyRecord* r);

// Seam for tests: whether a swap by name may be used at all.
void SetSwapByNameForTesting(bool allowed);

#endif  // MSGBASE_BASE_FILES_H_
