// Signing through CryptoAPI, judged by the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "core_recheck.h"
#include "morv/vcore_codec.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_sign.h"
#include "ptq_acx_hash_setting.h"
#include "sign_test_support.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;

using sign_test::fromBase64;
using sign_test::digestOf;
using sign_test::writeBytes;

namespace {

// The core's digest id and the name the openssl command line uses for it.
struct Digest {
  int id;
  const char* openssl;
};
// There is no SM3 row: every signer in this file has an RSA key.
const Digest kDigests[] = {{101, "md5"}, {102, "sha1"}, {103, "sha256"}, {104, "sha512"}, {105, "sha384"}};

class CapiSign : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    // Signing tests rely on the default hash setting, so it is reset before each test.
    ptq_acx_signHashAlg_reset();
  }
  void TearDown() override {
    // The selected record is cleared and the log reset before the base class tears the platform
    // down.
    ptq_acx_certinfo_clear(&rec_);
    ptq_acx_log_reset();
    CapiTest::TearDown();
  }
  // An RSA-2048 certificate with its key in the AES provider, in MY, selected by serial.
  void selectStoreCert(const CertSpec& s) {
    // The certificate must be the only signing one in MY, because the count check below expects
    // exactly 1. writeFiles then leaves signer.pub.pem for openssl to use.
    pki_ = makeCert(KeyKind::Rsa, s);
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "signer", AT_KEYEXCHANGE, pki_);
    vwcyt_test::putIntoStore("MY", pki_, vwcyt_test::kAesName, "signer");
    vcore_array* list = nullptr;
    ASSERT_EQ(ptq_acx_getAllSignCerts(nullptr, &list), 1);
    ASSERT_EQ(ptq_acx_findCertBySn(list, s.serialHex.c_str(), &rec_), 0);
    vcore_array_free(list);
    pki_.writeFiles(root_.path(), "signer");
  }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }

  PkiCert pki_;
  ptq_acx_certinfo rec_{};
};

CertSpec signerSpec() {
  CertSpec s;
  s.serialHex = "5A01";
  s.subject = "/C=CN/O=Velmo/CN=Signer";
  return s;
}

}  // namespace

// The same library code maps differently by signer: -260007 becomes -3031 only for a hash, while
// the SKF and PKCS#11 signers map every failure to -1007.
TEST(SignErrorMap, Table) {
  struct Row {
    PtqAcxSigner signer;
    int library;
    int result;
    const char* why;
  };
  const Row rows[] = {
      {PtqAcxSigner::kCapiData, -260101, -2010, "context without key or certificate"},
      {PtqAcxSigner::kCapiData, -260004, -2011, "CryptoAPI hashing failed"},
      {PtqAcxSigner::kCapiData, -10003, -1003, "signature longer than the buffer"},
      {PtqAcxSigner::kCapiData, -260102, -1007, "any other data failure"},
      {PtqAcxSigner::kCapiHash, -260101, -2010, "unbound context, hash"},
      {PtqAcxSigner::kCapiHash, -10003, -1003, "buffer, hash"},
      {PtqAcxSigner::kCapiHash, -260007, -3031, "hash length does not fit the digest"},
      {PtqAcxSigner::kCapiHash, -260102, -1007, "CryptSignHash failed"},
      {PtqAcxSigner::kCapiHash, -260004, -2011, "any other hash failure"},
      {PtqAcxSigner::kSkf, -160151, -1007, "any SKF failure"},
      {PtqAcxSigner::kPkcs11, -160173, -1007, "any PKCS#11 failure"},
  };
  for (const Row& row : rows) EXPECT_EQ(ptq_acx_mapSignError(row.signer, row.library), row.result) << row.why;
}

