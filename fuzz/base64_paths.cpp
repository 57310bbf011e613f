// The Base64 kernels against each other on arbitrary bytes: as text, both decoding paths
// give the same code and leave the same bytes in the whole output buffer as the step-by-step
// reference decoder; as data, both encoding paths give the same text, which decodes back to
// the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/base64_reference.h"
#include "vcore/base64_paths.h"

namespace {

using vcore::base64::Path;

constexpr unsigned char kFill = 0xA5;

struct Outcome {
  int result;
  std::vector<unsigned char> out;
};

Outcome decode(Path path, const std::string& text) {
  Outcome o{0, std::vector<unsigned char>(text.size() / 4 * 3 + 16, kFill)};
  o.result = vcore::base64::decodeWith(path, text.c_str(), static_cast<int>(text.size()), o.out.data(),
                                       static_cast<int>(o.out.size()));
  return o;
}

Outcome encode(Path path, const uint8_t* data, size_t size) {
  Outcome o{0, std::vector<unsigned char>((size + 2) / 3 * 4 + 16, kFill)};
  o.result = vcore::base64::encodeWith(path, data, static_cast<int>(size), reinterpret_cast<char*>(o.out.data()),
                                       static_cast<int>(o.out.size()));
  return o;
}

Outcome decodeByReference(const std::string& text) {
  Outcome o{0, std::vector<unsigned char>(text.size() / 4 * 3 + 16, kFill)};
  o.result = base64_reference::decode(text.c_str(), static_cast<int>(text.size()), o.out.data(),
                                      static_cast<int>(o.out.size()));
  return o;
}

bool same(const Outcome& a, const Outcome& b) { return a.result == b.result && a.out == b.out; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const Path fast = vcore::base64::fastestPath();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome scalar = decode(Path::kScalar, text);
  if (!same(scalar, decode(fast, text)) || !same(scalar, decodeByReference(text))) __builtin_trap();

  const Outcome encoded = encode(Path::kScalar, data, size);
  if (!same(encoded, encode(fast, data, size)) || encoded.result <= 0) __builtin_trap();
  const Outcome back =
      decode(fast, std::string(reinterpret_cast<const char*>(encoded.out.data()), static_cast<size_t>(encoded.result)));
  if (back.result != static_cast<int>(size) || std::memcmp(back.out.data(), data, size) != 0) __builtin_trap();
  return 0;
}
