// The Squish kind of message area; reached through OpenMessageArea.
#ifndef MSGBASE_SQUISH_AREA_H_
#define MSGBASE_SQUISH_AREA_H_

#include "msgbase/msgbase.h"

// Opens base + ".SQD" (read-write) and base + ".SQI" (read), extensions in any
// letter case. The count is num_msg of the base header, bounded by the records
// that the index holds. Returns null when the base cannot be opened.
MsgArea* OpenSquishArea(const char* base);

#endif  // MSGBASE_SQUISH_AREA_H_
