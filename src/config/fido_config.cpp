#include "config/fido_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "config/config_image.h"  // STORAGE_MSG, STORAGE_SQUISH
#include "platform/ascii.h"
#include "platform/file_search.h"  // SplitPath
#include "platform/sys_file.h"

namespace {

uint64_t g_max_text = FIDO_MAX_TEXT;
uint32_t g_max_includes = FIDO_MAX_INCLUDES;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Splits `s` (no leading blank) at its first blank: the word, and the rest
// without its leading blanks.
std::string_view SplitWord(std::string_view s, std::string_view* rest) {
  size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  *rest = Trim(s.substr(end));
  return s.substr(0, end);
}

bool WordIs(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(UpperAscii(static_cast<unsigned char>(c)));
  return out;
}

// The line without its comment, trimmed. A line whose first non-blank
// character is '#' is all comment; elsewhere a '#' begins one only with a
// blank before it and a blank or the line end after it ("/m/a8#x" and "#c"
// are words).
std::string_view StripComment(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line[0] == '#') return {};
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '#' && IsBlank(line[i - 1]) && (i + 1 == line.size() || IsBlank(line[i + 1]))) {
      return Trim(line.substr(0, i));
    }
  }
  return line;
}

// A command in back quotes: an opening and a closing one.
bool HasBackQuotedCommand(std::string_view line) {
  size_t open = line.find('`');
  return open != std::string_view::npos && line.find('`', open + 1) != std::string_view::npos;
}

enum Keyword {
  KW_NONE,
  KW_IF, KW_IFDEF, KW_IFNDEF, KW_ELSEIF, KW_ELSE, KW_ENDIF,
  KW_INCLUDE, KW_SET,
  KW_ECHO_AREA, KW_LOCAL_AREA, KW_BAD_AREA, KW_DUPE_AREA, KW_NETMAIL_AREA,
  KW_ECHO_AREA_DEFAULTS,
};

const struct {
  std::string_view word;
  Keyword keyword;
} kKeywords[] = {
    {"if", KW_IF},
    {"ifdef", KW_IFDEF},
    {"ifndef", KW_IFNDEF},
    {"elseif", KW_ELSEIF},
    {"else", KW_ELSE},
    {"endif", KW_ENDIF},
    {"include", KW_INCLUDE},
    {"set", KW_SET},
    {"EchoArea", KW_ECHO_AREA},
    {"LocalArea", KW_LOCAL_AREA},
    {"BadArea", KW_BAD_AREA},
    {"DupeArea", KW_DUPE_AREA},
    {"NetmailArea", KW_NETMAIL_AREA},
    {"EchoAreaDefaults", KW_ECHO_AREA_DEFAULTS},
};

Keyword KeywordOf(std::string_view word) {
  // Most lines hold other keywords: the length sorts them out first.
  if (word.size() < 2 || word.size() > 16) return KW_NONE;
  for (const auto& k : kKeywords) {
    if (WordIs(word, k.word)) return k.keyword;
  }
  return KW_NONE;
}

std::string KeywordName(Keyword keyword) {
  for (const auto& k : kKeywords) {
    if (k.keyword == keyword) return std::string(k.word);
  }
  return "";
}

bool IsConditional(Keyword k) { return k >= KW_IF && k <= KW_ENDIF; }

// A line of a file being read: where a fault or a note is placed. The file's
// name lives in its Source, which stays where it is while it is read.
struct Here {
  const std::string* file;
  uint32_t line;
};

// One file being read.
struct Source {
  std::string path;  // as it was opened
  std::string text;
  size_t pos = 0;     // where the next line begins
  uint32_t line = 0;  // the line last taken
  dev_t dev = 0;
  ino_t ino = 0;
  size_t outer_conditions = 0;  // conditionals opened by the files that include this one
};

// An open if ... endif.
struct Condition {
  Keyword keyword;  // if, ifdef or ifndef
  bool active;    // the lines of the current branch are read
  bool decided;   // a branch was taken, or the enclosing lines are not read:
                  // no later branch is taken
  bool had_else;
  Here opened;
};

struct Reader {
  FidoConfig* config;
  FidoError* error;
  std::deque<Source> files;  // the including ones first
  std::vector<Condition> conditions;
  std::map<std::string, std::string> variables;  // by upper-case name
  int echo_storage = STORAGE_SQUISH;  // EchoAreaDefaults
  uint32_t echo_purge_days = 0;
  uint32_t includes = 0;
  uint64_t text_read = 0;
};

