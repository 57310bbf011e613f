// Signing on a PKCS#11 token (SoftHSM2, through the forwarding module), judged by OpenSSL's
// command line.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11_helpers.h"
#include "morv/vcore_errors.h"
#include "morv/vutil_errors.h"

using namespace pkcs11_test;
using testing_support::runOk;
using testing_support::writeFile;

namespace {

using Bytes = std::vector<uint8_t>;

// Ties a digest id to the command line's name, the mechanism the forwarder should log and
// OpenSSL's digest. One table then drives signing, the mechanism check and verification.
struct DigestCase {
  int kid;
  const char* name;  // the command line's digest name
  const char* mechanism;  // as the forwarding module logs C_SignInit's mechanism
  const EVP_MD* (*md)();
};
// The ids do not follow digest size: 105 is SHA-384 and 104 is SHA-512.
const DigestCase kDigests[] = {
    {101, "md5", "0x5", EVP_md5},         {102, "sha1", "0x6", EVP_sha1},
    {103, "sha256", "0x40", EVP_sha256},  {105, "sha384", "0x41", EVP_sha384},
    {104, "sha512", "0x42", EVP_sha512},
};

// Digests into a buffer of the largest size, then trims it to the length EVP_Digest reports, for
// example 32 bytes for SHA-256.
Bytes digestOf(const EVP_MD* md, const std::string& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  out.resize(len);
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Checks that a failed signing cleared every byte of the output.
bool allZero(const unsigned char* out, size_t len) {
  return std::all_of(out, out + len, [](unsigned char b) { return b == 0; });
}

}  // namespace

// A token with one RSA-2048 signing certificate and its key, listed through the forwarder,
// the PIN stored in the entry as the signing core does.
class Pkcs11Sign : public Pkcs11Test {
 protected:
  // Writes the signer's public key files for OpenSSL and data.bin with kData. Listing leaves the
  // PIN empty, so the entry then gets the token's user PIN.
  void SetUp() override {
    store_.addToken("velmo");
    signer_ = makeCert(KeyKind::Rsa, certSpec("01", kSigningUsage));
    store_.import("velmo", signer_, "01");
    signer_.writeFiles(store_.dir().path(), "signer");
    writeFile(path("data.bin"), kData);
    moduleId_ = vutil_pkcs11_load(forwardModule().c_str());
    ASSERT_EQ(2000, moduleId_);
    int rc = 0;
    entries_ = listCerts(moduleId_, &rc);
    ASSERT_EQ(1, rc);
    entry_ = entriesOf(entries_)[0];
    std::snprintf(entry_->pin, sizeof entry_->pin, "%s", kTokenUserPin);
  }

  std::string path(const std::string& name) const { return (store_.dir() / name).string(); }

  // The signature in sig.bin, or nothing when signing failed.
  Bytes sign(int hashFlag, int kid, const Bytes& input, int outSize = 1024) {
    // A negative result leaves out empty. sig.bin is still overwritten, so a later verify sees
    // this attempt's output and not an older signature.
    Bytes out(static_cast<size_t>(outSize));
    const int len = vutil_pkcs11_sign(entry_, input.data(), static_cast<int>(input.size()), hashFlag, kid, out.data(),
                                      outSize);
    EXPECT_GT(len, 0) << "kid " << kid;
    out.resize(static_cast<size_t>(std::max(len, 0)));
    writeFile(path("sig.bin"), std::string(out.begin(), out.end()));
    return out;
  }

