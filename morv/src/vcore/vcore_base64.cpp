#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vcore/byte_reader.h"
#include "vcore/vcore_codec.h"
#include "vcore/vcore_diag.h"
#include "vcore/vcore_errors.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotAValue = -1;
constexpr int8_t kPadding = -2;

// Indexed by the low seven bits of a byte: the decoder has always read a byte with its top
// bit set as the character of its low seven bits.
constexpr std::array<int8_t, 128> kValues = [] {
  std::array<int8_t, 128> table{};
  table.fill(kNotAValue);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  table['='] = kPadding;
  return table;
}();

int8_t classOf(uint8_t c) { return kValues[c & 0x7F]; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without space, tab, CR and LF; copies only when there is one to remove.
std::string_view withoutBlanks(std::string_view text, std::string& storage) {
  size_t first = 0;
  while (first < text.size() && !isBlank(text[first])) ++first;
  if (first == text.size()) return text;
  storage.reserve(text.size());
  storage.assign(text.data(), first);
  for (size_t i = first; i < text.size(); ++i)
    if (!isBlank(text[i])) storage += text[i];
  return storage;
}

// Some producers end their Base64 with "-" characters; they are dropped while more than
// three characters remain.
std::string_view withoutTrailingDashes(std::string_view text) {
  while (text.size() > 3 && text.back() == '-') text.remove_suffix(1);
  return text;
}

// Reads groups of four Base64 characters from text already freed of white space and
// trailing dashes, whose length is a multiple of four. Padding ("=") may stand only at the
// very end, at most twice: the decoder of old counted every "=" among the last four
// characters, so "====" and "A===" came out as negative or empty successes.
class LenientBase64Reader {
 public:
  explicit LenientBase64Reader(std::string_view text) : in_(text) {}

  // The padding count (0-2), or false when padding stands anywhere but at the end.
  [[nodiscard]] bool padding(size_t& count) const {
    const std::string_view text = in_.text();
    size_t trailing = 0;
    while (trailing < text.size() && classOf(text[text.size() - 1 - trailing]) == kPadding) ++trailing;
    if (trailing > 2) return false;
    for (size_t i = 0; i + trailing < text.size(); ++i)
      if (classOf(text[i]) == kPadding) return false;
    count = trailing;
    return true;
  }

  bool atEnd() const { return in_.atEnd(); }

  // Decodes the next group into three bytes; padding counts as six zero bits.
  [[nodiscard]] bool group(uint8_t out[3]) {
    ByteReader quad;
    if (!in_.bytes(4, quad)) return false;
    const uint8_t* c = quad.data();
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      const int8_t value = classOf(c[i]);
      if (value == kNotAValue) return false;
      bits = bits << 6 | static_cast<uint32_t>(value == kPadding ? 0 : value);
    }
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
    return true;
  }

 private:
  using ByteReader = vcore::ByteReader;
  ByteReader in_;
};

}  // namespace

int vcore_base64_encode(const unsigned char* data, int len, char* out, int capacity) {
  if (data == nullptr) {
    VCORE_LOG_ARG_NULL("data");
    return VCORE_ERR_ARG;
  }
  if (out == nullptr) {
    VCORE_LOG_ARG_NULL("out");
    return VCORE_ERR_ARG;
  }
  const size_t count = len < 1 ? std::strlen(reinterpret_cast<const char*>(data)) : static_cast<size_t>(len);
  if (count > (size_t{INT_MAX} / 4) * 3) return VCORE_ERR_BUFFER_TOO_SMALL;  // no int capacity holds it
  const size_t encodedLength = (count + 2) / 3 * 4;
  if (capacity < 0 || static_cast<size_t>(capacity) < encodedLength) {
    VCORE_LOG("%s capacity %d is below %zu", __func__, capacity, encodedLength);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  std::memset(out, 0, static_cast<size_t>(capacity));
  size_t i = 0;
  char* at = out;
  for (; i + 3 <= count; i += 3) {
    const uint32_t bits = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *at++ = kAlphabet[bits >> 18];
    *at++ = kAlphabet[(bits >> 12) & 0x3F];
    *at++ = kAlphabet[(bits >> 6) & 0x3F];
    *at++ = kAlphabet[bits & 0x3F];
  }
  if (i < count) {
    const bool two = count - i == 2;
    const uint32_t bits = uint32_t{data[i]} << 16 | (two ? uint32_t{data[i + 1]} << 8 : 0);
    *at++ = kAlphabet[bits >> 18];
    *at++ = kAlphabet[(bits >> 12) & 0x3F];
    *at++ = two ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    *at++ = '=';
  }
  return static_cast<int>(encodedLength);
}

int vcore_base64_decode(const char* text, int len, unsigned char* out, int capacity) {
  if (text == nullptr) {
    VCORE_LOG_ARG_NULL("text");
    return VCORE_ERR_ARG;
  }
  const size_t length = len < 1 ? std::strlen(text) : static_cast<size_t>(len);
  if (length > INT_MAX) {
    VCORE_LOG("%s text is longer than INT_MAX", __func__);
    return VCORE_ERR_ARG;
  }
  std::string storage;
  std::string_view body = withoutBlanks(std::string_view(text, length), storage);
  if (body.empty()) return 0;
  const size_t estimate = body.size() / 4 * 3;
  if (out == nullptr) return static_cast<int>(estimate);
  if (capacity < 0 || static_cast<size_t>(capacity) < estimate) {
    VCORE_LOG("%s capacity %d is below %zu", __func__, capacity, estimate);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  body = withoutTrailingDashes(body);
  if (body.size() % 4 != 0) {
    VCORE_LOG("%s length %zu is not a multiple of 4", __func__, body.size());
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  LenientBase64Reader reader(body);
  size_t padding = 0;
  if (!reader.padding(padding)) {
    VCORE_LOG("%s misplaced padding", __func__);
    return VCORE_ERR_BASE64_CHAR;
  }
  size_t written = 0;
  while (!reader.atEnd()) {
    if (!reader.group(out + written)) {
      VCORE_LOG("%s character outside the alphabet near offset %zu", __func__, written / 3 * 4);
      return VCORE_ERR_BASE64_CHAR;
    }
    written += 3;
  }
  return static_cast<int>(written - padding);
}
