// The registry as three text files in the registry editor's export format.
//
// Each hive is a tree in memory, loaded from "<hive>.reg" whenever the file
// differs from the one last loaded (device, inode, size, modification time;
// the loaded file is kept open so its inode cannot be reused by a later
// version). Every change runs under an exclusive flock on "<hive>.lock":
// reload if another process changed the file, apply the change, write
// "<hive>.reg.tmp", fsync it and rename it over the hive. Only the lock holder
// writes the temporary file, so one left by a crash is simply overwritten.
//
// Subkeys enumerate in case-insensitive alphabetical order (as on Windows);
// values in the order they were first set.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"
#include "win32/registry.h"

// A handle from RegOpenKeyExW or RegCreateKeyExW: the hive index and the key's path as stored,
// valid only while it is in Registry::handles.
struct HKEY__ {
  int hive;
  std::vector<std::u16string> path;  // names as stored, from the hive's root
};

namespace {

// The first non-blank line of every hive file must equal this; Serialize writes it first.
constexpr const char *kHeader = "Windows Registry Editor Version 5.00";
constexpr int kHiveCount = 3;
// Ordered to match HiveOf's indexes; each name is also the hive's first path component and its
// file name.
constexpr const char *kHiveNames[kHiveCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
// The per-name limit checked both for API paths in SplitPath and for key lines in Parse.
constexpr size_t kMaxKeyNameLength = 255;

// ---- The tree ---------------------------------------------------------------------

std::u16string Fold(std::u16string_view name) {
  // Only ASCII A to Z are lowered, so "Software" and "SOFTWARE" match but non-ASCII letters
  // compare exactly.
  std::u16string folded(name);
  for (char16_t &c : folded)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
  return folded;
}

// folded caches Fold(name) for case-insensitive lookup; data holds the value's bytes as stored.
struct Value {
  std::u16string name;
  std::u16string folded;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A node of the hive tree; it owns its subkeys, so removing one frees its whole subtree.
struct Key {
  std::u16string name;
  std::u16string folded;
  std::vector<std::unique_ptr<Key>> children;  // sorted by folded name
  std::vector<Value> values;                   // in the order first set

  // Binary search on the folded name, which works because children stays sorted by it.
  Key *Child(std::u16string_view name) {
    std::u16string f = Fold(name);
    auto it = std::lower_bound(children.begin(), children.end(), f,
                               [](const std::unique_ptr<Key> &k, const std::u16string &n) { return k->folded < n; });
    // lower_bound gives the first child not less than the name, so equality still has to be
    // checked.
    return it != children.end() && (*it)->folded == f ? it->get() : nullptr;
  }
  // Does not look for an existing child; callers call Child first so that no two children share a
  // folded name.
  Key *AddChild(std::u16string_view name) {
    auto key = std::make_unique<Key>();
    key->name = name;
    key->folded = Fold(name);
    auto it = std::lower_bound(children.begin(), children.end(), key->folded,
                               [](const std::unique_ptr<Key> &k, const std::u16string &n) { return k->folded < n; });
    return children.insert(it, std::move(key))->get();
  }
  bool RemoveChild(std::u16string_view name) {
    std::u16string f = Fold(name);
    // A linear scan by folded name; the sort order is unaffected by removing one entry.
    auto it = std::find_if(children.begin(), children.end(), [&](const auto &k) { return k->folded == f; });
    if (it == children.end()) return false;
    children.erase(it);
    return true;
  }
  // Linear and case-insensitive; values keep the order in which they were first set.
  Value *FindValue(std::u16string_view name) {
    std::u16string f = Fold(name);
    for (Value &v : values)
      if (v.folded == f) return &v;
    return nullptr;
  }
};

// ---- Text form ----------------------------------------------------------------------

void AppendEscaped(std::string *out, std::u16string_view text) {
  // Converts to UTF-8 and escapes only backslash and quote, the two escapes ParseQuoted accepts.
  out->push_back('"');
  for (char c : WideToUtf8(text)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// A REG_SZ goes out as a quoted string when that reads back to the same bytes.
bool QuotableString(const std::vector<BYTE> &data, std::u16string *text) {
  // Needs an even number of bytes, at least 2, ending in a zero code unit: "ab" stored as 6 bytes
  // qualifies, 5 bytes does not.
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s(data.size() / 2, 0);
  std::memcpy(s.data(), data.data(), data.size());
  if (s.back() != 0) return false;
  s.pop_back();
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    // An embedded NUL, a line break or an unpaired surrogate could not survive the quoted one-line
    // form, so such a string is written as hex.
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  *text = std::move(s);
  return true;
}

// Hex bytes wrapped like the registry editor's: lines under 80 columns
// continued with a backslash and two spaces of indent.
void AppendHex(std::string *out, size_t lineStart, const std::vector<BYTE> &data) {
  // lineStart is the output offset where the current line began; a line is wrapped after a comma
  // once it has reached 76 columns.
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 15]);
    if (i + 1 < data.size()) {
      out->push_back(',');
      if (out->size() - lineStart >= 76) {
        out->append("\\\n  ");
        // The new line starts at its two-space indent, so the indent counts toward that line's
        // width.
        lineStart = out->size() - 2;
      }
    }
  }
}

void AppendValue(std::string *out, const Value &v) {
  // Captured before the name is written, so a long name leaves less room for hex on the first
  // line.
  size_t lineStart = out->size();
  if (v.name.empty())
    out->push_back('@');
  else
    AppendEscaped(out, v.name);
  out->push_back('=');
  std::u16string text;
  // A quotable REG_SZ is written as "text", a 4-byte REG_DWORD as dword: with eight hex digits (1
  // gives dword:00000001), anything else as hex.
  if (v.type == REG_SZ && QuotableString(v.data, &text)) {
    AppendEscaped(out, text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[20];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out->append(buf);
  } else {
    char buf[24];
    // REG_BINARY is plain hex:, other types carry their number in hex, so type 7 is written
    // hex(7):.
    if (v.type == REG_BINARY)
      std::snprintf(buf, sizeof buf, "hex:");
    else
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out->append(buf);
    AppendHex(out, lineStart, v.data);
  }
  out->push_back('\n');
}

void AppendKey(std::string *out, const std::string &path, const Key &key, bool isRoot) {
  // The hive's own section is written only when the root has values; every other key gets a
  // section even when empty, so empty keys survive a reload.
  if (!isRoot || !key.values.empty()) {
    out->append("\n[").append(path).append("]\n");
    for (const Value &v : key.values) AppendValue(out, v);
  }
  // Children are written in their sorted order, each path built by joining names with a backslash.
  for (const auto &child : key.children) AppendKey(out, path + "\\" + WideToUtf8(child->name), *child, false);
}

std::string Serialize(int hive, const Key &root) {
  std::string out = kHeader;
  out.push_back('\n');
  AppendKey(&out, kHiveNames[hive], root, true);
  return out;
}

// line is the 1-based physical line where the failing logical line started.
struct ParseError {
  int line;
  std::string reason;
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads a quoted string at text[*pos] (which is '"'); only \\ and \" are escapes.
bool ParseQuoted(const std::string &text, size_t *pos, std::u16string *out) {
  // Collects raw UTF-8 bytes and converts them once the closing quote is found; *pos then points
  // just past that quote.
  std::string raw;
  size_t i = *pos + 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      *out = Utf8ToWide(raw);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return false;
      c = text[++i];
    }
    raw.push_back(c);
  }
  return false;
}

// An empty or all-blank list gives zero bytes; items are one or two hex digits separated by
// commas: "0a, ff" gives 0x0a 0xff.
bool ParseHexBytes(std::string_view text, std::vector<BYTE> *out) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skipSpace();
  if (i == text.size()) return true;
  for (;;) {
    skipSpace();
    size_t start = i;
    while (i < text.size() && IsHex(text[i]) && i - start < 2) ++i;
    // A missing item fails the list, so a trailing comma such as "0a," is refused.
    if (i == start) return false;
    out->push_back(static_cast<BYTE>(std::stoi(std::string(text.substr(start, i - start)), nullptr, 16)));
    skipSpace();
    if (i == text.size()) return true;
    // "abc" fails here: "ab" is read as one byte and the 'c' that follows is not a comma.
    if (text[i++] != ',') return false;
  }
}

// pos points just after the '=' of the value line.
bool ParseValueData(const std::string &text, size_t pos, Value *v) {
  std::string_view rest = std::string_view(text).substr(pos);
  auto onlySpace = [](std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; };
  if (!rest.empty() && rest[0] == '"') {
    std::u16string s;
    // Anything but blanks after the closing quote fails the value.
    if (!ParseQuoted(text, &pos, &s) || !onlySpace(std::string_view(text).substr(pos))) return false;
    v->type = REG_SZ;
    // The string is stored with its terminator: "ab" becomes 6 bytes.
    v->data.resize((s.size() + 1) * 2);
    std::memcpy(v->data.data(), s.c_str(), v->data.size());
    return true;
  }
  if (rest.substr(0, 6) == "dword:") {
    std::string_view digits = rest.substr(6);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    // One to eight hex digits, so the number always fits in 32 bits.
    if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), IsHex)) return false;
    uint32_t d = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
    v->type = REG_DWORD;
    v->data.resize(4);
    std::memcpy(v->data.data(), &d, 4);
    return true;
  }
  if (rest.substr(0, 4) == "hex:") {
    v->type = REG_BINARY;
    return ParseHexBytes(rest.substr(4), &v->data);
  }
  if (rest.substr(0, 4) == "hex(") {
    size_t close = rest.find("):");
    // The type needs one to eight hex digits: close of 4 means "hex():", and past 12 means more
    // than eight digits.
    if (close == std::string_view::npos || close == 4 || close > 12) return false;
    std::string_view digits = rest.substr(4, close - 4);
    if (!std::all_of(digits.begin(), digits.end(), IsHex)) return false;
    v->type = static_cast<DWORD>(std::stoul(std::string(digits), nullptr, 16));
    return ParseHexBytes(rest.substr(close + 2), &v->data);
  }
  return false;
}

