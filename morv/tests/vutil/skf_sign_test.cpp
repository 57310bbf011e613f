// PIN checks and signatures on the token. Signatures are judged by OpenSSL's command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skf_token_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_def.h"
#include "morv/vopl_evp_digest.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using skftest::Bytes;
using skftest::EntryArray;
using skftest::entryOf;
using skftest::SkfTokenTest;
using testing_support::DiagnosticsRecorder;
using testing_support::randomBytes;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::toHex;
using testing_support::writeFile;

// Turns bytes into a string for writeFile.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Computes the digest with OpenSSL and trims the buffer to the digest's length, e.g. 20 bytes for
// SHA-1, 32 for SHA-256.
Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr));
  out.resize(length);
  return out;
}

// Ties the digest id passed to the sign calls (kid) to OpenSSL's name and digest function and to
// the DigestInfo prefix the token must be given.
struct DigestRow {
  int kid;
  const char* name;  // the command line's
  const EVP_MD* (*md)();
  const char* digestInfoPrefix;  // DER up to the digest's octets
};
// The ids run 101 to 105 in the table's order, where 104 is SHA-512 and 105 is SHA-384.
constexpr DigestRow kMd5{101, "md5", EVP_md5, "3020300C06082A864886F70D020505000410"};
constexpr DigestRow kSha1{102, "sha1", EVP_sha1, "3021300906052B0E03021A05000414"};
constexpr DigestRow kSha256{103, "sha256", EVP_sha256, "3031300D060960864801650304020105000420"};
constexpr DigestRow kSha512{104, "sha512", EVP_sha512, "3051300D060960864801650304020305000440"};
constexpr DigestRow kSha384{105, "sha384", EVP_sha384, "3041300D060960864801650304020205000430"};

// Each test starts with the standard token searched and dev1's RSA and SM2 entries holding the
// right PIN; nothing is opened yet.
class SkfSignTest : public SkfTokenTest {
 protected:
  EntryArray entries;
  vutil_skf_entry* rsaEntry = nullptr;
  vutil_skf_entry* sm2Entry = nullptr;

  void SetUp() override {
    SkfTokenTest::SetUp();
    // The array lives in the fixture, so the two entry pointers stay valid for the whole test.
    entries = find();
    rsaEntry = entryOf(entries, "dev1", "rsa");
    sm2Entry = entryOf(entries, "dev1", "sm2");
    ASSERT_NE(nullptr, rsaEntry);
    ASSERT_NE(nullptr, sm2Entry);
    setPin(rsaEntry, skftest::kPin);
    setPin(sm2Entry, skftest::kPin);
  }

  void TearDown() override {
    // Releasing the array first frees its entries, closing any session they still hold, before the
    // base fixture tears down.
    entries.reset();
    SkfTokenTest::TearDown();
  }

  // Returns the signature trimmed to the length returned; a failed call, a length of 0 or less,
  // gives an empty vector and a failed expectation.
  Bytes sign(vutil_skf_entry* entry, const Bytes& data, int kid, int outSize = kVutilSkfSignatureSize) {
    Bytes out(static_cast<size_t>(outSize));
    const int length = vutil_skf_sign(entry, data.data(), static_cast<int>(data.size()), kid, out.data(), outSize);
    EXPECT_GT(length, 0) << "sign gave " << length;
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
  }

  // Same as sign, but passes a hash and uses the call form without an output size.
  Bytes signHash(vutil_skf_entry* entry, const Bytes& hash, int kid) {
    Bytes out(kVutilSkfSignatureSize);
    const int length = vutil_skf_signHash(entry, hash.data(), static_cast<int>(hash.size()), kid, out.data());
    EXPECT_GT(length, 0) << "signHash gave " << length;
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
  }

  // OpenSSL's command line on an SM2 signature over data, with the default signer id.
  void expectSm2Verifies(const Bytes& data, const Bytes& signature) {
    writeFile(root / "data.bin", text(data));
    writeFile(root / "sig.der", text(signature));
    // The signer id given here is the same one the token's digest set-up is asserted to receive.
    runOk("openssl pkeyutl -verify -pubin -inkey " + file("sm2.pub.pem") + " -rawin -digest sm3 -in " +
          file("data.bin") + " -sigfile " + file("sig.der") + " -pkeyopt distid:1234567812345678");
  }

