#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_reader.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"
#include "vcore/base64_paths.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotAValue = -1;
constexpr int8_t kPadding = -2;

// Indexed by the whole byte: the decoder has always read a byte with its top bit set as
// the character of its low seven bits.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> table{};
  table.fill(kNotAValue);
  for (int high : {0, 0x80}) {
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i]) | high] = static_cast<int8_t>(i);
    table['=' | high] = kPadding;
  }
  return table;
}();

int8_t classOf(uint8_t c) { return kValues[c]; }

constexpr std::array<bool, 256> kBlanks = [] {
  std::array<bool, 256> table{};
  for (uint8_t c : {' ', '\t', '\r', '\n'}) table[c] = true;
  return table;
}();

bool isBlank(char c) { return kBlanks[static_cast<uint8_t>(c)]; }

// Space, tab, CR and LF all lie at or below 0x20; this reduction vectorises, so texts
// without line breaks pass through at memory speed.
bool mayHoldBlanks(std::string_view text) {
  unsigned char low = 0;
  for (char c : text) low |= static_cast<unsigned char>(static_cast<unsigned char>(c) <= 0x20);
  return low != 0;
}

// The text without space, tab, CR and LF; copies only when there is one to remove.
std::string_view withoutBlanks(std::string_view text, std::string& storage) {
  if (!mayHoldBlanks(text)) return text;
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
// trailing dashes, whose length is a multiple of four. "=" reads as six zero bits wherever
// it stands, and every "=" among the last four characters takes one byte off the count, so
// "YW=j" decodes to two bytes and "====" to a count of -1 that callers take as a failure.
class LenientBase64Reader {
 public:
  LenientBase64Reader(std::string_view text, vcore::base64::Path path) : in_(text), path_(path) {}

  // The number of "=" among the last four characters, counted one by one.
  [[nodiscard]] size_t padding() const {
    const std::string_view text = in_.text();
    const std::string_view last = text.substr(text.size() - std::min<size_t>(text.size(), 4));
    size_t count = 0;
    for (const char c : last) count += classOf(static_cast<uint8_t>(c)) == kPadding;
    return count;
  }

  // Decodes every group into out (3 bytes each, padding as zero bits) and reports how many bytes it wrote, also when a group holds a
  // character outside the alphabet: the groups before it stay written.
  [[nodiscard]] bool decode(uint8_t* out, size_t& written) {
    written = 0;
    ByteReader body;
    if (in_.remaining() < 4 || !in_.bytes(in_.remaining() - 4, body)) return false;
    const std::span<const uint8_t> groups = body.span();
    // The vector path stops before a block it cannot read; the groups from there on run
    // through decodeGroup, which writes those before a bad one as it always has.
    size_t i = path_ == vcore::base64::Path::kAvx2 ? vcore::base64::decodeBlocksAvx2(groups.data(), groups.size(), out) : 0;
    for (written = i / 4 * 3; i < groups.size(); i += 4, written += 3)
      if (!decodeGroup(&groups[i], out + written)) return false;
    ByteReader last;
    if (!in_.bytes(4, last) || !decodeGroup(last.data(), out + written)) return false;
    written += 3;
    return true;
  }

 private:
  using ByteReader = base::ByteReader;

  static bool decodeGroup(const uint8_t* c, uint8_t* out) {
    int32_t bits = 0;
    int32_t bad = 0;
    for (int i = 0; i < 4; ++i) {
      int32_t value = classOf(c[i]);
      if (value == kPadding) value = 0;
      bad |= value;
      bits = bits << 6 | (value & 0x3F);
    }
    if (bad < 0) return false;
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
    return true;
  }

  ByteReader in_;
  vcore::base64::Path path_;
};

constexpr int8_t kBlank = -3;
constexpr int8_t kEnd = -4;

// The URL-safe reading of a page's value. The page's rewrite to the standard alphabet
// touched only the exact bytes "-", "_" and "~", so those alone join the standard table;
// blanks are skipped as the lenient decoder skips them. "-" never reaches the lenient
// decoder's trailing-dash rule: the rewrite had made every one of them a "+".
constexpr std::array<int8_t, 256> kUrlValues = [] {
  std::array<int8_t, 256> table = kValues;
  table['-'] = 62;
  table['_'] = 63;
  table['~'] = kPadding;
  for (uint8_t c : {' ', '\t', '\r', '\n'}) table[c] = kBlank;
  table[0] = kEnd;  // a page's value was read as text, up to its first zero byte
  return table;
}();

// Reads the URL-safe text in one pass, group by group, skipping blanks; the vector kernel
// takes every run of whole blocks that starts on a group boundary. Padding reads as zero
// bits wherever it stands, and the last group's padding comes off the count, as in the
// lenient decoder.
class UrlBase64Reader {
 public:
  UrlBase64Reader(vcore::base64::Path path, std::span<const uint8_t> in, uint8_t* out)
      : vector_(path == vcore::base64::Path::kAvx2), in_(in), out_(out) {}

  // The decoded byte count without the last group's padding, or the lenient decoder's code
  // for the text: -10003 when the characters besides blanks are not a whole number of
  // groups, else -110004 for a character outside the alphabet.
  [[nodiscard]] int read() {
    bool tryVector = vector_;
    while (at_ < in_.size()) {
      if (tryVector && held_ == 0) takeBlocks();
      tryVector = false;
      if (held_ == 0 && takeWholeGroup()) continue;
      if (at_ == in_.size()) break;
      const int8_t value = kUrlValues[in_[at_++]];
      if (value == kEnd) break;
      if (value == kBlank) {
        tryVector = vector_;
        continue;
      }
      if (value == kNotAValue) return failAfter(held_ + 1);
      group_[held_++] = value;
      if (held_ == 4) endGroup();
    }
    if (held_ != 0) return VCORE_ERR_BUFFER_TOO_SMALL;
    return static_cast<int>(written_) - static_cast<int>(padding_);
  }

 private:
  // The lenient decoder checks the length before any character, so a bad text still fails
  // on its length first: the characters besides blanks are counted to the end.
  int failAfter(size_t pending) const {
    size_t count = written_ / 3 * 4 + pending;
    for (size_t i = at_; i < in_.size() && in_[i] != 0; ++i) count += kUrlValues[in_[i]] != kBlank;
    return count % 4 != 0 ? VCORE_ERR_BUFFER_TOO_SMALL : VCORE_ERR_BASE64_CHAR;
  }

  void takeBlocks() {
    const size_t done = vcore::base64::decodeUrlBlocksAvx2(in_.data() + at_, in_.size() - at_, out_ + written_);
    at_ += done;
    written_ += done / 4 * 3;
    if (done > 0) padding_ = 0;
  }

  // Four values in a row, none of them padding or a blank: the common group.
  bool takeWholeGroup() {
    if (in_.size() - at_ < 4) return false;
    int32_t bits = 0, bad = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int32_t value = kUrlValues[in_[at_ + i]];
      bad |= value;
      bits = bits << 6 | (value & 0x3F);
    }
    if (bad < 0) return false;
    writeBits(bits);
    at_ += 4;
    padding_ = 0;
    return true;
  }

  void endGroup() {
    held_ = 0;
    padding_ = 0;
    int32_t bits = 0;
    for (const int8_t value : group_) {
      padding_ += value == kPadding;
      bits = bits << 6 | (value == kPadding ? 0 : value);
    }
    writeBits(bits);
  }

  void writeBits(int32_t bits) {
    out_[written_] = static_cast<uint8_t>(bits >> 16);
    out_[written_ + 1] = static_cast<uint8_t>(bits >> 8);
    out_[written_ + 2] = static_cast<uint8_t>(bits);
    written_ += 3;
  }

  const bool vector_;
  const std::span<const uint8_t> in_;
  uint8_t* const out_;
  size_t at_ = 0;
  size_t written_ = 0;
  int8_t group_[4] = {};
  size_t held_ = 0;
  size_t padding_ = 0;  // in the last group read
};

}  // namespace

