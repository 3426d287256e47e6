#include "msgbase/msgbase.h"

#include "msgbase/msg_folder_area.h"
#include "msgbase/squish_area.h"

MsgArea* OpenMessageArea(const char* path, uint32_t mode, uint16_t type) {
  if (mode != MSGAREA_MODE_NORMAL) return nullptr;
  switch (type) {
    case MSGTYPE_MSG: return OpenMsgFolderArea(path);
    case MSGTYPE_SQUISH: return OpenSquishArea(path);
    default: return nullptr;
  }
}
