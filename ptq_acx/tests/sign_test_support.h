// Small helpers shared by the signing scenario tests: the core's Base64 output as bytes, a
// reference digest, bytes into a file for the openssl judges.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "morv/vcore_codec.h"
#include "support/test_support.h"

namespace sign_test {

inline std::vector<uint8_t> fromBase64(const char* text) {
  std::vector<uint8_t> out(16384);
  const int n = vcore_base64_decode(text, 0, out.data(), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::vector<uint8_t> digestOf(const char* name, const std::string& data) {
  std::vector<uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_get_digestbyname(name), nullptr);
  md.resize(n);
  return md;
}

// The encryptedDigest of a SignedData from its asn1parse listing: the last OCTET STRING
// (a SignerInfo ends with it, and no unsigned attributes are written).
inline std::vector<uint8_t> encryptedDigestOf(const std::string& asn1parse) {
  const std::string marker = "OCTET STRING      [HEX DUMP]:";
  const size_t last = asn1parse.rfind(marker);
  EXPECT_NE(last, std::string::npos) << asn1parse;
  if (last == std::string::npos) return {};
  const size_t start = last + marker.size();
  return testing_support::fromHex(asn1parse.substr(start, asn1parse.find('\n', start) - start));
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& v) {
  testing_support::writeFile(p, std::string(v.begin(), v.end()));
}

}  // namespace sign_test