  // OpenSSL's command line on an RSA signature over data.
  void expectRsaVerifiesData(const DigestRow& d, const Bytes& data, const Bytes& signature) {
    writeFile(root / "data.bin", text(data));
    writeFile(root / "sig.bin", text(signature));
    const std::string out = runOk(std::string("openssl dgst -") + d.name + " -verify " + file("rsa.pub.pem") +
                                  " -signature " + file("sig.bin") + " " + file("data.bin"));
    // openssl dgst reports "Verified OK" on a good signature, so its output is checked for it.
    EXPECT_NE(std::string::npos, out.find("Verified OK")) << out;
  }

  // OpenSSL's command line on an RSA signature of a digest.
  void expectRsaVerifiesDigest(const DigestRow& d, const Bytes& digest, const Bytes& signature) {
    writeFile(root / "digest.bin", text(digest));
    writeFile(root / "sig.bin", text(signature));
    runOk("openssl pkeyutl -verify -pubin -inkey " + file("rsa.pub.pem") + " -pkeyopt digest:" + d.name + " -in " +
          file("digest.bin") + " -sigfile " + file("sig.bin"));
  }

  // The soft token logs each call as a line; this returns the hex after "data=" in the function's
  // last line, i.e. what the token was last asked to sign, or "" if it was never called or logged
  // no data.
  std::string signedBytes(const char* function) {
    const auto lines = calls(function);
    if (lines.empty()) return "";
    const size_t at = lines.back().find("data=");
    return at == std::string::npos ? "" : lines.back().substr(at + 5);
  }

  static bool isClosed(const vutil_skf_entry* entry) {
    return entry->hDev == nullptr && entry->hApp == nullptr && entry->hCon == nullptr;
  }
};

// --- SM2 -----------------------------------------------------------------------------------