int Fail(Reader* r, const Here& place, const std::string& what) {
  r->error->place = {*place.file, place.line};
  r->error->what = what;
  return 1;
}

bool Active(const Reader& r) { return r.conditions.empty() || r.conditions.back().active; }

// Counts `bytes` against FIDO_MAX_TEXT. Returns 0, or 1 when it is passed.
int CountText(Reader* r, uint64_t bytes, const Here& place) {
  r->text_read += bytes;
  if (r->text_read <= g_max_text) return 0;
  const bool whole_mb = g_max_text % (1u << 20) == 0;
  return Fail(r, place, "more than " + std::to_string(g_max_text >> (whole_mb ? 20 : 10)) +
                            (whole_mb ? " MB" : " KB") +
                            " of configuration text (includes and [NAME] replacement counted)");
}

// Opens and reads the whole file `path` into *s. Faults of the opening are
// placed at `opened_at` (the include line, or the file itself), a file that
// cannot be opened told by `cant_open`; faults of the content are placed in
// the file. Returns 0 or 1.
int LoadSource(Reader* r, const std::string& path, const Here& opened_at,
               const std::string& cant_open, Source* s) {
  s->path = path;
  struct stat st;
  // A named pipe would block the open; only plain files are configuration.
  if (SysStat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(r, opened_at, path + " is not a plain file");
  }
  FILE* file = SysFopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(r, opened_at, cant_open);
  int rc = 0;
  if (SysFstat(fileno(file), &st) != 0) {
    rc = Fail(r, opened_at, "can't read " + path);
  } else if (!S_ISREG(st.st_mode)) {
    rc = Fail(r, opened_at, path + " is not a plain file");
  } else if (r->text_read + uint64_t(st.st_size) > g_max_text) {
    rc = CountText(r, uint64_t(st.st_size), opened_at);
  } else {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    // The size the file has now, and one byte more to see that it ends
    // there; a file that grows meanwhile is read on in pieces.
    std::string& text = s->text;
    size_t want = size_t(st.st_size) + 1;
    for (;;) {
      const size_t have = text.size();
      text.resize(have + want);
      const size_t got = SysFread(&text[have], 1, want, file);
      text.resize(have + got);
      if (r->text_read + text.size() > g_max_text) {
        rc = CountText(r, text.size(), opened_at);
        break;
      }
      if (got < want) {
        if (ferror(file)) rc = Fail(r, {&s->path, 0}, "read error");
        break;
      }
      want = 65536;
    }
  }
  SysFclose(file);
  if (rc != 0) return rc;
  if (CountText(r, s->text.size(), opened_at) != 0) return 1;
  const char* nul = static_cast<const char*>(memchr(s->text.data(), 0, s->text.size()));
  if (nul != nullptr) {
    uint32_t line = 1;
    for (const char* p = s->text.data(); p < nul; ++p) line += *p == '\n' ? 1 : 0;
    return Fail(r, {&s->path, line}, "a NUL byte: this is no text file");
  }
  return 0;
}

// The next line of `s`, without its line end (LF or CR LF). False at the end.
bool NextLine(Source* s, std::string_view* line) {
  if (s->pos >= s->text.size()) return false;
  size_t end = s->text.find('\n', s->pos);
  if (end == std::string::npos) end = s->text.size();
  *line = std::string_view(s->text).substr(s->pos, end - s->pos);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  s->pos = end + 1;
  ++s->line;
  return true;
}

