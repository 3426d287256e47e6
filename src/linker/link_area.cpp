#include "linker/link_area.h"

#include <unistd.h>  // isatty

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "config/config_image.h"
#include "config/fido_config.h"  // STORAGE_JAM
#include "linker/extract_kludge.h"
#include "linker/link_pass.h"
#include "linker/msg_folder.h"
#include "msgbase/jam_area.h"
#include "msgbase/msg_folder_area.h"
#include "msgbase/msgbase.h"
#include "platform/large_block.h"
#include "platform/test_points.h"

namespace {

// Kludge values of this many messages are interned together (see
// InternKludgeBatch).
const uint32_t KLUDGE_BATCH = 32;

struct KludgeBatch {
  char values[2 * KLUDGE_BATCH][KLUDGE_VALUE_SIZE];
  const char* texts[2 * KLUDGE_BATCH];
  size_t lens[2 * KLUDGE_BATCH];
  uint32_t* ids[2 * KLUDGE_BATCH];
  uint32_t count;  // values waiting
};

int InternWaiting(KludgeTable* kludges, KludgeBatch* batch) {
  for (uint32_t k = 0; k < batch->count; ++k) batch->texts[k] = batch->values[k];
  int rc = InternKludgeValues(kludges, batch->texts, batch->lens, batch->ids, batch->count);
  batch->count = 0;
  return rc;
}

// The links a Squish message header carries: replyto, then the nine slots.
const int STORED_LINKS = 1 + MAX_REPLY;

// The links that the headers carried when they were read, kept small: most
// messages carry none, and the others a few. A message's entry of `at` is 0
// when it carries none, else 1 + the place in `words` of a mask of its
// nonzero links (bit k for link k) followed by their values in link order.
struct StoredLinks {
  uint32_t* at;      // one entry per message (in the job's memory)
  uint32_t* words;   // (a block of large_block.h)
  uint32_t used, size;
};

// Keeps the STORED_LINKS `links` of message `pos` (from 0). Returns 0, or 1
// when there is no memory.
int KeepLinks(StoredLinks* s, uint32_t pos, const UMSGID* links) {
  uint32_t mask = 0, need = 1;
  for (int k = 0; k < STORED_LINKS; ++k) {
    if (links[k] != 0) {
      mask |= 1u << k;
      ++need;
    }
  }
  if (mask == 0) return 0;
  if (s->used + need > s->size) {
    if (s->size > 0x3FFFFFFFu) return 1;
    uint32_t size = std::max<uint32_t>(s->size * 2, 4096);
    uint32_t* words = static_cast<uint32_t*>(ResizeBlock(
        s->words, size_t(s->size) * sizeof(uint32_t), size_t(size) * sizeof(uint32_t)));
    if (words == nullptr) return 1;
    s->words = words;
    s->size = size;
  }
  s->at[pos] = s->used + 1;
  s->words[s->used++] = mask;
  for (int k = 0; k < STORED_LINKS; ++k) {
    if (links[k] != 0) s->words[s->used++] = links[k];
  }
  return 0;
}

// The STORED_LINKS links of message `pos` (from 0), as kept.
void KeptLinks(const StoredLinks& s, uint32_t pos, UMSGID* links) {
  memset(links, 0, STORED_LINKS * sizeof(UMSGID));
  if (s.at[pos] == 0) return;
  const uint32_t* w = s.words + (s.at[pos] - 1);
  uint32_t mask = *w++;
  for (int k = 0; k < STORED_LINKS; ++k) {
    if (mask & (1u << k)) links[k] = *w++;
  }
}

void FreeStoredLinks(StoredLinks* s) {
  FreeBlock(s->words, size_t(s->size) * sizeof(uint32_t));
  *s = StoredLinks{};
}

// What the read pass reuses from message to message.
struct ReadState {
  KludgeBatch* batch;
  char* control;        // room for control information and its NUL (malloc)
  size_t control_size;
};

// Queues the MSGID and REPLY values of the `len` bytes of control
// information at `control` for interning into `rec`; both are queued empty
// when the message could not be `read`.
void QueueKludges(const char* control, size_t len, bool read, LinkRecord* rec,
                  KludgeBatch* batch) {
  char* msgid = batch->values[batch->count];
  char* reply = batch->values[batch->count + 1];
  msgid[0] = '\0';
  reply[0] = '\0';
  batch->lens[batch->count] = 0;
  batch->lens[batch->count + 1] = 0;
  if (read) {
    ExtractLinkKludges(control, len, msgid, &batch->lens[batch->count], reply,
                       &batch->lens[batch->count + 1]);
  }
  batch->ids[batch->count] = &rec->msgid;
  batch->ids[batch->count + 1] = &rec->reply;
  batch->count += 2;
}

// Reads the message `number` for ReadPass: its kludges go to the batch for
// `rec`, and, when `stored` is not null, the links its header carries to
// entry `pos` of `stored`. A message that cannot be opened or read joins
// *unreadable, and the errno of the file call that failed goes to *error when
// that is still 0 (it stays 0 when a check of the message failed, not a call);
// one whose control information finds no memory queues nothing. Returns 0, or
// 1 when the stored links find no memory.
int ReadMessageKludges(MsgArea* area, uint32_t number, uint32_t pos, LinkRecord* rec,
                       StoredLinks* stored, ReadState* state,
                       std::vector<UMSGID>* unreadable, int* error) {
  const MsgOps* ops = area->ops;
  errno = 0;
  MsgHandle* msg = ops->OpenMessage(area, MSG_MODE_READ, number);
  if (msg == nullptr) {
    if (*error == 0) *error = errno;
    unreadable->push_back(ops->NumberToUmsgid(area, number));
    return 0;
  }
  int rc = 0;
  const size_t need = size_t(ops->ControlInfoLength(msg)) + 1;
  if (need > state->control_size) {
    free(state->control);
    state->control_size = std::max<size_t>(need, 4096);
    state->control = static_cast<char*>(malloc(state->control_size));
    if (state->control == nullptr) state->control_size = 0;
  }
  if (state->control != nullptr) {
    char* control = state->control;
    XMSG header;
    errno = 0;
    int32_t read = ops->ReadMessage(msg, stored != nullptr ? &header : nullptr, 0, 0, nullptr,
                                    uint32_t(need), reinterpret_cast<uint8_t*>(control));
    if (read < 0 && *error == 0) *error = errno;
    if (stored != nullptr && read >= 0) {
      UMSGID links[STORED_LINKS];
      links[0] = header.replyto;
      memcpy(links + 1, header.replies, sizeof header.replies);
      rc = KeepLinks(stored, pos, links);
    }
    control[need - 1] = '\0';
    if (read < 0) unreadable->push_back(ops->NumberToUmsgid(area, number));
    QueueKludges(control, need - 1, read >= 0, rec, state->batch);
  }
  ops->CloseMessage(msg);
  return rc;
}

// ReadMessageKludges through the library's ReadLinkInfo, which hands out the
// links and the control information where it holds them.
int ReadLinkInfoKludges(MsgArea* area, uint32_t number, uint32_t pos, LinkRecord* rec,
                        StoredLinks* stored, ReadState* state, std::vector<UMSGID>* unreadable,
                        int* error) {
  UMSGID links[STORED_LINKS];
  const char* control;
  uint32_t len;
  errno = 0;
  if (area->ops->ReadLinkInfo(area, number, links, &control, &len) != 0) {
    if (*error == 0) *error = errno;
    unreadable->push_back(area->ops->NumberToUmsgid(area, number));
    return 0;
  }
  QueueKludges(control, len, true, rec, state->batch);
  return stored != nullptr ? KeepLinks(stored, pos, links) : 0;
}

// Reads the kludges of every message into its record, and, when `stored` is
// not null, the links its header carries now. A message that cannot be opened
// or read, or whose control information finds no memory, keeps an empty
// record and takes no part in linking; the identities (NumberToUmsgid) of
// those that cannot be opened or read are gathered, sorted, in *unreadable,
// and the system's reason for the first of them in *error (0 when none, or
// when checks failed). Returns 0, or 1 when the table of kludge values or the
// stored links find no memory.
int ReadPass(MsgArea* area, const uint32_t* list, LinkRecord* records,
             KludgeTable* kludges, StoredLinks* stored, std::vector<UMSGID>* unreadable,
             int* error) {
  unreadable->clear();
  *error = 0;
  uint32_t n = area->num_msg;
  ReadState state{};
  state.batch = static_cast<KludgeBatch*>(malloc(sizeof(KludgeBatch)));
  if (state.batch == nullptr) return 1;
  state.batch->count = 0;
  int rc = 0;
  for (uint32_t i = 1; i <= n && rc == 0; ++i) {
    uint32_t number = list != nullptr ? list[i - 1] : i;
    // A folder slot that no numbered file filled (NOTES.MSG counts, but has
    // no number) holds no message to miss.
    if (number == 0) continue;
    rc = area->ops->ReadLinkInfo != nullptr
             ? ReadLinkInfoKludges(area, number, i - 1, &records[i - 1], stored, &state,
                                   unreadable, error)
             : ReadMessageKludges(area, number, i - 1, &records[i - 1], stored, &state,
                                  unreadable, error);
    if (rc == 0 && state.batch->count == 2 * KLUDGE_BATCH) rc = InternWaiting(kludges, state.batch);
  }
  if (rc == 0) rc = InternWaiting(kludges, state.batch);
  free(state.batch);
  free(state.control);
  std::sort(unreadable->begin(), unreadable->end());
  return rc;
}

// True when a message's stored links name a message that could not be read:
// what it says of that message cannot be checked, so its links stay as they
// are rather than lose the one to the unreadable message.
bool NamesUnreadable(const UMSGID* links, const std::vector<UMSGID>& unreadable) {
  if (unreadable.empty()) return false;
  for (int k = 0; k < STORED_LINKS; ++k) {
    if (links[k] != 0 && std::binary_search(unreadable.begin(), unreadable.end(), links[k])) {
      return true;
    }
  }
  return false;
}

// True when `id` names a message of the area: `present` holds the UMSGIDs
// of all its messages, sorted.
bool IsPresent(const std::vector<UMSGID>& present, UMSGID id) {
  return std::binary_search(present.begin(), present.end(), id);
}

// The links that the header of message `j` must carry, as UMSGIDs, in
// *links. A message that gained links in this run carries exactly those; one
// that gained none keeps the links it carries, less those that name a
// message no longer in the area (`present`: the UMSGIDs of its messages,
// sorted), its remaining replies moved up to the first slots, when every
// message could be read. False when it
// is left alone: it carries these very links already (`stored`, from the
// read pass), so writing it would change no byte and relinking an area after
// a toss writes only what the new mail changed; or its stored links name a
// message that could not be read.
bool LinksToWrite(MsgArea* area, uint32_t j, const LinkRecord* rec, const uint32_t* slots,
                  const StoredLinks& stored, const std::vector<UMSGID>& unreadable,
                  const std::vector<UMSGID>& present, UMSGID* links) {
  if (!rec->changed && stored.at[j - 1] == 0) return false;
  UMSGID old_links[STORED_LINKS];
  KeptLinks(stored, j - 1, old_links);
  if (NamesUnreadable(old_links, unreadable)) return false;
  if (!rec->changed) {
    // In a base that could not be read whole a message may be missing only
    // from the index: no link is cleared for naming one not found.
    if (!unreadable.empty()) return false;
    bool lost = false;
    int slot = 1;
    links[0] = old_links[0];
    for (int k = 0; k < STORED_LINKS; ++k) {
      const bool gone = old_links[k] != 0 && !IsPresent(present, old_links[k]);
      lost = lost || gone;
      if (k == 0) {
        if (gone) links[0] = 0;
      } else if (old_links[k] != 0 && !gone) {
        links[slot++] = old_links[k];
      }
    }
    for (; slot < STORED_LINKS; ++slot) links[slot] = 0;
    return lost;
  }
  const MsgOps* ops = area->ops;
  links[0] = ops->NumberToUmsgid(area, rec->replyto);
  bool same = links[0] == old_links[0];
  for (int k = 0; k < MAX_REPLY; ++k) {
    links[1 + k] = slots[k] != 0 ? ops->NumberToUmsgid(area, slots[k]) : 0;
    same = same && links[1 + k] == old_links[1 + k];
  }
  return !same;
}

// Writes the links of every changed Squish message (positions become
// UMSGIDs), and clears the links of the others that name a message no longer
// in the base.
// Only the links are written, and no header is read again: every changed
// message was read whole in the read pass. The messages to write are found
// first and announced to the area, which readies for them (it may hold the
// writes, to make them together when the pass ends). Stops at once,
// writing nothing more, when the library finds the base changed behind its
// lock. Returns the number of headers that could not be written, and the
// system's reason for the first of them in *error (0 when none).
uint32_t WriteSquishPass(MsgArea* area, const LinkRecord* records, const uint32_t* replies,
                         const StoredLinks& stored, const std::vector<UMSGID>& unreadable,
                         int* error) {
  const MsgOps* ops = area->ops;
  uint32_t unwritten = 0;
  *error = 0;
  UMSGID links[STORED_LINKS];
  std::vector<uint32_t> changed;
  std::vector<UMSGID> present;
  try {
    present.resize(area->num_msg);
  } catch (const std::bad_alloc&) {
    return area->num_msg;  // nothing written: the area stays as it was
  }
  for (uint32_t j = 1; j <= area->num_msg; ++j) present[j - 1] = ops->NumberToUmsgid(area, j);
  std::sort(present.begin(), present.end());
  bool listed = true;
  try {
    for (uint32_t j = 1; j <= area->num_msg; ++j) {
      if (LinksToWrite(area, j, &records[j - 1], replies + size_t(j - 1) * MAX_REPLY, stored,
                       unreadable, present, links)) {
        changed.push_back(j);
      }
    }
  } catch (const std::bad_alloc&) {
    listed = false;  // then every message is looked at again as it is written
  }
  if (listed && ops->PrepareReplyLinks != nullptr && !changed.empty()) {
    ops->PrepareReplyLinks(area, changed.data(), uint32_t(changed.size()));
  }
  const uint32_t count = listed ? uint32_t(changed.size()) : area->num_msg;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t j = listed ? changed[i] : i + 1;
    if (!LinksToWrite(area, j, &records[j - 1], replies + size_t(j - 1) * MAX_REPLY, stored,
                      unreadable, present, links)) {
      continue;
    }
    errno = 0;
    if (ops->WriteReplyLinks(area, j, links) != 0) {
      if (MsgApiError() == MSGERR_CHANGED) break;
      if (unwritten++ == 0) *error = errno;
    }
  }
  errno = 0;
  const uint32_t held = ops->FinishReplyLinks != nullptr ? ops->FinishReplyLinks(area) : 0;
  if (held > 0 && unwritten == 0) *error = errno;
  return unwritten + held;
}