// Every DER length the two INTEGERs can give, each a real signature that OpenSSL verifies.
TEST_F(SkfSignTest, Sm2SignaturesAreMinimalDerThatOpensslVerifies) {
  const struct {
    const char* why;
    const char* shape;
    // Existing lengths follow DER: "high" gives two 33-byte INTEGERs, 2 + 2 × (2 + 33) = 72 bytes;
    // "low" gives 2 + 2 × (2 + 32) = 70.
    size_t length;       // 0: shorter than 70, r without its leading zero byte
    const char* prefix;  // hex
  } cases[] = {
      {"r and s with the top bit set take a zero byte each", "high", 72, "3046022100"},
      {"neither top bit set", "low", 70, "30440220"},
      {"r beginning with a zero byte loses it", "short", 0, "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Tells the soft token what shape of r and s to produce.
    setenv("VELMO_SOFT_SKF_SIG_SHAPE", c.shape, 1);
    const Bytes data = randomBytes(100, 7);
    const Bytes signature = sign(sm2Entry, data, 110);
    if (c.length != 0) {
      EXPECT_EQ(c.length, signature.size());
    } else {
      ASSERT_GE(signature.size(), 4u);
      // Byte 3 is r's INTEGER length (SEQUENCE tag, length, INTEGER tag, length), so a value below
      // 0x20 shows the leading zero byte was dropped rather than kept.
      EXPECT_LT(signature[3], 0x20) << "r's INTEGER is shorter than 32 bytes: " << toHex(signature);
    }
    // rfind with position 0 returns 0 only when the hex starts with the prefix.
    EXPECT_EQ(0u, toHex(signature).rfind(c.prefix, 0)) << toHex(signature);
    expectSm2Verifies(data, signature);
  }
}

TEST_F(SkfSignTest, Sm2DataIsDigestedByTheTokenWithTheDefaultSignerId) {
  // From 1 byte up to 5000 bytes, the SM2 path hands the data to the token to digest.
  for (size_t length : {1u, 64u, 5000u}) {
    SCOPED_TRACE(length);
    clearCalls();
    const Bytes data = randomBytes(length, static_cast<uint32_t>(length));
    // The digest id is not consulted for ECC.
    expectSm2Verifies(data, sign(sm2Entry, data, 102));
    ASSERT_EQ(1u, calls("SKF_DigestInit").size());
    // One digest set-up per signature, given the algorithm, the public key flag and the signer id.
    EXPECT_EQ("SKF_DigestInit dev1 alg=00000001 pubkey=1 id=1234567812345678", calls("SKF_DigestInit")[0]);
    // The sign key's public key is exported once per signature, for the digest set-up.
    EXPECT_EQ((std::vector<std::string>{"SKF_ExportPublicKey sm2 sign"}), calls("SKF_ExportPublicKey"));
    // The token's hash handle is released after each signature.
    EXPECT_EQ(1u, calls("SKF_CloseHandle").size()) << "the hash handle is released";
  }
  // After three signatures only the entry's own three handles remain; no hash handle is left
  // behind.
  EXPECT_EQ(3, openHandles()) << "device, application and container stay open for the next signature";
}

TEST_F(SkfSignTest, Sm2HashIsSignedAsGiven) {
  vopl_def_init();
  const Bytes message = randomBytes(300, 3);
  vopl_store* store = vopl_store_new();
  // The extra reference is for the store, which is freed below while the fixture keeps sm2.cert.
  X509_up_ref(sm2.cert.get());
  store->pCert = sm2.cert.get();
  Bytes e(32);
  // The host computes the 32-byte value the token must sign, with the library's own SM3-with-SM2
  // digest over the message and certificate.
  ASSERT_EQ(32, vopl_sm3WithSm2_digest(store, message.data(), 300, nullptr, 0, e.data(), 32));
  vopl_store_free(store);

  expectSm2Verifies(message, signHash(sm2Entry, e, 110));
  // The hash reaches the token's ECC signing call unchanged, and no token digest is started.
  EXPECT_EQ(toHex(e), signedBytes("SKF_ECCSignData"));
  EXPECT_TRUE(calls("SKF_DigestInit").empty());
}

// --- RSA -----------------------------------------------------------------------------------

// The token digests SHA-1 and SHA-256 itself; the host digests what the token has no
// algorithm for (tokenAlg empty), and the token signs the DigestInfo either way.
TEST_F(SkfSignTest, RsaDataIsSignedOverTheNamedDigestsDigestInfo) {
  const struct {
    DigestRow digest;
    const char* tokenAlg;
  } cases[] = {{kSha1, "alg=00000002"}, {kSha256, "alg=00000004"}, {kMd5, ""}, {kSha384, ""}, {kSha512, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest.name);
    clearCalls();
    const Bytes data = randomBytes(777, 9);
    const Bytes signature = sign(rsaEntry, data, c.digest.kid);
    // RSA signatures are as long as the 256-byte modulus, whichever side digested.
    EXPECT_EQ(256u, signature.size());
    expectRsaVerifiesData(c.digest, data, signature);
    // What the token signs is always the DigestInfo: the row's DER prefix followed by the digest
    // of the data.
    EXPECT_EQ(c.digest.digestInfoPrefix + toHex(digestOf(c.digest.md(), data)), signedBytes("SKF_RSASignData"));
    const bool byToken = c.tokenAlg[0] != '\0';
    // The token digests only SHA-1 and SHA-256; each of its digest set-ups is matched by one
    // CloseHandle, and host-digested cases call neither.
    ASSERT_EQ(byToken ? 1u : 0u, calls("SKF_DigestInit").size());
    EXPECT_EQ(byToken ? 1u : 0u, calls("SKF_CloseHandle").size());
    // RSA digests are set up without a public key, unlike SM2's pubkey=1.
    if (byToken) EXPECT_NE(std::string::npos, calls("SKF_DigestInit")[0].find(std::string(c.tokenAlg) + " pubkey=0"));
  }
}

// PKCS#1 v1.5 signatures are exactly as long as the modulus: a token that reports fewer or
// more bytes gave no signature, and the entry is closed as after any failed signature.
TEST_F(SkfSignTest, RsaSignatureOfAnotherLengthIsRefused) {
  const struct {
    const char* why;
    const char* reported;
    const char* line;
  } cases[] = {
      {"cut to 16 bytes", "16", "skf_rsaSignData rsa gave 16 bytes, not a signature of 256"},
      {"one byte short", "255", "skf_rsaSignData rsa gave 255 bytes, not a signature of 256"},
      {"no bytes at all", "0", "skf_rsaSignData rsa gave 0 bytes, not a signature of 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The soft token reports this length instead of the real 256.
    setenv("VELMO_SOFT_SKF_RSA_SIG_LEN", c.reported, 1);
    DiagnosticsRecorder diagnostics;
    const unsigned char data[3] = {1, 2, 3};
    Bytes out(kVutilSkfSignatureSize, 0xEE);
    EXPECT_EQ(VUTIL_ERR_SKF_SIGN, vutil_skf_sign(rsaEntry, data, 3, 103, out.data()));
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    // The buffer, filled with 0xEE beforehand, comes back all zero, so none of the short
    // signature's bytes leave the library.
    EXPECT_EQ(Bytes(kVutilSkfSignatureSize, 0), out) << "nothing of the cut signature is handed out";
    EXPECT_TRUE(isClosed(rsaEntry));
  }
  unsetenv("VELMO_SOFT_SKF_RSA_SIG_LEN");
  unsigned char out[kVutilSkfSignatureSize];
  // After the failure closed the entry, the next signature reopens it and succeeds with the full
  // 256 bytes.
  EXPECT_EQ(256, vutil_skf_sign(rsaEntry, Bytes{1, 2, 3}.data(), 3, 103, out)) << "the whole signature is taken";
}

TEST_F(SkfSignTest, RsaHashIsSignedAsTheDigestInfoOfItsId) {
  const Bytes data = randomBytes(500, 11);
  // Each digest id is checked for both its prefix and its required hash length.
  for (const DigestRow& d : {kMd5, kSha1, kSha256, kSha384, kSha512}) {
    SCOPED_TRACE(d.name);
    const Bytes digest = digestOf(d.md(), data);
    const Bytes signature = signHash(rsaEntry, digest, d.kid);
    expectRsaVerifiesDigest(d, digest, signature);
    // A signature of the digest also verifies as a signature of the original data, so nothing else
    // was signed.
    expectRsaVerifiesData(d, data, signature);
    EXPECT_EQ(d.digestInfoPrefix + toHex(digest), signedBytes("SKF_RSASignData"));
  }
  // Hashes are never digested again by the token.
  EXPECT_TRUE(calls("SKF_DigestInit").empty());
}

// Requests that would sign something other than what the caller names are refused before
// the token is touched.
TEST_F(SkfSignTest, RequestsRefusedWithoutTouchingTheToken) {
  // A SHA-1 digest is 20 bytes, so dropping one below gives the 19-byte hash refused for id 102.
  const Bytes sha1 = digestOf(EVP_sha1(), Bytes{1, 2, 3});
  const Bytes data(2000, 0x5A);
  const struct {
    const char* why;
    bool useSm2;
    // 0 passes data, 1 a hash; 2 is refused.
    int hashFlag;
    Bytes input;
    int kid;
    const char* line;
  } cases[] = {
      {"RSA data with SM3", false, 0, data, 110, "digest id 110 not supported for RSA"},
      {"RSA data without a digest id", false, 0, data, 0, "digest id 0 not supported for RSA"},
      {"RSA hash with SM3", false, 1, Bytes(32, 1), 110, "digest id 110 not supported for RSA"},
      {"RSA hash shorter than its id's digest", false, 1, Bytes(sha1.begin(), sha1.end() - 1), 102,
       "hash of 19 bytes is not a digest of id 102"},
      {"RSA hash of 2000 bytes is not cut", false, 1, data, 103, "hash of 2000 bytes is not a digest of id 103"},
      {"SM2 hash of 33 bytes", true, 1, Bytes(33, 1), 110, "hash of 33 bytes is longer than 32"},
      {"SM2 hash of 2000 bytes is not cut", true, 1, data, 110, "hash of 2000 bytes is longer than 32"},
      {"hash flag 2", true, 2, Bytes(32, 1), 110, "arg hashFlag is 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    clearCalls();
    DiagnosticsRecorder diagnostics;
    Bytes out(kVutilSkfSignatureSize, 0xEE);
    // Called through signCore with the PIN given directly; VCORE_ERR_ARG is returned before any
    // token call.
    EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_signCore(skftest::kPin, c.useSm2 ? sm2Entry : rsaEntry, c.input.data(),
                                                static_cast<int>(c.input.size()), c.hashFlag, c.kid, out.data()));
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    // No device is connected, so the token never sees a refused request.
    EXPECT_TRUE(calls("SKF_ConnectDev").empty());
  }
}

TEST_F(SkfSignTest, ArgumentChecks) {
  const unsigned char data[1] = {1};
  unsigned char out[kVutilSkfSignatureSize];
  // A null entry is an entry error, not an argument error.
  EXPECT_EQ(VUTIL_ERR_SKF_ENTRY, vutil_skf_sign(nullptr, data, 1, 103, out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_sign(rsaEntry, nullptr, 1, 103, out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_sign(rsaEntry, data, 0, 103, out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_sign(rsaEntry, data, 1, 103, nullptr));
  // The size 0 of the plug-in's output buffer is refused up front.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_sign(rsaEntry, data, 1, 103, out, 0)) << "the plug-in's output size";
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_signHash(sm2Entry, data, -1, 110, out));
  // 64 characters is longer than the entry's PIN field, so it is refused rather than cut.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_signCore(std::string(64, '1').c_str(), rsaEntry, data, 1, 0, 103, out))
      << "a PIN longer than the entry's field";
  // No argument failure opened a session.
  EXPECT_EQ(0, openHandles());
}

// --- output sizes -----------------------------------------------------------------------------

TEST_F(SkfSignTest, OutputSizeIsComparedWithTheActualEncoding) {
  const Bytes data = randomBytes(10, 1);
  // One 72-byte buffer serves the checks below: the size argument, not the buffer's real size, is
  // what the library compares.
  Bytes out(72);
  setenv("VELMO_SOFT_SKF_SIG_SHAPE", "low", 1);
  // A "low" signature is 70 bytes, so a 70-byte limit fits exactly.
  const Bytes fits = sign(sm2Entry, data, 110, 70);
  EXPECT_EQ(70u, fits.size());
  expectSm2Verifies(data, fits);

  setenv("VELMO_SOFT_SKF_SIG_SHAPE", "high", 1);
  // A "high" signature encodes to 72 bytes, so 71 is refused only after the token has signed and
  // the real length is known.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vutil_skf_sign(sm2Entry, data.data(), 10, 110, out.data(), 71));
  EXPECT_TRUE(isClosed(sm2Entry)) << "a failure closes the entry";
  // The closed entry reopens and the same request with room for 72 bytes succeeds.
  EXPECT_EQ(72, vutil_skf_sign(sm2Entry, data.data(), 10, 110, out.data(), 72));

  Bytes rsaOut(256);
  // RSA needs the full 256 bytes; one less is refused.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vutil_skf_sign(rsaEntry, data.data(), 10, 103, rsaOut.data(), 255));
  EXPECT_EQ(256, vutil_skf_sign(rsaEntry, data.data(), 10, 103, rsaOut.data(), 256));
}

// --- PIN and session ---------------------------------------------------------------------------

TEST_F(SkfSignTest, WrongPinCountsDownAndLocks) {
  DiagnosticsRecorder diagnostics;
  setPin(sm2Entry, "654321");
  // Six wrong tries count the remaining retries down from 5 to 0, each closing the entry.
  for (int left = 5; left >= 0; --left) {
    int retry = -1;
    EXPECT_EQ(VUTIL_ERR_SKF_PIN_WRONG, vutil_skf_verifyPin(sm2Entry, &retry));
    EXPECT_EQ(left, retry);
    EXPECT_TRUE(isClosed(sm2Entry));
  }
  EXPECT_TRUE(diagnostics.contains("skf_verifyPin sm2 failed  a000024, left retry 0"));
  int retry = -1;
  // Once the count is 0 the token reports itself locked, with 0 retries left.
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_LOCKED, vutil_skf_verifyPin(sm2Entry, &retry));
  EXPECT_EQ(0, retry);
  setPin(sm2Entry, skftest::kPin);
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_LOCKED, vutil_skf_verifyPin(sm2Entry, nullptr)) << "the right PIN is too late";
  EXPECT_EQ(0, openHandles());
  // Neither the wrong nor the right PIN appears in any diagnostic line.
  for (const std::string& line : diagnostics.lines()) {
    EXPECT_EQ(std::string::npos, line.find("654321")) << "no PIN is logged";
    EXPECT_EQ(std::string::npos, line.find(skftest::kPin)) << "no PIN is logged";
  }
}

TEST_F(SkfSignTest, RightPinLeavesTheEntryOpenAndResetsTheCount) {
  setPin(rsaEntry, "000000");
  int retry = -1;
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_WRONG, vutil_skf_verifyPin(rsaEntry, &retry));
  // The token starts at six tries, so one wrong PIN leaves 5.
  EXPECT_EQ(5, retry);
  setPin(rsaEntry, skftest::kPin);
  EXPECT_EQ(0, vutil_skf_verifyPin(rsaEntry, &retry));
  // A right PIN keeps the session open, whereas a wrong one closes it.
  EXPECT_FALSE(isClosed(rsaEntry));
  setPin(rsaEntry, "000000");
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_WRONG, vutil_skf_verifyPin(rsaEntry, &retry));
  EXPECT_EQ(5, retry) << "a right PIN resets the counter";

  setPin(rsaEntry, "");
  // An empty PIN is refused as an argument before the token is asked.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_verifyPin(rsaEntry, &retry));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_verifyPin(nullptr, &retry));
}

