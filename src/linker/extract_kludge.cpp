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