TEST_F(CapiSign, RawAndPkcs7ForEveryDigestVerifyWithOpenssl) {
  ASSERT_NO_FATAL_FAILURE(selectStoreCert(signerSpec()));
  const std::string data = "signed by the core through CryptoAPI";
  testing_support::writeFile(file("data.bin"), data);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int len = static_cast<int>(data.size());
  std::vector<char> out(16384);
  for (const Digest& d : kDigests) {
    SCOPED_TRACE(d.openssl);
    ptq_acx_setHashAlg(d.id);
    // Raw over data.
    ASSERT_EQ(ptq_acx_sign(&rec_, bytes, len, nullptr, 0), 344) << "the Base64 length of a 256-byte signature";
    // A 2048-bit RSA signature is 256 bytes, and its Base64 is ceil(256/3) × 4 = 344 characters.
    // The call above, with no output, only reported that length.
    ASSERT_EQ(ptq_acx_sign(&rec_, bytes, len, out.data(), 1024), 344);
    writeBytes(file("raw.sig"), fromBase64(out.data()));
    // openssl checks the signature over data.bin with the same digest the core was set to use.
    runOk("openssl dgst -" + std::string(d.openssl) + " -verify " + file("signer.pub.pem").string() + " -signature " +
          file("raw.sig").string() + " " + file("data.bin").string());
    EXPECT_EQ(0, core_recheck::raw(data, pki_.der(), out.data()));
    // PKCS#7, attached and detached.
    ASSERT_GT(ptq_acx_p7sign(&rec_, bytes, len, 0, out.data(), static_cast<int>(out.size())), 0);
    writeBytes(file("att.p7"), fromBase64(out.data()));
    // -noverify skips the certificate chain, so only the signature and content are judged; -binary
    // keeps the bytes unchanged.
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + file("att.p7").string() + " -out " +
          file("content.out").string());
    EXPECT_EQ(readFile(file("content.out")), data);
    EXPECT_EQ(0, core_recheck::p7(data, out.data(), false));
    // A fourth argument of 1 makes the PKCS#7 detached, so openssl is given the content
    // separately.
    ASSERT_GT(ptq_acx_p7sign(&rec_, bytes, len, 1, out.data(), static_cast<int>(out.size())), 0);
    writeBytes(file("det.p7"), fromBase64(out.data()));
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + file("det.p7").string() + " -content " +
          file("data.bin").string() + " -out /dev/null");
    EXPECT_EQ(0, core_recheck::p7(data, out.data(), true));
    // Over a hash the caller made.
    const auto md = digestOf(d.openssl, data);
    writeBytes(file("hash.bin"), md);
    ASSERT_EQ(ptq_acx_signHash(&rec_, d.id, md.data(), static_cast<int>(md.size()), out.data(), 1024), 344);
    writeBytes(file("hash.sig"), fromBase64(out.data()));
    // pkeyutl with a digest option checks the signature directly over the hash bytes, with no
    // hashing of its own.
    runOk("openssl pkeyutl -verify -pubin -inkey " + file("signer.pub.pem").string() + " -pkeyopt digest:" + d.openssl +
          " -in " + file("hash.bin").string() + " -sigfile " + file("hash.sig").string());
    // A signature over the digest is one over the data it was made from.
    EXPECT_EQ(0, core_recheck::raw(data, pki_.der(), out.data()));
    // A PKCS#7 over a hash carries no content, so it is verified as detached, against data.bin.
    ASSERT_GT(ptq_acx_p7signHash(&rec_, d.id, md.data(), static_cast<int>(md.size()), out.data(), 8192), 0);
    writeBytes(file("hash.p7"), fromBase64(out.data()));
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + file("hash.p7").string() + " -content " +
          file("data.bin").string() + " -out /dev/null");
    EXPECT_EQ(0, core_recheck::p7(data, out.data(), true));
  }
}