// Returns the number of message files whose fields could not be written, and
// the system's reason for the first of them in *error (0 when none).
uint32_t WriteMsgFolderPass(const char* path, uint32_t n, const uint32_t* list,
                            const LinkRecord* records, const uint32_t* replies,
                            const StoredLinks& stored, const std::vector<UMSGID>& unreadable,
                            int* error) {
  uint32_t unwritten = 0;
  *error = 0;
  for (uint32_t j = 1; j <= n; ++j) {
    const LinkRecord* rec = &records[j - 1];
    if (!rec->changed || list[j - 1] == 0) continue;
    UMSGID old_links[STORED_LINKS];
    KeptLinks(stored, j - 1, old_links);
    if (NamesUnreadable(old_links, unreadable)) continue;
    XMSG header{};
    header.replyto = rec->replyto;
    header.replies[0] = replies[j - 1];
    if (PatchMsgLinks(path, j, list, &header) != 0 && unwritten++ == 0) *error = errno;
  }
  return unwritten;
}

// One warning for what an area could not do, when it could not do anything,
// and the system's reason for the first failure that a file call caused.
void ReportFailures(FILE* log, const char* label, uint32_t n, size_t unreadable,
                    uint32_t unwritten, int error) {
  if (unreadable == 0 && unwritten == 0) return;
  LogWrite(log, MARK_WARNING, "%s: %u of %u message(s) could not be read, %u could not be written",
           label, unsigned(unreadable), n, unwritten);
  LogReason(log, MARK_WARNING, error);
}