namespace vcore::base64 {

int decodeUrlWith(Path path, const char* text, size_t len, unsigned char* out, size_t capacity) {
  constexpr const char* kFunc = "vcore_base64url_decode";
  if (!vcore::checkArgs(kFunc).notNull(text, "text").notNull(out, "out")) return VCORE_ERR_ARG;
  if (len > INT_MAX) {
    VCORE_LOG("%s text is longer than INT_MAX", kFunc);
    return VCORE_ERR_ARG;
  }
  if (capacity < len / 4 * 3) {
    VCORE_LOG("%s capacity %zu is below %zu", kFunc, capacity, len / 4 * 3);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  UrlBase64Reader reader(path, {reinterpret_cast<const uint8_t*>(text), len}, out);
  const int result = reader.read();
  if (result < 0) VCORE_LOG("%s not Base64 (%d)", kFunc, result);
  return result;
}

int encodeWith(Path path, const unsigned char* data, int len, char* out, int capacity) {
  constexpr const char* kFunc = "vcore_base64_encode";  // the name callers log under
  if (!vcore::checkArgs(kFunc).notNull(data, "data").notNull(out, "out")) return VCORE_ERR_ARG;
  const size_t count = len < 1 ? std::strlen(reinterpret_cast<const char*>(data)) : static_cast<size_t>(len);
  if (count > (size_t{INT_MAX} / 4) * 3) return VCORE_ERR_BUFFER_TOO_SMALL;  // no int capacity holds it
  const size_t encodedLength = (count + 2) / 3 * 4;
  if (capacity < 0 || static_cast<size_t>(capacity) < encodedLength) {
    VCORE_LOG("%s capacity %d is below %zu", kFunc, capacity, encodedLength);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  std::memset(out + encodedLength, 0, static_cast<size_t>(capacity) - encodedLength);
  size_t i = path == Path::kAvx2 ? encodeBlocksAvx2(data, count, out) : 0;
  char* at = out + i / 3 * 4;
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

int decodeWith(Path path, const char* text, int len, unsigned char* out, int capacity) {
  constexpr const char* kFunc = "vcore_base64_decode";
  if (!vcore::checkArgs(kFunc).notNull(text, "text")) return VCORE_ERR_ARG;
  const size_t length = len < 1 ? std::strlen(text) : static_cast<size_t>(len);
  if (length > INT_MAX) {
    VCORE_LOG("%s text is longer than INT_MAX", kFunc);
    return VCORE_ERR_ARG;
  }
  std::string storage;
  std::string_view body = withoutBlanks(std::string_view(text, length), storage);
  if (body.empty()) return 0;
  const size_t estimate = body.size() / 4 * 3;
  if (out == nullptr) return static_cast<int>(estimate);
  if (capacity < 0 || static_cast<size_t>(capacity) < estimate) {
    VCORE_LOG("%s capacity %d is below %zu", kFunc, capacity, estimate);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  body = withoutTrailingDashes(body);
  if (body.size() % 4 != 0) {
    VCORE_LOG("%s length %zu is not a multiple of 4", kFunc, body.size());
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  LenientBase64Reader reader(body, path);
  const size_t padding = reader.padding();
  size_t written = 0;
  if (!reader.decode(out, written)) {
    VCORE_LOG("%s character outside the alphabet in the group at %zu", kFunc, written / 3 * 4);
    return VCORE_ERR_BASE64_CHAR;
  }
  return static_cast<int>(written) - static_cast<int>(padding);
}

}  // namespace vcore::base64

int vcore_base64_encode(const unsigned char* data, int len, char* out, int capacity) {
  return vcore::base64::encodeWith(vcore::base64::fastestPath(), data, len, out, capacity);
}

int vcore_base64_decode(const char* text, int len, unsigned char* out, int capacity) {
  return vcore::base64::decodeWith(vcore::base64::fastestPath(), text, len, out, capacity);
}

int vcore_base64url_decode(const char* text, size_t len, unsigned char* out, size_t capacity) {
  return vcore::base64::decodeUrlWith(vcore::base64::fastestPath(), text, len, out, capacity);
}
