/*
 * Checks the core's digest functions against the openssl command line, with the CryptoAPI software
 * providers doing the hashing. Each test first registers the software CSPs. After each test the
 * process-wide sign hash setting is reset, and the test must have closed every CryptoAPI handle,
 * so a leaked handle fails it in TearDown. ptq_acx_hash and ptq_acx_hash_file take an output-form
 * argument: 0 returns the raw digest and its byte count, 1 returns Base64 text and its character
 * count. CapiFault makes one named CryptoAPI call fail inside its scope, so the test can check
 * which error code each provider failure maps to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "morv/vwcyt_cert.h"
#include "platform_testing/capi.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx_hash_setting.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

using testing_support::PlatformRoot;
using testing_support::runOk;
using testing_support::toHex;

namespace {

// One algorithm: the core's id, the name openssl dgst takes after "-", and the raw digest length
// in bytes that the core must return.
struct DigestCase {
  int kid;
  const char* opensslName;
  int len;
};
constexpr DigestCase kDigests[] = {{101, "md5", 16},    {102, "sha1", 20},   {103, "sha256", 32},
                                   {104, "sha512", 64}, {105, "sha384", 48}, {110, "sm3", 32}};

// openssl's digest of a file, as lower-case hex.
std::string opensslDigestHex(const char* name, const std::filesystem::path& file) {
  // "-r" makes openssl print "digest filename", so the hex digest is everything before the first
  // space; if there is no space, find gives npos and substr keeps the whole output.
  const std::string out = runOk("openssl dgst -" + std::string(name) + " -r " + file.string());
  return out.substr(0, out.find(' '));
}

// toHex's letter case is lowered before comparing, because openssl prints lower-case hex.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Hash : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_testing::registerSoftwareCsps()); }
  void TearDown() override {
    // The sign hash setting outlives a test, so it is reset here; otherwise a set in one test
    // would break the next test's check that the default is 102.
    ptq_acx_signHashAlg_reset();
    EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
  }
  // Each test's files are made under this root.
  PlatformRoot root;
};

TEST_F(Hash, NamesMapCaseInsensitivelyAndOnlyValidOnesChangeTheSetting) {
  // Before any set, the setting is 102 (sha1 in kDigests).
  EXPECT_EQ(102, ptq_acx_getSignHashAlg());
  // The set returns the id it stored, and the name matches whatever its letter case.
  EXPECT_EQ(103, ptq_acx_setSignHashAlg("sHa256"));
  EXPECT_EQ(103, ptq_acx_getSignHashAlg());
  EXPECT_EQ(PTQ_ACX_ERR_HASH_ALG, ptq_acx_setSignHashAlg("SHA-256"));  // hyphenated name is unknown
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_setSignHashAlg(""));
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_setSignHashAlg(nullptr));
  EXPECT_EQ(103, ptq_acx_getSignHashAlg());
  const struct {
    const char* name;
    int kid;
  } rows[] = {{"md5", 101}, {"SHA1", 102}, {"sha512", 104}, {"Sha384", 105}, {"sm3", 110}};
  for (const auto& row : rows) EXPECT_EQ(row.kid, ptq_acx_hashAlg_name2kid(row.name)) << row.name;
}

// Data and files (one of several blocks with a partial last one) against openssl dgst.
TEST_F(Hash, DataAndFileDigestsEqualOpenssl) {
  const auto small = root / "small.bin";
  const auto large = root / "large.bin";
  const std::vector<uint8_t> smallData = testing_support::randomBytes(1000, 7);
  // 3 × 65536 + 4321 = 200929 bytes: three whole 64 KiB blocks and a partial fourth, so the file
  // digest must carry its state across block boundaries.
  const std::vector<uint8_t> largeData = testing_support::randomBytes(3 * 64 * 1024 + 4321, 8);
  testing_support::writeFile(small, std::string(smallData.begin(), smallData.end()));
  testing_support::writeFile(large, std::string(largeData.begin(), largeData.end()));
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.opensslName);
    // 1024 bytes holds the longest raw digest (64 bytes) or its Base64 text.
    unsigned char out[1024];
    ASSERT_EQ(c.len, ptq_acx_hash(c.kid, smallData.data(), static_cast<int>(smallData.size()), 0, out, sizeof out));
    EXPECT_EQ(opensslDigestHex(c.opensslName, small), lower(toHex(out, static_cast<size_t>(c.len))));
    ASSERT_EQ(c.len, ptq_acx_hash_file(c.kid, small.c_str(), 0, out, sizeof out));
    EXPECT_EQ(opensslDigestHex(c.opensslName, small), lower(toHex(out, static_cast<size_t>(c.len))));
    ASSERT_EQ(c.len, ptq_acx_hash_file(c.kid, large.c_str(), 0, out, sizeof out));
    EXPECT_EQ(opensslDigestHex(c.opensslName, large), lower(toHex(out, static_cast<size_t>(c.len))));
    // Form 1 gives Base64, and the result is the character count; openssl base64 -A writes one
    // line with no newline, so the texts compare byte for byte.
    const int b64 = ptq_acx_hash_file(c.kid, large.c_str(), 1, out, sizeof out);
    ASSERT_GT(b64, 0);
    const std::string judged =
        runOk("openssl dgst -" + std::string(c.opensslName) + " -binary " + large.string() + " | openssl base64 -A");
    // Only the b64 characters are compared; nothing after them in out is checked.
    EXPECT_EQ(judged, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(b64)));
  }
}

TEST_F(Hash, Base64OfAbcAndTheEmptyMessage) {
  unsigned char out[1024];
  const auto abc = reinterpret_cast<const unsigned char*>("abc");
  // SHA-1's 20 bytes give ceil(20/3) = 7 Base64 groups of 4, which is 28 characters.
  ASSERT_EQ(28, ptq_acx_hash(102, abc, 3, 1, out, sizeof out));
  EXPECT_EQ(runOk("printf abc | openssl dgst -sha1 -binary | openssl base64 -A"), std::string(reinterpret_cast<char*>(out), 28));
  // SM3 with length 0 hashes nothing; SHA-1 with length 0 takes the text length.
  ASSERT_EQ(44, ptq_acx_hash(110, abc, 0, 1, out, sizeof out));
  // SM3's 32 bytes give 11 groups, which is 44 characters, here the digest of the empty message.
  EXPECT_EQ(runOk("printf '' | openssl dgst -sm3 -binary | openssl base64 -A"), std::string(reinterpret_cast<char*>(out), 44));
  ASSERT_EQ(28, ptq_acx_hash(102, abc, 0, 1, out, sizeof out));
  EXPECT_EQ(runOk("printf abc | openssl dgst -sha1 -binary | openssl base64 -A"), std::string(reinterpret_cast<char*>(out), 28));
  // SHA-512's 64 bytes need 22 × 4 = 88 characters, more than the 50 offered.
  EXPECT_EQ(PTQ_ACX_ERR_BASE64, ptq_acx_hash(104, abc, 3, 1, out, 50));  // 88 characters do not fit
  // A null output is an argument error even with room claimed.
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_hash(102, abc, 3, 0, nullptr, 1024));
}

TEST_F(Hash, FilesThatAreNotRegularOrEmptyGive1013) {
  const auto dir = root / "folder";
  std::filesystem::create_directory(dir);
  const auto fifo = root / "fifo";
  // mkfifo returns 0 on success; mode 0600 gives the owner read and write.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const auto empty = root / "empty.bin";
  testing_support::writeFile(empty, "");
  const struct {
    std::string path;
    const char* why;
  } rows[] = {
      {(root / "missing").string(), "no such file"},
      {dir.string(), "a folder is not a file"},
      {fifo.string(), "a FIFO would block a whole-file read"},
      {"/dev/zero", "an endless device would exhaust memory in a whole-file read"},
      {empty.string(), "an empty file"},
      {"", "an empty path"},
  };
  for (const auto& row : rows) {
    unsigned char out[1024];
    // Each path is tried with both a SHA-256 and an SM3 id, so the rejection is shown for both
    // algorithms.
    EXPECT_EQ(PTQ_ACX_ERR_HASH_FILE, ptq_acx_hash_file(103, row.path.c_str(), 1, out, sizeof out)) << row.why;
    EXPECT_EQ(PTQ_ACX_ERR_HASH_FILE, ptq_acx_hash_file(110, row.path.c_str(), 1, out, sizeof out)) << row.why;
  }
}

TEST_F(Hash, HashAlgorithmFitsTheCertificateKey) {
  const auto rsa = testing_support::makeCert(testing_support::KeyKind::Rsa, {});
  const auto sm2 = testing_support::makeCert(testing_support::KeyKind::Sm2, {});
  const auto rsaDer = rsa.der();
  const auto sm2Der = sm2.der();
  // A null context means the load failed, which the two asserts below catch.
  PCCERT_CONTEXT rsaCtx = vwcyt_cert_load(rsaDer.data(), static_cast<int>(rsaDer.size()));
  PCCERT_CONTEXT sm2Ctx = vwcyt_cert_load(sm2Der.data(), static_cast<int>(sm2Der.size()));
  ASSERT_NE(nullptr, rsaCtx);
  ASSERT_NE(nullptr, sm2Ctx);
  // 0 means the algorithm fits the key: RSA with SHA-256 fits, RSA with SM3 does not.
  EXPECT_EQ(0, ptq_acx_cert_isHashAlgMismatch(rsaCtx, 103));
  EXPECT_EQ(1, ptq_acx_cert_isHashAlgMismatch(rsaCtx, 110));
  EXPECT_EQ(1, ptq_acx_cert_isHashAlgMismatch(sm2Ctx, 102));
  EXPECT_EQ(0, ptq_acx_cert_isHashAlgMismatch(sm2Ctx, 110));
  // A null certificate is reported as no mismatch.
  EXPECT_EQ(0, ptq_acx_cert_isHashAlgMismatch(nullptr, 110));
  vwcyt_cert_free(rsaCtx);
  vwcyt_cert_free(sm2Ctx);
}

// The CSP's failures, for data and for a file of several blocks, map to the core's codes.
TEST_F(Hash, CspFailuresGiveTheirCodes) {
  const auto file = root / "blocks.bin";
  // 2 × 65536 + 1 = 131073 bytes: two whole blocks and one more byte.
  const std::vector<uint8_t> bytes = testing_support::randomBytes(2 * 64 * 1024 + 1, 9);
  testing_support::writeFile(file, std::string(bytes.begin(), bytes.end()));
  const struct {
    const char* why;
    const char* call;
    int kid;
    int expected;
  } rows[] = {
      {"no provider", "CryptAcquireContextW", 103, PTQ_ACX_ERR_CAPI_PROVIDER},
      {"hash object refused", "CryptCreateHash", 104, PTQ_ACX_ERR_CAPI_OBJECT},
      {"hashing fails", "CryptHashData", 101, PTQ_ACX_ERR_CAPI_HASH},
      {"value cannot be read", "CryptGetHashParam", 102, PTQ_ACX_ERR_DIGEST_VALUE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    unsigned char out[1024];
    {
      // The fault lasts only for this block, so the file call below gets its own fresh fault.
      platform_testing::CapiFault fault(row.call, NTE_FAIL);
      EXPECT_EQ(row.expected, ptq_acx_hash(row.kid, bytes.data(), 100, 1, out, sizeof out));
    }
    {
      platform_testing::CapiFault fault(row.call, NTE_FAIL);
      EXPECT_EQ(row.expected, ptq_acx_hash_file(row.kid, file.c_str(), 1, out, sizeof out));
    }
    // Even after a failure, every CryptoAPI handle must be closed, so each error path has to
    // release what it opened.
    EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
  }
  // A block after the first that the CSP refuses ends the file's digest as well.
  platform_testing::CapiFault fault("CryptHashData", NTE_FAIL, 1, 2);
  unsigned char out[1024];
  // A failing later block gives the same code as a failing first one, and the digest is not
  // returned.
  EXPECT_EQ(PTQ_ACX_ERR_CAPI_HASH, ptq_acx_hash_file(103, file.c_str(), 0, out, sizeof out));
}

}  // namespace
