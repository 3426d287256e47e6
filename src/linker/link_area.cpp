#include "linker/link_area.h"

#include <cstdlib>
#include <cstring>

#include "config/config_image.h"
#include "driver/log.h"
#include "linker/extract_kludge.h"
#include "linker/link_pass.h"
#include "linker/memory_hint.h"
#include "linker/msg_folder.h"
#include "msgbase/msgbase.h"
#include "platform/test_points.h"

namespace {

// Kludge values of this many messages are interned together (see
// InternKludgeBatch).
const uint32_t KLUDGE_BATCH = 32;

struct KludgeBatch {
  char values[2 * KLUDGE_BATCH][KLUDGE_VALUE_SIZE];
  const char* texts[2 * KLUDGE_BATCH];
  uint32_t* ids[2 * KLUDGE_BATCH];
  uint32_t count;  // values waiting
};

int InternWaiting(KludgeTable* kludges, KludgeBatch* batch) {
  for (uint32_t k = 0; k < batch->count; ++k) batch->texts[k] = batch->values[k];
  int rc = InternKludgeBatch(kludges, batch->texts, batch->ids, batch->count);
  batch->count = 0;
  return rc;
}

// The links a Squish message header carries: replyto, then the nine slots.
const int STORED_LINKS = 1 + MAX_REPLY;

// Reads the kludges of every message into its record, and, when `stored` is
// not null, the links its header carries now (STORED_LINKS per message). A
// message that cannot be opened or read, or whose control information finds
// no memory, keeps an empty record and takes no part in linking; those that
// cannot be opened or read are counted in *unreadable. Returns 0, or 1 when
// the table of kludge values finds no memory.
int ReadPass(MsgArea* area, const uint32_t* list, LinkRecord* records,
             KludgeTable* kludges, UMSGID* stored, uint32_t* unreadable) {
  *unreadable = 0;
  const MsgOps* ops = area->ops;
  uint32_t n = area->num_msg;
  KludgeBatch* batch = static_cast<KludgeBatch*>(malloc(sizeof(KludgeBatch)));
  if (batch == nullptr) return 1;
  batch->count = 0;
  int rc = 0;
  for (uint32_t i = 1; i <= n && rc == 0; ++i) {
    uint32_t number = list != nullptr ? list[i - 1] : i;
    // A folder slot that no numbered file filled (NOTES.MSG counts, but has
    // no number) holds no message to miss.
    if (number == 0) continue;
    MsgHandle* msg = ops->OpenMessage(area, MSG_MODE_READ, number);
    if (msg == nullptr) {
      ++*unreadable;
      continue;
    }
    uint32_t len = ops->ControlInfoLength(msg);
    char* control = static_cast<char*>(malloc(size_t(len) + 1));
    if (control != nullptr) {
      XMSG header;
      int32_t read = ops->ReadMessage(msg, stored != nullptr ? &header : nullptr, 0, 0,
                                      nullptr, len + 1, reinterpret_cast<uint8_t*>(control));
      if (stored != nullptr && read >= 0) {
        UMSGID* links = stored + size_t(i - 1) * STORED_LINKS;
        links[0] = header.replyto;
        memcpy(links + 1, header.replies, sizeof header.replies);
      }
      control[len] = '\0';
      char* msgid = batch->values[batch->count];
      char* reply = batch->values[batch->count + 1];
      memset(msgid, 0, KLUDGE_VALUE_SIZE);
      memset(reply, 0, KLUDGE_VALUE_SIZE);
      if (read >= 0) {
        ExtractKludge(control, "MSGID", msgid);
        ExtractKludge(control, "REPLY", reply);
      } else {
        ++*unreadable;
      }
      free(control);
      batch->ids[batch->count] = &records[i - 1].msgid;
      batch->ids[batch->count + 1] = &records[i - 1].reply;
      batch->count += 2;
    }
    ops->CloseMessage(msg);
    if (batch->count == 2 * KLUDGE_BATCH) rc = InternWaiting(kludges, batch);
  }
  if (rc == 0) rc = InternWaiting(kludges, batch);
  free(batch);
  return rc;
}

// Writes the links of every changed Squish message: positions become UMSGIDs.
// The header is read again here rather than held for every message, so that a
// large area needs little memory; every other field is written back as read.
// A message whose header carries these very links already (`stored`, from the
// read pass) is left alone: writing it would change no byte, and relinking an
// area after a toss then reads and writes only what the new mail changed.
// Stops at once, writing nothing more, when the library finds the base changed
// behind its lock; a header that cannot be written shows when the area is
// closed.
void WriteSquishPass(MsgArea* area, const LinkRecord* records, const UMSGID* stored) {
  const MsgOps* ops = area->ops;
  for (uint32_t j = 1; j <= area->num_msg; ++j) {
    const LinkRecord* rec = &records[j - 1];
    if (!rec->changed) continue;
    UMSGID links[STORED_LINKS];
    links[0] = ops->NumberToUmsgid(area, rec->replyto);
    for (int k = 0; k < MAX_REPLY; ++k) {
      links[1 + k] = rec->replies[k] != 0 ? ops->NumberToUmsgid(area, rec->replies[k]) : 0;
    }
    if (memcmp(links, stored + size_t(j - 1) * STORED_LINKS, sizeof links) == 0) continue;
    MsgHandle* msg = ops->OpenMessage(area, MSG_MODE_WRITE, j);
    if (msg == nullptr) continue;
    XMSG header;
    if (ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) >= 0) {
      header.replyto = links[0];
      memcpy(header.replies, links + 1, sizeof header.replies);
      ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr);
    }
    ops->CloseMessage(msg);
    if (MsgApiError() == MSGERR_CHANGED) break;
  }
}

