// The Squish side of the message-base library, the kludge extraction and the
// link pass: the input is the files of a base (see SplitSquishInput), opened
// (which sorts out the leftovers of a pack), read message by message through
// the library, and then linked with LinkArea.
#include <sys/stat.h>  // lstat

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "config/config_image.h"
#include "fuzz_support.h"
#include "linker/extract_kludge.h"
#include "linker/link_area.h"
#include "msgbase/msgbase.h"
#include "msgbase/squish_files.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "reference.h"
#include "squish/formats.h"

namespace {

// Reads every message through the table of operations, as a reader would:
// header, control information and text in pieces. Checks what the library
// promises of its results.
int ReadEveryMessage(const std::string& base, bool* opened) {
  MsgArea* area = OpenMessageArea(base.c_str(), MSGAREA_MODE_NORMAL, MSGTYPE_SQUISH);
  *opened = area != nullptr;
  if (area == nullptr) return 0;
  const MsgOps* ops = area->ops;
  int broken = 0;
  if (ops->NumberToUmsgid(area, 0) != 0 || ops->NumberToUmsgid(area, area->num_msg + 1) != 0) {
    broken = Broken("NumberToUmsgid of a number outside 1..%u", area->num_msg);
  }
  if (ops->OpenMessage(area, MSG_MODE_READ, 0) != nullptr ||
      ops->OpenMessage(area, MSG_MODE_READ, area->num_msg + 1) != nullptr) {
    broken = Broken("a message outside 1..%u opens", area->num_msg);
  }
  // The kludge values by position, for the link pass; empty for a message
  // that cannot be read, as in LINK.
  std::vector<std::string> msgids(area->num_msg), replies(area->num_msg);
  for (uint32_t i = 1; i <= area->num_msg && broken == 0; ++i) {
    const uint32_t pos = i - 1;
    // ReadLinkInfo gives what a handle gives, or fails where it fails.
    UMSGID info_links[1 + MAX_REPLY];
    const char* info_control = nullptr;
    uint32_t info_len = 0;
    const int info = ops->ReadLinkInfo(area, i, info_links, &info_control, &info_len);
    std::string info_text = info == 0 ? std::string(info_control, info_len) : std::string();
    MsgHandle* msg = ops->OpenMessage(area, MSG_MODE_READ, i);
    if (msg == nullptr) {
      if (info == 0) broken = Broken("message %u: ReadLinkInfo reads what does not open", i);
      continue;
    }
    if (msg->area != area || msg->number != i) broken = Broken("message %u: wrong handle", i);
    uint32_t clen = ops->ControlInfoLength(msg);
    std::vector<char> control(size_t(clen) + 1, '\0');
    XMSG header;
    uint8_t text[97];
    int32_t got = ops->ReadMessage(msg, &header, 0, sizeof text, text, clen + 1,
                                   reinterpret_cast<uint8_t*>(control.data()));
    if (got > int32_t(sizeof text)) broken = Broken("message %u: %d text bytes for %zu", i, got, sizeof text);
    if (got >= 0 && header.umsgid != ops->NumberToUmsgid(area, i)) {
      broken = Broken("message %u: umsgid is not the index's", i);
    }
    if ((info == 0) != (got >= 0) ||
        (info == 0 && (info_text != std::string(control.data(), clen) ||
                       info_links[0] != header.replyto ||
                       memcmp(info_links + 1, header.replies, sizeof header.replies) != 0))) {
      broken = Broken("message %u: ReadLinkInfo differs from ReadMessage", i);
    }
    control[clen] = '\0';
    char msgid[KLUDGE_VALUE_SIZE] = {}, reply[KLUDGE_VALUE_SIZE] = {};
    ExtractKludge(control.data(), "MSGID", msgid);
    ExtractKludge(control.data(), "REPLY", reply);
    if (broken == 0) broken = CheckExtractKludge(control.data());
    if (got >= 0) {
      msgids[pos] = msgid;
      replies[pos] = reply;
    }
    if (strlen(msgid) >= size_t(KLUDGE_VALUE_SIZE) || strlen(reply) >= size_t(KLUDGE_VALUE_SIZE)) {
      broken = Broken("message %u: kludge value too long", i);
    }
    // The rest of the text from an offset inside it, and from one past it.
    for (uint32_t ofs : {uint32_t(got > 0 ? got : 0), 0xFFFFFFF0u}) {
      int32_t more = ops->ReadMessage(msg, nullptr, ofs, sizeof text, text, 0, nullptr);
      if (more > int32_t(sizeof text)) broken = Broken("message %u: %d text bytes at %u", i, more, ofs);
    }
    // A handle opened for reading refuses a write.
    if (ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == 0) {
      broken = Broken("message %u: written through a read handle", i);
    }
    ops->CloseMessage(msg);
  }
  if (broken == 0) broken = CheckLinkPass(msgids, replies);
  ops->CloseMessageArea(area);
  return broken;
}

// The index records that LinkArea may follow, for checking what it wrote.
struct IndexView {
  std::vector<uint64_t> frames;  // of the records the area counts
  std::set<UMSGID> umsgids;
};

IndexView ViewIndex(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index) {
  IndexView v;
  if (data.size() < size_t(SQBASE_SIZE)) return v;
  uint32_t num_msg = GetLe32(data.data() + SQBASE_NUM_MSG_OFS);
  uint64_t n = std::min<uint64_t>(num_msg, index.size() / SQIDX_SIZE);
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* rec = index.data() + k * SQIDX_SIZE;
    int64_t frame = int32_t(GetLe32(rec));
    if (frame >= 0) v.frames.push_back(uint64_t(frame));
    v.umsgids.insert(GetLe32(rec + 4));
  }
  return v;
}