// The value of [name]: a set variable, else the environment, else empty.
std::string_view Lookup(const Reader& r, std::string_view name) {
  auto it = r.variables.find(UpperCase(name));
  if (it != r.variables.end()) return it->second;
  const char* value = getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

// Replaces every [NAME] of `in` by its value (values are not scanned again).
// A '[' without a ']' after it stays as it is.
int Substitute(Reader* r, std::string_view in, const Here& place, std::string* out) {
  out->clear();
  size_t i = 0;
  uint64_t replacements = 0;
  while (i < in.size()) {
    size_t open = in.find('[', i);
    size_t close = open == std::string_view::npos ? open : in.find(']', open + 1);
    if (close == std::string_view::npos) {
      out->append(in.substr(i));
      break;
    }
    out->append(in.substr(i, open - i));
    out->append(Lookup(*r, in.substr(open + 1, close - open - 1)));
    ++replacements;
    i = close + 1;
    if (out->size() > FIDO_MAX_LINE) break;
  }
  if (out->size() > FIDO_MAX_LINE) {
    return Fail(r, place, "line longer than " + std::to_string(FIDO_MAX_LINE) +
                              " characters after [NAME] replacement");
  }
  return CountText(r, out->size() + replacements * FIDO_REPLACEMENT_COST, place);
}

// Notes a line passed over for its command in back quotes.
void NoteBackQuoted(Reader* r, const Here& place) {
  r->config->back_quoted.push_back({*place.file, place.line});
}

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// "A"=="B" or "A"!="B", blanks around the operator allowed, quotes optional.
// The texts are compared exactly. Returns 0 with *holds, or 1 when `cond`
// holds no operator outside quotes.
int Compare(std::string_view cond, bool* holds) {
  bool quoted = false;
  for (size_t i = 0; i + 1 < cond.size(); ++i) {
    char c = cond[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '=' || c == '!') && cond[i + 1] == '=') {
      std::string_view left = Unquote(Trim(cond.substr(0, i)));
      std::string_view right = Unquote(Trim(cond.substr(i + 2)));
      *holds = (left == right) == (c == '=');
      return 0;
    }
  }
  return 1;
}

// The condition of an if, elseif, ifdef or ifndef line. A line with a command
// in back quotes is noted and its condition does not hold.
int Evaluate(Reader* r, Keyword keyword, std::string_view line, std::string_view rest,
             const Here& place, bool* holds) {
  *holds = false;
  if (HasBackQuotedCommand(line)) {
    NoteBackQuoted(r, place);
    return 0;
  }
  std::string text;
  if (Substitute(r, rest, place, &text) != 0) return 1;
  if (keyword == KW_IF || keyword == KW_ELSEIF) {
    if (Compare(text, holds) != 0) {
      return Fail(r, place, KeywordName(keyword) +
                                " needs a comparison \"A\"==\"B\" or \"A\"!=\"B\"");
    }
    return 0;
  }
  std::string_view after;
  std::string_view name = SplitWord(text, &after);
  if (name.empty()) return Fail(r, place, KeywordName(keyword) + " without a name");
  *holds = r->variables.count(UpperCase(name)) != 0;
  if (keyword == KW_IFNDEF) *holds = !*holds;
  return 0;
}

int HandleConditional(Reader* r, Keyword keyword, std::string_view line, std::string_view rest,
                      const Here& place) {
  // Conditionals do not reach across files: this file's are those above.
  const bool own = r->conditions.size() > r->files.back().outer_conditions;
  if (keyword == KW_IF || keyword == KW_IFDEF || keyword == KW_IFNDEF) {
    Condition c{keyword, false, true, false, place};
    if (Active(*r)) {
      bool holds;
      if (Evaluate(r, keyword, line, rest, place, &holds) != 0) return 1;
      c.active = c.decided = holds;
    }
    r->conditions.push_back(c);
    return 0;
  }
  if (!own) return Fail(r, place, KeywordName(keyword) + " without if");
  Condition& c = r->conditions.back();
  switch (keyword) {
    case KW_ELSEIF: {
      if (c.had_else) return Fail(r, place, "elseif after else");
      if (c.decided) {
        c.active = false;
        return 0;
      }
      bool holds;
      if (Evaluate(r, keyword, line, rest, place, &holds) != 0) return 1;
      c.active = c.decided = holds;
      return 0;
    }
    case KW_ELSE:
      if (c.had_else) return Fail(r, place, "else after else");
      c.active = !c.decided;
      c.decided = c.had_else = true;
      return 0;
    default:  // endif
      r->conditions.pop_back();
      return 0;
  }
}

// Splits the options part of an area line into words. A word may hold
// quoted text with blanks in it (-d "a description"); an unclosed quote runs
// to the line end.
std::vector<std::string_view> OptionWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) break;
    size_t begin = i;
    bool quoted = false;
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      if (s[i] == '"') quoted = !quoted;
      ++i;
    }
    words.push_back(s.substr(begin, i - begin));
  }
  return words;
}