// The registry editor exports UTF-16LE with a BOM; such a file is read as its
// UTF-8 equivalent (a lone surrogate becomes U+FFFD). False for an odd length.
bool Utf16LeToUtf8(std::string_view bytes, std::string *out) {
  // An odd byte count cannot be split into 16-bit units, so the file is rejected.
  if (bytes.size() % 2 != 0) return false;
  std::u16string wide(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  *out = WideToUtf8(wide);
  return true;
}

bool Parse(int hive, const std::string &raw, Key *root, ParseError *error) {
  std::vector<std::string> lines;
  std::vector<int> numbers;  // first physical line of each logical line
  size_t pos = 0;
  int physical = 0;
  std::string converted;
  // An FF FE byte-order mark selects UTF-16LE; otherwise a UTF-8 mark is skipped and the bytes are
  // taken as UTF-8.
  const bool utf16 = raw.compare(0, 2, "\xFF\xFE") == 0;
  if (utf16 && !Utf16LeToUtf8(std::string_view(raw).substr(2), &converted)) {
    *error = {1, "UTF-16 file of an odd number of bytes"};
    return false;
  }
  if (!utf16 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  const std::string &content = utf16 ? converted : raw;
  std::string pending;
  int pendingLine = 0;
  // First pass: split the content into logical lines, joining each backslash-continued line with
  // the ones that follow.
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    ++physical;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A logical line is numbered by its first physical line, for the error messages.
    if (pending.empty()) pendingLine = physical;
    // Continuation lines lose their leading indent before being joined.
    if (!pending.empty()) line.erase(0, std::min(line.size(), line.find_first_not_of(" \t")));
    // A backslash at the end continues a hex list on the next line.
    size_t last = line.find_last_not_of(" \t");
    bool continues = last != std::string::npos && line[last] == '\\';
    if (continues) {
      // The backslash and any blanks after it are dropped; what comes before it is kept for the
      // joined line.
      pending += line.substr(0, last);
      continue;
    }
    lines.push_back(pending + line);
    numbers.push_back(pendingLine);
    pending.clear();
  }
  // A file that ends while a line is still being continued is refused.
  if (!pending.empty()) {
    *error = {pendingLine, "continuation at end of file"};
    return false;
  }

  // Blank lines before the header are skipped, and trailing blanks on the header are tolerated.
  size_t i = 0;
  while (i < lines.size() && lines[i].find_first_not_of(" \t") == std::string::npos) ++i;
  std::string header = i < lines.size() ? lines[i] : std::string();
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.pop_back();
  if (header != kHeader) {
    *error = {i < lines.size() ? numbers[i] : 1, "missing header \"" + std::string(kHeader) + "\""};
    return false;
  }
  // Second pass: walk the logical lines after the header, with current as the key the following
  // values belong to.
  const std::string hiveName = kHiveNames[hive];
  Key *current = nullptr;
  for (++i; i < lines.size(); ++i) {
    std::string line = lines[i];
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Lines starting with ';' are comments.
    if (line[0] == ';') continue;
    if (line[0] == '[') {
      // Needs at least one character between the brackets; the "[-...]" form is refused.
      if (line.back() != ']' || line.size() < 3 || line[1] == '-') {
        *error = {numbers[i], "bad key line"};
        return false;
      }
      std::u16string path = Utf8ToWide(line.substr(1, line.size() - 2));
      std::vector<std::u16string> parts;
      size_t start = 0;
      for (;;) {
        size_t slash = path.find(u'\\', start);
        parts.push_back(path.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start));
        if (slash == std::u16string::npos) break;
        start = slash + 1;
      }
      // The first path component must name this hive, compared case-insensitively.
      if (Fold(parts[0]) != Fold(Utf8ToWide(hiveName))) {
        *error = {numbers[i], "key outside " + hiveName};
        return false;
      }
      // Each key line starts again at the root and creates missing keys, so repeated sections for
      // one key merge.
      current = root;
      for (size_t p = 1; p < parts.size(); ++p) {
        // An empty component, as from "[HKEY_CURRENT_USER\a\]", or an over-long one fails the
        // file.
        if (parts[p].empty() || parts[p].size() > kMaxKeyNameLength) {
          *error = {numbers[i], "bad key name"};
          return false;
        }
        Key *child = current->Child(parts[p]);
        current = child ? child : current->AddChild(parts[p]);
      }
      continue;
    }
    if (line[0] == '@' || line[0] == '"') {
      if (!current) {
        *error = {numbers[i], "value before the first key"};
        return false;
      }
      // A value line is either @= for the default value or "name"= followed by its data.
      Value v;
      size_t p = 0;
      if (line[0] == '@') {
        p = 1;
      } else if (!ParseQuoted(line, &p, &v.name)) {
        *error = {numbers[i], "bad value name"};
        return false;
      }
      if (p >= line.size() || line[p] != '=' || !ParseValueData(line, p + 1, &v)) {
        *error = {numbers[i], "bad value"};
        return false;
      }
      v.folded = Fold(v.name);
      // A later line for the same name replaces the earlier value but keeps its place in the
      // order.
      if (Value *existing = current->FindValue(v.name))
        *existing = std::move(v);
      else
        current->values.push_back(std::move(v));
      continue;
    }
    *error = {numbers[i], "unexpected line"};
    // Any other line, including a stray hex continuation, fails the whole file.
    return false;
  }
  return true;
}