// A progress word, on a terminal only (see ConsoleProgress). Whether standard
// output is one does not change during a run: it is asked once, not three
// times an area.
void Progress(const char* word) {
  static const bool terminal = isatty(STDOUT_FILENO) != 0;
  if (terminal) ConsoleProgress(word);
}

// Opens the area at `path` for linking and logs the notes the library left.
// When it cannot be opened, says why and returns null.
MsgArea* OpenArea(const char* path, int type, FILE* log) {
  MsgArea* area = OpenMessageArea(path, MSGAREA_MODE_NORMAL, uint16_t(type));
  for (const BaseNote& note : MsgApiNotes()) {
    LogWrite(log, note.mark, "%s", note.text.c_str());
    LogReason(log, note.mark, note.error);
  }
  if (area != nullptr) return area;
  switch (MsgApiError()) {
    case MSGERR_BUSY:
      LogWrite(log, MARK_ERROR, "%s is in use by another program, skipped", path);
      break;
    case MSGERR_INTERRUPTED:
      ConsolePrint("Interrupted.\n");
      break;
    case MSGERR_LEFT_ALONE:
      break;  // the note above said why
    case MSGERR_INDEX:
      LogWrite(log, MARK_ERROR, "Index of %s does not match its data file, skipped", path);
      break;
    default:
      LogWrite(log, MARK_ERROR, "Can't open %s!", path);
      LogReason(log, MARK_ERROR, MsgApiSystemError());
  }
  return nullptr;
}