void WriteMsgFolderPass(const char* path, uint32_t n, const uint32_t* list,
                        const LinkRecord* records) {
  for (uint32_t j = 1; j <= n; ++j) {
    const LinkRecord* rec = &records[j - 1];
    if (!rec->changed) continue;
    XMSG header{};
    header.replyto = rec->replyto;
    header.replies[0] = rec->replies[0];
    PatchMsgLinks(path, j, list, &header);
  }
}

}  // namespace

int LinkArea(const Options* options, const char* label, const char* path, int type,
             FILE* log) {
  MsgArea* area = OpenMessageArea(path, MSGAREA_MODE_NORMAL, uint16_t(type));
  for (const BaseNote& note : MsgApiNotes()) LogWrite(log, note.mark, "%s", note.text.c_str());
  if (area == nullptr) {
    switch (MsgApiError()) {
      case MSGERR_BUSY:
        LogWrite(log, MARK_ERROR, "%s is in use by another program, skipped", path);
        break;
      case MSGERR_INTERRUPTED:
        ConsolePrint("Interrupted.\n");
        break;
      case MSGERR_LEFT_ALONE:
        break;  // the note above said why
      default:
        LogWrite(log, MARK_ERROR, "Can't open %s!", path);
    }
    return 0;
  }
  const bool verbose = (options->flags & OPT_VERBOSE) != 0;
  const bool fast = (options->flags & OPT_FAST) != 0;
  uint32_t n = area->num_msg;
  if (n == 0) {
    ConsolePrint("Empty.\n");
    if (verbose) LogWrite(log, MARK_INFO, "%s: Empty.", label);
    area->ops->CloseMessageArea(area);
    return 0;
  }

  uint32_t* list = nullptr;
  if (type == STORAGE_MSG) {
    list = ScanMsgFolder(path, n);
    if (list == nullptr) {
      // The folder was listed a moment ago and now cannot be: nothing of it
      // can be trusted, so it is left as it is.
      LogWrite(log, MARK_ERROR, "Can't open %s!", path);
      area->ops->CloseMessageArea(area);
      return 0;
    }
  }
  LinkRecord* records = static_cast<LinkRecord*>(calloc(n, sizeof(LinkRecord)));
  AdviseHugePages(records, size_t(n) * sizeof(LinkRecord));
  UMSGID* stored = nullptr;
  if (type == STORAGE_SQUISH) {
    stored = static_cast<UMSGID*>(calloc(size_t(n) * STORED_LINKS, sizeof(UMSGID)));
  }
  KludgeTable kludges{};
  if (records == nullptr || (type == STORAGE_SQUISH && stored == nullptr)) {
    LogWrite(log, MARK_ERROR, "Not enough memory to link %s!", label);
    free(records);
    free(stored);
    free(list);
    area->ops->CloseMessageArea(area);
    return 0;
  }

  // A realistic area gives about 1.4 values per message (each has a MSGID,
  // some a REPLY that names another). Room for 1.5 spares the table its growth;
  // without it the table grows as needed.
  ReserveKludges(&kludges, n < 0x20000000u ? n + n / 2 : n);
  ConsolePrint("%5u Message(s), Read...\b\b\b\b\b\b\b", n);
  uint32_t unreadable = 0;
  int rc = ReadPass(area, list, records, &kludges, stored, &unreadable);
  if (rc == 0 && unreadable > 0) {
    LogWrite(log, MARK_WARNING, "%s: %u of %u message(s) fail their checks and take no part",
             label, unreadable, n);
  }
  // An index of which most records name no message of their UMSGID belongs to
  // another data file (a pack cut short between its two swaps): links made
  // through it would be wrong, so none are.
  if (rc == 0 && type == STORAGE_SQUISH && uint64_t(unreadable) * 2 > n) {
    LogWrite(log, MARK_ERROR, "Index of %s does not match its data file, skipped", path);
    FreeKludgeTable(&kludges);
    free(stored);
    free(records);
    free(list);
    area->ops->CloseMessageArea(area);
    return 0;
  }
  uint64_t links = 0;
  if (rc == 0) {
    ConsolePrint("Link...\b\b\b\b\b\b\b");
    rc = LinkRecords(records, n, kludges.count + 1, type, fast, &links);
  }
  if (rc != 0) {
    // Nothing has been written: the area stays exactly as it was.
    LogWrite(log, MARK_ERROR, "Not enough memory to link %s!", label);
  } else {
    ConsolePrint("Write...\b\b\b\b\b\b\b\b");
    TestPoint("links found");
    if (type == STORAGE_SQUISH) {
      WriteSquishPass(area, records, stored);
    } else {
      WriteMsgFolderPass(path, n, list, records);
    }
    if (MsgApiError() == MSGERR_CHANGED) {
      LogWrite(log, MARK_ERROR,
               "%s was changed by another program while it was linked; left as it is", path);
    } else {
      ConsolePrint("%5llu link(s) established.\n", (unsigned long long)links);
      if (verbose) {
        LogWrite(log, MARK_INFO, "%s: %5llu link(s) established", label,
                 (unsigned long long)links);
      }
    }
  }
  FreeKludgeTable(&kludges);
  free(stored);
  free(records);
  free(list);
  // A Squish header that could not be written means links were lost, and must
  // not pass for success.
  if (area->ops->CloseMessageArea(area) != 0) {
    LogWrite(log, MARK_ERROR, "Error writing %s!", path);
  }
  return 0;
}