  static constexpr char kData[] = "Transfer 100.00 to account 6222 0000 1111 2222";
  PkiCert signer_;
  int moduleId_ = 0;
  Entries entries_;
  vutil_pkcs11_entry* entry_ = nullptr;
};

TEST_F(Pkcs11Sign, DataSignaturesCoverTheNamedDigest) {
  // These are the bytes of kData without its terminating zero, the same bytes written to data.bin.
  const Bytes data(kData, kData + std::strlen(kData));
  for (const auto& d : kDigests) {
    SCOPED_TRACE(d.name);
    const Bytes signature = sign(0, d.kid, data);
    // 256 bytes is the length of a signature made with an RSA-2048 key.
    EXPECT_EQ(256u, signature.size());
    runOk(std::string("openssl dgst -") + d.name + " -verify " + path("signer.pub.pem") + " -signature " +
          path("sig.bin") + " " + path("data.bin"));
    // The last C_SignInit must have used the mechanism the table gives for this digest, so the
    // digest id picked the mechanism.
    EXPECT_NE(std::string::npos, forward_.calls("C_SignInit").back().find(std::string("mechanism=") + d.mechanism + " "));
  }
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
  // The PIN stored in the entry must appear in no diagnostic line.
  for (const auto& line : diagnostics_.lines()) EXPECT_EQ(std::string::npos, line.find(kTokenUserPin)) << line;
}

// A digest is signed as its DigestInfo: the signature OpenSSL verifies against the digest
// and the very one the token gives for the data.
TEST_F(Pkcs11Sign, HashSignaturesEqualDataSignatures) {
  const Bytes data(kData, kData + std::strlen(kData));
  for (const auto& d : kDigests) {
    SCOPED_TRACE(d.name);
    const Bytes digest = digestOf(d.md(), kData);
    writeFile(path("hash.bin"), std::string(digest.begin(), digest.end()));
    // With hash flag 1 the input is an already computed digest. The forwarder must log mechanism
    // 0x1, and OpenSSL verifies the result against hash.bin with the digest named.
    const Bytes fromHash = sign(1, d.kid, digest);
    EXPECT_NE(std::string::npos, forward_.calls("C_SignInit").back().find("mechanism=0x1 "));
    runOk(std::string("openssl pkeyutl -verify -pubin -inkey ") + path("signer.pub.pem") + " -pkeyopt digest:" +
          d.name + " -in " + path("hash.bin") + " -sigfile " + path("sig.bin"));
    // Signing the data under the same digest id gives the same bytes. RSA PKCS#1 v1.5 signatures
    // are deterministic for one key and one input.
    EXPECT_EQ(sign(0, d.kid, data), fromHash);
  }
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
}

TEST_F(Pkcs11Sign, WrappersAndTheServersForm) {
  const Bytes digest = digestOf(EVP_sha256(), kData);
  unsigned char out[1024];
  const int dataLen = static_cast<int>(std::strlen(kData));
  // Kid 103 is SHA-256 in kDigests. signData signs the data and signHash signs its SHA-256 digest,
  // and both must give the same 256 bytes.
  const int fromData = vutil_pkcs11_signData(entry_, bytes(kData), dataLen, 103, out, sizeof out);
  ASSERT_EQ(256, fromData);
  const Bytes first(out, out + fromData);
  EXPECT_EQ(256, vutil_pkcs11_signHash(entry_, digest.data(), static_cast<int>(digest.size()), 103, out, sizeof out));
  EXPECT_EQ(first, Bytes(out, out + 256));
  // The forwarder logs given=1024 for the form without an output size, so that form lends the
  // module a 1024-byte output.
  EXPECT_EQ(256, vutil_pkcs11_sign(entry_, bytes(kData), dataLen, 0, 103, out));
  EXPECT_NE(std::string::npos, forward_.calls("C_Sign").back().find(" given=1024 "));
}

TEST_F(Pkcs11Sign, RequestsThatCannotBeHonouredCostNoSession) {
  const Bytes data(kData, kData + std::strlen(kData));
  const Bytes sha1 = digestOf(EVP_sha1(), kData);
  const Bytes sha256 = digestOf(EVP_sha256(), kData);
  struct Case {
    const char* why;
    int hashFlag;
    int kid;
    const Bytes& input;
  };
  // Each case must be refused with VCORE_ERR_ARG. The causes are an unsupported or unknown digest
  // id, a hash flag other than 0 or 1, or a digest whose length does not fit the named algorithm,
  // such as 20 SHA-1 bytes named as SHA-256.
  const Case cases[] = {
      {"SM3 has no RSA mechanism", 0, 110, data},
      {"SSL3 SHA-1 and MD5", 0, 108, data},
      {"no digest named", 0, 0, data},
      {"an unknown digest id", 1, 999, sha256},
      {"a SHA-1 digest named SHA-256", 1, 103, sha1},
      {"a SHA-256 digest named SHA-1", 1, 102, sha256},
      {"a SHA-1 digest named MD5", 1, 101, sha1},
      {"a SHA-256 digest named SHA-512", 1, 104, sha256},
      {"hash flag neither 0 nor 1", 2, 103, data},
  };
  // Comparing the C_OpenSession count before and after shows that every refusal comes before a
  // session is opened.
  const size_t opened = forward_.calls("C_OpenSession").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes out(1024, 0xAA);
    EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(entry_, c.input.data(), static_cast<int>(c.input.size()), c.hashFlag,
                                               c.kid, out.data(), static_cast<int>(out.size())));
  }
  EXPECT_TRUE(logged("[PKCS11] digest algorithm 110 not supported"));
  EXPECT_TRUE(logged("a digest of 20 bytes is not one of algorithm 103"));

  unsigned char out[1024];
  // A null entry, null data, a null output, a zero data length and a zero output size are each
  // refused with VCORE_ERR_ARG.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(nullptr, data.data(), 4, 0, 103, out, sizeof out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(entry_, nullptr, 4, 0, 103, out, sizeof out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(entry_, data.data(), 4, 0, 103, nullptr, sizeof out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(entry_, data.data(), 0, 0, 103, out, sizeof out));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_sign(entry_, data.data(), 4, 0, 103, out, 0));
  EXPECT_EQ(opened, forward_.calls("C_OpenSession").size());
}

