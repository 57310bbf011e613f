/*
 * Reads a form request into a map, converts texts between URL-safe and standard Base64, and writes
 * escaped JSON "key":"value" pairs onto a response chain. URL-safe decoding first rewrites the
 * caller's text in place, so the input stays altered even when decoding then fails. The Base64
 * paths leave their failure codes in server_state().lastError. AppendRespPair, FormatTmText and
 * ParseReqContent_Ex only return theirs.
 */
#include "methods/server_form.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/base64_text.h"
#include "methods/form_fields.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "methods/server_errors.h"
#include "methods/server_results.h"

namespace {

// A missing text is the caller's fault: -1001, also kept as the last error.
int rewriteInPlace(char* text, void (*toAlphabet)(char*)) {
  // The assignment both stores -1001 as the last error and returns it.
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
  // An empty text appends nothing, which leaves "" between the quotes.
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
  // Every 4 Base64 characters give at most 3 bytes, so 8 characters need 6 bytes. The extra byte
  // leaves room past the decoded data.
  const size_t capacity = len / 4 * 3;
  auto* out = static_cast<char*>(vcore_malloc(capacity + 1));
  // An empty text returns the new buffer without decoding anything, not null.
  if (len == 0) return out;
  // Lengths beyond the int range are rejected before the casts narrow them.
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
  // tm_year counts from 1900 and tm_mon from 0. Fields are not zero-padded: hour 9, minute 5
  // prints as "9:5".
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

std::string server_chainText(vcore_datanode* node) {
  // Sized from the chain's length so getData fills the whole string; an empty chain skips the
  // copy.
  std::string out(static_cast<size_t>(vcore_datanode_length(node)), '\0');
  if (!out.empty()) vcore_datanode_getData(node, out.data(), static_cast<int>(out.size()));
  return out;
}

int ParseReqContent_Ex(vcore_datanode* request, vcore_map* fields) {
  if (!request || !fields) return PTQ_ERR_BAD_ARG;
  const std::string text = server_chainText(request);
  FormFields form;
  // server_readForm's nonzero code (not a POST, no end of head) is returned unchanged and nothing
  // is put in fields.
  if (const int rc = server_readForm(text, form); rc != 0) return rc;
  for (const FormFields::Pair& pair : form.pairs())
    (void)vcore_map_put(fields, std::string(pair.name).c_str(), std::string(pair.value).c_str());
  return 0;
}