// A word that begins with '#' is no comment (the '#' has no blank after it)
// and no option: the configuration checker of the tosser rejects it.
int RejectHashWord(Reader* r, std::string_view word, const Here& place) {
  if (word.empty() || word[0] != '#') return 0;
  return Fail(r, place, "'" + std::string(word) +
                            "' is no comment (a comment's '#' needs a blank after it)");
}

// What -b and -p of an options part say; -1 where it says nothing. A later
// -b or -p overrides an earlier one.
struct AreaOptions {
  int storage = -1;
  int64_t purge_days = -1;
};

int ParseOptions(Reader* r, std::string_view text, const Here& place, AreaOptions* out) {
  std::vector<std::string_view> words = OptionWords(text);
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (RejectHashWord(r, w, place) != 0) return 1;
    const bool is_b = WordIs(w, "-b"), is_p = WordIs(w, "-p");
    if (!is_b && !is_p) continue;  // other options and link addresses
    if (k + 1 == words.size()) {
      return Fail(r, place, is_b ? "-b without a storage type" : "-p without a number of days");
    }
    std::string_view value = words[++k];
    if (is_b) {
      if (WordIs(value, "Squish")) {
        out->storage = STORAGE_SQUISH;
      } else if (WordIs(value, "Msg")) {
        out->storage = STORAGE_MSG;
      } else if (WordIs(value, "Jam")) {
        out->storage = STORAGE_JAM;
      } else {
        return Fail(r, place, "unknown storage type '" + std::string(value) +
                                  "' after -b (Squish, Msg or Jam)");
      }
      continue;
    }
    uint64_t days = 0;
    bool number = !value.empty() && value.size() <= 10;
    for (char c : value) {
      if (c < '0' || c > '9') number = false;
      if (number) days = days * 10 + uint64_t(c - '0');
    }
    if (!number || days > UINT32_MAX) {
      return Fail(r, place, "-p needs a number of days, not '" + std::string(value) + "'");
    }
    out->purge_days = int64_t(days);
  }
  return 0;
}

int HandleArea(Reader* r, Keyword keyword, std::string_view text, const Here& place) {
  std::string_view after_name, options;
  std::string_view name = SplitWord(text, &after_name);
  std::string_view path = SplitWord(after_name, &options);
  if (name.empty()) return Fail(r, place, KeywordName(keyword) + " without an area name");
  if (RejectHashWord(r, name, place) != 0) return 1;
  if (name.size() > FIDO_MAX_NAME) {
    return Fail(r, place, "area name longer than " + std::to_string(FIDO_MAX_NAME) + " characters");
  }
  if (path.empty()) return Fail(r, place, "area " + std::string(name) + " has no path");
  if (RejectHashWord(r, path, place) != 0) return 1;
  AreaOptions given;
  if (ParseOptions(r, options, place, &given) != 0) return 1;
  if (r->config->areas.size() == FIDO_MAX_AREAS) {
    return Fail(r, place, "more than " + std::to_string(FIDO_MAX_AREAS) + " areas");
  }

  FidoArea area;
  area.kind = keyword == KW_ECHO_AREA    ? AREA_KIND_ECHO
              : keyword == KW_LOCAL_AREA ? AREA_KIND_LOCAL
              : keyword == KW_BAD_AREA   ? AREA_KIND_BAD
              : keyword == KW_DUPE_AREA  ? AREA_KIND_DUPE
                                         : AREA_KIND_NETMAIL;
  // EchoAreaDefaults reach echo, bad and dupe areas; local and netmail
  // areas are Squish bases unless they say otherwise.
  const bool echo_like = area.kind != AREA_KIND_LOCAL && area.kind != AREA_KIND_NETMAIL;
  area.name = std::string(name);
  area.path = std::string(path);
  area.storage = given.storage >= 0 ? given.storage : echo_like ? r->echo_storage : STORAGE_SQUISH;
  area.purge_days = given.purge_days >= 0 ? uint32_t(given.purge_days)
                    : echo_like           ? r->echo_purge_days
                                          : 0;
  if (WordIs(path, "passthrough")) area.storage = STORAGE_NONE;
  r->config->areas.push_back(std::move(area));
  return 0;
}