TEST_F(Pkcs11Sign, WrongPinLeavesNoSessionOpen) {
  // This is not the token's user PIN, so C_Login fails.
  std::snprintf(entry_->pin, sizeof entry_->pin, "%s", "135790");
  unsigned char out[1024];
  std::memset(out, 0xAA, sizeof out);
  // Only the first 8 bytes of kData are signed.
  EXPECT_EQ(VUTIL_ERR_P11_LOGIN, vutil_pkcs11_signData(entry_, bytes(kData), 8, 103, out, sizeof out));
  EXPECT_TRUE(logged("[PKCS11] c_login failed       A0"));
  // The output filled with 0xAA comes back all zero. The wrong PIN must not appear in any call the
  // forwarder logged.
  EXPECT_TRUE(allZero(out, sizeof out));
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
  for (const auto& line : forward_.calls()) EXPECT_EQ(std::string::npos, line.find("135790")) << line;
}

TEST_F(Pkcs11Sign, TokenAlreadyLoggedInSigns) {
  // The rule lets C_Login run and then changes its return to 0x100. Signing must carry on and give
  // a signature OpenSSL verifies.
  forward_.inject("C_Login=after:0x100");
  const Bytes data(kData, kData + std::strlen(kData));
  sign(0, 103, data);
  runOk("openssl dgst -sha256 -verify " + path("signer.pub.pem") + " -signature " + path("sig.bin") + " " +
        path("data.bin"));
  EXPECT_NE(std::string::npos, forward_.calls("C_Login").back().find("rv=0x100"));
}

TEST_F(Pkcs11Sign, SignatureLargerThanTheOutputIsRefusedByTheToken) {
  unsigned char out[128];
  // The 128-byte output is passed to the token as it is (given=128), and the token refuses to
  // write a 256-byte signature. The output is still cleared and the session closed.
  EXPECT_EQ(VUTIL_ERR_P11_SIGN, vutil_pkcs11_signData(entry_, bytes(kData), 8, 103, out, sizeof out));
  EXPECT_TRUE(logged("[PKCS11] c_sign failed      150"));
  EXPECT_NE(std::string::npos, forward_.calls("C_Sign").back().find(" given=128 "));
  EXPECT_TRUE(allZero(out, sizeof out));
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
}

