#include "msgbase/msgbase.h"

#include "msgbase/jam_area.h"
#include "msgbase/msg_folder_area.h"
#include "msgbase/squish_area.h"

namespace {
int g_error = MSGERR_NONE;
int g_system_error = 0;
std::vector<BaseNote> g_notes;
}  // namespace

int MsgApiError() { return g_error; }
void SetMsgApiError(int error) { g_error = error; }
int MsgApiSystemError() { return g_system_error; }
void SetMsgApiSystemError(int error) { g_system_error = error; }
const std::vector<BaseNote>& MsgApiNotes() { return g_notes; }
void SetMsgApiNotes(const std::vector<BaseNote>& notes) { g_notes = notes; }

MsgArea* OpenMessageArea(const char* path, uint32_t mode, uint16_t type) {
  g_error = MSGERR_NONE;
  g_system_error = 0;
  g_notes.clear();
  if (mode != MSGAREA_MODE_NORMAL) {
    g_error = MSGERR_CANT_OPEN;
    return nullptr;
  }
  switch (type) {
    case MSGTYPE_MSG: return OpenMsgFolderArea(path);
    case MSGTYPE_SQUISH: return OpenSquishArea(path);
    case MSGTYPE_JAM: return OpenJamArea(path);
    default: g_error = MSGERR_CANT_OPEN; return nullptr;
  }
}
