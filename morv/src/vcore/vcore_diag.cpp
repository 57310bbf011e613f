#include "morv/vcore_diag.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <type_traits>
#include <sys/types.h>

#include "base/log_text.h"
#include "platform/win32.h"
#include "morv/vcore_mem.h"

namespace {

constexpr size_t kDiagnosticBlock = 8192;  // texts are cut to 8190 characters
constexpr size_t kWin32Block = 2048;       // texts are cut to 2046 characters
constexpr size_t kFormatFirstBlock = 2048;

std::atomic<vcore_log_callback> gCallback{nullptr};

// One conversion of a printf format, from its "%" to its type letter.
struct Conversion {
  std::string text;
  bool leftAlign = false;
  bool widthStar = false, precisionStar = false;
  int width = 0;
  bool hasPrecision = false;
  int precision = 0;
  std::string_view length;  // "", "hh", "h", "l", "ll", "q", "j", "z", "t" or "L"
  char type = 0;
};

int readDigits(const char*& p) {
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min(value * 10 + (*p - '0'), 1 << 20);
  return value;
}

// Reads the conversion at p (just past its "%"); false for one this reader does not know.
bool readConversion(const char*& p, Conversion& out) {
  const char* start = p - 1;
  for (; *p != '\0' && std::strchr("-+ #0'", *p) != nullptr; ++p)
    if (*p == '-') out.leftAlign = true;
  if (*p == '*') {
    out.widthStar = true;
    ++p;
  } else {
    out.width = readDigits(p);
  }
  if (*p == '.') {
    ++p;
    out.hasPrecision = true;
    if (*p == '*') {
      out.precisionStar = true;
      ++p;
    } else {
      out.precision = readDigits(p);
    }
  }
  for (const std::string_view length : {"hh", "ll", "h", "l", "q", "j", "z", "t", "L"}) {
    if (std::strncmp(p, length.data(), length.size()) == 0) {
      out.length = length;
      p += length.size();
      break;
    }
  }
  if (*p == '\0' || std::strchr("diouxXeEfFgGaAcspn%", *p) == nullptr) return false;
  out.type = *p++;
  out.text.assign(start, p);
  return true;
}

// Appends what snprintf makes of one conversion, at most room characters of it.
template <class... Values>
void appendPrintf(std::string& out, size_t room, const char* conversion, Values... values) {
  const int needed = std::snprintf(nullptr, 0, conversion, values...);
  if (needed <= 0 || room == 0) return;
  const size_t take = std::min(static_cast<size_t>(needed), room);
  const size_t at = out.size();
  out.resize(at + take + 1);
  std::snprintf(out.data() + at, take + 1, conversion, values...);
  out.resize(at + take);
}

template <class Value>
void appendConversion(std::string& out, size_t room, const Conversion& c, const int (&stars)[2], Value value) {
  const int starCount = (c.widthStar ? 1 : 0) + (c.precisionStar ? 1 : 0);
  if (starCount == 0) appendPrintf(out, room, c.text.c_str(), value);
  else if (starCount == 1) appendPrintf(out, room, c.text.c_str(), stars[0], value);
  else appendPrintf(out, room, c.text.c_str(), stars[0], stars[1], value);
}

// A text argument enters the message escaped, then padded to its width. A message cut at
// its limit keeps whole characters, so that the cut leaves no bytes that are not UTF-8.
void appendText(std::string& out, size_t room, const Conversion& c, int width, std::string_view text) {
  const std::string escaped = base::escapeForLog(text);
  const size_t padding = width > 0 && static_cast<size_t>(width) > escaped.size() ? width - escaped.size() : 0;
  std::string field = c.leftAlign ? escaped + std::string(padding, ' ') : std::string(padding, ' ') + escaped;
  out.append(field, 0, base::utf8CutLength(field, room));
}

// What one conversion takes from the arguments: its star values, then its value. Each
// reader takes the va_list by reference, so the caller's list moves on with it.
struct Taken {
  int stars[2] = {};
  int width = 0;
  int precision = -1;  // none
};

Taken takeStars(Conversion& c, va_list& args) {
  Taken t;
  int count = 0;
  t.width = c.width;
  if (c.hasPrecision) t.precision = c.precision;
  if (c.widthStar) {
    t.width = t.stars[count++] = va_arg(args, int);
    if (t.width < 0) {  // as printf reads a negative star width
      c.leftAlign = true;
      t.width = -t.width;
    }
  }
  if (c.precisionStar) t.precision = t.stars[count++] = va_arg(args, int);
  return t;
}

void appendSigned(std::string& out, size_t room, const Conversion& c, const Taken& t, va_list& args) {
  const std::string_view length = c.length;
  if (length == "l") appendConversion(out, room, c, t.stars, va_arg(args, long));
  else if (length == "ll" || length == "q") appendConversion(out, room, c, t.stars, va_arg(args, long long));
  else if (length == "j") appendConversion(out, room, c, t.stars, va_arg(args, intmax_t));
  else if (length == "z") appendConversion(out, room, c, t.stars, va_arg(args, ssize_t));
  else if (length == "t") appendConversion(out, room, c, t.stars, va_arg(args, ptrdiff_t));
  else appendConversion(out, room, c, t.stars, va_arg(args, int));
}

void appendUnsigned(std::string& out, size_t room, const Conversion& c, const Taken& t, va_list& args) {
  const std::string_view length = c.length;
  if (length == "l") appendConversion(out, room, c, t.stars, va_arg(args, unsigned long));
  else if (length == "ll" || length == "q") appendConversion(out, room, c, t.stars, va_arg(args, unsigned long long));
  else if (length == "j") appendConversion(out, room, c, t.stars, va_arg(args, uintmax_t));
  else if (length == "z") appendConversion(out, room, c, t.stars, va_arg(args, size_t));
  else if (length == "t") appendConversion(out, room, c, t.stars, va_arg(args, std::make_unsigned_t<ptrdiff_t>));
  else appendConversion(out, room, c, t.stars, va_arg(args, unsigned));
}

void appendFloating(std::string& out, size_t room, const Conversion& c, const Taken& t, va_list& args) {
  if (c.length == "L") appendConversion(out, room, c, t.stars, va_arg(args, long double));
  else appendConversion(out, room, c, t.stars, va_arg(args, double));
}

// %s and %c: at most room bytes of the value (or its precision) are read and escaped.
void appendTextArgument(std::string& out, size_t room, const Conversion& c, const Taken& t, va_list& args) {
  const bool wide = c.length == "l";
  std::string narrow;
  if (c.type == 'c' && wide) {
    appendPrintf(narrow, room, "%lc", va_arg(args, wint_t));
  } else if (c.type == 'c') {
    narrow.assign(1, static_cast<char>(va_arg(args, int)));
  } else {
    const size_t most = t.precision >= 0 ? std::min(static_cast<size_t>(t.precision), room) : room;
    if (wide) {
      const auto* text = va_arg(args, const wchar_t*);
      appendPrintf(narrow, most, "%ls", text != nullptr ? text : L"(null)");
    } else {
      const char* text = va_arg(args, const char*);
      if (text == nullptr) text = "(null)";
      narrow.assign(text, strnlen(text, most));
    }
  }
  appendText(out, room, c, t.width, narrow);
}

void appendArgument(std::string& out, size_t room, Conversion& c, va_list& args) {
  const Taken t = takeStars(c, args);
  switch (c.type) {
    case '%':
      out += '%';
      return;
    case 'n':
      (void)va_arg(args, void*);
      return;
    case 'c':
    case 's':
      return appendTextArgument(out, room, c, t, args);
    case 'p':
      return appendConversion(out, room, c, t.stars, va_arg(args, void*));
    case 'd':
    case 'i':
      return appendSigned(out, room, c, t, args);
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return appendUnsigned(out, room, c, t, args);
    default:
      return appendFloating(out, room, c, t, args);
  }
}

// The message as vsnprintf would make it, except that the characters of every text
// argument (%s, %c) are escaped: the format is the library's own text, and its line ends
// stay, while a value from outside (a name from a page, a token's label, a path) cannot
// end the line and write one of its own. At most limit characters.
std::string formatEscaped(size_t limit, const char* format, va_list& args) {
  std::string out;
  for (const char* p = format; *p != '\0' && out.size() < limit;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    ++p;
    Conversion c;
    if (!readConversion(p, c)) {  // not one printf knows either: the rest as it stands
      out.append(p - 1, std::min(std::strlen(p - 1), limit - out.size()));
      break;
    }
    appendArgument(out, limit - out.size(), c, args);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

void vcore_log_setCallback(vcore_log_callback callback) { gCallback.store(callback); }

vcore_log_callback vcore_log_getCallback() { return gCallback.load(); }

void vcore_log_printf(const char* sourceFile, int line, const char* format, ...) {
  const vcore_log_callback callback = gCallback.load();
  if (callback == nullptr || format == nullptr) return;
  auto* block = static_cast<char*>(vcore_malloc(kDiagnosticBlock));
  const size_t limit = kDiagnosticBlock - 2;
  int prefix = std::snprintf(block, limit + 1, "(%s %d)", sourceFile ? sourceFile : "", line);
  if (prefix > 0 && static_cast<size_t>(prefix) < limit) {
    va_list args;
    va_start(args, format);
    const std::string message = formatEscaped(limit - static_cast<size_t>(prefix), format, args);
    va_end(args);
    std::memcpy(block + prefix, message.data(), message.size());
  }
  callback(block);
  vcore_free(block);
}

void vcore_log_win32Error(const char* callName, const char* sourceFile, int line) {
  const vcore_log_callback callback = gCallback.load();
  if (callback == nullptr) return;
  const DWORD lastError = GetLastError();
  char block[kWin32Block] = {};
  // "%d" as Windows printed it: codes above INT_MAX (NTE_*, HRESULTs) read negative.
  std::snprintf(block, kWin32Block - 1, "(%s %d) %d, %s", sourceFile ? sourceFile : "", line,
                static_cast<int>(lastError), callName ? callName : "");
  callback(block);
}

char* vcore_str_vformat(const char* format, va_list args) {
  size_t size = kFormatFirstBlock;
  for (;;) {
    auto* block = static_cast<char*>(vcore_malloc(size));
    if (format == nullptr) return block;
    va_list attempt;
    va_copy(attempt, args);  // a va_list is spent by one use; every attempt takes a copy
    const int needed = std::vsnprintf(block, size - 1, format, attempt);
    va_end(attempt);
    if (needed < 0 || static_cast<size_t>(needed) <= size - 2) return block;
    vcore_free(block);
    size *= 2;
  }
}

char* vcore_str_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = vcore_str_vformat(format, args);
  va_end(args);
  return text;
}