TEST_F(SkfSignTest, LockedTokenIsTold) {
  // The entries found under the old configuration are released before the token is reconfigured
  // and searched again.
  entries.reset();
  // "locked = 1" makes the application report its PIN as locked from the start.
  useConfig("[device dev1]\n[application dev1/app]\npin = 1\nlocked = 1\n[container dev1/app/sm2]\ntype = 2\n"
            "sign_cert = " + file("sm2.der") + "\nsign_key = " + file("sm2.key.pem") + "\n");
  entries = find();
  vutil_skf_entry* entry = entryOf(entries, "dev1", "sm2");
  ASSERT_NE(nullptr, entry);
  setPin(entry, "1");
  int retry = -1;
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_LOCKED, vutil_skf_verifyPin(entry, &retry));
  // A locked token reports no retries left.
  EXPECT_EQ(0, retry);
  const unsigned char data[1] = {1};
  unsigned char out[kVutilSkfSignatureSize];
  EXPECT_EQ(VUTIL_ERR_SKF_PIN_LOCKED, vutil_skf_sign(entry, data, 1, 110, out));
  EXPECT_TRUE(isClosed(entry));
}

TEST_F(SkfSignTest, SigningWithoutLogInIsToldAndCloses) {
  // Without a PIN the sign call cannot log in, so the token refuses to sign.
  setPin(sm2Entry, "");
  const unsigned char data[1] = {1};
  unsigned char out[kVutilSkfSignatureSize];
  EXPECT_EQ(VUTIL_ERR_SKF_NOT_LOGGED_IN, vutil_skf_sign(sm2Entry, data, 1, 110, out));
  EXPECT_TRUE(isClosed(sm2Entry));
  EXPECT_EQ(0, openHandles());
  // The successful PIN check leaves the RSA entry open and logged in.
  EXPECT_EQ(0, vutil_skf_verifyPin(rsaEntry, nullptr));
  setPin(rsaEntry, "");
  // With the session already logged in, an empty PIN no longer stops the signature.
  const Bytes signature = sign(rsaEntry, Bytes{1}, 102);
  EXPECT_EQ(256u, signature.size()) << "the log-in of the PIN check carries the signature";
}

