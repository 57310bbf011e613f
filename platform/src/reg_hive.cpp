#include "reg_hive.h"

#include <algorithm>
#include <cstdio>

#include "platform/unicode.h"
#include "base/byte_reader.h"

namespace platform::registry {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// A file we write says so after its header and ends with kEndLine, so that a copy cut off
// anywhere is told from a whole one; regedit reads both as comments. A file without the
// notice (written before, or by hand) has no end to check.
constexpr std::string_view kWholeNotice = "; Written whole: a copy without the closing line \"; end of hive\" was cut off.";
constexpr std::string_view kEndLine = "; end of hive";
constexpr size_t kBytesPerHexLine = 25;  // regedit wraps long hex data the same way

std::string utf8(std::u16string_view text) { return unicode::utf16ToUtf8(text); }

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A REG_SZ is written as a quoted text only when that text reads back to the same bytes.
bool plainString(const Value& v, std::string& text) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  std::u16string units(v.data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
  if (units.back() != 0) return false;
  units.pop_back();
  for (char16_t u : units)
    if (u == 0 || u == u'\r' || u == u'\n') return false;
  text = utf8(units);
  return unicode::utf8ToUtf16(text) == units;
}

void appendHex(std::string& out, const std::vector<uint8_t>& data) {
  char pair[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
    if (i + 1 == data.size()) break;
    out += ',';
    if ((i + 1) % kBytesPerHexLine == 0) out += "\\\n  ";
  }
}

void appendValue(std::string& out, const Value& v) {
  out += v.name.empty() ? std::string("@") : quotedText(utf8(v.name));
  out += '=';
  std::string text;
  if (plainString(v, text)) {
    out += quotedText(text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    const uint32_t n = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | uint32_t{v.data[3]} << 24;
    char digits[16];
    std::snprintf(digits, sizeof digits, "dword:%08x", n);
    out += digits;
  } else {
    if (v.type == REG_BINARY) {
      out += "hex:";
    } else {
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
      out += prefix;
    }
    appendHex(out, v.data);
  }
  out += '\n';
}

void appendKey(std::string& out, const Key& key, const std::string& path) {
  out += '[' + path + "]\n";
  for (const auto& v : key.values) appendValue(out, v);
  out += '\n';
  for (const auto& sub : key.subkeys) appendKey(out, *sub, path + '\\' + utf8(sub->name));
}

struct LogicalLine {
  size_t number;  // the file's line (from 1) on which it begins
  std::string text;
};

// Splits the text into logical lines: CR LF or LF ends a line, and a line ending in "\"
// (wrapped hex data) continues on the next one with its leading blanks dropped. Nothing
// when the text ends inside a continued line.
std::optional<std::vector<LogicalLine>> logicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::string current;
  bool continuing = false;
  size_t number = 0, first = 1;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (continuing) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    } else {
      first = number;
    }
    current += line;
    continuing = current.ends_with('\\');
    if (continuing) {
      current.pop_back();
      continue;
    }
    lines.push_back({first, std::move(current)});
    current.clear();
  }
  if (continuing) return std::nullopt;
  return lines;
}

bool readQuoted(base::ByteReader& c, std::string& out) {
  base::ByteReader work = c;
  if (!work.skipPrefix("\"")) return false;
  std::string text;
  uint8_t ch;
  for (;;) {
    if (!work.u8(ch)) return false;
    if (ch == '"') break;
    if (ch == '\\') {
      if (!work.u8(ch) || (ch != '\\' && ch != '"')) return false;
    }
    text += static_cast<char>(ch);
  }
  c = work;
  out = std::move(text);
  return true;
}

bool readHexList(base::ByteReader& c, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  uint32_t b;
  while (!c.atEnd()) {
    if (!c.fixedHexDigits(2, b)) return false;
    bytes.push_back(static_cast<uint8_t>(b));
    if (!c.atEnd() && (!c.skipPrefix(",") || c.atEnd())) return false;
  }
  out = std::move(bytes);
  return true;
}