// The link of one open area that holds messages: what names it, and what it
// keeps in memory from the read pass to the write pass.
struct LinkJob {
  MsgArea* area;
  const char* label;    // names the area in log lines
  const char* path;
  int type;             // STORAGE_MSG, STORAGE_SQUISH or STORAGE_JAM
  FILE* log;
  uint32_t n;           // messages in the area (JAM: index records)
  uint32_t shown;       // messages the console and the log count (JAM: the
                        // index records that name a header), else n
  // The arrays below but `list` and the scratch of each pass lie in one block
  // of large_block.h, `memory`: its pages are touched once for all of them,
  // in huge pages where the kernel allows, and each pass uses again what the
  // one before it touched.
  uint8_t* memory;
  size_t memory_bytes;
  uint8_t* status;      // JAM: what each position holds (JAM_FOUND ...)
  uint32_t* list;       // file numbers of a *.MSG folder; null for Squish (malloc)
  LinkRecord* records;  // n records
  uint32_t* replies;    // their reply slots, ReplySlots(type) each
  StoredLinks stored;   // the links the headers carry (Squish, *.MSG)
  uint32_t* jam_links;  // JAM: the three links each header carries
  uint32_t base_msg_num;  // JAM: the message number of position 1
  uint32_t kludge_values;  // values the kludge table makes room for at once
  // The table of kludge values while the messages are read, the groups while
  // they are linked, the headers to write (JAM) while they are written.
  uint8_t* scratch;
  size_t scratch_bytes;
  KludgeTable kludges;  // released once read: the link pass needs only the ids
  uint32_t kludge_ids;  // ids the table handed out
  std::vector<UMSGID> unreadable;  // from the read pass, sorted
  int read_error;                  // errno of the first failed read; 0 when none
};

