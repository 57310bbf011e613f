#include "server_form.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/base64_text.h"
#include "base/byte_reader.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "server_errors.h"
#include "server_results.h"

namespace {

// The form carries about ten fields; the map's duplicate check is linear, so an unbounded
// number of pairs would make one request cost quadratic time.
constexpr int kMaxPairs = 256;

// A missing text is the caller's fault: -1001, also kept as the last error.
int rewriteInPlace(char* text, void (*toAlphabet)(char*)) {
  if (!text) return server_state().lastError = PTQ_ERR_BAD_ARG;
  toAlphabet(text);
  return 0;
}

void appendEscaped(vcore_datanode* body, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
          out += u;
        } else {
          out += c;
        }
    }
  }
  if (!out.empty()) vcore_datanode_append(body, out.data(), static_cast<int>(out.size()));
}

}  // namespace

int Base64UrlToStd(char* text) { return rewriteInPlace(text, api::toStandardAlphabet); }
int Base64StdToUrl(char* text) { return rewriteInPlace(text, api::toUrlAlphabet); }

char* Base64UrlEncode(const char* text) {
  return api::encodeText(text, api::Alphabet::UrlSafe, server_state().lastError);
}

char* Base64UrlDecode(char* text) {
  if (Base64UrlToStd(text) != 0) return nullptr;
  const size_t len = std::strlen(text);
  const size_t capacity = len / 4 * 3;
  auto* out = static_cast<char*>(vcore_malloc(capacity + 1));
  if (len == 0) return out;
  if (len > 0x7FFFFFFF || vcore_base64_decode(text, static_cast<int>(len), reinterpret_cast<unsigned char*>(out),
                                              static_cast<int>(capacity)) < 0) {
    vcore_free(out);
    server_state().lastError = PTQ_ERR_BASE64_DECODE;
    return nullptr;
  }
  return out;
}

int FormatTmText(const struct tm* tm, char* out) {
  if (!tm || !out) return PTQ_ERR_BAD_ARG;
  std::memset(out, 0, 512);
  std::snprintf(out, 512, "%d-%d-%d %d:%d:%d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                tm->tm_min, tm->tm_sec);
  return 0;
}

int AppendRespPair(vcore_datanode* body, const char* key, const char* value) {
  if (!body || !key || !value) return PTQ_ERR_BAD_ARG;
  vcore_datanode_appendString(body, "\"");
  appendEscaped(body, key);
  vcore_datanode_appendString(body, "\":\"");
  appendEscaped(body, value);
  return vcore_datanode_appendString(body, "\",");
}

int ParseReqContent_Ex(vcore_datanode* request, vcore_map* fields) {
  if (!request || !fields) return PTQ_ERR_BAD_ARG;
  if (!vcore_datanode_startsWith(request, "POST", 4)) return PTQ_ERR_REQ_NOT_POST;
  const int headEnd = vcore_datanode_findString(request, 0, "\r\n\r\n");
  if (headEnd <= 0) return PTQ_ERR_REQ_NO_HEADER_END;
  const int bodyStart = headEnd + 4;
  const int length = vcore_datanode_length(request);
  if (bodyStart >= length) return 0;
  std::vector<char> bytes(static_cast<size_t>(length - bodyStart));
  vcore_datanode_getSubData(request, bodyStart, bytes.data(), static_cast<int>(bytes.size()));

  base::ByteReader form(bytes.data(), bytes.size());
  for (int pairs = 0; pairs < kMaxPairs; ++pairs) {
    const std::string_view rest = form.text();
    const size_t eq = rest.find('=');
    const size_t amp = rest.find('&');
    if (eq == std::string_view::npos || amp == std::string_view::npos || amp < eq) break;
    base::ByteReader name, value;
    if (!form.bytes(eq, name) || !form.skip(1) || !form.bytes(amp - eq - 1, value) || !form.skip(1)) break;
    if (name.atEnd()) continue;  // an empty name is never stored
    const std::string nameText(name.text());
    const std::string valueText(value.text());
    (void)vcore_map_put(fields, nameText.c_str(), valueText.c_str());
  }
  return 0;
}