std::vector<uint8_t> utf16leWithTerminator(std::string_view text) {
  const std::u16string units = unicode::utf8ToUtf16(text);
  std::vector<uint8_t> data;
  data.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    data.push_back(static_cast<uint8_t>(u & 0xFF));
    data.push_back(static_cast<uint8_t>(u >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// The value's data; why names what is wrong when it is not valid.
bool readData(base::ByteReader& c, Value& v, const char*& why) {
  std::string text;
  if (base::ByteReader probe = c; probe.skipPrefix("\"")) {
    why = "its text is not closed or holds an escape other than \\\\ and \\\"";
    if (!readQuoted(c, text)) return false;
    v.type = REG_SZ;
    v.data = utf16leWithTerminator(text);
    why = "something follows its closing quote";
    return c.atEnd();
  }
  uint32_t n;
  if (c.skipPrefix("dword:")) {
    why = "its dword is not exactly eight hex digits";
    if (!c.fixedHexDigits(8, n) || !c.atEnd()) return false;
    v.type = REG_DWORD;
    v.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 24)};
    return true;
  }
  why = "its hex data is not pairs of hex digits separated by commas";
  if (c.skipPrefix("hex:")) {
    v.type = REG_BINARY;
    return readHexList(c, v.data);
  }
  if (c.skipPrefix("hex(")) {
    uint64_t type;
    why = "its hex type is not a hex number closed by \"):\"";
    if (!c.hexNumber(UINT32_MAX, type) || !c.skipPrefix("):")) return false;
    v.type = static_cast<uint32_t>(type);
    why = "its hex data is not pairs of hex digits separated by commas";
    return readHexList(c, v.data);
  }
  why = "its data is none of a quoted text, dword: or hex:";
  return false;
}

bool readValueLine(std::string_view line, Key& key, const char*& why) {
  base::ByteReader c(line);
  Value v;
  std::string name;
  if (!c.skipPrefix("@")) {
    why = "it is neither a key in brackets nor a value with a quoted name or @";
    if (!readQuoted(c, name) || name.empty()) return false;
    v.name = unicode::utf8ToUtf16(name);
  }
  why = "no = follows the value's name";
  if (!c.skipPrefix("=") || !readData(c, v, why)) return false;
  key.setValue(v.name, v.type, std::move(v.data));
  return true;
}

// "[HIVE\a\b]" to the key a\b, created with its parents as needed.
Key* readKeyLine(std::string_view line, std::string_view hiveName, Key& root) {
  if (!line.starts_with('[') || !line.ends_with(']')) return nullptr;
  std::string_view path = line.substr(1, line.size() - 2);
  if (!path.starts_with(hiveName)) return nullptr;
  path.remove_prefix(hiveName.size());
  Key* key = &root;
  for (size_t depth = 0; !path.empty(); ++depth) {
    if (path.front() != '\\' || depth == kMaxKeyDepth) return nullptr;
    path.remove_prefix(1);
    const size_t end = std::min(path.find('\\'), path.size());
    if (end == 0) return nullptr;
    bool created;
    key = &key->childOrAdd(unicode::utf8ToUtf16(path.substr(0, end)), created);
    path.remove_prefix(end);
  }
  return key;
}

// The line after the header is our notice: the file was written to end with kEndLine.
bool saysWrittenWhole(const std::vector<LogicalLine>& lines) {
  auto it = std::find_if(lines.begin(), lines.end(), [](const LogicalLine& l) { return l.text == kHeader; });
  return it != lines.end() && ++it != lines.end() && it->text == kWholeNotice;
}

bool endsWithClosingLine(const std::vector<LogicalLine>& lines) {
  auto last = std::find_if(lines.rbegin(), lines.rend(), [](const LogicalLine& l) { return !l.text.empty(); });
  return last != lines.rend() && last->text == kEndLine;
}

std::unique_ptr<Key> damaged(HiveDamage* out, size_t line, std::string what) {
  if (out != nullptr) *out = HiveDamage{line, std::move(what)};
  return nullptr;
}

}  // namespace

char16_t foldUnit(char16_t u) {
  if (u >= u'a' && u <= u'z') return u - 0x20;
  if (u < 0xE0) return u;
  if (u <= 0xFE) return u == 0xF7 ? u : u - 0x20;  // Latin-1 letters, not the division sign
  if (u == 0xFF) return 0x178;
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return u - 0x20;  // Greek
  if (u >= 0x430 && u <= 0x44F) return u - 0x20;                // Cyrillic
  if (u >= 0x450 && u <= 0x45F) return u - 0x50;
  if (u >= 0xFF41 && u <= 0xFF5A) return u - 0x20;  // full-width Latin
  return u;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldUnit(a[i]) != foldUnit(b[i])) return false;
  return true;
}