// Bytes of the job's memory for `count` elements of `size` bytes, in whole
// cache lines.
size_t Span64(size_t count, size_t size) { return (count * size + 63) & ~size_t(63); }

// Makes the arrays of the job. Returns 0, or 1 when there is no memory for
// them (FreeJob releases what was made).
int StartJob(LinkJob* job) {
  const size_t n = job->n;
  // The numbers of a folder come from the listing that gave its count.
  job->list = job->type == STORAGE_MSG ? NumberMsgFiles(MsgFolderNames(job->area), job->n)
                                       : nullptr;
  if (job->type == STORAGE_MSG && job->list == nullptr) return 1;
  // A realistic area gives about 1.4 values per message (each has a MSGID,
  // some a REPLY that names another). Room for 1.5 spares the table its growth;
  // without it the table grows as needed.
  job->kludge_values = uint32_t(std::min<size_t>(n + n / 2, 0x3FFFFFFF));
  // Scratch for each pass: the kludge table; the groups of LinkRecords, whose
  // ids are at most two a message; the JAM headers to write, a position and
  // three links each.
  job->scratch_bytes = std::max({KludgeBytes(job->kludge_values), 8 * (3 * n + 2),
                                 job->type == STORAGE_JAM ? 16 * n : 0});
  const size_t records = Span64(n, sizeof(LinkRecord));
  const size_t replies = Span64(n * size_t(ReplySlots(job->type)), sizeof(uint32_t));
  // A JAM header carries three links, most of them set once an area is
  // linked: they are kept as they are, not in the compact form.
  const size_t at = Span64(job->type == STORAGE_JAM ? 3 * n : n, sizeof(uint32_t));
  const size_t status = job->type == STORAGE_JAM ? Span64(n, 1) : 0;
  job->memory_bytes = records + replies + at + status + job->scratch_bytes;
  job->memory = static_cast<uint8_t*>(AllocateBlock(job->memory_bytes));
  if (job->memory == nullptr) return 1;
  uint8_t* p = job->memory;
  job->records = reinterpret_cast<LinkRecord*>(p);
  job->replies = reinterpret_cast<uint32_t*>(p += records);
  p += replies;
  if (job->type == STORAGE_JAM) {
    job->jam_links = reinterpret_cast<uint32_t*>(p);
  } else {
    job->stored.at = reinterpret_cast<uint32_t*>(p);
  }
  job->status = job->type == STORAGE_JAM ? (p += at) : nullptr;
  job->scratch = p + (job->type == STORAGE_JAM ? status : at);
  return ReserveKludges(&job->kludges, job->kludge_values, job->scratch);
}

