// The two ways a page's URL-safe Base64 value has been decoded, side by side for the tests
// and the fuzz target that compare them: the URL-safe characters rewritten to the standard
// ones in a copy cut at its first zero byte, then the lenient decoder; and the decoder that
// reads the value in place. Header only, so that the fuzz targets take it without gtest.
#pragma once

#include <string>
#include <vector>

#include "vcore/base64_paths.h"

namespace url_base64 {

struct Outcome {
  int result;
  std::vector<unsigned char> bytes;  // the decoded bytes when result is not negative
  bool operator==(const Outcome&) const = default;
};

inline Outcome keep(int result, const std::vector<unsigned char>& out) {
  Outcome o{result, {}};
  if (result >= 0) o.bytes.assign(out.begin(), out.begin() + result);
  return o;
}

inline Outcome decodedCopy(vcore::base64::Path path, const std::string& text) {
  std::string standard = text.substr(0, text.find('\0'));
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  const size_t capacity = text.size() / 4 * 3;
  std::vector<unsigned char> out(capacity + 1);
  // A length below 1 reads a zero-terminated text: "" is that too.
  return keep(vcore::base64::decodeWith(path, standard.c_str(), static_cast<int>(standard.size()), out.data(),
                                        static_cast<int>(capacity)),
              out);
}

inline Outcome decodedInPlace(vcore::base64::Path path, const std::string& text) {
  const size_t capacity = text.size() / 4 * 3;
  std::vector<unsigned char> out(capacity + 1);
  return keep(vcore::base64::decodeUrlWith(path, text.data(), text.size(), out.data(), capacity), out);
}

// Both ways agree on the scalar path and on this processor's fastest.
inline bool allAgree(const std::string& text) {
  using vcore::base64::Path;
  const Path fast = vcore::base64::fastestPath();
  const Outcome before = decodedCopy(Path::kScalar, text);
  return before == decodedCopy(fast, text) && before == decodedInPlace(Path::kScalar, text) &&
         before == decodedInPlace(fast, text);
}

}  // namespace url_base64
