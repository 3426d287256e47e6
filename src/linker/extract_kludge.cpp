#include "linker/extract_kludge.h"

#include <cstring>

void ExtractKludge(const char* control, const char* name, char* value) {
  const size_t name_len = strlen(name);
  const char* p = control;
  while ((p = strchr(p, '\001')) != nullptr) {
    while (*p == '\001') ++p;
    if (strncmp(p, name, name_len) == 0 && p[name_len] == ':') {
      const char* v = p + name_len + 1;
      // One character after the colon is skipped, whatever it is, unless the
      // line (or the text) ends right there: then the value is empty.
      if (*v == '\0' || *v == '\001') return;
      ++v;
      size_t len = strcspn(v, "\001");
      if (len < size_t(KLUDGE_VALUE_SIZE)) {
        memcpy(value, v, len);
        value[len] = '\0';
      }
      return;
    }
  }
}

namespace {

// The value of a kludge line whose name and colon end just before `v` (the
// text ends at `end`), as ExtractKludge takes it. Returns its length.
size_t TakeValue(const char* v, const char* end, char* value) {
  if (v == end || *v == '\001') return 0;
  ++v;
  const char* stop = static_cast<const char*>(memchr(v, '\001', size_t(end - v)));
  size_t len = size_t((stop != nullptr ? stop : end) - v);
  if (len >= size_t(KLUDGE_VALUE_SIZE)) return 0;
  CopyKludgeValue(value, v, len);
  return len;
}

}  // namespace

void ExtractLinkKludges(const char* control, size_t len, char* msgid, size_t* msgid_len,
                        char* reply, size_t* reply_len) {
  *msgid_len = 0;
  *reply_len = 0;
  if (len == 0) return;  // `control` may then be null
  const char* const end = control + strnlen(control, len);
  bool want_msgid = true, want_reply = true;
  const char* p = control;
  while (want_msgid || want_reply) {
    p = static_cast<const char*>(memchr(p, '\001', size_t(end - p)));
    if (p == nullptr) return;
    while (p != end && *p == '\001') ++p;
    const size_t left = size_t(end - p);
    if (want_msgid && left >= 6 && memcmp(p, "MSGID:", 6) == 0) {
      *msgid_len = TakeValue(p + 6, end, msgid);
      want_msgid = false;
    } else if (want_reply && left >= 6 && memcmp(p, "REPLY:", 6) == 0) {
      *reply_len = TakeValue(p + 6, end, reply);
      want_reply = false;
    }
  }
}
