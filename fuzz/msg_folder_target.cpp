// The *.MSG reader: the input is a folder of message files (see
// SplitMsgInput), read through the library, listed with ScanMsgFolder,
// linked with LinkArea and patched with PatchMsgLinks.
#include <sys/stat.h>  // mkdir

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "config/config_image.h"
#include "fuzz_support.h"
#include "linker/extract_kludge.h"
#include "linker/link_area.h"
#include "linker/msg_folder.h"
#include "msgbase/msg_folder_area.h"
#include "msgbase/msgbase.h"
#include "platform/file_search.h"
#include "platform/le.h"
#include "reference.h"
#include "support/files.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> FolderBytes;

// The plain files of the folder and their bytes.
FolderBytes Snapshot(const std::string& folder) {
  FolderBytes files;
  for (const std::string& name : ListFolder(folder)) {
    struct stat st;
    std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[name] = ReadWholeFile(path);
  }
  return files;
}

// Reads every message the list numbers through the table of operations.
int ReadEveryMessage(MsgArea* area, const uint32_t* list) {
  const MsgOps* ops = area->ops;
  int broken = 0;
  // The kludge values by position, for the link pass.
  std::vector<std::string> msgids(area->num_msg), replies(area->num_msg);
  for (uint32_t i = 0; i < area->num_msg && broken == 0; ++i) {
    const uint32_t pos = i;
    MsgHandle* msg = ops->OpenMessage(area, MSG_MODE_READ, list[i]);
    if (msg == nullptr) continue;
    if (msg->area != area || msg->number != list[i]) broken = Broken("message %u: wrong handle", list[i]);
    uint32_t clen = ops->ControlInfoLength(msg);
    std::vector<char> control(size_t(clen) + 1, '\0');
    XMSG header;
    uint8_t text[61];
    int32_t got = ops->ReadMessage(msg, &header, 0, sizeof text, text, clen + 1,
                                   reinterpret_cast<uint8_t*>(control.data()));
    if (got < 0 || got > int32_t(sizeof text)) broken = Broken("message %u: read gave %d", list[i], got);
    if (header.umsgid != list[i]) broken = Broken("message %u: umsgid %u", list[i], header.umsgid);
    if (header.from[35] != 0 || header.to[35] != 0 || header.subj[71] != 0 || header.ftsc_date[19] != 0) {
      broken = Broken("message %u: a name is not terminated", list[i]);
    }
    // The control information is the kludge lines: each begins with 0x01,
    // and no line end or NUL is part of it.
    if (clen > 0 && control[0] != '\001') broken = Broken("message %u: control information without 0x01", list[i]);
    if (strlen(control.data()) != clen || memchr(control.data(), '\r', clen) != nullptr ||
        memchr(control.data(), '\n', clen) != nullptr) {
      broken = Broken("message %u: control information holds a line end or NUL", list[i]);
    }
    char msgid[KLUDGE_VALUE_SIZE] = {}, reply[KLUDGE_VALUE_SIZE] = {};
    ExtractKludge(control.data(), "MSGID", msgid);
    ExtractKludge(control.data(), "REPLY", reply);
    if (broken == 0) broken = CheckExtractKludge(control.data());
    msgids[pos] = msgid;
    replies[pos] = reply;
    for (uint32_t ofs : {uint32_t(got > 0 ? got : 0), 0xFFFFFFF0u}) {
      int32_t more = ops->ReadMessage(msg, nullptr, ofs, sizeof text, text, 0, nullptr);
      if (more < 0 || more > int32_t(sizeof text)) broken = Broken("message %u: read at %u gave %d", list[i], ofs, more);
    }
    if (ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == 0) {
      broken = Broken("message %u: the folder library wrote a header", list[i]);
    }
    ops->CloseMessage(msg);
  }
  if (broken == 0) broken = CheckLinkPass(msgids, replies);
  return broken;
}

