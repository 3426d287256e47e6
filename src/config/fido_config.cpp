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

// The area keyword that `word`, no keyword itself, ends with ("xEchoArea",
// a byte-order mark in the middle of a file before "EchoArea"), or KW_NONE.
// The tosser refuses such a line; passing it over would lose an area.
Keyword AreaKeywordAtEnd(std::string_view word) {
  for (const auto& k : kKeywords) {
    if (k.keyword < KW_ECHO_AREA || word.size() <= k.word.size()) continue;
    if (WordIs(word.substr(word.size() - k.word.size()), k.word)) return k.keyword;
  }
  return KW_NONE;
}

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
};

// An open if ... endif. Conditionals reach across files: an if opened in an
// included file may be closed by the including one.
struct Condition {
  bool active;    // the lines of the current branch are read
  bool decided;   // a branch was taken, or the enclosing lines are not read:
                  // no later branch is taken
  bool had_else;
};

// The options of an area: those of EchoAreaDefaults, or an area's own,
// applied on top of them.
struct AreaOptions {
  int storage = STORAGE_SQUISH;
  uint32_t purge_days = 0;
  uint32_t max_msgs = 0;
  bool no_pack = false;
  bool kill_read = false;
  bool no_link = false;
};

const size_t NO_AREA = size_t(-1);

struct Reader {
  FidoConfig* config;
  FidoError* error;
  std::deque<Source> files;  // the including ones first
  std::vector<Condition> conditions;
  std::map<std::string, std::string> variables;  // by upper-case name
  AreaOptions echo_defaults;  // EchoAreaDefaults
  size_t bad_area = NO_AREA;   // index of the BadArea in config->areas
  size_t dupe_area = NO_AREA;  // and of the DupeArea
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

// Why a file of mode `mode` is no configuration: "sub is a folder, not a
// plain file".
std::string NotPlain(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode)                     ? "a folder"
                     : S_ISFIFO(mode)                  ? "a named pipe"
                     : S_ISCHR(mode) || S_ISBLK(mode)  ? "a device"
                     : S_ISSOCK(mode)                  ? "a socket"
                                                       : "something else";
  return path + " is " + what + ", not a plain file";
}

// Where the line ends that begins at `pos` of `text` (CR, LF, CR LF or the
// end of the text), and where the next one begins.
size_t LineEnd(const std::string& text, size_t pos, size_t* next) {
  size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string::npos) {
    *next = text.size();
    return text.size();
  }
  *next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  return end;
}

