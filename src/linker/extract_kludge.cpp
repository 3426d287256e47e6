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

// The value of a kludge line whose name and colon end just before `v`, as
// ExtractKludge takes it. Returns its length.
size_t TakeValue(const char* v, char* value) {
  if (*v == '\0' || *v == '\001') return 0;
  ++v;
  size_t len = strcspn(v, "\001");
  if (len >= size_t(KLUDGE_VALUE_SIZE)) return 0;
  memcpy(value, v, len);
  value[len] = '\0';
  return len;
}

}  // namespace

void ExtractLinkKludges(const char* control, char* msgid, size_t* msgid_len, char* reply,
                        size_t* reply_len) {
  *msgid_len = 0;
  *reply_len = 0;
  bool want_msgid = true, want_reply = true;
  const char* p = control;
  while ((want_msgid || want_reply) && (p = strchr(p, '\001')) != nullptr) {
    while (*p == '\001') ++p;
    // strncmp, not memcmp: the text may end inside the name.
    if (want_msgid && p[0] == 'M' && strncmp(p, "MSGID:", 6) == 0) {
      *msgid_len = TakeValue(p + 6, msgid);
      want_msgid = false;
    } else if (want_reply && p[0] == 'R' && strncmp(p, "REPLY:", 6) == 0) {
      *reply_len = TakeValue(p + 6, reply);
      want_reply = false;
    }
  }
}
