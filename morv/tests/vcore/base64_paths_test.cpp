// The vector Base64 kernels against the scalar one: every path must give the same result
// code and leave the same bytes in the whole output buffer, OpenSSL judging the encoding.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vcore/base64_paths.h"

using testing_support::randomBytes;
using vcore::base64::Path;

namespace {

constexpr unsigned char kFill = 0xA5;

struct Outcome {
  int result;
  std::vector<unsigned char> out;  // the whole buffer, filled with kFill before the call
  bool operator==(const Outcome&) const = default;
};

std::string encodeWithOpenSsl(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> text((data.size() + 2) / 3 * 4 + 1);
  const int n = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
}

Outcome encode(Path path, const std::vector<unsigned char>& data) {
  Outcome o{0, std::vector<unsigned char>((data.size() + 2) / 3 * 4 + 8, kFill)};
  // Length 0 reads a zero-terminated text: hand it an empty one.
  const unsigned char empty = 0;
  o.result = vcore::base64::encodeWith(path, data.empty() ? &empty : data.data(), static_cast<int>(data.size()),
                                       reinterpret_cast<char*>(o.out.data()), static_cast<int>(o.out.size()));
  return o;
}

Outcome decode(Path path, const std::string& text) {
  Outcome o{0, std::vector<unsigned char>(text.size() / 4 * 3 + 8, kFill)};
  o.result = vcore::base64::decodeWith(path, text.c_str(), static_cast<int>(text.size()), o.out.data(),
                                       static_cast<int>(o.out.size()));
  return o;
}

TEST(Base64Paths, ThisProcessorTakesTheVectorPath) {
  // The machines that run this suite have AVX2; without it the comparisons below would
  // only hold the scalar path against itself.
  EXPECT_EQ(__builtin_cpu_supports("avx2") ? Path::kAvx2 : Path::kScalar, vcore::base64::fastestPath());
}

TEST(Base64Paths, EveryLengthRoundTripsAlikeOnBothPaths) {
  for (size_t length = 0; length <= 300; ++length) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed);
      const auto data = randomBytes(length, seed * 1009 + static_cast<uint32_t>(length));
      const Outcome scalar = encode(Path::kScalar, data);
      ASSERT_EQ(scalar, encode(Path::kAvx2, data));
      const std::string judge = encodeWithOpenSsl(data);
      ASSERT_EQ(static_cast<int>(judge.size()), scalar.result);
      ASSERT_EQ(judge, std::string(scalar.out.begin(), scalar.out.begin() + scalar.result));

      const Outcome back = decode(Path::kScalar, judge);
      ASSERT_EQ(back, decode(Path::kAvx2, judge));
      ASSERT_EQ(static_cast<int>(length), back.result);
      ASSERT_EQ(data, std::vector<unsigned char>(back.out.begin(), back.out.begin() + back.result));
    }
  }
}

TEST(Base64Paths, EveryByteInEveryVectorBlockDecodesAlike) {
  // 96 characters: two whole vector blocks and a half block ahead of the scalar tail and
  // the last group.
  const std::string text = encodeWithOpenSsl(randomBytes(72, 5));
  for (size_t at = 0; at < 80; ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      const Outcome scalar = decode(Path::kScalar, changed);
      const Outcome vector = decode(Path::kAvx2, changed);
      if (scalar == vector) continue;
      FAIL() << "byte " << c << " at " << at << ": scalar " << scalar.result << ", vector " << vector.result;
    }
  }
}

struct LongCase {
  const char* why;
  size_t at;         // where the text is changed
  std::string with;  // what replaces the character there ("" inserts nothing)
  bool insert;       // insert rather than replace
  int result;        // kSame: the original byte count
  size_t keptBytes;  // leading bytes of the data that must be in out afterwards
};

constexpr int kSame = 1 << 30;

const LongCase kLong[] = {
    {"a line break inside the first block is skipped", 10, "\r\n", true, kSame, 72},
    {"a top-bit character inside a block reads as its low seven bits", 33, "", false, kSame, 72},
    {"a bad character in the second block keeps the first block's bytes", 40, "*", false, VCORE_ERR_BASE64_CHAR, 30},
    // "=" reads as six zero bits wherever it stands; an earlier decoder refused it here.
    {"padding inside a block reads as zero bits", 3, "=", false, kSame, 0},
    {"a URL-safe character is refused", 50, "_", false, VCORE_ERR_BASE64_CHAR, 36},
    {"trailing dashes after a long text are dropped", 96, "---", true, kSame, 72},
};

TEST(Base64Paths, LenientRulesHoldInLongTexts) {
  const auto data = randomBytes(72, 9);
  const std::string text = encodeWithOpenSsl(data);
  for (const auto& c : kLong) {
    SCOPED_TRACE(c.why);
    std::string changed = text;
    if (c.insert)
      changed.insert(c.at, c.with);
    else
      changed[c.at] = c.with.empty() ? static_cast<char>(text[c.at] | 0x80) : c.with[0];
    for (Path path : {Path::kScalar, Path::kAvx2}) {
      const Outcome o = decode(path, changed);
      EXPECT_EQ(c.result == kSame ? static_cast<int>(data.size()) : c.result, o.result);
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(c.keptBytes), o.out.begin()));
    }
  }
}

}  // namespace