bool nameLess(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = foldUnit(a[i]), y = foldUnit(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Key* Key::child(std::u16string_view childName) const {
  for (const auto& sub : subkeys)
    if (sameName(sub->name, childName)) return sub.get();
  return nullptr;
}

Key& Key::childOrAdd(std::u16string_view childName, bool& created) {
  created = false;
  if (Key* existing = child(childName)) return *existing;
  auto sub = std::make_unique<Key>();
  sub->name = childName;
  const auto at = std::lower_bound(subkeys.begin(), subkeys.end(), childName,
                                   [](const auto& k, std::u16string_view n) { return nameLess(k->name, n); });
  created = true;
  return **subkeys.insert(at, std::move(sub));
}

bool Key::removeChild(std::u16string_view childName) {
  const auto it = std::find_if(subkeys.begin(), subkeys.end(),
                               [&](const auto& k) { return sameName(k->name, childName); });
  if (it == subkeys.end()) return false;
  subkeys.erase(it);
  return true;
}

const Value* Key::value(std::u16string_view valueName) const {
  for (const auto& v : values)
    if (sameName(v.name, valueName)) return &v;
  return nullptr;
}

void Key::setValue(std::u16string_view valueName, DWORD type, std::vector<uint8_t> data) {
  for (auto& v : values) {
    if (sameName(v.name, valueName)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values.push_back(Value{std::u16string(valueName), type, std::move(data)});
}

bool Key::removeValue(std::u16string_view valueName) {
  const auto it = std::find_if(values.begin(), values.end(),
                               [&](const Value& v) { return sameName(v.name, valueName); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

std::unique_ptr<Key> Key::clone() const {
  auto copy = std::make_unique<Key>();
  copy->name = name;
  copy->values = values;
  for (const auto& sub : subkeys) copy->subkeys.push_back(sub->clone());
  return copy;
}

const Key* findKey(const Key& root, const KeyPath& path) {
  const Key* key = &root;
  for (const auto& part : path)
    if ((key = key->child(part)) == nullptr) return nullptr;
  return key;
}

Key* findKey(Key& root, const KeyPath& path) {
  return const_cast<Key*>(findKey(static_cast<const Key&>(root), path));
}

std::string writeHiveText(const Key& root, std::string_view hiveName) {
  std::string out(kHeader);
  out += '\n';
  out += kWholeNotice;
  out += "\n\n";
  appendKey(out, root, std::string(hiveName));
  out += kEndLine;
  out += '\n';
  return out;
}

std::unique_ptr<Key> readHiveText(std::string_view text, std::string_view hiveName, HiveDamage* damage) {
  if (text.empty()) return damaged(damage, 0, "it is cut off: it is empty (0 bytes)");
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Every writer ends each line, the last one too: a file cut inside its header or inside
  // the notice after it has no closing line to miss, but it does end inside a line.
  if (!text.ends_with('\n')) return damaged(damage, 0, "it is cut off: its last line has no line break");
  const auto lines = logicalLines(text);
  if (!lines) return damaged(damage, 0, "it is cut off: it ends inside a value continued on the next line");
  if (saysWrittenWhole(*lines) && !endsWithClosingLine(*lines))
    return damaged(damage, 0, "it is cut off: its closing line \"" + std::string(kEndLine) + "\" is missing");
  auto root = std::make_unique<Key>();
  bool sawHeader = false;
  bool sawKey = false;
  size_t endLine = 0;
  Key* current = nullptr;
  const std::string keyLineWhy = "it is not a key of " + std::string(hiveName) + " in brackets";
  for (const auto& [number, line] : *lines) {
    if (line.empty()) continue;
    if (endLine != 0) return damaged(damage, number, "text follows the closing line \"" + std::string(kEndLine) + "\"");
    if (sawHeader && line == kEndLine) {
      endLine = number;
    } else if (line.front() == ';') {
      continue;
    } else if (!sawHeader) {
      if (line != kHeader) return damaged(damage, number, "it does not begin with \"" + std::string(kHeader) + "\"");
      sawHeader = true;
    } else if (line.front() == '[') {
      if ((current = readKeyLine(line, hiveName, *root)) == nullptr) return damaged(damage, number, keyLineWhy);
      sawKey = true;
    } else {
      const char* why = "it is a value before any key";
      if (current == nullptr || !readValueLine(line, *current, why)) return damaged(damage, number, why);
    }
  }
  if (!sawHeader) return damaged(damage, 0, "it does not begin with \"" + std::string(kHeader) + "\"");
  // Every writer names at least the hive's own key: a file cut right after its header line
  // names none.
  if (!sawKey) return damaged(damage, 0, "it is cut off: no key follows its header");
  return root;
}

}  // namespace platform::registry