// LINK writes the reply links of message headers, and nothing else: every
// changed byte lies in the replyto/replies field of a frame that an index
// record names, and every link written is 0 or a UMSGID of the index.
int CheckLinked(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                const IndexView& view) {
  if (after.size() != before.size()) return Broken("data file changed its length");
  std::vector<uint8_t> allowed(before.size(), 0);
  for (uint64_t frame : view.frames) {
    uint64_t from = frame + SQHDR_SIZE + XMSG_REPLYTO_OFS;
    for (uint64_t p = from; p < from + (XMSG_UMSGID_OFS - XMSG_REPLYTO_OFS) && p < before.size(); ++p) {
      allowed[p] = 1;
    }
  }
  for (size_t p = 0; p < before.size(); ++p) {
    if (before[p] != after[p] && !allowed[p]) return Broken("byte %zu changed outside the reply links", p);
  }
  // The links of a frame whose link field no other frame's overlaps (two
  // records naming one frame are alike) are whole values that LINK wrote.
  const uint64_t kLinks = XMSG_UMSGID_OFS - XMSG_REPLYTO_OFS;
  std::vector<uint64_t> starts;
  for (uint64_t frame : view.frames) starts.push_back(frame + SQHDR_SIZE + XMSG_REPLYTO_OFS);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t k = 0; k < starts.size(); ++k) {
    uint64_t from = starts[k], to = from + kLinks;
    bool overlaps = (k > 0 && starts[k - 1] + kLinks > from) ||
                    (k + 1 < starts.size() && starts[k + 1] < to);
    if (overlaps || to > before.size() || memcmp(&before[from], &after[from], kLinks) == 0) continue;
    for (uint64_t p = from; p < to; p += 4) {
      UMSGID link = GetLe32(&after[p]);
      if (link != 0 && view.umsgids.count(link) == 0) {
        return Broken("link %08x at %llu names no message of the index", link, (unsigned long long)p);
      }
    }
    // The reply slots in use come first.
    for (uint64_t p = from + 8; p < to; p += 4) {
      if (GetLe32(&after[p]) != 0 && GetLe32(&after[p - 4]) == 0) {
        return Broken("reply slot at %llu used after a free one", (unsigned long long)p);
      }
    }
  }
  return 0;
}

}  // namespace

int FuzzSquishLink(const uint8_t* bytes, size_t size) {
  ForgetFolderListings();  // each input is a run of its own
  const SquishInput input = SplitSquishInput(bytes, size);
  const std::string base = ScratchDir() + "/base";
  const std::string data = base + ".SQD", index = base + ".SQI";
  const std::string temp_data = base + ".TMP", temp_index = base + ".TMI";
  PlaceFile(data, KIND_FILE, input.data);
  PlaceFile(index, input.index_kind, input.index);
  PlaceFile(temp_data, input.temp_data_kind, input.temp_data);
  PlaceFile(temp_index, input.temp_index_kind, input.temp_index);

  // The first open sorts out what a pack left behind; a base it opens has
  // no temporary file of ours left (a pipe or folder of that name is none,
  // and a file that does not carry our journal header is left alone).
  bool opened = false;
  int broken = ReadEveryMessage(base, &opened);
  JournalHeader journal;
  const bool ours = input.temp_index_kind == KIND_FILE &&
                    input.temp_index.size() >= size_t(JOURNAL_HEADER_SIZE) &&
                    DecodeJournalHeader(input.temp_index.data(), &journal) == 0;
  struct stat st;
  if (broken == 0 && opened && ours && lstat(temp_index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    broken = Broken("%s left beside a base that opens", temp_index.c_str());
  }
  const std::vector<uint8_t> data_before = ReadWholeFile(data);
  const std::vector<uint8_t> index_before = ReadWholeFile(index);
  // What it put in place came from the files: the data file is the old or
  // the temporary one, the index the old one or the temporary one, with or
  // without the journal's trailer.
  if (broken == 0 && opened) {
    const bool temp_data_file = input.temp_data_kind == KIND_FILE;
    const bool temp_index_file = input.temp_index_kind == KIND_FILE;
    std::vector<uint8_t> untrailed;
    if (input.temp_index.size() >= size_t(JOURNAL_HEADER_SIZE)) {
      untrailed.assign(input.temp_index.begin() + JOURNAL_HEADER_SIZE, input.temp_index.end());
    }
    if (data_before != input.data && !(temp_data_file && data_before == input.temp_data)) {
      broken = Broken("the data file opened is neither the old nor the temporary one");
    } else if (!(input.index_kind == KIND_FILE && index_before == input.index) &&
               !(temp_index_file && (index_before == input.temp_index || index_before == untrailed))) {
      broken = Broken("the index opened is neither the old nor the temporary one");
    }
  }

  Options options{};
  options.flags = OPT_VERBOSE | (input.fast ? OPT_FAST : 0);
  LinkArea(&options, "FUZZ.ECHO", base.c_str(), STORAGE_SQUISH, DiscardLog());
  if (broken == 0 && opened) {
    if (ReadWholeFile(index) != index_before) broken = Broken("the index changed");
    if (broken == 0) {
      broken = CheckLinked(data_before, ReadWholeFile(data), ViewIndex(data_before, index_before));
    }
  }
  return broken;
}