TEST_F(SkfSignTest, SecondSignatureReusesTheOpenEntry) {
  ASSERT_EQ(0, vutil_skf_verifyPin(sm2Entry, nullptr));
  sign(sm2Entry, Bytes{1, 2, 3}, 110);
  clearCalls();
  sign(sm2Entry, Bytes{4, 5, 6}, 110);
  // The open entry is reused: no connect, open or container call happens for the second signature.
  for (const char* function : {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_OpenContainer"})
    EXPECT_TRUE(calls(function).empty()) << function;
  // The stored PIN is still presented once per signature, even on an open entry.
  EXPECT_EQ(1u, calls("SKF_VerifyPIN").size()) << "the stored PIN is presented with each signature";
  EXPECT_EQ(3, openHandles());
}

// Each failing token call gives its code and closes the entry.
TEST_F(SkfSignTest, TokenFailuresCloseTheEntry) {
  const struct {
    const char* why;
    bool useSm2;
    const char* function;
    const char* code;
    int rc;
    const char* line;
  } cases[] = {
      {"device", true, "SKF_ConnectDev", "0x0A000023", VUTIL_ERR_SKF_CONNECT_DEV, "skf_connectDev dev1 failed  a000023"},
      {"application", true, "SKF_OpenApplication", "0x0A00002E", VUTIL_ERR_SKF_OPEN_APP,
       "skf_openApplication app failed  a00002e"},
      {"container", true, "SKF_OpenContainer", "0x0A000006", VUTIL_ERR_SKF_OPEN_CONTAINER,
       "skf_openContainer sm2 failed  a000006, continue"},
      {"public key", true, "SKF_ExportPublicKey", "0x0A000001", VUTIL_ERR_SKF_EXPORT_PUBLIC_KEY,
       "skf_exportPublicKey sm2 failed  a000001"},
      {"digest set-up", true, "SKF_DigestInit", "0x0A000001", VUTIL_ERR_SKF_DIGEST_INIT, "skf_digestInit sm2 failed  a000001"},
      {"digest", false, "SKF_Digest", "0x0A000014", VUTIL_ERR_SKF_DIGEST, "skf_digest rsa failed  a000014"},
      {"ECC signature", true, "SKF_ECCSignData", "0x0A000001", VUTIL_ERR_SKF_SIGN, "skf_eccSignData sm2 failed  a000001"},
      {"RSA signature", false, "SKF_RSASignData", "0x0A000001", VUTIL_ERR_SKF_SIGN, "skf_rsaSignData rsa failed  a000001"},
      {"RSA signature not logged in", false, "SKF_RSASignData", "0x0A00002D", VUTIL_ERR_SKF_NOT_LOGGED_IN,
       "skf_rsaSignData rsa failed  a00002d"},
      {"PIN", false, "SKF_VerifyPIN", "0x0A000024", VUTIL_ERR_SKF_PIN_WRONG, "skf_verifyPin rsa failed  a000024"},
  };
  const unsigned char data[3] = {1, 2, 3};
  unsigned char out[kVutilSkfSignatureSize];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // kid 103 is used for both keys: SM2 ignores the digest id, and RSA digests SHA-256 on the
    // token, so SKF_Digest is reached.
    vutil_skf_entry* entry = c.useSm2 ? sm2Entry : rsaEntry;
    // Opens and logs in the entry before the fault is set, so each case starts from an open
    // session.
    ASSERT_EQ(0, vutil_skf_verifyPin(entry, nullptr));
    const std::string variable = std::string("VELMO_SOFT_SKF_FAULT_") + c.function;
    setenv(variable.c_str(), c.code, 1);
    if (c.rc == VUTIL_ERR_SKF_CONNECT_DEV || c.rc == VUTIL_ERR_SKF_OPEN_APP || c.rc == VUTIL_ERR_SKF_OPEN_CONTAINER)
      vutil_skf_entry_close(entry);  // the open steps run only for a closed entry
    DiagnosticsRecorder diagnostics;
    // Each token failure maps to its own code, and the entry is closed afterwards.
    EXPECT_EQ(c.rc, vutil_skf_sign(entry, data, 3, 103, out));
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    EXPECT_TRUE(isClosed(entry));
    EXPECT_EQ(0, openHandles());
    unsetenv(variable.c_str());
  }
}

// A token that claims more than the buffer it was given is refused at each reply.
TEST_F(SkfSignTest, OversizedRepliesAreRefused) {
  const struct {
    const char* why;
    const char* oversize;
    bool useSm2;
    int rc;
    const char* line;
  } cases[] = {
      {"public key blob", "pubkey", true, VUTIL_ERR_SKF_EXPORT_PUBLIC_KEY,
       "skf_exportPublicKey sm2 gave 5120 bytes, not an ECC public key blob"},
      {"SM3 digest", "digest", true, VUTIL_ERR_SKF_DIGEST, "skf_digest sm2 gave 5120 bytes, expected 32"},
      {"SHA-256 digest", "digest", false, VUTIL_ERR_SKF_DIGEST, "skf_digest rsa gave 5120 bytes, expected 32"},
      {"RSA signature", "signature", false, VCORE_ERR_BUFFER_TOO_SMALL,
       "skf_rsaSignData rsa signature of 5120 bytes does not fit 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The old entries are released before the token is reconfigured and searched again.
    entries.reset();
    // "oversize = x" makes the token claim 5120 bytes for that reply.
    useConfig(std::string("[module]\noversize = ") + c.oversize + "\n" + standardConfig());
    entries = find();
    vutil_skf_entry* entry = entryOf(entries, "dev1", c.useSm2 ? "sm2" : "rsa");
    ASSERT_NE(nullptr, entry);
    setPin(entry, skftest::kPin);
    DiagnosticsRecorder diagnostics;
    const unsigned char data[3] = {1, 2, 3};
    unsigned char out[kVutilSkfSignatureSize];
    // The RSA case fails with a size error, since the claimed 5120 bytes exceed the 1024-byte
    // buffer offered to the token.
    EXPECT_EQ(c.rc, vutil_skf_sign(entry, data, 3, 103, out));
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    EXPECT_TRUE(isClosed(entry));
  }
}

TEST_F(SkfSignTest, HashHandleStaysWithAModuleThatCannotCloseIt) {
  // The old entries are released while their module is still loaded, then every module is
  // unloaded.
  entries.reset();
  vutil_skf_unloadAll();
  vcore_array* raw = nullptr;
  // Loads the build without SKF_CloseHandle and searches it directly, giving the same four
  // entries.
  ASSERT_EQ(4, vutil_skf_findAllCerts(vutil_skf_load(VELMO_SOFT_SKF_NO_CLOSEHANDLE), kVutilSkfKindSign, &raw));
  entries.reset(raw);
  vutil_skf_entry* entry = entryOf(entries, "dev1", "sm2");
  setPin(entry, skftest::kPin);
  const Bytes data{1, 2, 3};
  expectSm2Verifies(data, sign(entry, data, 110));
  // Four handles remain open: the entry's three plus the hash handle this module cannot close.
  EXPECT_EQ(4, openHandles(VELMO_SOFT_SKF_NO_CLOSEHANDLE)) << "the entry's three and the hash";
}

// --- entries ---------------------------------------------------------------------------------

TEST_F(SkfSignTest, EntryCheck) {
  // Each case spoils a copy, so rsaEntry itself stays untouched.
  const vutil_skf_entry good = *rsaEntry;
  const struct {
    const char* why;
    void (*spoil)(vutil_skf_entry&);
    int rc;
  } cases[] = {
      {"as found", [](vutil_skf_entry&) {}, 0},
      {"module id 0", [](vutil_skf_entry& e) { e.moduleId = 0; }, VUTIL_ERR_SKF_ENTRY},
      {"no certificate", [](vutil_skf_entry& e) { e.certLen = 0; }, VUTIL_ERR_SKF_ENTRY},
      {"certificate length beyond the field", [](vutil_skf_entry& e) { e.certLen = kVutilSkfCertSize + 1; },
       VUTIL_ERR_SKF_ENTRY},
      {"empty device name", [](vutil_skf_entry& e) { e.devName[0] = '\0'; }, VUTIL_ERR_SKF_ENTRY},
      {"empty application name", [](vutil_skf_entry& e) { e.appName[0] = '\0'; }, VUTIL_ERR_SKF_ENTRY},
      {"container name without terminator", [](vutil_skf_entry& e) { std::memset(e.conName, 'c', sizeof e.conName); },
       VUTIL_ERR_SKF_ENTRY},
      {"container type 0", [](vutil_skf_entry& e) { e.conType = 0; }, VUTIL_ERR_SKF_CONTAINER_TYPE},
      {"container type 3", [](vutil_skf_entry& e) { e.conType = 3; }, VUTIL_ERR_SKF_CONTAINER_TYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vutil_skf_entry entry = good;
    c.spoil(entry);
    EXPECT_EQ(c.rc, vutil_skf_entry_check(&entry));
    if (c.rc != 0) {
      // A spoiled entry is refused the same way by open and close, before either touches the
      // token.
      EXPECT_EQ(c.rc, vutil_skf_entry_open(&entry));
      EXPECT_EQ(c.rc, vutil_skf_entry_close(&entry));
    }
  }
  EXPECT_EQ(VUTIL_ERR_SKF_ENTRY, vutil_skf_entry_check(nullptr));
  // No spoiled copy opened anything.
  EXPECT_EQ(0, openHandles());
}

TEST_F(SkfSignTest, OpenAndCloseWalkTheSessionInOrder) {
  clearCalls();
  ASSERT_EQ(0, vutil_skf_entry_open(rsaEntry));
  EXPECT_FALSE(isClosed(rsaEntry));
  // A second open on an open entry calls nothing, so ConnectDev was called only once.
  EXPECT_EQ(0, vutil_skf_entry_open(rsaEntry)) << "already open: nothing is called";
  EXPECT_EQ(1u, calls("SKF_ConnectDev").size());
  ASSERT_EQ(0, vutil_skf_entry_close(rsaEntry));
  EXPECT_TRUE(isClosed(rsaEntry));
  // calls.log lists the token calls in order, so the positions of the lines give the order of the
  // closes.
  const std::string log = testing_support::readFile(root / "calls.log");
  const size_t container = log.find("SKF_CloseContainer rsa");
  const size_t application = log.find("SKF_CloseApplication app");
  const size_t device = log.find("SKF_DisConnectDev dev1");
  EXPECT_LT(container, application);
  EXPECT_LT(application, device);
  // If the disconnect were missing, npos would be larger than any position and both comparisons
  // would pass, hence this check.
  EXPECT_NE(std::string::npos, device);
  EXPECT_EQ(0, vutil_skf_entry_close(rsaEntry)) << "closing a closed entry calls nothing";
  EXPECT_EQ(0, openHandles());
}

TEST_F(SkfSignTest, ReferenceCountsKeepSharedEntries) {
  ASSERT_EQ(0, vutil_skf_verifyPin(sm2Entry, nullptr));
  // Acts as a second holder; releasing the array only drops this count to 0 and leaves the entry,
  // still open, to that holder.
  sm2Entry->refCount = 1;  // a holder beyond the array
  entries.reset();         // the array's release leaves the entry to that holder
  EXPECT_STREQ("sm2", sm2Entry->conName);
  EXPECT_EQ(0, sm2Entry->refCount);
  // The entry's device, application and container handles are still open.
  EXPECT_EQ(3, openHandles());
  const Bytes data{7};
  expectSm2Verifies(data, sign(sm2Entry, data, 110));
  // Freeing the last holder closes the session, so no handle remains.
  vutil_skf_entry_free(sm2Entry);  // the last holder: closed and released
  EXPECT_EQ(0, openHandles());
  // Freeing a null entry is accepted and does nothing visible.
  vutil_skf_entry_free(nullptr);
}

}  // namespace