// "EchoAreaDefaults off" makes later echo areas *.MSG folders with no purge
// age; any other EchoAreaDefaults line replaces the defaults with what its
// options say (Squish and no purge age where they say nothing).
int HandleDefaults(Reader* r, std::string_view text, const Here& place) {
  std::string_view rest;
  if (WordIs(SplitWord(text, &rest), "off")) {
    r->echo_storage = STORAGE_MSG;
    r->echo_purge_days = 0;
    return 0;
  }
  AreaOptions given;
  if (ParseOptions(r, text, place, &given) != 0) return 1;
  r->echo_storage = given.storage >= 0 ? given.storage : STORAGE_SQUISH;
  r->echo_purge_days = given.purge_days >= 0 ? uint32_t(given.purge_days) : 0;
  return 0;
}

int HandleSet(Reader* r, std::string_view text, const Here& place) {
  size_t eq = text.find('=');
  std::string_view name = Trim(text.substr(0, eq));
  std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(text.substr(eq + 1));
  if (name.empty()) return Fail(r, place, "set without a variable name");
  r->variables[UpperCase(name)] = std::string(value);
  return 0;
}

// A relative name is looked for in the current folder, then in the folder of
// the including file.
int HandleInclude(Reader* r, std::string_view text, const Here& place) {
  if (text.empty()) return Fail(r, place, "include without a file name");
  if (++r->includes > g_max_includes) {
    return Fail(r, place, "more than " + std::to_string(g_max_includes) + " includes");
  }
  std::string name(text), path = name;
  struct stat st;
  if (name[0] != '/' && SysStat(name.c_str(), &st) != 0) {
    std::string folder, file;
    SplitPath(r->files.back().path, &folder, &file);
    if (!folder.empty() && SysStat((folder + name).c_str(), &st) == 0) path = folder + name;
  }
  Source s;
  if (LoadSource(r, path, place, "can't open include file " + name, &s) != 0) return 1;
  for (const Source& open : r->files) {
    if (open.dev == s.dev && open.ino == s.ino) {
      return Fail(r, place, "include loop: " + path + " is being read already");
    }
  }
  s.outer_conditions = r->conditions.size();
  r->files.push_back(std::move(s));
  return 0;
}

int HandleLine(Reader* r, std::string_view raw) {
  const Here place{&r->files.back().path, r->files.back().line};
  std::string_view line = StripComment(raw);
  if (line.empty()) return 0;
  std::string_view rest;
  const Keyword keyword = KeywordOf(SplitWord(line, &rest));
  if (IsConditional(keyword)) return HandleConditional(r, keyword, line, rest, place);
  if (!Active(*r)) return 0;
  if (HasBackQuotedCommand(line)) {
    NoteBackQuoted(r, place);
    return 0;
  }
  if (keyword == KW_NONE) return 0;
  std::string text;
  if (Substitute(r, rest, place, &text) != 0) return 1;
  switch (keyword) {
    case KW_INCLUDE: return HandleInclude(r, text, place);
    case KW_SET: return HandleSet(r, text, place);
    case KW_ECHO_AREA_DEFAULTS: return HandleDefaults(r, text, place);
    default: return HandleArea(r, keyword, text, place);
  }
}

int ReadAll(Reader* r) {
  while (!r->files.empty()) {
    Source& s = r->files.back();
    std::string_view line;
    if (NextLine(&s, &line)) {
      if (HandleLine(r, line) != 0) return 1;
      continue;
    }
    if (r->conditions.size() > s.outer_conditions) {
      const Condition& open = r->conditions.back();
      return Fail(r, open.opened, KeywordName(open.keyword) + " without endif");
    }
    r->files.pop_back();
  }
  return 0;
}

}  // namespace

int ReadFidoConfig(const char* path, FidoConfig* config, FidoError* error) {
  *config = FidoConfig();
  Reader r;
  r.config = config;
  r.error = error;
  const std::string main_path = path;
  Source main;
  if (LoadSource(&r, path, {&main_path, 0}, "can't open " + main_path, &main) != 0) return 1;
  r.files.push_back(std::move(main));
  return ReadAll(&r);
}

void SetFidoBoundsForTesting(uint64_t max_text, uint32_t max_includes) {
  g_max_text = max_text != 0 ? max_text : FIDO_MAX_TEXT;
  g_max_includes = max_includes != 0 ? max_includes : FIDO_MAX_INCLUDES;
}
