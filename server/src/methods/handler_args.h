// What every method handler does with its request keys: look them up, decode URL-safe
// Base64 values, turn paths into the ANSI code page, map hash indexes, and write the progress
// lines. Failures also go to the last error, as the handlers' callers read it.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cert_methods.h"
#include "api/field_reader.h"
#include "api/front_end_errors.h"
#include "base/byte_writer.h"
#include "base/owners.h"
#include "morv/vcore_array.h"
#include "morv/vcore_mem.h"

namespace handler {

using OwnedText = base::COwned<char, vcore_free>;

// A request's form map as the methods' argument readers see it. Its values, like those of
// FormFields, hold no zero byte: the map copied each up to its first.
class MapFields final : public api::FieldReader {
 public:
  explicit MapFields(const vcore_map* fields) : fields_(fields) {}
  std::optional<std::string_view> field(std::string_view name) const override;

 private:
  const vcore_map* fields_;
};

// The value of a field that must be present and non-empty, else nullopt with last error -1001.
std::optional<std::string> requiredValue(const api::FieldReader& in, const char* name);
// requiredValue as a view into the request's own value, for data that is only decoded: the
// view may run past a zero byte, where the decoder stops.
std::optional<std::string_view> requiredView(const api::FieldReader& in, const char* name);
// The value of a field that must be present (it may be empty), else nullopt with last error -1001.
std::optional<std::string> presentValue(const api::FieldReader& in, const char* name);
// The value when present and non-empty, else nullopt; the last error untouched.
std::optional<std::string> optionalValue(const api::FieldReader& in, const char* name);

// A decoded URL-safe Base64 value, used as text up to its first zero byte.
struct DecodedText {
  OwnedText bytes;
  size_t length = 0;
  const char* text() const { return bytes.get(); }
};
// 0, or the decoder's code (-1001, -1011), which the last error keeps.
int decodeText(const char* value, DecodedText& out);
int decodeText(std::string_view value, DecodedText& out);

// A decoded URL-safe Base64 value (read up to a zero byte) as bytes, every decoded byte
// (zero bytes included), decoded straight into out: 0, or -1011 (also in the last error).
int decodeBytes(std::string_view value, std::vector<unsigned char>& out);
// Hands decodeBytes' output back when its request is done, so that the next large value
// decodes into room already in memory (bounded; larger room is freed with spent).
void keepDecodeRoom(std::vector<unsigned char>& spent);
// Frees the room kept by this thread.
void releaseDecodeRoom();

// A URL-safe Base64 path turned into the ANSI code page: 0, -1011, or -1008 (also in
// the last error) when the UTF-8 text does not convert.
int decodePath(const char* value, OwnedText& out);

// A handler's result, kept in the last error as its callers read it there.
int setResult(int code);

// The rewrite of a standard Base64 text into the page's alphabet, in a result field.
void fieldToUrlAlphabet(char* field);

// A run step's standard Base64 text as URL-safe Base64 in a fixed result field, zeroed
// first so that a failure leaves it empty: the result code, -1057 when the text does not
// fit (also in the last error).
template <size_t N>
int writeUrlBase64Field(const api::TextResult& result, char (&field)[N]) {
  std::memset(field, 0, N);
  if (result.code < 0) return setResult(result.code);
  if (!base::setTextField(field, result.text)) return setResult(PTQ_ERR_FIELD_TOO_LONG);
  fieldToUrlAlphabet(field);
  return setResult(0);
}

// "------------<method> start-------------------\n" and the matching end line.
void logStart(const char* method);
void logEnd(const char* method);

// A hash index as atoi reads it ("abc" reads 0): 0 SHA1, 1 SHA256, 2 MD5, 3 SHA384, 4 SHA512,
// 5 SM3; null for any other number.
const char* hashNameOfIndex(const char* text);

// Request text made safe for a log line.
std::string forLog(const char* text);

}  // namespace handler
