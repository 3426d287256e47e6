/*
 * Chooses the opener for an area's kind and holds the error, system error and notes that callers
 * fetch afterwards. OpenMessageArea clears all three before it dispatches, so they describe the
 * latest open. OpenBaseToLink then fills them from the result of OpenBaseFiles.
 */
#include "msgbase/msgbase.h"

#include <cerrno>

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

bool OpenBaseToLink(const char* base, const BaseLayout& layout, BaseFiles* files) {
  // The files' module leaves errno as the call that failed set it.
  std::vector<BaseNote> notes;
  // Cleared so that a failure without a failed system call cannot report an older errno.
  errno = 0;
  int opened = OpenBaseFiles(base, layout, OPEN_TO_LINK, files, &notes);
  // Saved at once, since building the notes below allocates memory and may change errno.
  const int open_error = errno;
  if (opened == BASE_NO_LEASE) {
    notes.push_back({'*', "Unable to complete the interrupted pack of " + files->primary.name +
                              ": no lease can be had, so it cannot be told whether another "
                              "program has it open",
                     files->lease_errno});
  }
  // Set before the result is examined, so notes about leftovers reach the caller on success too.
  SetMsgApiNotes(notes);
  switch (opened) {
    case BASE_OPENED: return true;
    case BASE_BUSY: case BASE_IN_USE: case BASE_RUN_BUSY: SetMsgApiError(MSGERR_BUSY); return false;
    case BASE_INTERRUPTED: SetMsgApiError(MSGERR_INTERRUPTED); return false;
    case BASE_LEFT_ALONE: case BASE_NO_LEASE: SetMsgApiError(MSGERR_LEFT_ALONE); return false;
    // Only here is errno passed on; the cases above leave the system error as it was, and a
    // missing lease carries its errno in the note.
    default:
      SetMsgApiSystemError(open_error);
      SetMsgApiError(MSGERR_CANT_OPEN);
      return false;
  }
}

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