// Opens and reads the whole file `path` into *s. Faults of the opening are
// placed at `opened_at` (the include line, or the file itself), a file that
// cannot be opened told by `cant_open`; faults of the content are placed in
// the file. Returns 0 or 1.
int LoadSource(Reader* r, const std::string& path, const Here& opened_at,
               const std::string& cant_open, Source* s) {
  s->path = path;
  struct stat st;
  // Opening a named pipe with no writer, or a terminal, would wait for ever:
  // only a plain file is opened.
  if (SysStat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(r, opened_at, NotPlain(path, st.st_mode));
  }
  FILE* file = SysFopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(r, opened_at, cant_open);
  int rc = 0;
  if (SysFstat(fileno(file), &st) != 0) {
    rc = Fail(r, opened_at, "can't read " + path);
  } else if (!S_ISREG(st.st_mode)) {
    rc = Fail(r, opened_at, NotPlain(path, st.st_mode));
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
  const size_t nul = s->text.find('\0');
  if (nul != std::string::npos) {
    uint32_t line = 1;
    size_t next = 0;
    while (LineEnd(s->text, next, &next) < nul) ++line;
    return Fail(r, {&s->path, line}, "a NUL byte: this is no text file");
  }
  // A byte-order mark, as editors elsewhere write it, is no part of a line.
  if (s->text.compare(0, 3, "\xEF\xBB\xBF") == 0) s->pos = 3;
  return 0;
}

// The next line of `s`, without its line end. False at the end.
bool NextLine(Source* s, std::string_view* line) {
  if (s->pos >= s->text.size()) return false;
  size_t next;
  const size_t end = LineEnd(s->text, s->pos, &next);
  *line = std::string_view(s->text).substr(s->pos, end - s->pos);
  s->pos = next;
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

// Whether ifdef counts `name` as defined: by a set line, or in the
// environment (even with an empty value).
bool Defined(const Reader& r, std::string_view name) {
  return r.variables.count(UpperCase(name)) != 0 || getenv(std::string(name).c_str()) != nullptr;
}

// Replaces every [NAME] of `in` by its value (values are not scanned again).
// A '[' without a ']' after it stays as it is. *out is `in` itself when it
// holds no [NAME], else the text built in *storage.
int Substitute(Reader* r, std::string_view in, const Here& place, std::string* storage,
               std::string_view* out) {
  uint64_t replacements = 0;
  size_t open = in.find('[');
  size_t close = open == std::string_view::npos ? open : in.find(']', open + 1);
  if (close == std::string_view::npos) {
    *out = in;  // most lines: nothing to copy
  } else {
    std::string& text = *storage;
    text.clear();
    size_t i = 0;
    for (;;) {
      text.append(in.substr(i, open - i));
      text.append(Lookup(*r, in.substr(open + 1, close - open - 1)));
      ++replacements;
      i = close + 1;
      if (text.size() > FIDO_MAX_LINE) break;
      open = in.find('[', i);
      close = open == std::string_view::npos ? open : in.find(']', open + 1);
      if (close == std::string_view::npos) {
        text.append(in.substr(i));
        break;
      }
    }
    *out = text;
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

// A==B or A!=B, blanks around the operator dropped. The texts compare as
// written, quotes and all ("a"==a does not hold), in any letter case; the
// operator is the first one outside quotes. Returns 0 with *holds, or 1 when
// `cond` holds no operator outside quotes.
int Compare(std::string_view cond, bool* holds) {
  bool quoted = false;
  for (size_t i = 0; i + 1 < cond.size(); ++i) {
    char c = cond[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '=' || c == '!') && cond[i + 1] == '=') {
      const bool equal = WordIs(Trim(cond.substr(0, i)), Trim(cond.substr(i + 2)));
      *holds = equal == (c == '=');
      return 0;
    }
  }
  return 1;
}

// The condition of an if, elseif, ifdef or ifndef line, whose words after
// the keyword are `rest`. A line with a command in back quotes is noted and
// its condition does not hold.
int Evaluate(Reader* r, Keyword keyword, bool back_quoted, std::string_view rest,
             const Here& place, bool* holds) {
  *holds = false;
  if (back_quoted) {
    NoteBackQuoted(r, place);
    return 0;
  }
  if (keyword == KW_IF || keyword == KW_ELSEIF) {
    if (Compare(rest, holds) != 0) {
      return Fail(r, place, KeywordName(keyword) +
                                " needs a comparison \"A\"==\"B\" or \"A\"!=\"B\"");
    }
    return 0;
  }
  std::string_view after;
  std::string_view name = SplitWord(rest, &after);
  if (name.empty()) return Fail(r, place, KeywordName(keyword) + " without a name");
  *holds = Defined(*r, name);
  if (keyword == KW_IFNDEF) *holds = !*holds;
  return 0;
}

int HandleConditional(Reader* r, Keyword keyword, bool back_quoted, std::string_view rest,
                      const Here& place) {
  if (keyword == KW_IF || keyword == KW_IFDEF || keyword == KW_IFNDEF) {
    Condition c{false, true, false};
    if (Active(*r)) {
      bool holds;
      if (Evaluate(r, keyword, back_quoted, rest, place, &holds) != 0) return 1;
      c.active = c.decided = holds;
    }
    r->conditions.push_back(c);
    return 0;
  }
  if (r->conditions.empty()) return Fail(r, place, KeywordName(keyword) + " without if");
  Condition& c = r->conditions.back();
  switch (keyword) {
    case KW_ELSEIF: {
      if (c.had_else) return Fail(r, place, "elseif after else");
      if (c.decided) {
        c.active = false;
        return 0;
      }
      bool holds;
      if (Evaluate(r, keyword, back_quoted, rest, place, &holds) != 0) return 1;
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
// and, after the area's name, no option: the tosser's reader rejects it.
int RejectHashWord(Reader* r, std::string_view word, const Here& place) {
  if (word.empty() || word[0] != '#') return 0;
  return Fail(r, place, "'" + std::string(word) +
                            "' is no comment (a comment's '#' needs a blank after it)");
}

// A number as the tosser's reader takes it: an optional sign, then digits. A
// negative one is 0; any other is taken modulo 2^32 (4294967296 is 0). False
// when `word` is no such number.
bool ParseNumber(std::string_view word, uint32_t* value) {
  size_t i = 0;
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) i = 1;
  if (i == word.size()) return false;
  uint32_t v = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    v = v * 10u + uint32_t(word[i] - '0');  // unsigned: wraps modulo 2^32
  }
  *value = negative ? 0 : v;
  return true;
}

// The storage that a -b value names, or -1.
int StorageNamed(std::string_view value) {
  if (WordIs(value, "Squish")) return STORAGE_SQUISH;
  if (WordIs(value, "Msg")) return STORAGE_MSG;
  if (WordIs(value, "Jam")) return STORAGE_JAM;
  return -1;
}

// The option of `word` when it is one that takes a value written with the
// value glued on ("-p14", "-$m5", "-bSquish"), else empty. The tosser's
// reader refuses those; passed over, such a word would lose the value.
std::string_view GluedOption(std::string_view word) {
  for (std::string_view option : {"-p", "-$m"}) {
    if (word.size() <= option.size() || !WordIs(word.substr(0, option.size()), option)) continue;
    std::string_view value = word.substr(option.size());
    if (value[0] == '+' || value[0] == '-') value.remove_prefix(1);
    if (!value.empty() && value[0] >= '0' && value[0] <= '9') return option;
  }
  if (word.size() > 2 && WordIs(word.substr(0, 2), "-b") && StorageNamed(word.substr(2)) >= 0) {
    return "-b";
  }
  return {};
}

// Applies the options part `text` of an area or EchoAreaDefaults line to
// *options. Of two options that set one field, the later counts.
int ParseOptions(Reader* r, std::string_view text, const Here& place, AreaOptions* options) {
  std::vector<std::string_view> words = OptionWords(text);
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (RejectHashWord(r, w, place) != 0) return 1;
    if (WordIs(w, "-nopack")) {
      options->no_pack = true;
    } else if (WordIs(w, "-killRead")) {
      options->kill_read = true;
    } else if (WordIs(w, "-nolink")) {
      options->no_link = true;
    } else if (WordIs(w, "-pass")) {
      options->storage = STORAGE_NONE;
    } else if (WordIs(w, "-b") || WordIs(w, "-p") || WordIs(w, "-$m")) {
      const char option = LowerAscii(static_cast<unsigned char>(w.back()));  // b, p or m
      if (k + 1 == words.size()) {
        return Fail(r, place, option == 'b'   ? "-b without a storage type"
                              : option == 'p' ? "-p without a number of days"
                                              : "-$m without a number of messages");
      }
      std::string_view value = words[++k];
      if (option == 'b') {
        options->storage = StorageNamed(value);
        if (options->storage < 0) {
          return Fail(r, place, "unknown storage type '" + std::string(value) +
                                    "' after -b (Squish, Msg or Jam)");
        }
      } else if (!ParseNumber(value, option == 'p' ? &options->purge_days : &options->max_msgs)) {
        return Fail(r, place, (option == 'p' ? "-p needs a number of days, not '"
                                             : "-$m needs a number of messages, not '") +
                                  std::string(value) + "'");
      }
    } else {
      std::string_view glued = GluedOption(w);
      if (!glued.empty()) {
        return Fail(r, place, std::string(w) + ": a blank must stand between " + std::string(glued) +
                                  " and its value");
      }
      // Any other option, and the link addresses.
    }
  }
  return 0;
}

int HandleArea(Reader* r, Keyword keyword, std::string_view text, const Here& place) {
  std::string_view after_name, options;
  std::string_view name = SplitWord(text, &after_name);
  std::string_view path = SplitWord(after_name, &options);
  if (name.empty()) return Fail(r, place, KeywordName(keyword) + " without an area name");
  if (name.size() > FIDO_MAX_NAME) {
    return Fail(r, place, "area name longer than " + std::to_string(FIDO_MAX_NAME) + " characters");
  }
  if (path.empty()) return Fail(r, place, "area " + std::string(name) + " has no path");
  if (RejectHashWord(r, path, place) != 0) return 1;

  FidoArea area;
  area.kind = keyword == KW_ECHO_AREA    ? AREA_KIND_ECHO
              : keyword == KW_LOCAL_AREA ? AREA_KIND_LOCAL
              : keyword == KW_BAD_AREA   ? AREA_KIND_BAD
              : keyword == KW_DUPE_AREA  ? AREA_KIND_DUPE
                                         : AREA_KIND_NETMAIL;
  // EchoAreaDefaults reach echo, bad and dupe areas; local and netmail
  // areas are Squish bases with no options unless they give some.
  const bool echo_like = area.kind != AREA_KIND_LOCAL && area.kind != AREA_KIND_NETMAIL;
  AreaOptions given = echo_like ? r->echo_defaults : AreaOptions();
  if (ParseOptions(r, options, place, &given) != 0) return 1;
  area.name = std::string(name);
  area.path = std::string(path);
  area.storage = WordIs(path, "passthrough") ? STORAGE_NONE : given.storage;
  area.purge_days = given.purge_days;
  area.max_msgs = given.max_msgs;
  area.no_pack = given.no_pack;
  area.kill_read = given.kill_read;
  area.no_link = given.no_link;

  // There is one bad and one dupe area: a later line replaces the earlier
  // one where it stands.
  size_t* only = area.kind == AREA_KIND_BAD    ? &r->bad_area
                 : area.kind == AREA_KIND_DUPE ? &r->dupe_area
                                               : nullptr;
  if (only != nullptr && *only != NO_AREA) {
    r->config->areas[*only] = std::move(area);
    return 0;
  }
  if (r->config->areas.size() == FIDO_MAX_AREAS) {
    return Fail(r, place, "more than " + std::to_string(FIDO_MAX_AREAS) + " areas");
  }
  if (only != nullptr) *only = r->config->areas.size();
  r->config->areas.push_back(std::move(area));
  return 0;
}

// An EchoAreaDefaults line replaces the defaults with what its options say;
// without -b those areas are *.MSG folders. "EchoAreaDefaults off" leaves
// them *.MSG folders with no options.
int HandleDefaults(Reader* r, std::string_view text, const Here& place) {
  AreaOptions defaults;
  defaults.storage = STORAGE_MSG;
  std::string_view rest;
  if (!WordIs(SplitWord(text, &rest), "off") && ParseOptions(r, text, place, &defaults) != 0) {
    return 1;
  }
  r->echo_defaults = defaults;
  return 0;
}

// "set NAME=VALUE" defines NAME as VALUE, without the double quotes around
// it; "set NAME=" and "set NAME" undefine NAME, so that [NAME] and ifdef see
// the environment again. A set line without a name is passed over.
void HandleSet(Reader* r, std::string_view text) {
  size_t eq = text.find('=');
  std::string_view name = Trim(text.substr(0, eq));
  std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(text.substr(eq + 1));
  if (name.empty()) return;
  if (value.empty()) {
    r->variables.erase(UpperCase(name));
  } else {
    r->variables[UpperCase(name)] = std::string(Unquote(value));
  }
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
  r->files.push_back(std::move(s));
  return 0;
}

int HandleLine(Reader* r, std::string_view raw) {
  const Here place{&r->files.back().path, r->files.back().line};
  const std::string_view stripped = StripComment(raw);
  if (stripped.empty()) return 0;
  // [NAME] is replaced before the keyword is read: a variable may hold it.
  std::string storage;
  std::string_view expanded;
  if (Substitute(r, stripped, place, &storage, &expanded) != 0) return 1;
  const std::string_view line = Trim(expanded);
  std::string_view rest;
  const std::string_view first = SplitWord(line, &rest);
  const Keyword keyword = KeywordOf(first);
  // A value may bring a back quote, or take the only ones away.
  const bool back_quoted = HasBackQuotedCommand(stripped) || HasBackQuotedCommand(line);
  if (IsConditional(keyword)) return HandleConditional(r, keyword, back_quoted, rest, place);
  if (!Active(*r)) return 0;
  if (back_quoted) {
    NoteBackQuoted(r, place);
    return 0;
  }
  switch (keyword) {
    case KW_NONE: {
      const Keyword near = AreaKeywordAtEnd(first);
      if (near == KW_NONE) return 0;
      return Fail(r, place, "unknown keyword '" + std::string(first) + "': other bytes stand before " +
                                KeywordName(near));
    }
    case KW_INCLUDE: return HandleInclude(r, rest, place);
    case KW_SET: HandleSet(r, rest); return 0;
    case KW_ECHO_AREA_DEFAULTS: return HandleDefaults(r, rest, place);
    default: return HandleArea(r, keyword, rest, place);
  }
}

// An if left open at the end of a file reaches into the including file; one
// left open at the end of the configuration runs to its end.
int ReadAll(Reader* r) {
  while (!r->files.empty()) {
    std::string_view line;
    if (!NextLine(&r->files.back(), &line)) {
      r->files.pop_back();
    } else if (HandleLine(r, line) != 0) {
      return 1;
    }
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