// ---- Hive files --------------------------------------------------------------------

struct Stamp {
  // exists is false when the file was missing; the other fields identify the file version that was
  // read.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // The nanoseconds are compared too, so two writes within one second still differ when the file
  // system records them.
  bool operator==(const Stamp &o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Built from a stat result, so the stamp always has exists set.
Stamp StampOf(const struct stat &st) { return Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// One hive's in-memory tree and what it was loaded from; all fields are accessed only under
// Registry::lock.
struct Hive {
  // True once root reflects the file named by stamp, or a missing file.
  bool loaded = false;
  Stamp stamp;
  int fd = -1;  // the loaded file, held open so that its inode is not reused
  // The result of the last load; ERROR_REGISTRY_CORRUPT is remembered so the file is not parsed
  // again until it changes.
  LONG error = ERROR_SUCCESS;
  // An empty key with no name serves as the hive root.
  std::unique_ptr<Key> root = std::make_unique<Key>();

  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
    loaded = false;
    stamp = Stamp();
    error = ERROR_SUCCESS;
    root = std::make_unique<Key>();
  }
};

// Process-wide state; lock serializes every registry call in this process, while the flock in
// Mutate serializes writers across processes.
struct Registry {
  std::mutex lock;
  std::string dir;
  Hive hives[kHiveCount];
  // Every handle given out and not yet closed; Resolve refuses any other pointer before reading
  // through it.
  std::set<HKEY> handles;
};

Registry &State() {
  // Never freed, so registry calls keep working during static destruction.
  static auto *state = new Registry;
  return *state;
}

std::string DirectoryPath() {
  // The first non-empty choice wins: an explicit override variable, then XDG_CONFIG_HOME, then
  // HOME, then the password entry's home, then /tmp.
  if (const char *dir = std::getenv("TRELLANT_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/trellant/registry";
  const char *home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd *pw = getpwuid(getuid());
    home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.config/trellant/registry";
}

// For example, "<dir>/HKEY_CURRENT_USER.reg".
std::string HivePath(int hive) { return State().dir + "/" + kHiveNames[hive] + ".reg"; }

// Follows the registry folder named by the environment; tests switch it.
void SyncDirectory() {
  // Called at the start of each API call under the state lock.
  Registry &r = State();
  std::string dir = DirectoryPath();
  if (dir == r.dir) return;
  r.dir = dir;
  // Switching folders drops every loaded tree; open handles keep their paths and are then resolved
  // against the new folder's files.
  for (Hive &h : r.hives) h.Reset();
}

// Appends the whole file to content, retrying reads interrupted by signals.
bool ReadAll(int fd, std::string *content) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(buffer, static_cast<size_t>(n));
  }
}

// Brings the hive up to date with its file. Called with the state lock held.
LONG Refresh(int index) {
  // Must be called with the state lock held; the result is the hive's load status, not a change
  // count.
  Hive &hive = State().hives[index];
  std::string path = HivePath(index);
  struct stat st;
  // A missing file or folder means an empty hive, not an error.
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return ERROR_CANTREAD;
    // The tree is reset only when it was never loaded or was loaded from a file that has since
    // gone, so an empty hive is not rebuilt on every call.
    if (!hive.loaded || hive.stamp.exists) {
      hive.Reset();
      hive.loaded = true;
    }
    return ERROR_SUCCESS;
  }
  // An unchanged stamp returns the cached result, a remembered corruption error included.
  if (hive.loaded && hive.stamp == StampOf(st)) return hive.error;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file deleted between stat and open is retried, which then takes the missing-file branch.
  if (fd < 0) return errno == ENOENT ? Refresh(index) : ERROR_CANTREAD;
  std::string content;
  // fstat on the open descriptor, so the stamp describes the file actually read and not whatever
  // the path named at the earlier stat.
  if (fstat(fd, &st) != 0 || !ReadAll(fd, &content)) {
    close(fd);
    return ERROR_CANTREAD;
  }
  auto root = std::make_unique<Key>();
  ParseError error;
  bool ok = Parse(index, content, root.get(), &error);
  // Reset closes the descriptor of the previous version before the new one is kept.
  hive.Reset();
  hive.loaded = true;
  hive.stamp = StampOf(st);
  hive.fd = fd;
  // On failure the hive is loaded but empty with ERROR_REGISTRY_CORRUPT; every call returns that
  // until the file changes.
  if (ok) {
    hive.root = std::move(root);
  } else {
    std::fprintf(stderr, "registry: %s line %d: %s\n", path.c_str(), error.line, error.reason.c_str());
    hive.error = ERROR_REGISTRY_CORRUPT;
  }
  return hive.error;
}

bool MakeDirectories(const std::string &dir) {
  struct stat st;
  // An existing non-directory fails instead of being replaced.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // Parents are created first, recursively, up to the first one that already exists.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash))) return false;
  // EEXIST is accepted since another process may create the folder at the same moment.
  return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs `change` on the up-to-date hive under the hive's file lock and writes
// the result when it reports a change. Called with the state lock held.
LONG Mutate(int index, const std::function<LONG(Key *root, bool *changed)> &change) {
  // Must be called with the state lock held; change sets *changed only when it altered the tree,
  // and nothing is written otherwise.
  Registry &r = State();
  Hive &hive = r.hives[index];
  if (!MakeDirectories(r.dir)) return ERROR_CANTWRITE;
  std::string lockPath = r.dir + "/" + kHiveNames[index] + ".lock";
  // The lock lives in its own file because the hive file is replaced by rename, which would give
  // it a new inode.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return ERROR_CANTWRITE;
  // Blocks until other processes release the hive; only signal interruptions are retried.
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return ERROR_CANTWRITE;
    }
  }
  // Reloaded under the file lock, so the change applies to the latest version another process
  // wrote.
  LONG rc = Refresh(index);
  bool changed = false;
  // The change never runs after a failed load, so a corrupt or unreadable hive file is never
  // overwritten.
  if (rc == ERROR_SUCCESS) rc = change(hive.root.get(), &changed);
  if (rc == ERROR_SUCCESS && changed) {
    std::string text = Serialize(index, *hive.root);
    std::string path = HivePath(index);
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    // fstat before the rename, so the stamp taken from the temporary file matches the hive file
    // the rename creates.
    bool ok = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0 && fstat(fd, &st) == 0 &&
              rename(temp.c_str(), path.c_str()) == 0;
    if (ok) {
      // Syncing the folder makes the rename itself durable.
      int dirFd = open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
      }
      // After the rename the temporary file's descriptor is the hive file, so it replaces the old
      // one as the held-open copy.
      if (hive.fd >= 0) close(hive.fd);
      hive.fd = fd;
      hive.stamp = StampOf(st);
    } else {
      if (fd >= 0) close(fd);
      unlink(temp.c_str());
      // Without Reset the next Refresh would trust the stamp and keep a tree the file never
      // received.
      hive.Reset();  // the change did not reach the file: forget it
      rc = ERROR_CANTWRITE;
    }
  }
  // Released only after the stamp is updated, so this process never reloads its own write.
  flock(lockFd, LOCK_UN);
  close(lockFd);
  return rc;
}