void FreeJob(LinkJob* job) {
  FreeKludgeTable(&job->kludges);
  FreeStoredLinks(&job->stored);
  FreeBlock(job->memory, job->memory_bytes);
  free(job->list);
}

// JAM bases. A message is read from its MSGID and REPLY subfields, and its
// links are the three of its header, by message number: ReplyTo, Reply1st,
// ReplyNext (LinkRecords threads the chains, link_pass.h). Only a message
// read whole and not deleted takes part. A deleted message is never written:
// its links are left as they are, stale or not, for the pack that drops it.
// A link that names a number the base has no message for (outside it, an
// empty index record, a deleted message) is cleared as a link to a missing
// Squish message is. A link that names a damaged message stays, as what it
// says of that message cannot be checked, unless the message gained links
// in this run: a chain holds every reply only if each of its messages
// carries the links of this run, and a damaged message is known by its
// number, so its links are not mistaken for another's.

// The message number of position `pos` (0 for none).
uint32_t JamNumber(const LinkJob* job, uint32_t pos) {
  return pos == 0 ? 0 : job->base_msg_num + (pos - 1);
}

// What the base holds under message number `number`: what the read pass
// found at its position, or JAM_NO_MESSAGE for a number outside the base.
int JamStatusOf(const LinkJob* job, uint32_t number) {
  const uint32_t base = job->base_msg_num;
  if (number < base || number - base >= job->n) return JAM_NO_MESSAGE;
  return job->status[number - base];
}

// Queues a subfield's value for interning into *id, as a kludge line's value
// is taken: empty when there is none or when it is longer than 100
// characters.
void QueueJamValue(const uint8_t* data, uint32_t len, uint32_t* id, KludgeBatch* batch) {
  char* value = batch->values[batch->count];
  size_t taken = data != nullptr && len < uint32_t(KLUDGE_VALUE_SIZE) ? len : 0;
  CopyKludgeValue(value, reinterpret_cast<const char*>(data), taken);
  batch->lens[batch->count] = taken;
  batch->ids[batch->count] = id;
  ++batch->count;
}

// The read pass of a JAM base: what each position holds into job->status;
// for each message found, its MSGID and REPLY into its record and the links
// its header carries into job->jam_links. Damaged messages join
// job->unreadable (by number), and the errno of the first failed read goes
// to job->read_error. Returns 0, or 1 when the kludge values find no memory.
int ReadJamPass(LinkJob* job) {
  job->unreadable.clear();
  job->read_error = 0;
  KludgeBatch* batch = static_cast<KludgeBatch*>(malloc(sizeof(KludgeBatch)));
  if (batch == nullptr) return 1;
  batch->count = 0;
  int rc = 0;
  for (uint32_t pos = 1; pos <= job->n && rc == 0; ++pos) {
    JamLinkInfo info;
    const int found = ReadJamLinkInfo(job->area, pos, &info);
    job->status[pos - 1] = uint8_t(found);
    if (found == JAM_DAMAGED) {
      if (job->read_error == 0) job->read_error = errno;
      try {
        job->unreadable.push_back(info.number);
      } catch (const std::bad_alloc&) {
        rc = 1;
      }
      continue;
    }
    if (found != JAM_FOUND) continue;
    LinkRecord* rec = &job->records[pos - 1];
    QueueJamValue(info.msgid, info.msgid_len, &rec->msgid, batch);
    QueueJamValue(info.reply, info.reply_len, &rec->reply, batch);
    memcpy(job->jam_links + 3 * size_t(pos - 1), info.links, sizeof info.links);
    if (batch->count == 2 * KLUDGE_BATCH) rc = InternWaiting(&job->kludges, batch);
  }
  if (rc == 0) rc = InternWaiting(&job->kludges, batch);
  free(batch);
  return rc;
}