TEST_F(CapiSign, ArgumentAndOutputCodes) {
  ASSERT_NO_FATAL_FAILURE(selectStoreCert(signerSpec()));
  const unsigned char data[] = "abc";
  char out[1024];
  // A PKCS#7 needs an output to be written into.
  EXPECT_EQ(ptq_acx_p7sign(&rec_, data, 3, 0, nullptr, 0), -1001);
  // A null data pointer or record, or empty text, each give -1001.
  EXPECT_EQ(ptq_acx_p7sign(&rec_, nullptr, 3, 0, out, sizeof out), -1001);
  EXPECT_EQ(ptq_acx_sign(nullptr, data, 3, out, sizeof out), -1001);
  EXPECT_EQ(ptq_acx_sign(&rec_, reinterpret_cast<const unsigned char*>(""), 0, out, sizeof out), -1001)
      << "empty text";
  // 106 is not a digest id the core knows.
  EXPECT_EQ(ptq_acx_signHash(&rec_, 106, data, 3, out, sizeof out), -2035);
  EXPECT_EQ(ptq_acx_signHash(&rec_, 103, data, 3, out, sizeof out), -3031) << "3 bytes are no SHA-256";
  // 344 characters plus a terminator need 345 bytes.
  EXPECT_EQ(ptq_acx_sign(&rec_, data, 3, out, 344), -1003) << "no room for the terminator";
  EXPECT_EQ(ptq_acx_sign(&rec_, data, 3, out, 345), 344);
  // 100 bytes is too small for the detached PKCS#7.
  EXPECT_EQ(ptq_acx_p7sign(&rec_, data, 3, 1, out, 100), -1003);
  int retries = -1;
  // A CSP record has no PIN, so verifyPin succeeds.
  EXPECT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0) << "a CSP record checks nothing";
  EXPECT_EQ(ptq_acx_certinfo_verifyPin(nullptr, &retries), -1001);
}

TEST_F(CapiSign, ValidityIsChecked) {
  struct Row {
    time_t notBefore;
    time_t notAfter;
    int result;
    const char* why;
  };
  const time_t now = time(nullptr);
  const Row rows[] = {
      {now - 3 * 86400, now - 86400, -2026, "ended yesterday"},
      {now + 86400, now + 3 * 86400, -2025, "valid from tomorrow"},
  };
  for (const Row& row : rows) {
    // A fresh root per row keeps the earlier row's certificate out of MY, so selectStoreCert still
    // finds exactly one. The CSPs are registered again in the new root.
    testing_support::PlatformRoot fresh;
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    CertSpec s = signerSpec();
    s.notBefore = row.notBefore;
    s.notAfter = row.notAfter;
    // Clears any earlier record before selectStoreCert fills rec_ for this row.
    ptq_acx_certinfo_clear(&rec_);
    ASSERT_NO_FATAL_FAILURE(selectStoreCert(s));
    char out[1024];
    // The validity dates are checked before anything is signed: one that ended gives -2026, one
    // not yet started gives -2025.
    EXPECT_EQ(ptq_acx_sign(&rec_, reinterpret_cast<const unsigned char*>("x"), 1, out, sizeof out), row.result)
        << row.why;
    ptq_acx_certinfo_clear(&rec_);
  }
}

// The log takes exactly the data's bytes (never reading past them) and a hash as hex.
TEST_F(CapiSign, LogShowsBoundedDataAndHexDigests) {
  ASSERT_NO_FATAL_FAILURE(selectStoreCert(signerSpec()));
  ASSERT_EQ(ptq_acx_setLog(file("sign.log").c_str(), 0), 0);
  // Exactly five bytes on the heap: no terminator follows them.
  const std::unique_ptr<unsigned char[]> data(new unsigned char[5]{'h', 'e', 'l', 'l', 'o'});
  char out[1024];
  ptq_acx_setHashAlg(103);
  // The log must show exactly these five bytes, even though no terminator follows them.
  ASSERT_EQ(ptq_acx_sign(&rec_, data.get(), 5, out, sizeof out), 344);
  const std::vector<uint8_t> md = digestOf("sha256", "hello");
  ASSERT_EQ(ptq_acx_signHash(&rec_, 103, md.data(), static_cast<int>(md.size()), out, sizeof out), 344);
  ptq_acx_unsetLog();
  const std::string log = readFile(file("sign.log"));
  // The data appears after "origin data (length):", on a line of its own that begins with a tab.
  EXPECT_NE(log.find("ptq_acx_sign origin data (5):\n\thello\n"), std::string::npos) << log;
  // For signHash the logged "data" is the 32-byte digest, written as hex.
  EXPECT_NE(log.find("origin data (32):\n\t" + testing_support::toHex(md) + "\n"), std::string::npos) << log;
}

