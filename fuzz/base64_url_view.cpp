// The URL-safe decoder that reads a page's value in place against the decoding it replaced
// (the URL-safe characters rewritten to the standard ones in a copy cut at its first zero
// byte, then the lenient decoder), each on both of its paths: the same code for every
// input, and the same bytes whenever it decodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vcore/base64_paths.h"

namespace {

using vcore::base64::Path;

struct Outcome {
  int result;
  std::vector<unsigned char> bytes;
  bool operator==(const Outcome&) const = default;
};

Outcome decodedCopy(Path path, const std::string& text) {
  std::string standard = text.substr(0, text.find('\0'));
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  const size_t capacity = text.size() / 4 * 3;
  std::vector<unsigned char> out(capacity + 1);
  Outcome o{vcore::base64::decodeWith(path, standard.c_str(), static_cast<int>(standard.size()), out.data(),
                                      static_cast<int>(capacity)),
            {}};
  if (o.result >= 0) o.bytes.assign(out.begin(), out.begin() + o.result);
  return o;
}

Outcome decodedInPlace(Path path, const std::string& text) {
  const size_t capacity = text.size() / 4 * 3;
  std::vector<unsigned char> out(capacity + 1);
  Outcome o{vcore::base64::decodeUrlWith(path, text.data(), text.size(), out.data(), capacity), {}};
  if (o.result >= 0) o.bytes.assign(out.begin(), out.begin() + o.result);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Path fast = vcore::base64::fastestPath();
  const Outcome before = decodedCopy(Path::kScalar, text);
  if (!(before == decodedCopy(fast, text))) __builtin_trap();
  if (!(before == decodedInPlace(Path::kScalar, text))) __builtin_trap();
  if (!(before == decodedInPlace(fast, text))) __builtin_trap();
  return 0;
}