// Each failing step of the session gives its code, closes the session and leaves the
// output cleared, also when the token's reply is implausible.
TEST_F(Pkcs11Sign, EveryFailingStepClosesTheSession) {
  struct Case {
    const char* why;
    const char* inject;
    const char* tamper;
    int code;
    const char* line;
  };
  // Inject rules change the return value of a call. Tamper rules change the lengths the token
  // reports, such as CKA_SIGN's length or the signature's length. Together they cover both a
  // refused step and an implausible reply.
  const Case cases[] = {
      {"session does not open", "C_OpenSession=0x3", "", VUTIL_ERR_P11_OPEN_SESSION, "c_openSession failed"},
      {"key search refused", "C_FindObjectsInit=0x5", "", VUTIL_ERR_P11_FIND_KEY,
       "[PKCS11] c_findObjectsInit private key failed        5"},
      {"CKA_SIGN unreadable", "C_GetAttributeValue=0x12", "", VUTIL_ERR_P11_NO_KEY,
       "[PKCS11] c_getAttributeValue data failed       12"},
      {"CKA_SIGN said to be 8 bytes", "", "C_GetAttributeValue:0x108=8", VUTIL_ERR_P11_NO_KEY, "no private key"},
      {"CKA_SIGN unavailable", "", "C_GetAttributeValue:0x108=0xffffffffffffffff", VUTIL_ERR_P11_NO_KEY,
       "no private key"},
      {"key search ends badly", "C_FindObjectsFinal=after:0x5", "", 256, "[PKCS11] c_findObjectsFinal private key failed"},
      {"sign init refused", "C_SignInit=0x70", "", VUTIL_ERR_P11_SIGN_INIT, "[PKCS11] c_signInit failed       70"},
      {"signature said to run past the output", "", "C_Sign=1025", VUTIL_ERR_P11_SIGN, "bytes for an output of 1024"},
      {"signature length unavailable", "", "C_Sign=0xffffffffffffffff", VUTIL_ERR_P11_SIGN, "for an output of"},
      {"signature cut short", "", "C_Sign=16", VUTIL_ERR_P11_SIGN, "c_sign gave 16 bytes, not a signature of 256"},
      {"no signature at all", "", "C_Sign=0", VUTIL_ERR_P11_SIGN, "c_sign gave 0 bytes, not a signature of 256"},
      {"one byte over the modulus", "", "C_Sign=257", VUTIL_ERR_P11_SIGN, "c_sign gave 257 bytes"},
  };
  // Each iteration sets both the inject rule and the tamper rule of its case before signing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    forward_.inject(c.inject);
    forward_.tamper(c.tamper);
    unsigned char out[1024];
    EXPECT_EQ(c.code, vutil_pkcs11_signData(entry_, bytes(kData), 8, 103, out, sizeof out));
    // Only negative codes are checked for a cleared output. The case whose code is 256 is not
    // checked.
    if (c.code < 0) EXPECT_TRUE(allZero(out, sizeof out));
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(0, forward_.sessionsLeftOpen());
  }
}

TEST_F(Pkcs11Test, ModuleWithoutCSignListsButDoesNotSign) {
  store_.addToken("velmo");
  store_.import("velmo", makeCert(KeyKind::Rsa, certSpec("01", kSigningUsage)), "01");
  // This forwarder build lacks C_Sign but still loads, with funcs.C_Sign left null.
  const int id = vutil_pkcs11_load(forwardModule(ForwardBuild::NoSign).c_str());
  ASSERT_EQ(2000, id);
  EXPECT_EQ(nullptr, vutil_pkcs11_module_findById(id)->funcs.C_Sign);
  int rc = 0;
  const Entries entries = listCerts(id, &rc);
  ASSERT_EQ(1, rc);
  vutil_pkcs11_entry* entry = entriesOf(entries)[0];
  std::snprintf(entry->pin, sizeof entry->pin, "%s", kTokenUserPin);
  // Signing is refused because C_Sign is missing, before any session is opened.
  const size_t opened = forward_.calls("C_OpenSession").size();
  unsigned char out[1024];
  EXPECT_EQ(VUTIL_ERR_P11_NO_SIGN_FUNCS, vutil_pkcs11_signData(entry, bytes("data"), 4, 103, out, sizeof out));
  EXPECT_TRUE(logged("[PKCS11] sign functions not supported"));
  EXPECT_EQ(opened, forward_.calls("C_OpenSession").size());
}

TEST_F(Pkcs11Test, Sm2CertificateIsNotSignedThroughPkcs11) {
  store_.addToken("velmo");
  store_.import("velmo", makeCert(KeyKind::Sm2, certSpec("05", kSigningUsage)), "05", false);
  const int id = vutil_pkcs11_load(forwardModule().c_str());
  int rc = 0;
  // keyType 210 selects SM2 certificates, as in the listing cases.
  const Entries entries = listCerts(id, &rc, 210);
  ASSERT_EQ(1, rc);
  vutil_pkcs11_entry* entry = entriesOf(entries)[0];
  std::snprintf(entry->pin, sizeof entry->pin, "%s", kTokenUserPin);
  const size_t opened = forward_.calls("C_OpenSession").size();
  unsigned char out[1024];
  EXPECT_EQ(VUTIL_ERR_P11_SM2, vutil_pkcs11_signData(entry, bytes("data"), 4, 110, out, sizeof out));
  EXPECT_TRUE(logged("[PKCS11] sm2 cert not supported"));
  EXPECT_EQ(opened, forward_.calls("C_OpenSession").size()) << "refused before a log-in";

  entry->cert[0] = 0x31;  // no longer a certificate: its key type is unknown
  // Kid 103 is used here, so the new error comes from the edited DER byte.
  EXPECT_EQ(VUTIL_ERR_P11_KEY_TYPE, vutil_pkcs11_signData(entry, bytes("data"), 4, 103, out, sizeof out));
}
