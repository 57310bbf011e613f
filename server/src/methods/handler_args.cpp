#include "methods/handler_args.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "methods/log_text.h"
#include "morv/vcore_codec.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace handler {

namespace {
const char* failWith(int code) {
  server_state().lastError = code;
  return nullptr;
}
}  // namespace

std::optional<std::string_view> MapFields::field(std::string_view name) const {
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
  // Empty as text when it is empty or starts with a zero byte.
  const auto value = in.rawField(name);
  if (value && !value->empty() && value->front() != '\0') return value;
  failWith(PTQ_ERR_BAD_ARG);
  return std::nullopt;
}

std::optional<std::string> presentValue(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value) return std::string(*value);
  failWith(PTQ_ERR_BAD_ARG);
  return std::nullopt;
}

std::optional<std::string> optionalValue(const api::FieldReader& in, const char* name) {
  const auto value = in.field(name);
  if (value && !value->empty()) return std::string(*value);
  return std::nullopt;
}

int decodeText(const char* value, DecodedText& out) {
  if (!value) return server_state().lastError = PTQ_ERR_BAD_ARG;
  return decodeText(std::string_view(value), out);
}

int decodeText(std::string_view value, DecodedText& out) {
  // Decoded straight from the request's value, which stays as the page sent it; the zero
  // byte after the decoder's room ends the text.
  const size_t capacity = value.size() / 4 * 3;
  out.bytes.reset(static_cast<char*>(vcore_malloc(capacity + 1)));
  out.length = 0;
  if (value.empty()) return 0;
  const int decoded =
      vcore_base64url_decode(value.data(), value.size(), reinterpret_cast<unsigned char*>(out.bytes.get()), capacity);
  if (decoded < 0) {
    out.bytes.reset();
    return server_state().lastError = PTQ_ERR_BASE64_DECODE;
  }
  out.length = strnlen(out.bytes.get(), static_cast<size_t>(decoded));
  out.bytes.get()[out.length] = '\0';
  return 0;
}

namespace {

// Large decoded data of the last request, kept for the next one: a fresh buffer of many MiB
// costs a page fault per 4 KiB each time, more than decoding into it. At most what the
// largest request decodes to.
constexpr size_t kKeptDecodeRoom = 48 << 20;

std::vector<unsigned char>& keptDecodeRoom() {
  thread_local std::vector<unsigned char> kept;
  return kept;
}

// out with at least size bytes, reusing the kept room; bytes already there are not zeroed again.
void takeDecodeRoom(std::vector<unsigned char>& out, size_t size) {
  std::vector<unsigned char>& kept = keptDecodeRoom();
  if (kept.capacity() > out.capacity()) out.swap(kept);
  // reserve takes exactly size, where growing by resize could double past the kept bound.
  out.reserve(size);
  if (out.size() < size) out.resize(size);
}

}  // namespace

void keepDecodeRoom(std::vector<unsigned char>& spent) {
  std::vector<unsigned char>& kept = keptDecodeRoom();
  if (spent.capacity() <= kept.capacity() || spent.capacity() > kKeptDecodeRoom) return;
  kept.swap(spent);
  spent.clear();
}

void releaseDecodeRoom() { std::vector<unsigned char>().swap(keptDecodeRoom()); }

int decodeBytes(std::string_view value, std::vector<unsigned char>& out) {
  // Decoded straight from the request's value into the request's bytes.
  out.clear();
  if (value.empty()) return 0;
  // One byte past the decoder's room, so that a value of blanks alone has somewhere to go.
  const size_t capacity = value.size() / 4 * 3;
  takeDecodeRoom(out, capacity + 1);
  const int decoded = vcore_base64url_decode(value.data(), value.size(), out.data(), capacity);
  if (decoded < 0) {
    out.clear();
    return server_state().lastError = PTQ_ERR_BASE64_DECODE;
  }
  // Every decoded byte counts: data cut at a zero byte would be signed as other data.
  out.resize(static_cast<size_t>(decoded));
  return 0;
}

int decodePath(const char* value, OwnedText& out) {
  DecodedText utf8;
  if (const int rc = decodeText(value, utf8); rc != 0) return rc;
  char* acp = nullptr;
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
  const long index = text ? std::strtol(text, nullptr, 10) : 0;
  return index >= 0 && index < static_cast<long>(std::size(kNames)) ? kNames[index] : nullptr;
}

std::string forLog(const char* text) { return server_escapeForLog(text ? text : ""); }

}  // namespace handler
