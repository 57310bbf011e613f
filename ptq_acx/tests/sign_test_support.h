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

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& v) {
  testing_support::writeFile(p, std::string(v.begin(), v.end()));
}

}  // namespace sign_test