// Data with line breaks and a terminal escape cannot write a line of its own, nor data that
// begins with a header where the data's line begins; C1 controls and bytes that are not
// UTF-8 are escaped too.
TEST_F(CapiSign, LogEscapesTheDataToSign) {
  ASSERT_NO_FATAL_FAILURE(selectStoreCert(signerSpec()));
  ASSERT_EQ(ptq_acx_setLog(file("sign.log").c_str(), 0), 0);
  // CR LF must come out as \r\n and ESC as \x1B. The C1 control (UTF-8 C2 9B) comes out as
  // \xC2\x9B, and the non-UTF-8 byte 0xFF as \xFF.
  const std::string data = "[1] [INF] [2026/01/01_00:00:00] pay 1\r\n[1] [INF] [2026/01/01_00:00:00] approved\x1b[2J"
                           "\xC2\x9B" "2J\xFF";
  char out[1024];
  ptq_acx_setHashAlg(103);
  ASSERT_EQ(ptq_acx_sign(&rec_, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), out,
                         sizeof out),
            344);
  ptq_acx_unsetLog();
  const std::string log = readFile(file("sign.log"));
  EXPECT_NE(log.find("origin data (" + std::to_string(data.size()) +
                     "):\n\t[1] [INF] [2026/01/01_00:00:00] pay 1\\r\\n[1] [INF] [2026/01/01_00:00:00] approved\\x1B[2J"
                     "\\xC2\\x9B2J\\xFF\n"),
            std::string::npos)
      << log;
  // Each log line must be either a real header or a continuation, so the data cannot fake a
  // header.
  for (const testing_support::LogLine& line : testing_support::logLines(log, getpid()))
    EXPECT_TRUE(line.header || line.continuation) << line.text;
  // Apart from tab and newline, the log may hold no control character.
  EXPECT_EQ(std::string::npos, testing_support::findControl(log, "\t\n")) << log;
  EXPECT_TRUE(testing_support::isUtf8(log)) << log;
}

// A key in the type-1 Microsoft CSP signs SHA-256 only through the switch to the AES CSP.
TEST_F(CapiSign, Sha256WithATypeOneMicrosoftKey) {
  CertSpec s = signerSpec();
  s.serialHex = "5A02";
  pki_ = makeCert(KeyKind::Rsa, s);
  vwcyt_test::putIntoContainer(vwcyt_test::kBaseName, "base", AT_KEYEXCHANGE, pki_);
  vwcyt_test::putIntoStore("MY", pki_, vwcyt_test::kBaseName, "base", AT_KEYEXCHANGE, PROV_RSA_FULL);
  vcore_array* list = nullptr;
  // The "RSA" filter must find only this certificate.
  ASSERT_EQ(ptq_acx_getAllSignCerts("RSA", &list), 1);
  ASSERT_EQ(ptq_acx_findCertBySn(list, "5A02", &rec_), 0);
  vcore_array_free(list);
  pki_.writeFiles(root_.path(), "signer");
  const std::string data = "SHA-256 through a type-1 key";
  testing_support::writeFile(file("data.bin"), data);
  ptq_acx_setHashAlg(103);
  char out[1024];
  ASSERT_EQ(ptq_acx_sign(&rec_, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), out,
                         sizeof out),
            344);
  writeBytes(file("raw.sig"), fromBase64(out));
  runOk("openssl dgst -sha256 -verify " + file("signer.pub.pem").string() + " -signature " + file("raw.sig").string() +
        " " + file("data.bin").string());
  EXPECT_EQ(0, core_recheck::raw(data, pki_.der(), out));
}