// The links that the header of position `j` must carry, in *links (ReplyTo,
// Reply1st, ReplyNext). A message that gained links in this run carries
// exactly those; one that gained none keeps the links it carries, less those
// that name no message. False when it is left alone: it is not a message
// read whole, or it carries these very links already.
bool JamLinksToWrite(const LinkJob* job, uint32_t j, uint32_t* links) {
  if (job->status[j - 1] != JAM_FOUND) return false;
  const LinkRecord* rec = &job->records[j - 1];
  const uint32_t* old_links = job->jam_links + 3 * size_t(j - 1);
  if (!rec->changed && (old_links[0] | old_links[1] | old_links[2]) == 0) return false;
  if (!rec->changed) {
    bool lost = false;
    for (int k = 0; k < 3; ++k) {
      const int status = old_links[k] != 0 ? JamStatusOf(job, old_links[k]) : JAM_FOUND;
      const bool gone = status == JAM_NO_MESSAGE || status == JAM_DELETED;
      links[k] = gone ? 0 : old_links[k];
      lost = lost || gone;
    }
    return lost;
  }
  links[0] = JamNumber(job, rec->replyto);
  links[1] = JamNumber(job, job->replies[2 * size_t(j - 1)]);
  links[2] = JamNumber(job, job->replies[2 * size_t(j - 1) + 1]);
  return links[0] != old_links[0] || links[1] != old_links[1] || links[2] != old_links[2];
}

// Writes the links of every JAM message whose links change. The messages to
// write are found first and announced to the area. Stops at once, writing
// nothing more, when the library finds the base changed behind its lock.
// Returns the number of headers that could not be written, and the system's
// reason for the first of them in *error (0 when none).
uint32_t WriteJamPass(const LinkJob* job, int* error) {
  *error = 0;
  // The scratch holds a position and three links for every message.
  uint32_t* changed = reinterpret_cast<uint32_t*>(job->scratch);
  uint32_t* links = changed + job->n;
  uint32_t count = 0;
  for (uint32_t j = 1; j <= job->n; ++j) {
    if (JamLinksToWrite(job, j, links + 3 * size_t(count))) changed[count++] = j;
  }
  if (count > 0) PrepareJamLinks(job->area, changed, count);
  uint32_t unwritten = 0;
  for (uint32_t i = 0; i < count; ++i) {
    errno = 0;
    if (WriteJamLinks(job->area, changed[i], links + 3 * size_t(i)) != 0) {
      if (MsgApiError() == MSGERR_CHANGED) break;
      if (unwritten++ == 0) *error = errno;
    }
  }
  errno = 0;
  const uint32_t held = FinishJamLinks(job->area);
  if (held > 0 && unwritten == 0) *error = errno;
  return unwritten + held;
}

// The read pass. Returns 0, 1 when the kludge values find no memory, or 2
// when the area is skipped because its index does not fit its data file.
int ReadMessages(LinkJob* job) {
  ConsolePrint("%5u Message(s), ", job->shown);
  Progress("Read...");
  int rc = job->type == STORAGE_JAM
               ? ReadJamPass(job)
               : ReadPass(job->area, job->list, job->records, &job->kludges, &job->stored,
                          &job->unreadable, &job->read_error);
  job->kludge_ids = job->kludges.count;
  FreeKludgeTable(&job->kludges);
  if (rc == 1) {
    // Nothing has been written: the area stays exactly as it was.
    LogWrite(job->log, MARK_ERROR, "Not enough memory to link %s!", job->label);
  }
  // An index of which most records name no message of their UMSGID belongs to
  // another data file (a pack cut short between its two swaps): links made
  // through it would be wrong, so none are.
  if (rc == 0 && job->type != STORAGE_MSG && uint64_t(job->unreadable.size()) * 2 > job->shown) {
    ReportFailures(job->log, job->label, job->shown, job->unreadable.size(), 0, job->read_error);
    LogWrite(job->log, MARK_ERROR, "Index of %s does not match its data file, skipped",
             job->path);
    rc = 2;
  }
  return rc;
}