// ---- Keys ---------------------------------------------------------------------------

int HiveOf(HKEY key) {
  // Only the three predefined handles map to a hive; every other handle gives -1.
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_CURRENT_USER) return 1;
  if (key == HKEY_LOCAL_MACHINE) return 2;
  return -1;
}

// Splits "a\b\c"; a trailing backslash is allowed, empty names are not.
LONG SplitPath(LPCWSTR subKey, std::vector<std::u16string> *parts) {
  // A null or empty subkey adds no parts, naming the handle's own key.
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::u16string_view path(subKey);
  // One trailing backslash is dropped: "a\b\" gives a, b, while "a\\b" or "\a" contains an empty
  // name and fails with ERROR_BAD_PATHNAME.
  if (path.back() == u'\\') path.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find(u'\\', start);
    std::u16string_view part = path.substr(start, slash == std::u16string_view::npos ? path.npos : slash - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    // Line breaks are refused because the text form keeps each key name on one line.
    if (part.size() > kMaxKeyNameLength || part.find_first_of(u"\r\n") != part.npos) return ERROR_INVALID_PARAMETER;
    parts->emplace_back(part);
    if (slash == std::u16string_view::npos) return ERROR_SUCCESS;
    start = slash + 1;
  }
}

// A handle and its subkey, resolved to a hive and a full path from the hive's root.
struct Target {
  int hive = -1;
  size_t baseDepth = 0;  // how much of `path` the handle itself names
  std::vector<std::u16string> path;
};

