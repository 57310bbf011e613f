/*
 * Tests the SignedData verifier and the two SignedData encoders against OpenSSL's `cms`,
 * `asn1parse` and `pkeyutl` commands and against DER put together byte by byte. The helpers in the
 * anonymous namespaces sign with a shared fixture of a CA, an RSA signer and an SM2 signer. They
 * wrap the verify and encode calls so empty byte vectors become null pointers, and `handMade`
 * assembles SignedData with chosen signed attributes, order, digest and signature OIDs. The
 * fixture is built on the first `fixture()` call, which also runs `vopl_def_init`, so every
 * signing helper reaches it before any key is used. Each test runs case tables under
 * `SCOPED_TRACE`, so a failure names the row it came from.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sm2_helpers.h"
#include "support/der_builder.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vasn1_pkcs7.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_evp_digest.h"
#include "morv/vopl_key.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_pkcs7.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::der::algorithm;
using testing_support::der::attribute;
using testing_support::der::cat;
using testing_support::der::oid;
using testing_support::der::seq;
using testing_support::der::tlv;

// Both convert byte for byte with no encoding change; `textOf` lets binary DER go through the
// string-based `writeFile` and `readFile` helpers.
Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string textOf(const Bytes& b) { return {b.begin(), b.end()}; }


// Dotted OIDs that `der::oid` and `der::algorithm` encode. The tests search for them in produced
// DER or write them into hand-made structures.
constexpr char kData[] = "1.2.840.113549.1.7.1";
constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kGmData[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kGmSignedData[] = "1.2.156.10197.6.1.4.2.2";
constexpr char kContentTypeAttr[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestAttr[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTimeAttr[] = "1.2.840.113549.1.9.5";
constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kSm3[] = "1.2.156.10197.1.401";
constexpr char kSm3WithSm2[] = "1.2.156.10197.1.501";
constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kSm2Sign[] = "1.2.156.10197.1.301.1";

// OpenSSL allocates the output buffer when `*der` starts as null, so the copy is taken before
// `OPENSSL_free` releases it.
Bytes derOf(int (*i2d)(const X509*, unsigned char**), X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d(cert, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}
// IssuerAndSerialNumber as a SignerInfo names its signer: a SEQUENCE of the issuer Name DER and
// the serial INTEGER DER, both taken from the certificate itself.
Bytes issuerAndSerial(X509* cert) {
  unsigned char* name = nullptr;
  const int nameLen = i2d_X509_NAME(X509_get_issuer_name(cert), &name);
  unsigned char* serial = nullptr;
  const int serialLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serial);
  Bytes out = seq({Bytes(name, name + nameLen), Bytes(serial, serial + serialLen)});
  OPENSSL_free(name);
  OPENSSL_free(serial);
  return out;
}

// The 64-byte buffer is the largest digest used here (SHA-512). On failure the test is marked
// failed and an empty vector comes back, so the callers see a mismatch rather than stale bytes.
Bytes digestOf(int kid, const Bytes& data) {
  Bytes out(64);
  const int n = vopl_evp_digest(kid, data.data(), static_cast<int>(data.size()), out.data(), 64);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

using Signer = std::function<Bytes(const Bytes&)>;

// SignedData with signed attributes, written as given; the signer signs their DER (sorted)
// SET OF, or the attributes in the order written when signSorted is false.
struct HandMade {
  // Each entry is a complete Attribute DER (SEQUENCE of OID and SET of values). They are written
  // into the SignerInfo in this order, whatever order was signed.
  std::vector<Bytes> attrs;
  // True: the signature covers the attributes in lexicographic byte order of their encodings.
  // False: it covers them in the order of `attrs`. The verifier accepts both in
  // `SignedAttributes`.
  bool signSorted = true;
  const char* digestOid = kSha256;
  const char* signatureOid = kRsaEncryption;
  // Empty means detached: the inner ContentInfo then carries only its type.
  Bytes content{};
  // False leaves out the `[0]` certificates field, so the verifier must find the signer
  // certificate elsewhere.
  bool withCert = true;
};

Bytes handMade(const HandMade& h, X509* cert, const Signer& sign) {
  std::vector<Bytes> signedOrder = h.attrs;
  if (h.signSorted) std::sort(signedOrder.begin(), signedOrder.end());  // X.690 11.6
  // The signature is over the attributes retagged as a universal SET (0x31), while the SignerInfo
  // stores them under the implicit `[0]` tag (0xA0). A verifier must rebuild the SET header before
  // checking.
  const Bytes signature = sign(tlv(0x31, cat(signedOrder)));
  // SignerInfo fields in order: version 1, issuer and serial, digestAlgorithm, signed attributes,
  // signature algorithm, then the signature as an OCTET STRING.
  const Bytes signerInfo = seq({{0x02, 0x01, 0x01}, issuerAndSerial(cert), algorithm(h.digestOid),
                                tlv(0xA0, cat(h.attrs)), algorithm(h.signatureOid), tlv(0x04, signature)});
  const Bytes inner = h.content.empty() ? seq({oid(kData)}) : seq({oid(kData), tlv(0xA0, tlv(0x04, h.content))});
  // SignedData version 1 with a one-element digestAlgorithms SET. The optional certificates field
  // holds exactly the signer's certificate when `withCert` is true, followed by a SignerInfos SET
  // of the one SignerInfo.
  const Bytes signedData = seq({{0x02, 0x01, 0x01}, tlv(0x31, algorithm(h.digestOid)), inner,
                                h.withCert ? tlv(0xA0, derOf(&i2d_X509, cert)) : Bytes{}, tlv(0x31, signerInfo)});
  return seq({oid(kSignedData), tlv(0xA0, signedData)});
}

// The RSA signer is issued by `ca`; the SM2 signer is built without an issuer argument. `sm2Ours`
// is the library's own key object made from the decoded SM2 key, used wherever the library signs
// with SM2.
struct Fixture {
  PkiCert ca = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0A", .subject = "/CN=Velmo CA", .isCa = true});
  PkiCert rsa = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "1234", .subject = "/CN=RSA Signer"}, &ca);
  PkiCert sm2 = makeCert(KeyKind::Sm2, CertSpec{.serialHex = "5678", .subject = "/CN=SM2 Signer"});
  vopl::PkeyPtr sm2Ours;
  Fixture() {
    vopl_def_init();
    sm2Ours.reset(vopl_key_new_fromDecodedSm2(sm2.key.get()));
  }
};

// A function-local static, so the certificates and keys are generated once per test process and
// shared by every test. Library initialisation happens before any key object is made.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Signs with the fixture's RSA key under digest id `kid` and expects exactly 256 bytes back; the
// buffer is sized for that.
Bytes rsaSign(int kid, const Bytes& data) {
  Bytes sig(256);
  EXPECT_EQ(256, vopl_key_signData(nullptr, fixture().rsa.key.get(), nullptr, kid, data.data(),
                                   static_cast<int>(data.size()), sig.data(), 256));
  return sig;
}

// Our SM2 signature with the default signer id, as the DER that OpenSSL reads.
Bytes sm2Sign(const Bytes& data) {
  // The library writes 64 raw signature bytes; `sm2test::rawToDer` turns them into the DER form
  // the comment above names.
  Bytes raw(64);
  EXPECT_EQ(64, vopl_key_signData(nullptr, fixture().sm2Ours.get(), nullptr, 0, data.data(),
                                  static_cast<int>(data.size()), raw.data(), 64));
  return sm2test::rawToDer(raw);
}

// Reorders the arguments into `vopl_p7sign_verify`'s order (ops, kid, opts, mode, data length, p7,
// p7 length, data). It passes a null data pointer with length 0 when `data` is empty, which is how
// the tests ask the verifier to use embedded content.
int verify(const Bytes& p7, int mode, const Bytes& data = {}, const vopl_p7sign_verifyOpts* opts = nullptr,
           const vopl_keyops* ops = nullptr, int* kid = nullptr) {
  return vopl_p7sign_verify(ops, kid, opts, mode, static_cast<int>(data.size()), p7.data(), static_cast<int>(p7.size()),
                            data.empty() ? nullptr : data.data());
}

// The flag before `&out` is 0 for DER; `StructureAndForms` passes 1 to get Base64 text. The output
// is released with `vcore_free`, and a failed call marks the test failed and returns an empty
// vector.
Bytes encode(X509* cert, const Bytes& data, const Bytes& sig, int kid) {
  unsigned char* out = nullptr;
  const int n = vopl_p7sign_encode(cert, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()),
                                   sig.data(), static_cast<int>(sig.size()), kid, 0, &out);
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  Bytes der(out, out + n);
  vcore_free(out);
  return der;
}

// The DER-template builder takes the certificate as DER rather than as an `X509`. Its trailing
// flag is 1 exactly when no content is given, which is how the tests make detached output.
Bytes build(const Bytes& certDer, const Bytes& data, const Bytes& sig, int kid) {
  unsigned char* out = nullptr;
  const int n = vasn1_p7sign_encode(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()),
                                    certDer.data(), static_cast<int>(certDer.size()), sig.data(),
                                    static_cast<int>(sig.size()), kid, data.empty() ? 1 : 0, &out);
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  Bytes der(out, out + n);
  vcore_free(out);
  return der;
}

// Marks the test failed when `needle` is absent, in which case the returned offset equals
// `hay.size()`.
size_t find(const Bytes& hay, const Bytes& needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(hay.end(), it);
  return static_cast<size_t>(it - hay.begin());
}

// A copy of bytes in pages that the process may only read.
class ReadOnlyCopy {
 public:
  // `mmap` rejects a zero length, so at least one byte is mapped even for empty input. The pages
  // are filled while writable and then dropped to `PROT_READ`, so any write by the code under test
  // faults and ends the test run.
  explicit ReadOnlyCopy(const Bytes& b) : size_(std::max<size_t>(b.size(), 1)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, p);
    std::memcpy(p, b.data(), b.size());
    EXPECT_EQ(0, mprotect(p, size_, PROT_READ));
    p_ = static_cast<const uint8_t*>(p);
  }
  // Unmaps the full rounded-up `size_` region that the constructor mapped; copying is deleted so
  // the mapping is unmapped exactly once.
  ~ReadOnlyCopy() { munmap(const_cast<uint8_t*>(p_), size_); }
  ReadOnlyCopy(const ReadOnlyCopy&) = delete;
  ReadOnlyCopy& operator=(const ReadOnlyCopy&) = delete;
  const uint8_t* data() const { return p_; }

 private:
  size_t size_;
  const uint8_t* p_ = nullptr;
};

}  // namespace

// Outside judge: SignedData that OpenSSL's CMS signer writes verifies with ours; changed
// content and a changed signed attribute fail with their codes.
TEST(Pkcs7Verify, OpensslCmsSignedData) {
  struct Digest {
    const char* name;
    int kid;
  };
  // Each digest name as `openssl cms` takes it, paired with the library's digest id that
  // verification is expected to report for it.
  const Digest digests[] = {{"sha1", 102}, {"sha256", 103}, {"sha384", 105}, {"sha512", 104}};
  Fixture& f = fixture();
  TempDir dir;
  // Writes the signer and CA files into the directory that `opensslCmsSign` reads from.
  f.rsa.writeFiles(dir.path(), "signer");
  f.ca.writeFiles(dir.path(), "ca");
  // `tampered` differs from `data` in one bit at offset 350, the same bit the attached case flips
  // inside the DER.
  const Bytes data = randomBytes(700, 5);
  writeFile(dir / "data.bin", textOf(data));
  Bytes tampered = data;
  tampered[350] ^= 0x01;
  const Bytes signingTimeOid = oid(kSigningTimeAttr);

  for (const auto& dg : digests) {
    for (bool attrs : {true, false}) {
      for (bool attached : {true, false}) {
        SCOPED_TRACE(std::string(dg.name) + (attrs ? " attrs" : " noattr") + (attached ? " attached" : " detached"));
        const Bytes p7 = testing_support::opensslCmsSign(dir.path(), dg.name, attrs, attached);
        // Mode 1 expects embedded content and mode 2 detached content, as
        // `ContentModeAndCertificate` checks row by row.
        const int mode = attached ? 1 : 2;
        struct tm when{};
        // The last option field receives the signing time from the signed attributes; `when` is
        // only checked when attributes were written.
        vopl_p7sign_verifyOpts opts{nullptr, 0, nullptr, &when};
        int kid = 0;
        EXPECT_EQ(0, verify(p7, mode, attached ? Bytes{} : data, &opts, nullptr, &kid));
        EXPECT_EQ(dg.kid, kid);  // the digest the checks ended with
        // OpenSSL stamps the current time as signingTime, so the decoded time must lie within ten
        // minutes of now.
        if (attrs) EXPECT_LT(std::fabs(static_cast<double>(timegm(&when) - std::time(nullptr))), 600.0);
        // For attached SignedData, passing the same content from outside must also succeed.
        if (attached) EXPECT_EQ(0, verify(p7, mode, data));

        // The buffer is sized at four characters per three bytes plus slack. For example, a
        // 1000-byte p7 gives 333 * 4 + 8 = 1340, enough for the 1336 characters of its Base64. The
        // verifier is then fed the Base64 text instead of DER and must accept it.
        std::string text(p7.size() / 3 * 4 + 8, '\0');
        const int textLen = vcore_base64_encode(p7.data(), static_cast<int>(p7.size()), text.data(),
                                                static_cast<int>(text.size()));
        ASSERT_GT(textLen, 0);
        EXPECT_EQ(0, verify(bytesOf(text.substr(0, static_cast<size_t>(textLen))), mode, attached ? Bytes{} : data));

        // With signed attributes, changed content first fails the messageDigest comparison;
        // without them, the signature over the content itself fails.
        const int changedContent = attrs ? VOPL_ERR_P7_DIGEST_VALUE : VOPL_ERR_SIG_MISMATCH;
        if (attached) {
          Bytes p7Changed = p7;
          // The content appears verbatim in attached DER, so flipping the byte at its offset plus
          // 350 changes the signed content without touching the structure.
          p7Changed[find(p7, data) + 350] ^= 0x01;
          EXPECT_EQ(changedContent, verify(p7Changed, mode));
          // Outside data that differs from the embedded content is refused before any signature
          // work.
          EXPECT_EQ(VOPL_ERR_P7_CONTENT_DIFFERS, verify(p7, mode, tampered));
        } else {
          EXPECT_EQ(changedContent, verify(p7, mode, tampered));
        }
        if (!attrs) continue;
        // One digit of the signingTime: only the signature over the attributes can tell.
        Bytes p7Changed = p7;
        // Steps from the signingTime OID past the SET header (tag and length, 2 bytes) and the
        // UTCTime header (2 bytes), then one more byte. This lands on the second character of the
        // time value, which the messageDigest cannot detect.
        p7Changed[find(p7, signingTimeOid) + signingTimeOid.size() + 2 + 2 + 1] ^= 0x01;
        EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, verify(p7Changed, mode, attached ? Bytes{} : data));
      }
    }
  }
}

// Outside judge: RSA SignedData of ours (the DER-template builder and the OpenSSL-object
// encoder, with a real signature) verifies with ours and with `openssl cms -verify`, and
// asn1parse names the digest that was asked for.
TEST(Pkcs7Verify, OurRsaSignedDataJudgedByOpensslCms) {
  struct Digest {
    const char* name;
    int kid;
  };
  // MD5 is included here because the library's encoders write it, even though
  // `OpensslCmsSignedData` does not sign with it.
  const Digest digests[] = {{"md5", 101}, {"sha1", 102}, {"sha256", 103}, {"sha384", 105}, {"sha512", 104}};
  Fixture& f = fixture();
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  const Bytes data = randomBytes(300, 9);
  writeFile(dir / "data.bin", textOf(data));
  for (const auto& dg : digests) {
    const Bytes sig = rsaSign(dg.kid, data);
    for (bool ours : {true, false}) {
      for (bool attached : {true, false}) {
        SCOPED_TRACE(std::string(dg.name) + (ours ? " encoder" : " builder") + (attached ? " attached" : " detached"));
        const Bytes content = attached ? data : Bytes{};
        // `ours` picks the OpenSSL-object encoder, otherwise the DER-template builder; both wrap
        // the same precomputed RSA signature.
        const Bytes p7 = ours ? encode(f.rsa.cert.get(), content, sig, dg.kid) : build(f.rsa.der(), content, sig, dg.kid);
        EXPECT_EQ(0, verify(p7, attached ? 1 : 2, attached ? Bytes{} : data));
        // With `kVoplP7VerifyCheckAlgs`, the id passed in names the digest that the structure must
        // declare.
        int kid = dg.kid;
        EXPECT_EQ(0, vopl_p7sign_verifyByFlags(nullptr, &kid, attached ? 1 : 2, kVoplP7VerifyCheckAlgs,
                                               attached ? nullptr : data.data(), attached ? 0 : 300, p7.data(),
                                               static_cast<int>(p7.size())));
        writeFile(dir / "p7.der", textOf(p7));
        // `-noverify` skips the certificate chain, so only the signature and the content are
        // judged; `-binary` keeps the random bytes unchanged in `out.bin`.
        runOk("openssl cms -verify -inform DER -binary -noverify -in " + d + "p7.der -out " + d + "out.bin" +
            (attached ? "" : " -content " + d + "data.bin"));
        EXPECT_EQ(data, bytesOf(readFile(dir / "out.bin")));
        // The asn1parse count below runs only for the encoder's output.
        if (!ours) continue;
        const std::string parsed = runOk("openssl asn1parse -inform DER -in " + d + "p7.der");
        size_t count = 0;
        std::istringstream lines(parsed);
        for (std::string line; std::getline(lines, line);) {
          // Trims trailing spaces before the suffix test. A line of only spaces gives `npos + 1 ==
          // 0` and is erased entirely.
          line.erase(line.find_last_not_of(' ') + 1);
          const std::string name = std::string(":") + dg.name;
          if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++count;
        }
        // A line ending in `:sha256` (or the other name) is an algorithm OID that asn1parse
        // printed by its short name.
        EXPECT_EQ(2u, count) << parsed;  // digestAlgorithms and the SignerInfo's digestAlgorithm
      }
    }
  }
}

namespace {

// Offsets of the OCTET STRINGs at depth 5 in asn1parse's listing: the content inside the
// inner ContentInfo's [0] and the SignerInfo's encryptedDigest (certificate extensions sit
// deeper).
std::vector<std::string> depthFiveOctetStrings(const std::string& listing) {
  // asn1parse lines begin with the offset, right-aligned, then a colon and `d=` for the depth.
  std::vector<std::string> offsets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("d=5") == std::string::npos || line.find("OCTET STRING") == std::string::npos) continue;
    const size_t colon = line.find(':');
    // Keeps the offset digits between the leading spaces and the first colon, ready for
    // `-strparse`.
    offsets.push_back(line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' ')));
  }
  return offsets;
}

}  // namespace

// Outside judge: OpenSSL 3.0 cannot verify SM2 SignedData (its CMS code leaves out Z), so
// asn1parse takes the encryptedDigest and the content out and pkeyutl verifies them with
// the default signer id. Both content-type forms: PKCS#7 (the builder) and GM/T (the
// encoder).
TEST(Pkcs7Verify, Sm2SignedDataJudgedByPkeyutl) {
  Fixture& f = fixture();
  TempDir dir;
  f.sm2.writeFiles(dir.path(), "sm2");
  const std::string d = dir.path().string() + "/";
  const Bytes data = bytesOf("SM2 SignedData content, judged by openssl pkeyutl");
  writeFile(dir / "data.bin", textOf(data));
  // One signature serves all four forms, because every form signs the same content.
  const Bytes sig = sm2Sign(data);
  for (bool gm : {true, false}) {
    for (bool attached : {true, false}) {
      SCOPED_TRACE(std::string(gm ? "GM/T encoder" : "PKCS#7 builder") + (attached ? " attached" : " detached"));
      const Bytes content = attached ? data : Bytes{};
      // Digest id 103 is passed for SM2 too. `StructureAndForms` shows that the encoder writes SM3
      // and the SM2 signature regardless of the id asked for.
      const Bytes p7 = gm ? encode(f.sm2.cert.get(), content, sig, 103) : build(f.sm2.der(), content, sig, 103);
      const int mode = attached ? 1 : 2;
      EXPECT_EQ(0, verify(p7, mode, attached ? Bytes{} : data));
      // The SM2 set names the GM/T content types; PKCS#7 ones fail its check.
      EXPECT_EQ(gm ? 0 : VOPL_ERR_P7_STRUCTURE,
                vopl_p7sign_verifyByFlags(nullptr, nullptr, mode, kVoplP7VerifyCheckAlgs, attached ? nullptr : data.data(),
                                          attached ? 0 : static_cast<int>(data.size()), p7.data(),
                                          static_cast<int>(p7.size())));
      // Flips a case bit of the first character, so the outside data differs by one byte.
      Bytes otherData = data;
      otherData[0] ^= 0x20;
      // Attached, the outside data is compared with the embedded content first; detached, the
      // mismatch only shows up as a bad SM2 signature.
      EXPECT_EQ(attached ? VOPL_ERR_P7_CONTENT_DIFFERS : VOPL_ERR_SM2_SIG_BAD, verify(p7, mode, otherData));

      writeFile(dir / "p7.der", textOf(p7));
      const std::string listing = runOk("openssl asn1parse -inform DER -in " + d + "p7.der");
      // asn1parse prints the GM/T OIDs in dotted form but names the PKCS#7 ones, hence the two
      // search forms.
      EXPECT_NE(std::string::npos, listing.find(gm ? kGmSignedData : ":pkcs7-signedData")) << listing;
      EXPECT_NE(std::string::npos, listing.find(gm ? kGmData : ":pkcs7-data")) << listing;
      const auto offsets = depthFiveOctetStrings(listing);
      // The builder writes an empty OCTET STRING for detached content; the encoder none.
      ASSERT_EQ(attached || !gm ? 2u : 1u, offsets.size()) << listing;
      // The last depth-5 OCTET STRING is always the SignerInfo's encryptedDigest; `-strparse` at
      // its offset writes its contents, the DER SM2 signature, to `sig.der`.
      runOk("openssl asn1parse -inform DER -in " + d + "p7.der -noout -strparse " + offsets.back() + " -out " + d +
          "sig.der");
      std::string signedFile = d + "data.bin";
      // Attached content is cut out of the DER and checked against the original, and that
      // extracted copy is what pkeyutl verifies.
      if (attached) {
        runOk("openssl asn1parse -inform DER -in " + d + "p7.der -noout -strparse " + offsets.front() + " -out " + d +
            "content.bin");
        EXPECT_EQ(data, bytesOf(readFile(dir / "content.bin")));
        signedFile = d + "content.bin";
      }
      // `-rawin -digest sm3` makes pkeyutl hash the input itself with the SM2 Z value, computed
      // from the default id passed through `distid`.
      EXPECT_NE(std::string::npos,
                runOk("openssl pkeyutl -verify -pubin -inkey " + d + "sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:" +
                    std::string(kSm2DefaultId) + " -in " + signedFile + " -sigfile " + d + "sig.der")
                    .find("Signature Verified Successfully"));
    }
  }
}

namespace {

// Attribute builders for `handMade`. contentType names id-data, signingTime holds a fixed UTCTime
// string, and messageDigest wraps the given digest in an OCTET STRING.
Bytes contentTypeAttr() { return attribute(kContentTypeAttr, oid(kData)); }
Bytes signingTimeAttr() { return attribute(kSigningTimeAttr, tlv(0x17, bytesOf("250102030405Z"))); }
Bytes messageDigestAttr(const Bytes& md) { return attribute(kMessageDigestAttr, tlv(0x04, md)); }

// SM3 over the data with the Z value of the SM2 certificate's key and the default signer id,
// expecting 32 bytes. The store's key field is freed afterwards.
Bytes sm3WithZ(const Bytes& data) {
  vopl_store store{nullptr, fixture().sm2.cert.get()};
  Bytes e(32);
  EXPECT_EQ(32, vopl_sm3WithSm2_digest(&store, data.data(), static_cast<int>(data.size()), nullptr, 0, e.data(), 32));
  EVP_PKEY_free(store.key);
  return e;
}

}  // namespace

// Signed attributes: the signature over their DER SET, then messageDigest against the
// content. Every row also runs on a read-only copy: the check must never write into the
// caller's bytes (it used to retag the [0] in place).
TEST(Pkcs7Verify, SignedAttributes) {
  Fixture& f = fixture();
  const Bytes data = bytesOf("content under signed attributes");
  const Bytes other = bytesOf("some other content");
  // Signers for the case table. `rsa1` signs with SHA-1 whatever the declared digest, and
  // `rsaWrong` signs the attribute SET with one extra zero byte, so its signature covers other
  // bytes.
  const Signer rsa256 = [](const Bytes& b) { return rsaSign(103, b); };
  const Signer rsa1 = [](const Bytes& b) { return rsaSign(102, b); };
  const Signer rsaWrong = [](const Bytes& b) { return rsaSign(103, cat({b, {0x00}})); };
  const Signer sm2 = [](const Bytes& b) { return sm2Sign(b); };
  // `md` is the SHA-256 messageDigest of `data`; `sm3Md` is its plain SM3 digest under id 110.
  const Bytes ct = contentTypeAttr(), st = signingTimeAttr(), md = messageDigestAttr(digestOf(103, data));
  const Bytes sm3Md = messageDigestAttr(digestOf(110, data));
  struct Case {
    const char* why;
    HandMade h;
    // Held by reference to the lambdas above, which outlive the loop.
    const Signer& sign;
    bool sm2Signer;
    int expected;
  };
  // Each row is a hand-made attached SignedData with its expected code. Among the SM2 rows, both
  // SM3(data) and SM3(Z || data) are accepted as the messageDigest.
  const Case cases[] = {
      {"DER order, signed as such", {.attrs = {ct, st, md}}, rsa256, false, 0},
      {"sent out of order, the signer signed the DER order", {.attrs = {md, ct, st}}, rsa256, false, 0},
      {"sent out of order and signed as sent", {.attrs = {md, ct, st}, .signSorted = false}, rsa256, false, 0},
      {"signature over other bytes", {.attrs = {ct, st, md}}, rsaWrong, false, VOPL_ERR_SIG_MISMATCH},
      {"SHA-1 throughout", {.attrs = {ct, messageDigestAttr(digestOf(102, data))}, .digestOid = kSha1}, rsa1, false, 0},
      {"digestAlgorithm SHA-256 but a SHA-1 DigestInfo", {.attrs = {ct, md}}, rsa1, false, VOPL_ERR_DIGEST_MISMATCH},
      {"messageDigest of 288 bytes", {.attrs = {ct, messageDigestAttr(randomBytes(288, 1))}}, rsa256, false,
       VOPL_ERR_P7_DIGEST_LENGTH},
      {"messageDigest of other content", {.attrs = {ct, messageDigestAttr(digestOf(103, other))}}, rsa256, false,
       VOPL_ERR_P7_DIGEST_VALUE},
      {"no messageDigest", {.attrs = {ct, st}}, rsa256, false, VOPL_ERR_P7_NO_ATTRIBUTE},
      {"an attribute whose values are not a SET", {.attrs = {ct, seq({oid(kSigningTimeAttr), tlv(0x04, {0x01})}), md}},
       rsa256, false, VOPL_ERR_ATTRS_DECODE},
      {"SM2, messageDigest SM3(data)", {.attrs = {ct, st, sm3Md}, .digestOid = kSm3, .signatureOid = kSm2Sign}, sm2, true, 0},
      {"SM2, messageDigest SM3(Z || data)", {.attrs = {ct, messageDigestAttr(sm3WithZ(data))}, .digestOid = kSm3, .signatureOid = kSm2Sign}, sm2,
       true, 0},
      {"SM2, messageDigest SM3(Z || other)", {.attrs = {ct, messageDigestAttr(sm3WithZ(other))}, .digestOid = kSm3, .signatureOid = kSm2Sign}, sm2,
       true, VOPL_ERR_P7_DIGEST_VALUE},
      {"SM2, digestAlgorithm SM3-with-SM2 read as SM3", {.attrs = {sm3Md, ct}, .signSorted = false, .digestOid = kSm3WithSm2, .signatureOid = kSm2Sign}, sm2, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every row signs over `data`; only the attributes, OIDs and signer vary.
    HandMade h = c.h;
    h.content = data;
    const Bytes p7 = handMade(h, c.sm2Signer ? f.sm2.cert.get() : f.rsa.cert.get(), c.sign);
    // A byte-for-byte copy taken before verification shows whether the verifier changed the
    // caller's buffer.
    const Bytes before = p7;
    EXPECT_EQ(c.expected, verify(p7, 1));
    EXPECT_EQ(before, p7);
    // The same DER is then checked from read-only pages with no options, so a write by the
    // verifier would fault instead of passing silently.
    const ReadOnlyCopy readOnly(p7);
    EXPECT_EQ(c.expected, vopl_p7sign_verify(nullptr, nullptr, nullptr, 1, 0, readOnly.data(),
                                             static_cast<int>(p7.size()), nullptr));
  }
}

// Which data a verification checks, against the mode, the digest flag and the signer
// certificate's source.
TEST(Pkcs7Verify, ContentModeAndCertificate) {
  Fixture& f = fixture();
  // `changed` differs from `data` only in the top bit of its last byte.
  const Bytes data = randomBytes(100, 7);
  Bytes changed = data;
  changed[99] ^= 0x80;
  const Bytes sig = rsaSign(103, data);
  const Bytes attached = encode(f.rsa.cert.get(), data, sig, 103);
  const Bytes detached = encode(f.rsa.cert.get(), {}, sig, 103);
  const Signer rsa256 = [](const Bytes& b) { return rsaSign(103, b); };
  // Detached SignedData with signed attributes and the certificate; `noCert` and `noCertAttached`
  // below leave the certificate out, detached and attached.
  const Bytes attrs = handMade({.attrs = {contentTypeAttr(), messageDigestAttr(digestOf(103, data))}}, f.rsa.cert.get(), rsa256);
  HandMade bare{.attrs = {contentTypeAttr(), messageDigestAttr(digestOf(103, data))}, .withCert = false};
  const Bytes noCert = handMade(bare, f.rsa.cert.get(), rsa256);
  bare.content = data;
  const Bytes noCertAttached = handMade(bare, f.rsa.cert.get(), rsa256);
  const Bytes sha256 = digestOf(103, data);
  X509* const rsaCert = f.rsa.cert.get();
  // With this flag, the data argument is a digest of the content rather than the content itself.
  constexpr int kDigest = kVoplP7VerifyDigest;
  struct Case {
    const char* why;
    // Refers to the local DER vectors above, which live for the whole table.
    const Bytes& p7;
    int mode;
    int flags;
    Bytes data;
    // The certificate option used when the SignedData carries none.
    X509* defaultCert;
    int expected;
  };
  // Mode 1 needs embedded content and mode 2 needs outside data, while mode 0 takes whichever form
  // the DER has. The digest flag is refused whenever content is embedded, and that check comes
  // before the missing certificate.
  const Case cases[] = {
      {"attached without data: its own content", attached, 1, 0, {}, nullptr, 0},
      {"attached with the same data", attached, 1, 0, data, nullptr, 0},
      {"attached with one byte of the data changed", attached, 1, 0, changed, nullptr, VOPL_ERR_P7_CONTENT_DIFFERS},
      {"attached in the detached mode", attached, 2, 0, {}, nullptr, VOPL_ERR_P7_CONTENT_MODE},
      {"attached in mode 0", attached, 0, 0, {}, nullptr, 0},
      {"detached in the attached mode", detached, 1, 0, data, nullptr, VOPL_ERR_P7_CONTENT_MODE},
      {"detached without data", detached, 2, 0, {}, nullptr, VOPL_ERR_P7_CONTENT_MODE},
      {"detached in mode 0", detached, 0, 0, data, nullptr, 0},
      {"detached with changed data", detached, 2, 0, changed, nullptr, VOPL_ERR_SIG_MISMATCH},
      {"digest flag without a digest", detached, 2, kDigest, {}, nullptr, VCORE_ERR_NOT_FOUND},
      {"digest flag against embedded content", attached, 1, kDigest, sha256, nullptr, VOPL_ERR_P7_CONTENT_MODE},
      {"digest flag, embedded content, no certificate: the content rule first", noCertAttached, 0, kDigest, sha256,
       nullptr, VOPL_ERR_P7_CONTENT_MODE},
      {"digest of a detached one without attributes", detached, 2, kDigest, sha256, nullptr, 0},
      {"digest of a detached one with attributes", attrs, 2, kDigest, sha256, nullptr, 0},
      {"digest of another length than messageDigest", attrs, 2, kDigest, digestOf(102, data), nullptr,
       VOPL_ERR_P7_DIGEST_LENGTH},
      {"another digest than messageDigest", attrs, 2, kDigest, digestOf(103, changed), nullptr,
       VOPL_ERR_P7_DIGEST_VALUE},
      {"no signer certificate and no default", noCert, 2, 0, data, nullptr, VOPL_ERR_P7_NO_SIGNER_CERT},
      {"no signer certificate, the default one", noCert, 2, 0, data, rsaCert, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vopl_p7sign_verifyOpts opts{nullptr, c.flags, c.defaultCert, nullptr};
    EXPECT_EQ(c.expected, verify(c.p7, c.mode, c.data, &opts));
  }
  // A null p7 or a zero length is an argument error, whatever the other arguments are.
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_verify(nullptr, nullptr, nullptr, 1, 0, nullptr, 10, nullptr));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_verify(nullptr, nullptr, nullptr, 1, 0, attached.data(), 0, nullptr));
  // Trailing bytes after a complete SignedData make it a structure error, not an ignored suffix.
  EXPECT_EQ(VOPL_ERR_P7_STRUCTURE, verify(cat({attached, {0x05, 0x00}}), 1));
}

// Serial numbers are unique per issuer only (RFC 5280 4.1.2.2): OpenSSL's CMS signer with
// a second certificate of the signer's serial number from another issuer in the set, on
// either side of the signer's in the DER-sorted SET. The SignerInfo's issuer and serial
// together name the signer, and its signature verifies.
TEST(Pkcs7Verify, SignerNamedByIssuerAndSerial) {
  TempDir dir;
  const Bytes data = bytesOf("serials repeat across issuers");
  writeFile(dir / "data.bin", textOf(data));
  const PkiCert caOne = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0A", .subject = "/CN=Velmo CA One", .isCa = true});
  const PkiCert caTwo = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0B", .subject = "/CN=Velmo CA Two", .isCa = true});
  // Runs twice with the CA roles swapped, so the signer's certificate sorts on either side of the
  // twin's in the certificate SET.
  for (const auto& [signerCa, twinCa] : {std::pair{&caOne, &caTwo}, std::pair{&caTwo, &caOne}}) {
    SCOPED_TRACE(signerCa == &caOne ? "signer under CA One" : "signer under CA Two");
    // Signer and twin share serial 1234 under different issuers, so only the issuer tells them
    // apart.
    const PkiCert signer = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "1234", .subject = "/CN=Signer"}, signerCa);
    const PkiCert twin = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "1234", .subject = "/CN=Twin"}, twinCa);
    signer.writeFiles(dir.path(), "signer");
    // Written under the CA's file name so the signing helper adds the twin to the certificates.
    twin.writeFiles(dir.path(), "ca");  // the helper's -certfile
    for (bool attrs : {true, false}) {
      SCOPED_TRACE(attrs ? "attrs" : "noattr");
      const Bytes p7 = testing_support::opensslCmsSign(dir.path(), "sha256", attrs, true);
      vopl_p7sign_parsed rec;
      // The parse must pick the certificate whose issuer and serial both match the SignerInfo and
      // report the twin as the only other certificate.
      ASSERT_EQ(0, vopl_p7sign_parse(static_cast<int>(p7.size()), &rec, p7.data()));
      EXPECT_EQ(signer.der(), Bytes(rec.signerCert, rec.signerCert + rec.signerCertLen));
      ASSERT_EQ(1, rec.otherCertCount);
      EXPECT_EQ(twin.der(), Bytes(rec.otherCerts[0], rec.otherCerts[0] + rec.otherCertLens[0]));
      EXPECT_EQ(0, verify(p7, 1));
    }
  }
}

namespace {

// Counts calls so the test can see that verification went through the table; returning 0 reports
// every signature as good.
int gStubCalls = 0;
int stubRsaVerifyData(EVP_PKEY*, int*, const unsigned char*, int, const unsigned char*, int) {
  ++gStubCalls;
  return 0;
}

}  // namespace

// The plug-in's forms: a digest id that chooses the expected digest, the id handed back,
// and a key-operation table used by every signature check.
TEST(Pkcs7Verify, PluginForms) {
  Fixture& f = fixture();
  const Bytes data = bytesOf("plug-in data");
  const Bytes sha256P7 = encode(f.rsa.cert.get(), data, rsaSign(103, data), 103);
  const Bytes sha1P7 = encode(f.rsa.cert.get(), data, rsaSign(102, data), 102);
  // Always mode 1 with embedded content; `kid` is both the requested digest id and where the used
  // one comes back.
  auto byFlags = [](const Bytes& p7, int* kid, int flags, const vopl_keyops* ops = nullptr) {
    return vopl_p7sign_verifyByFlags(ops, kid, 1, flags, nullptr, 0, p7.data(), static_cast<int>(p7.size()));
  };
  struct Case {
    const char* why;
    const Bytes& p7;
    int kidIn;
    int expected;
    int kidOut;
  };
  const Case cases[] = {
      {"SHA-256 asked, SHA-256 written", sha256P7, 103, 0, 103},
      {"SHA-256 asked, SHA-1 written", sha1P7, 103, VOPL_ERR_P7_DIGEST_ALG, 103},
      {"an id without a digest OID", sha256P7, 108, VOPL_ERR_UNSUPPORTED_ALG, 108},
      {"no id asked: the written one comes back", sha1P7, 0, 0, 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int kid = c.kidIn;
    EXPECT_EQ(c.expected, byFlags(c.p7, &kid, kVoplP7VerifyCheckAlgs));
    EXPECT_EQ(c.kidOut, kid);
  }
  // Without the algorithm check the id only goes to the RSA check, which names the digest.
  int kid = 0;
  // Without the algorithm check, the SHA-1 DigestInfo inside the RSA signature still decides the
  // id, so 102 comes back.
  EXPECT_EQ(0, byFlags(sha1P7, &kid, 0));
  EXPECT_EQ(102, kid);

  vopl_keyops stub{};
  stub.rsaVerifyData = stubRsaVerifyData;
  // A 256-byte signature of repeated 0x5A bytes that no key produced; `forgedAttrs` carries the
  // same junk over correct signed attributes.
  Bytes forged = encode(f.rsa.cert.get(), data, Bytes(256, 0x5A), 103);
  const Signer junk = [](const Bytes&) { return Bytes(256, 0x5A); };
  const Bytes forgedAttrs = handMade({.attrs = {contentTypeAttr(), messageDigestAttr(digestOf(103, data))}, .content = data},
                                     f.rsa.cert.get(), junk);
  gStubCalls = 0;
  // Both forgeries pass only because the stub answers the RSA check. One call each, two in all,
  // shows that the content signature and the attribute signature both go through the table.
  EXPECT_EQ(0, byFlags(forged, nullptr, 0, &stub));
  EXPECT_EQ(0, byFlags(forgedAttrs, nullptr, 0, &stub));
  EXPECT_EQ(2, gStubCalls);
  // Without the table, the real RSA check rejects both forgeries.
  EXPECT_NE(0, byFlags(forged, nullptr, 0));
  EXPECT_NE(0, byFlags(forgedAttrs, nullptr, 0));
}

// The encoder's DER: the OID set by key type with NULL parameters, the detached form, the
// Base64 form and the argument checks.
TEST(Pkcs7Encode, StructureAndForms) {
  Fixture& f = fixture();
  const Bytes data = bytesOf("abc");
  const Bytes rsaSig = rsaSign(103, data);
  // Counts overlapping occurrences, restarting the search one byte after each match.
  auto count = [](const Bytes& hay, const Bytes& needle) {
    size_t n = 0;
    for (auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end()); it != hay.end();
         it = std::search(it + 1, hay.end(), needle.begin(), needle.end()))
      ++n;
    return n;
  };
  // For RSA both encoders write the same structure, so the same bytes.
  const Bytes rsaP7 = encode(f.rsa.cert.get(), data, rsaSig, 103);
  EXPECT_EQ(build(f.rsa.der(), data, rsaSig, 103), rsaP7);
  // SHA-256 appears as an AlgorithmIdentifier twice: in digestAlgorithms and in the SignerInfo.
  EXPECT_EQ(2u, count(rsaP7, algorithm(kSha256)));
  // The attached form embeds `abc` as an OCTET STRING under `[0]` inside an id-data ContentInfo.
  EXPECT_NE(std::string::npos, toHex(rsaP7).find(toHex(seq({oid(kData), tlv(0xA0, tlv(0x04, data))}))));

  // SM2 ignores the digest asked for: SM3, the SM2 signature and the GM/T content types.
  const Bytes sm2Sig = sm2Sign(data);
  const Bytes sm2P7 = encode(f.sm2.cert.get(), {}, sm2Sig, 103);
  EXPECT_EQ(0u, count(sm2P7, algorithm(kSha256)));
  EXPECT_EQ(2u, count(sm2P7, algorithm(kSm3)));
  // The SM2 signature algorithm appears once, in the SignerInfo.
  EXPECT_EQ(1u, count(sm2P7, algorithm(kSm2Sign)));
  const Bytes gmType = oid(kGmSignedData);
  ASSERT_EQ(0x82, sm2P7[1]);  // a ContentInfo of 256 to 65535 bytes: 4 header bytes
  // The outer ContentInfo's type OID follows straight after its 4-byte header.
  EXPECT_EQ(gmType, Bytes(sm2P7.begin() + 4, sm2P7.begin() + 4 + static_cast<long>(gmType.size())));
  // Detached: the inner ContentInfo is its type alone, and the certificates follow.
  EXPECT_EQ(1u, count(sm2P7, cat({seq({oid(kGmData)}), {0xA0}})));
  vopl_p7sign_algs sm2Set;
  vopl_p7sign_parsed rec;
  // Parsing with the SM2 algorithm set maps the OIDs back to ids and hands out pointers to the
  // signer certificate and the signature inside the DER.
  ASSERT_EQ(0, vopl_p7sign_parseChecked(vopl_def_sm2Algs(&sm2Set), static_cast<int>(sm2P7.size()), sm2P7.data(), &rec));
  EXPECT_EQ(110, rec.digestKid);
  EXPECT_EQ(211, rec.signatureKid);
  EXPECT_EQ(f.sm2.der(), Bytes(rec.signerCert, rec.signerCert + rec.signerCertLen));
  EXPECT_EQ(sm2Sig, Bytes(rec.signature, rec.signature + rec.signatureLen));

  // Base64: a 1000-byte DER gives 1336 characters and a terminator.
  Bytes content;
  // Grows the content one byte at a time until the encoded DER is exactly 1000 bytes long. If a
  // length step skips 1000, `content` stays empty and the assertion stops the test.
  for (size_t n = 1; n < 1000 && content.empty(); ++n)
    if (encode(f.sm2.cert.get(), Bytes(n, 0x41), sm2Sig, 103).size() == 1000) content.assign(n, 0x41);
  ASSERT_FALSE(content.empty());
  unsigned char* text = nullptr;
  // Flag 1 asks for Base64 text; the return value counts characters without the terminating zero.
  ASSERT_EQ(1336, vopl_p7sign_encode(f.sm2.cert.get(), content.data(), static_cast<int>(content.size()),
                                     sm2Sig.data(), static_cast<int>(sm2Sig.size()), 103, 1, &text));
  EXPECT_EQ(0, text[1336]);
  // Two bytes of slack beyond the expected 1000 leave room for the decoder's output.
  Bytes decoded(1002);
  EXPECT_EQ(1000, vcore_base64_decode(reinterpret_cast<const char*>(text), 1336, decoded.data(), 1002));
  decoded.resize(1000);
  EXPECT_EQ(encode(f.sm2.cert.get(), content, sm2Sig, 103), decoded);
  vcore_free(text);

  // Arguments: logged, nothing handed out.
  vopl::PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  vopl::X509Ptr edCert(X509_new());
  ASSERT_EQ(1, X509_set_pubkey(edCert.get(), ed.get()));
  ASSERT_LT(0, X509_sign(edCert.get(), ed.get(), nullptr));
  DiagnosticsRecorder log;
  // A recognisable non-null address that is never dereferenced; each failing call must leave `out`
  // pointing at it.
  unsigned char* untouched = reinterpret_cast<unsigned char*>(&log);
  unsigned char* out = untouched;
  struct Case {
    const char* why;
    X509* cert;
    const unsigned char* sig;
    int sigLen;
    int expected;
    const char* logged;
  };
  // The three argument errors are logged with the messages shown; the unsupported key type is only
  // checked by its return code.
  const Case cases[] = {
      {"no certificate", nullptr, rsaSig.data(), 256, VCORE_ERR_ARG, "vopl_p7sign_encode arg cert is NULL"},
      {"no signature", f.rsa.cert.get(), nullptr, 256, VCORE_ERR_ARG, "vopl_p7sign_encode arg pSignData is NULL"},
      {"empty signature", f.rsa.cert.get(), rsaSig.data(), 0, VCORE_ERR_ARG, "vopl_p7sign_encode arg nSignData is <= 0"},
      {"neither RSA nor SM2", edCert.get(), rsaSig.data(), 256, VOPL_ERR_KEY_UNSUPPORTED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, vopl_p7sign_encode(c.cert, data.data(), 3, c.sig, c.sigLen, 103, 0, &out));
    EXPECT_EQ(untouched, out);
    if (c.logged != nullptr) EXPECT_TRUE(log.contains(c.logged));
  }
  // The content-info and content encoders report an argument error when their first argument is
  // null.
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_encodeContentInfo(nullptr, f.rsa.cert.get(), nullptr, 0, rsaSig.data(), 256, 0, &out));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_encodeContent(nullptr, &out, data.data(), 3));
  EXPECT_EQ(untouched, out);
  vopl_p7sign_algs rsaSet;
  unsigned char* si = nullptr;
  // The SignerInfo alone is a SEQUENCE (tag 0x30), longer than the 256-byte signature it contains,
  // and the caller frees it with `OPENSSL_free`.
  const int siLen = vopl_p7sign_encodeSignerInfo(vopl_def_rsaAlgs(&rsaSet, 103), f.rsa.cert.get(), rsaSig.data(), 256, &si);
  ASSERT_GT(siLen, 256);
  EXPECT_EQ(0x30, si[0]);
  OPENSSL_free(si);
}