// Linking and patching change the reply-to and next-reply fields (bytes
// 184-185 and 188-189) of existing files of a full header, nothing else, and
// write there 0 or the number of a listed file.
int CheckPatched(const FolderBytes& before, const FolderBytes& after, const std::set<uint32_t>& numbers) {
  if (before.size() != after.size()) return Broken("%zu files became %zu", before.size(), after.size());
  for (const auto& [name, old_bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) return Broken("%s is gone", name.c_str());
    const std::vector<uint8_t>& new_bytes = it->second;
    if (new_bytes.size() != old_bytes.size()) return Broken("%s changed its length", name.c_str());
    for (size_t p = 0; p < old_bytes.size(); ++p) {
      bool field = p == 184 || p == 185 || p == 188 || p == 189;
      if (old_bytes[p] != new_bytes[p] && !field) return Broken("%s: byte %zu changed", name.c_str(), p);
    }
    if (old_bytes.size() < size_t(MSG_HEADER_SIZE)) continue;
    for (int ofs : {MSG_REPLYTO_OFS, MSG_NEXT_REPLY_OFS}) {
      uint16_t link = GetLe16(&new_bytes[size_t(ofs)]);
      if (link != GetLe16(&old_bytes[size_t(ofs)]) && link != 0 && numbers.count(link) == 0) {
        return Broken("%s: link %u at %d names no listed file", name.c_str(), link, ofs);
      }
    }
  }
  return 0;
}

}  // namespace

int FuzzMsgFolder(const uint8_t* data, size_t size) {
  ForgetFolderListings();  // each input is a run of its own
  const std::string folder = ScratchDir() + "/echo";
  RemoveAll(folder);
  if (mkdir(folder.c_str(), 0755) != 0) abort();
  const std::vector<MsgInputFile> files = SplitMsgInput(data, size);
  for (const MsgInputFile& f : files) {
    FileKind kind = KIND_FILE;
    std::string path = folder + "/" + MsgInputName(f.style, f.number, &kind);
    PlaceFile(path, kind, f.content);  // the last part of a name wins
  }
  const bool fast = !files.empty() && (files[0].style & 0x80) != 0;

  int broken = 0;
  MsgArea* area = OpenMessageArea(folder.c_str(), MSGAREA_MODE_NORMAL, MSGTYPE_MSG);
  if (area == nullptr) return Broken("the folder cannot be opened");
  uint32_t* list = ScanMsgFolder(folder.c_str(), area->num_msg);
  if (area->num_msg != 0 && list == nullptr) broken = Broken("%u messages but no list", area->num_msg);
  std::set<uint32_t> numbers;
  for (uint32_t i = 0; list != nullptr && i < area->num_msg; ++i) {
    if (i > 0 && list[i] < list[i - 1]) broken = Broken("list not ascending");
    if (list[i] != 0) numbers.insert(list[i]);
  }
  // The numbering from the area's own listing is the same.
  uint32_t* own = NumberMsgFiles(MsgFolderNames(area), area->num_msg);
  if ((own == nullptr) != (list == nullptr) ||
      (own != nullptr && memcmp(own, list, size_t(area->num_msg) * sizeof *own) != 0)) {
    broken = Broken("two listings of one folder number it differently");
  }
  free(own);
  if (broken == 0 && list != nullptr) broken = ReadEveryMessage(area, list);
  const uint32_t n = area->num_msg;
  area->ops->CloseMessageArea(area);

  const FolderBytes before = Snapshot(folder);
  Options options{};
  options.flags = OPT_VERBOSE | (fast ? OPT_FAST : 0);
  LinkArea(&options, "FUZZ.MSG", folder.c_str(), STORAGE_MSG, DiscardLog());
  if (broken == 0) broken = CheckPatched(before, Snapshot(folder), numbers);

  // Each position patched directly, linked to the last and the first.
  for (uint32_t j = 1; list != nullptr && j <= n && broken == 0; ++j) {
    XMSG header{};
    header.replyto = n;
    header.replies[0] = 1;
    PatchMsgLinks(folder.c_str(), j, list, &header);
  }
  if (broken == 0) broken = CheckPatched(before, Snapshot(folder), numbers);
  free(list);
  return broken;
}