// Resolves a handle and a subkey to a hive and a path. Called with the state lock held.
LONG Resolve(HKEY key, LPCWSTR subKey, Target *target) {
  // Must be called with the state lock held, since it reads the handle set.
  int hive = HiveOf(key);
  if (hive >= 0) {
    target->hive = hive;
  } else {
    // Handles not in the set, closed ones included, are refused before key is read through.
    if (!key || !State().handles.count(key)) return ERROR_INVALID_HANDLE;
    target->hive = key->hive;
    target->path = key->path;
  }
  // baseDepth is taken before the subkey's parts are appended, so path[0, baseDepth) names the
  // handle's own key.
  target->baseDepth = target->path.size();
  return SplitPath(subKey, &target->path);
}

// Walks `path`; with `create`, makes the missing keys. Null when missing.
Key *Walk(Key *root, const std::vector<std::u16string> &path, size_t depth, bool create, bool *created = nullptr) {
  // Walks the first depth names from root and returns null at the first missing key unless create
  // is set.
  Key *key = root;
  for (size_t i = 0; i < depth && key; ++i) {
    Key *child = key->Child(path[i]);
    if (!child && create) {
      child = key->AddChild(path[i]);
      // created is set only when a key was actually added, so an existing path leaves it as it
      // was.
      if (created) *created = true;
    }
    key = child;
  }
  return key;
}