// The link pass: stores the number of links found in *links. Returns 0, or 1
// when there is no memory for it.
int FindLinks(LinkJob* job, bool fast, uint64_t* links) {
  Progress("Link...");
  int rc = LinkRecords(job->records, job->replies, job->n, job->kludge_ids + 1, job->type, fast,
                       links, job->scratch, job->scratch_bytes);
  if (rc != 0) {
    // Nothing has been written: the area stays exactly as it was.
    LogWrite(job->log, MARK_ERROR, "Not enough memory to link %s!", job->label);
  }
  return rc;
}

// The write pass, and the report of the area's links and failures.
void WriteLinks(const LinkJob* job, bool verbose, uint64_t links) {
  Progress("Write...");
  TestPoint("links found");
  int error = 0;
  uint32_t unwritten =
      job->type == STORAGE_SQUISH
          ? WriteSquishPass(job->area, job->records, job->replies, job->stored, job->unreadable,
                            &error)
      : job->type == STORAGE_JAM
          ? WriteJamPass(job, &error)
          : WriteMsgFolderPass(job->path, job->n, job->list, job->records, job->replies,
                               job->stored, job->unreadable, &error);
  if (MsgApiError() == MSGERR_CHANGED) {
    LogWrite(job->log, MARK_ERROR,
             "%s was changed by another program while it was linked; left as it is", job->path);
    return;
  }
  ConsolePrint("%5llu link(s) established.\n", (unsigned long long)links);
  if (verbose) {
    LogWrite(job->log, MARK_INFO, "%s: %5llu link(s) established", job->label,
             (unsigned long long)links);
  }
  ReportFailures(job->log, job->label, job->shown, job->unreadable.size(), unwritten,
                 job->read_error != 0 ? job->read_error : error);
  // A Squish or JAM base reports its failed writes when it is closed.
  if (job->type == STORAGE_MSG && unwritten > 0) {
    LogWrite(job->log, MARK_ERROR, "Error writing %s!", job->path);
    LogReason(job->log, MARK_ERROR, error);
  }
}

}  // namespace

int LinkArea(const Options* options, const char* label, const char* path, int type,
             FILE* log) {
  MsgArea* area = OpenArea(path, type, log);
  if (area == nullptr) return 0;
  // Once the area is open, every failed file call counts.
  const int failed_calls = FailedCallsReported();
  const bool verbose = (options->flags & OPT_VERBOSE) != 0;
  const bool fast = (options->flags & OPT_FAST) != 0;
  const uint32_t shown = type == STORAGE_JAM ? JamHeaderCount(area) : area->num_msg;
  if (shown == 0) {
    ConsolePrint("Empty.\n");
    if (verbose) LogWrite(log, MARK_INFO, "%s: Empty.", label);
    area->ops->CloseMessageArea(area);
    return 0;
  }
  LinkJob job{};
  job.area = area;
  job.label = label;
  job.path = path;
  job.type = type;
  job.log = log;
  job.n = area->num_msg;
  job.shown = shown;
  job.base_msg_num = type == STORAGE_JAM ? JamBaseMsgNum(area) : 0;
  if (StartJob(&job) != 0) {
    LogWrite(log, MARK_ERROR, "Not enough memory to link %s!", label);
    FreeJob(&job);
    area->ops->CloseMessageArea(area);
    return 0;
  }
  uint64_t links = 0;
  int rc = ReadMessages(&job);
  if (rc == 0) rc = FindLinks(&job, fast, &links);
  if (rc == 0) WriteLinks(&job, verbose, links);
  FreeJob(&job);
  // A Squish or JAM header that could not be written means links were lost,
  // and must not pass for success.
  if (area->ops->CloseMessageArea(area) != 0) {
    LogWrite(log, MARK_ERROR, "Error writing %s!", path);
    LogReason(log, MARK_ERROR, MsgApiSystemError());
  }
  return FailedCallsReported() != failed_calls ? EXIT_CALL_FAILED : 0;
}
