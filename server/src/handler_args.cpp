/*
 * Turns a request's fields into handler arguments and records each failure in
 * server_state().lastError. Fields come either through an api::FieldReader or straight from a
 * vcore_map. The required forms refuse a missing or empty value, the present forms refuse only a
 * missing one, and the optional forms never fail. The decoders copy the request's URL-safe Base64
 * before working on it and give back text, bytes or a path in the ANSI code page. Small helpers
 * set results, write the log's start and end lines and map hash indices to names.
 */
#include "handler_args.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/base64_text.h"
#include "log_text.h"
#include "morv/vcore_codec.h"
#include "ptq_acx/ptq_acx_log.h"
#include "server_errors.h"
#include "server_form.h"
#include "server_results.h"

namespace handler {

namespace {
const char* failWith(int code) {
  // Returns nullptr so that a key lookup can end in it inside a conditional expression, as
  // requiredKey and presentKey do.
  server_state().lastError = code;
  return nullptr;
}
}  // namespace

std::optional<std::string_view> MapFields::field(std::string_view name) const {
  // The map is looked up by a zero-terminated name, hence the copy into a std::string.
  const char* value = vcore_map_get(fields_, std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> requiredValue(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value && !value->empty()) return std::string(*value);
  failWith(PTQ_ERR_BAD_ARG);
  return std::nullopt;
}

std::optional<std::string_view> requiredView(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value && !value->empty()) return value;
  failWith(PTQ_ERR_BAD_ARG);
  return std::nullopt;
}

// An empty value is accepted; only an absent field sets PTQ_ERR_BAD_ARG.
std::optional<std::string> presentValue(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value) return std::string(*value);
  failWith(PTQ_ERR_BAD_ARG);
  return std::nullopt;
}

// An absent or empty field gives nullopt without touching the last error.
std::optional<std::string> optionalValue(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value && !value->empty()) return std::string(*value);
  return std::nullopt;
}

const char* requiredKey(const vcore_map* fields, const char* key) {
  const char* value = vcore_map_get(fields, key);
  return value && *value ? value : failWith(PTQ_ERR_BAD_ARG);
}

const char* presentKey(const vcore_map* fields, const char* key) {
  const char* value = vcore_map_get(fields, key);
  return value ? value : failWith(PTQ_ERR_BAD_ARG);
}

const char* optionalKey(const vcore_map* fields, const char* key) {
  const char* value = vcore_map_get(fields, key);
  return value && *value ? value : nullptr;
}

int decodeText(const char* value, DecodedText& out) {
  // A null value, as a failed key lookup leaves it, ends as PTQ_ERR_BAD_ARG. Callers can therefore
  // pass a lookup's result straight in.
  if (!value) return server_state().lastError = PTQ_ERR_BAD_ARG;
  return decodeText(std::string_view(value), out);
}

int decodeText(std::string_view value, DecodedText& out) {
  // The decoder rewrites its input in place; the request's value stays as the page sent it.
  std::vector<char> work(value.begin(), value.end());
  work.push_back('\0');
  out.bytes.reset(Base64UrlDecode(work.data()));
  // On failure this returns the last error as it stands after the decoder ran.
  if (!out.bytes) return server_state().lastError;
  // The length is counted only up to the decoded text's first zero byte.
  out.length = std::strlen(out.bytes.get());
  return 0;
}

int decodeBytes(std::string_view value, std::vector<unsigned char>& out) {
  // The decoder takes the standard alphabet and reads up to a zero byte; the request's value
  // stays as the page sent it.
  std::string work(value.substr(0, value.find('\0')));
  api::toStandardAlphabet(work.data());
  // One byte past the decoder's room: the decoder is never handed a missing buffer, and the
  // bytes always end in a zero.
  const size_t capacity = work.size() / 4 * 3;
  out.assign(capacity + 1, 0);
  if (work.empty()) {
    out.clear();
    return 0;
  }
  // The decoder takes int lengths, so text longer than 0x7FFFFFFF characters is refused before the
  // cast.
  if (work.size() > 0x7FFFFFFF || vcore_base64_decode(work.data(), static_cast<int>(work.size()), out.data(),
                                                      static_cast<int>(capacity)) < 0) {
    out.clear();
    return server_state().lastError = PTQ_ERR_BASE64_DECODE;
  }
  // The bytes are cut at their first zero byte. The spare byte past the capacity ensures that a
  // zero is always found.
  out.resize(static_cast<size_t>(std::find(out.begin(), out.end(), 0) - out.begin()));
  return 0;
}

int decodePath(const char* value, OwnedText& out) {
  DecodedText utf8;
  if (const int rc = decodeText(value, utf8); rc != 0) return rc;
  char* acp = nullptr;
  // acp is freed on failure too, in case the converter allocated before failing.
  if (vcore_utf8ToAcp(utf8.text(), 0, &acp) < 0 || !acp) {
    vcore_free(acp);
    return server_state().lastError = PTQ_ERR_PATH_CONVERT;
  }
  out.reset(acp);
  return 0;
}

int setResult(int code) { return server_state().lastError = code; }

void fieldToUrlAlphabet(char* field) { Base64StdToUrl(field); }

void logStart(const char* method) { ptq_acx_logInfo("------------%s start-------------------\n", method); }
void logEnd(const char* method) { ptq_acx_logInfo("------------%s end-------------------\n", method); }

const char* hashNameOfIndex(const char* text) {
  static constexpr const char* kNames[] = {"SHA1", "SHA256", "MD5", "SHA384", "SHA512", "SM3"};
  // Null or non-numeric text reads as index 0, giving "SHA1". "5" gives "SM3", while "6" or "-1"
  // give nullptr.
  const long index = text ? std::strtol(text, nullptr, 10) : 0;
  return index >= 0 && index < static_cast<long>(std::size(kNames)) ? kNames[index] : nullptr;
}

// A null text is logged as an empty one.
std::string forLog(const char* text) { return server_escapeForLog(text ? text : ""); }

}  // namespace handler