// Replaces each name with its stored spelling: a key opened as "software" but stored as "Software"
// gives a handle holding "Software"; every key on the path must exist.
std::vector<std::u16string> CanonicalPath(Key *root, const std::vector<std::u16string> &path) {
  std::vector<std::u16string> names;
  Key *key = root;
  for (const std::u16string &part : path) {
    key = key->Child(part);
    names.push_back(key->name);
  }
  return names;
}

// Ownership of the handle passes to the caller, who releases it with RegCloseKey.
HKEY NewHandle(int hive, std::vector<std::u16string> path) {
  HKEY key = new HKEY__{hive, std::move(path)};
  State().handles.insert(key);
  return key;
}

// The key a handle names, or null when it is gone (ERROR_KEY_DELETED).
LONG OpenForRead(HKEY handle, LPCWSTR subKey, Key **key, Target *target) {
  // Must be called with the state lock held; target is filled even on failure, so a create can
  // reuse it.
  LONG rc = Resolve(handle, subKey, target);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Refresh(target->hive);
  if (rc != ERROR_SUCCESS) return rc;
  Key *root = State().hives[target->hive].root.get();
  // A missing handle key is ERROR_KEY_DELETED, a missing subkey ERROR_FILE_NOT_FOUND; creation
  // acts only on the second.
  if (!Walk(root, target->path, target->baseDepth, false)) return ERROR_KEY_DELETED;
  *key = Walk(root, target->path, target->path.size(), false);
  return *key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::vector<BYTE> ValueBytes(DWORD type, const BYTE *data, DWORD size) {
  // A 4-byte string "a\0b\0" becomes 6 bytes; odd-length string data and other types are stored
  // exactly as given.
  std::vector<BYTE> bytes(data, data + size);
  // Strings keep their terminator, so that every reader finds one.
  if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && bytes.size() % 2 == 0 &&
      (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0)) {
    bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

// type is reported even when only the size is asked for.
LONG CopyData(const Value &v, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (type) *type = v.type;
  DWORD size = static_cast<DWORD>(v.data.size());
  // Null data is a size query: only *cbData is filled.
  if (!data) {
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
  }
  if (!cbData) return ERROR_INVALID_PARAMETER;
  // Too small reports the size needed with ERROR_MORE_DATA and copies nothing.
  if (*cbData < size) {
    *cbData = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(data, v.data.data(), size);
  *cbData = size;
  return ERROR_SUCCESS;
}

// Copies a name into a buffer of *cch characters; *cch receives its length.
LONG CopyName(const std::u16string &name, LPWSTR buffer, LPDWORD cch) {
  // Unlike CopyData, a null buffer is an error rather than a size query.
  if (!buffer || !cch) return ERROR_INVALID_PARAMETER;
  // Room for the terminator is required, and *cch is left unchanged on ERROR_MORE_DATA.
  if (*cch <= name.size()) return ERROR_MORE_DATA;
  std::char_traits<char16_t>::copy(buffer, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

FILETIME HiveTime(int hive) {
  const Stamp &s = State().hives[hive].stamp;
  // The hive file's modification time, as Unix seconds shifted to the FILETIME epoch in
  // 100-nanosecond ticks; every key in a hive shares it, and a missing file gives 0.
  uint64_t t = s.exists ? (static_cast<uint64_t>(s.mtime.tv_sec) + 11644473600ull) * 10000000ull +
                              static_cast<uint64_t>(s.mtime.tv_nsec) / 100
                        : 0;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// A null name means the default value; names longer than 16383 characters or containing line
// breaks are refused.
bool ValidValueName(LPCWSTR name) {
  return !name || (std::u16string_view(name).find_first_of(u"\r\n") == std::u16string_view::npos &&
                   lstrlenW(name) <= 16383);
}

}  // namespace

// ---- The API ----------------------------------------------------------------------------

std::u16string RegistryDirectory() { return Utf8ToWide(DirectoryPath()); }

// The reserved, class, options, access and security arguments are not used.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *existing = nullptr;
  LONG rc = OpenForRead(key, subKey, &existing, &target);
  // Only a missing subkey leads to creation; a deleted handle key or a bad path is returned as it
  // is.
  if (rc == ERROR_FILE_NOT_FOUND) {
    bool created = false;
    rc = Mutate(target.hive, [&](Key *root, bool *changed) {
      if (!Walk(root, target.path, target.baseDepth, false)) return static_cast<LONG>(ERROR_KEY_DELETED);
      // created stays false when another process made the key after OpenForRead, and then nothing
      // is written.
      Walk(root, target.path, target.path.size(), true, &created);
      *changed = created;
      return static_cast<LONG>(ERROR_SUCCESS);
    });
    // The handle's path is read from the hive's current root, since Refresh inside Mutate may have
    // replaced the tree.
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  } else if (rc != ERROR_SUCCESS) {
    return rc;
  } else if (disposition) {
    *disposition = REG_OPENED_EXISTING_KEY;
  }
  *result = NewHandle(target.hive, CanonicalPath(r.hives[target.hive].root.get(), target.path));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  // Creates or opens with no disposition reported.
  return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

// The options and access arguments are not used.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *found = nullptr;
  // A failed open leaves *result null, as set above.
  LONG rc = OpenForRead(key, subKey, &found, &target);
  if (rc != ERROR_SUCCESS) return rc;
  *result = NewHandle(target.hive, CanonicalPath(r.hives[target.hive].root.get(), target.path));
  return ERROR_SUCCESS;
}

// Open with the full-access mask, which RegOpenKeyExW does not check.
LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) { return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result); }

LONG RegCloseKey(HKEY key) {
  // Predefined handles are never allocated, so closing one does nothing and succeeds.
  if (HiveOf(key) >= 0) return ERROR_SUCCESS;
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  // erase returns 0 for a handle already closed or never given out, so no pointer is deleted
  // twice.
  if (!key || !r.handles.erase(key)) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *k = nullptr;
  LONG rc = OpenForRead(key, nullptr, &k, &target);
  if (rc != ERROR_SUCCESS) return rc;
  // A null name reads the default value, stored under the empty name.
  const Value *v = k->FindValue(valueName ? valueName : u"");
  if (!v) return ERROR_FILE_NOT_FOUND;
  return CopyData(*v, type, data, cbData);
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE *data, DWORD cbData) {
  // Null data is allowed only with a size of zero; for a string type that stores just the 2-byte
  // terminator.
  if ((!data && cbData) || !ValidValueName(valueName)) return ERROR_INVALID_PARAMETER;
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  // Only the handle is resolved, with no subkey, so a value can be set only on an existing key.
  LONG rc = Resolve(key, nullptr, &target);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<BYTE> bytes = ValueBytes(type, data, cbData);
  std::u16string name = valueName ? valueName : u"";
  return Mutate(target.hive, [&](Key *root, bool *changed) {
    Key *k = Walk(root, target.path, target.path.size(), false);
    if (!k) return static_cast<LONG>(ERROR_KEY_DELETED);
    Value *v = k->FindValue(name);
    // Setting the same type and bytes again changes nothing and leaves the file untouched.
    if (v && v->type == type && v->data == bytes) return static_cast<LONG>(ERROR_SUCCESS);
    if (!v) {
      // New values go at the end, which keeps enumeration in first-set order.
      k->values.push_back(Value{name, Fold(name), type, {}});
      v = &k->values.back();
    }
    v->type = type;
    v->data = bytes;
    *changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// Sets the default value of subKey, creating the key when needed; the length argument is not used
// and the string's own length is taken instead.
LONG RegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD) {
  if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  LONG rc = Resolve(key, subKey, &target);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<BYTE> bytes(reinterpret_cast<const BYTE *>(data),
                          reinterpret_cast<const BYTE *>(data + lstrlenW(data) + 1));
  return Mutate(target.hive, [&](Key *root, bool *changed) {
    if (!Walk(root, target.path, target.baseDepth, false)) return static_cast<LONG>(ERROR_KEY_DELETED);
    // Passing changed as the created flag makes a newly made key count as a change even if the
    // value that follows is unchanged.
    Key *k = Walk(root, target.path, target.path.size(), true, changed);
    Value *v = k->FindValue(u"");
    if (v && v->type == REG_SZ && v->data == bytes) return static_cast<LONG>(ERROR_SUCCESS);
    if (!v) {
      k->values.push_back(Value{u"", u"", REG_SZ, {}});
      v = &k->values.back();
    }
    v->type = REG_SZ;
    v->data = bytes;
    *changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  LONG rc = Resolve(key, nullptr, &target);
  if (rc != ERROR_SUCCESS) return rc;
  // Folded once, outside the change, for the case-insensitive match inside it.
  std::u16string folded = Fold(valueName ? valueName : u"");
  return Mutate(target.hive, [&](Key *root, bool *changed) {
    Key *k = Walk(root, target.path, target.path.size(), false);
    if (!k) return static_cast<LONG>(ERROR_KEY_DELETED);
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](const Value &v) { return v.folded == folded; });
    // A missing value is an error, and the hive file is not rewritten.
    if (it == k->values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    k->values.erase(it);
    *changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

namespace {

// Deletes the key at target.path (whole subtree when `tree`).
LONG DeleteKey(HKEY key, LPCWSTR subKey, bool tree) {
  // Shared by RegDeleteKeyW and RegDeleteTreeW under the state lock.
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  LONG rc = Resolve(key, subKey, &target);
  if (rc != ERROR_SUCCESS) return rc;
  return Mutate(target.hive, [&](Key *root, bool *changed) {
    // The handle's own key must still exist before its subkey is looked up.
    if (!Walk(root, target.path, target.baseDepth, false)) return static_cast<LONG>(ERROR_KEY_DELETED);
    Key *k = Walk(root, target.path, target.path.size(), false);
    if (!k) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (tree && target.path.size() == target.baseDepth) {
      // RegDeleteTree without a subkey empties the key but keeps it.
      *changed = !k->children.empty() || !k->values.empty();
      k->children.clear();
      k->values.clear();
      return static_cast<LONG>(ERROR_SUCCESS);
    }
    // The hive root can never be deleted, and a plain delete refuses a key that still has subkeys.
    if (target.path.empty() || (!tree && !k->children.empty())) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    // The parent exists because the key itself was found along the same path.
    Key *parent = Walk(root, target.path, target.path.size() - 1, false);
    // Removing the child frees its subtree; handles opened into it later get ERROR_KEY_DELETED.
    parent->RemoveChild(target.path.back());
    *changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

}  // namespace

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // An empty subkey deletes the handle's own key, when it has no subkeys.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false);
}

// A null subkey empties the handle's key rather than deleting it.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) { return DeleteKey(key, subKey, true); }

// The index counts into the sorted subkeys, which are re-read on each call, so a change between
// calls shifts the indexes.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR cls, LPDWORD cchClass,
                   FILETIME *lastWrite) {
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *k = nullptr;
  LONG rc = OpenForRead(key, nullptr, &k, &target);
  if (rc != ERROR_SUCCESS) return rc;
  if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
  rc = CopyName(k->children[index]->name, name, cchName);
  if (rc != ERROR_SUCCESS) return rc;
  // Keys have no class, so the class is reported as an empty string.
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  if (lastWrite) *lastWrite = HiveTime(target.hive);
  return ERROR_SUCCESS;
}

LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName) {
  // cchName is a local copy, so the length written back by RegEnumKeyExW is discarded.
  return RegEnumKeyExW(key, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD cbData) {
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *k = nullptr;
  LONG rc = OpenForRead(key, nullptr, &k, &target);
  if (rc != ERROR_SUCCESS) return rc;
  // Values enumerate in the order they were first set.
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value &v = k->values[index];
  // The name is copied first; when its buffer is too small, the data is not copied either.
  rc = CopyName(v.name, valueName, cchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  return CopyData(v, type, data, cbData);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                      LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptor, FILETIME *lastWrite) {
  Registry &r = State();
  std::lock_guard<std::mutex> lock(r.lock);
  SyncDirectory();
  Target target;
  Key *k = nullptr;
  LONG rc = OpenForRead(key, nullptr, &k, &target);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD longestKey = 0, longestName = 0, largestValue = 0;
  // Lengths are in characters without a terminator; value sizes are in bytes.
  for (const auto &child : k->children) longestKey = std::max<DWORD>(longestKey, child->name.size());
  for (const Value &v : k->values) {
    longestName = std::max<DWORD>(longestName, v.name.size());
    largestValue = std::max<DWORD>(largestValue, v.data.size());
  }
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(k->children.size());
  if (maxSubKeyLen) *maxSubKeyLen = longestKey;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(k->values.size());
  if (maxValueNameLen) *maxValueNameLen = longestName;
  if (maxValueLen) *maxValueLen = largestValue;
  // No security descriptors are kept, so their size is always reported as zero.
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWrite) *lastWrite = HiveTime(target.hive);
  return ERROR_SUCCESS;
}
