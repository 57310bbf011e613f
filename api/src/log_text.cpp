/*
 * Makes a text fit for one log line. Backslash, CR, LF and tab get C-style escapes, and other
 * control bytes and DEL become \xHH. Every other byte, UTF-8 included, passes unchanged.
 */
#include "api/log_text.h"

#include <cstdio>

namespace api {

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace api
