/*
 * Tests a PKCS#7 SignedData reader against three sources: files from OpenSSL's CMS signer, the
 * library's own builder, and hand-made DER. For the hand-made cases, a Shape holds the pieces a
 * test row changes, build() turns it into DER around the shared signer certificate, and parse()
 * fills a vopl_p7sign_parsed. Tests compare the record's pointer and length pairs through view().
 * appendInside() and byte edits make broken copies of a good structure to probe length and
 * structure checks. fixture() creates the CA and two leaf certificates on first use and shares
 * them across all tests.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/der_builder.h"
#include "base/byte_reader.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vasn1_errors.h"
#include "morv/vasn1_pkcs7.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_errors.h"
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

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string textOf(const Bytes& b) { return {b.begin(), b.end()}; }
// A null pointer yields an empty vector, so an absent content or certificate compares equal to
// Bytes{} in the expectations.
Bytes view(const unsigned char* p, int len) { return p == nullptr ? Bytes{} : Bytes(p, p + len); }

// Serves as the version of both SignedData and SignerInfo, and on its own inside a SEQUENCE as a
// certificate that does not decode.
const Bytes kIntegerOne = {0x02, 0x01, 0x01};

// The serial's full INTEGER TLV, so the SignerInfo built from it names this certificate; i2d
// allocates the buffer, which is freed once copied.
Bytes serialOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}
// Paired with serialOf in issuerAndSerialNumber; the parser matches that pair to choose
// signerCert, so a set holding only other certificates leaves signerCert null.
Bytes issuerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(X509_get_issuer_name(cert), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The pieces of a SignedData that the table rows change.
struct Shape {
  Bytes digestAlg = algorithm("2.16.840.1.101.3.4.2.1");
  Bytes signatureAlg = algorithm("1.2.840.113549.1.1.1");
  Bytes content = bytesOf("abc");
  bool detached = false;
  Bytes signedAttrs{};    // whole [0] TLV, or empty
  Bytes unsignedAttrs{};  // whole [1] TLV, or empty
  // The INTEGER's tag is also part of the test: a non-INTEGER TLV here must be refused.
  Bytes serial{};         // serial INTEGER TLV of the SignerInfo; empty: the signer's
  std::vector<Bytes> certs{};
  bool certSet = true;
  Bytes extraContentInfoElement{};  // appended to the outer ContentInfo
  bool dropSignerInfos = false;   // SignedData with 3 elements
  const char* contentType = "1.2.840.113549.1.7.1";
  const char* signedDataType = "1.2.840.113549.1.7.2";
};

// Opaque bytes: the parser does not verify them and hands them back unchanged in rec.signature.
const Bytes kSignature = {0x51, 0x52, 0x53, 0x54, 0x55};

// Element order follows the SignerInfo: version, issuerAndSerialNumber, digestAlgorithm, optional
// [0] signed attributes, signatureAlgorithm, OCTET STRING signature, optional [1]; the same
// digestAlg also fills the SignedData's digestAlgorithms SET.
Bytes build(const Shape& s, X509* signer) {
  const Bytes ias = seq({issuerOf(signer), s.serial.empty() ? serialOf(signer) : s.serial});
  const Bytes signerInfo = seq({kIntegerOne, ias, s.digestAlg, s.signedAttrs, s.signatureAlg,
                                tlv(0x04, kSignature), s.unsignedAttrs});
  // A detached inner ContentInfo carries only its type OID, with no [0] content.
  const Bytes inner = s.detached ? seq({oid(s.contentType)})
                                 : seq({oid(s.contentType), tlv(0xA0, tlv(0x04, s.content))});
  Bytes certs;
  // Certificates go into [0] in the given order, which lets a test place the signer between other
  // certificates.
  for (const auto& c : s.certs) certs = cat({certs, c});
  // With certSet false and dropSignerInfos true, the SignedData keeps only version,
  // digestAlgorithms and contentInfo.
  const Bytes signedData = seq({kIntegerOne, tlv(0x31, s.digestAlg), inner, s.certSet ? tlv(0xA0, certs) : Bytes{},
                                s.dropSignerInfos ? Bytes{} : tlv(0x31, signerInfo)});
  return seq({oid(s.signedDataType), tlv(0xA0, signedData), s.extraContentInfoElement});
}


// der with extra appended to the contents of the element at path (element indexes from the
// outermost; an empty path appends after der), every enclosing length grown to match.
Bytes appendInside(const Bytes& der, const std::vector<size_t>& path, const Bytes& extra) {
  // With no path left, the extra bytes follow der at this level, so the innermost call appends
  // after the target's last element.
  if (path.empty()) return cat({der, extra});
  base::ByteReader r(der);
  Bytes out;
  // Re-encodes every element at this level; only the one whose index equals path.front() is
  // descended into.
  for (size_t i = 0; !r.atEnd(); ++i) {
    uint8_t tag;
    base::ByteReader contents;
    if (!r.derAny(tag, contents)) ADD_FAILURE() << "the mutator is given DER";
    const Bytes inner(contents.span().begin(), contents.span().end());
    const bool onPath = i == path.front();
    // tlv() recomputes each length, so every enclosing header grows with the inserted bytes.
    // Example: path {0, 1} enters the ContentInfo, then its [0], then appends after the SignedData
    // inside that [0].
    out = cat({out, tlv(tag, onPath ? appendInside(inner, {path.begin() + 1, path.end()}, extra) : inner)});
  }
  return out;
}

// Note the argument order of the reader: length first, then the record, then the data.
int parse(const Bytes& der, vopl_p7sign_parsed& rec) {
  return vopl_p7sign_parse(static_cast<int>(der.size()), &rec, der.data());
}

// other shares signer's issuer and differs only by serial, so issuerAndSerialNumber alone tells
// them apart.
struct Fixture {
  PkiCert ca = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0A", .subject = "/CN=Velmo CA", .isCa = true});
  PkiCert signer = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "1234", .subject = "/CN=Signer"}, &ca);
  PkiCert other = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "5678", .subject = "/CN=Other"}, &ca);
};

// A function-local static, built once on first use, so key generation is paid a single time for
// the whole file.
Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

// Outside judge: SignedData that OpenSSL's CMS signer writes, with and without signed
// attributes, attached and detached. The certificate, content and digest must be the ones
// OpenSSL was given, and the signature we take out (over the content, or over the signed
// attributes as a SET) must verify under `openssl dgst -verify`.
TEST(Pkcs7Parse, OpensslCmsSignedDataTakenApart) {
  struct Digest {
    const char* name;
    int kid;
  };
  // Each digest name is paired with the digestKid the parser is expected to report for it.
  const Digest digests[] = {{"sha1", 102}, {"sha256", 103}, {"sha384", 105}, {"sha512", 104}};
  Fixture& f = fixture();
  TempDir dir;
  f.signer.writeFiles(dir.path(), "signer");
  f.ca.writeFiles(dir.path(), "ca");
  // Written as data.bin; the later checks treat these bytes as what opensslCmsSign signs and as
  // the digest input.
  const Bytes data = randomBytes(700, 3);
  writeFile(dir / "data.bin", textOf(data));
  const std::string d = dir.path().string() + "/";

  for (const auto& dg : digests) {
    for (bool attrs : {true, false}) {
      for (bool attached : {true, false}) {
        SCOPED_TRACE(std::string(dg.name) + (attrs ? " attrs" : " noattr") + (attached ? " attached" : " detached"));
        // 4 digests × attributes on/off × attached/detached gives 16 OpenSSL-made structures.
        const Bytes der = testing_support::opensslCmsSign(dir.path(), dg.name, attrs, attached);
        vopl_p7sign_parsed rec;
        ASSERT_EQ(0, parse(der, rec));
        EXPECT_EQ(attached ? data : Bytes{}, view(rec.content, rec.contentLen));
        EXPECT_EQ(f.signer.der(), view(rec.signerCert, rec.signerCertLen));
        // The CA certificate is expected as the only certificate besides the signer's.
        ASSERT_EQ(1, rec.otherCertCount);
        EXPECT_EQ(f.ca.der(), view(rec.otherCerts[0], rec.otherCertLens[0]));
        EXPECT_EQ(dg.kid, rec.digestKid);
        // The same signatureKid is expected for all four digests, since the key is RSA in every
        // case.
        EXPECT_EQ(201, rec.signatureKid);
        EXPECT_EQ(attrs, rec.signedAttrs != nullptr);

        // The signer signed the attributes' DER SET (RFC 5652 5.4), else the content.
        Bytes signedBytes = data;
        if (attrs) {
          signedBytes = view(rec.signedAttrs, rec.signedAttrsLen);
          // The record keeps the attributes with their implicit [0] tag; the signature covers the
          // same bytes under the SET tag 0x31, and the length octets stay the same.
          ASSERT_EQ(0xA0, signedBytes[0]);
          signedBytes[0] = 0x31;
        }
        writeFile(dir / "signed.bin", textOf(signedBytes));
        writeFile(dir / "sig.bin", textOf(view(rec.signature, rec.signatureLen)));
        EXPECT_NE(std::string::npos, runOk("openssl dgst -" + std::string(dg.name) + " -verify " + d +
                                         "signer.pub.pem -signature " + d + "sig.bin " + d + "signed.bin")
                                         .find("Verified OK"));
        // Without signed attributes there is neither messageDigest nor signing time to check.
        if (!attrs) continue;

        unsigned char* md = nullptr;
        // The returned buffer is allocated by the library and must be released with vcore_free, as
        // the next lines do.
        const int mdLen = vopl_p7sign_getMessageDigest(rec.signedAttrs, rec.signedAttrsLen, &md);
        ASSERT_GT(mdLen, 0);
        const Bytes ours(md, md + mdLen);
        vcore_free(md);
        EXPECT_EQ(bytesOf(runOk("openssl dgst -" + std::string(dg.name) + " -binary " + d + "data.bin")), ours);

        struct tm when;
        ASSERT_EQ(0, vopl_p7sign_getSigningTime(rec.signedAttrs, rec.signedAttrsLen, &when));
        // timegm reads the struct as UTC; a 600-second window allows for the time the signing run
        // and the test take.
        EXPECT_LT(std::abs(static_cast<double>(timegm(&when) - std::time(nullptr))), 600.0);
      }
    }
  }
}

// Our own builder's SignedData (RSA and SM2 certificates, attached and detached) reads back
// to what was put in; the expected OID sets pass and refuse as the content types and
// algorithms say.
TEST(Pkcs7Parse, BuilderOutputAndExpectedSets) {
  Fixture& f = fixture();
  // An SM2 certificate made without a fixture issuer, for the SM2 branch of the builder and the
  // algorithm sets.
  const PkiCert sm2 = makeCert(KeyKind::Sm2, CertSpec{.serialHex = "77"});
  const Bytes data = bytesOf("signed text");
  for (const PkiCert* cert : {static_cast<const PkiCert*>(&f.signer), &sm2}) {
    const Bytes certDer = cert->der();
    for (bool detached : {false, true}) {
      unsigned char* out = nullptr;
      // 103 is passed as the digest kid and the last flag chooses detached output; the buffer is
      // released with vcore_free.
      const int n = vasn1_p7sign_encode(data.data(), static_cast<int>(data.size()), certDer.data(),
                                        static_cast<int>(certDer.size()), kSignature.data(),
                                        static_cast<int>(kSignature.size()), 103, detached ? 1 : 0, &out);
      ASSERT_GT(n, 0);
      const Bytes der(out, out + n);
      vcore_free(out);
      vopl_p7sign_parsed rec;
      ASSERT_EQ(0, parse(der, rec));
      EXPECT_EQ(detached ? Bytes{} : data, view(rec.content, rec.contentLen));
      // Detached output must leave the content pointer null, not merely give it a zero length.
      EXPECT_EQ(detached, rec.content == nullptr);
      EXPECT_EQ(kSignature, view(rec.signature, rec.signatureLen));
      EXPECT_EQ(certDer, view(rec.signerCert, rec.signerCertLen));
      EXPECT_EQ(0, rec.otherCertCount);
      EXPECT_EQ(nullptr, rec.signedAttrs);
      const bool isSm2 = cert == &sm2;
      // RSA reads back the 103 given to the builder, while the SM2 certificate reads back 110 and
      // 211 from the same call.
      EXPECT_EQ(isSm2 ? 110 : 103, rec.digestKid);
      EXPECT_EQ(isSm2 ? 211 : 201, rec.signatureKid);

      vopl_p7sign_algs rsa256, rsa1, sm2Set;
      vopl_def_rsaAlgs(&rsa256, 103);
      vopl_def_rsaAlgs(&rsa1, 102);
      vopl_def_sm2Algs(&sm2Set);
      const int len = static_cast<int>(der.size());
      // The builder writes PKCS#7 content types for SM2 too, so the GM/T set refuses both.
      EXPECT_EQ(VOPL_ERR_P7_STRUCTURE, vopl_p7sign_parseChecked(&sm2Set, len, der.data(), nullptr));
      // The RSA set with 103 accepts the builder's RSA output and refuses the SM2 one at the
      // digest algorithm.
      EXPECT_EQ(isSm2 ? VOPL_ERR_P7_DIGEST_ALG : 0, vopl_p7sign_parseChecked(&rsa256, len, der.data(), nullptr));
      // A non-null record is accepted here as well; the digest check refuses both certificates
      // against the 102 set.
      EXPECT_EQ(VOPL_ERR_P7_DIGEST_ALG, vopl_p7sign_parseChecked(&rsa1, len, der.data(), &rec));
      // Null members are not checked, so this set tests only the signature algorithm, which RSA
      // output passes and SM2 output fails.
      vopl_p7sign_algs signatureOnly{nullptr, "1.2.840.113549.1.1.1", nullptr, nullptr, nullptr};
      EXPECT_EQ(isSm2 ? VOPL_ERR_P7_SIGNATURE_ALG : 0,
                vopl_p7sign_parseChecked(&signatureOnly, len, der.data(), nullptr));
    }
  }
}

// Hand-made structures, one change each from a well-formed SignedData.
TEST(Pkcs7Parse, StructureTable) {
  Fixture& f = fixture();
  X509* signer = f.signer.cert.get();
  const Bytes signerDer = f.signer.der(), otherDer = f.other.der();
  const Bytes unsignedAttrs = tlv(0xA1, attribute("1.2.840.113549.1.9.6", seq({})));
  const Bytes signedAttrs = tlv(0xA0, attribute("1.2.840.113549.1.9.3", oid("1.2.840.113549.1.7.1")));

  struct Row {
    const char* why;
    Shape shape;
    int rc;
  };
  const Row rows[] = {
      {"well-formed", Shape{.certs = {signerDer}}, 0},
      {"third ContentInfo element", Shape{.certs = {signerDer}, .extraContentInfoElement = {0x05, 0x00}},
       VOPL_ERR_P7_STRUCTURE},
      {"SignedData of three elements", Shape{.certs = {signerDer}, .certSet = false, .dropSignerInfos = true},
       VOPL_ERR_P7_STRUCTURE},
      {"signature OID as signatureAlgorithm", Shape{.signatureAlg = algorithm("1.2.840.113549.1.1.11")},
       VOPL_ERR_UNSUPPORTED_ALG},
      {"unknown digest OID", Shape{.digestAlg = algorithm("1.3.6.1.4.1.99999.1")}, VOPL_ERR_UNSUPPORTED_ALG},
      {"serial that is not an INTEGER", Shape{.serial = tlv(0x04, {0x12, 0x34})}, VOPL_ERR_P7_STRUCTURE},
      {"certificate that does not decode", Shape{.certs = {seq({kIntegerOne})}}, VOPL_ERR_P7_STRUCTURE},
      {"digestAlgorithm without its SEQUENCE", Shape{.digestAlg = oid("2.16.840.1.101.3.4.2.1")},
       VASN1_ERR_NOT_CONSTRUCTED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const Bytes der = build(row.shape, signer);
    vopl_p7sign_parsed rec;
    // Filling the record with 0x5A means a success row's signerCert must have been written by the
    // parser, not left over.
    std::memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(row.rc, parse(der, rec));
    if (row.rc == 0) EXPECT_EQ(signerDer, view(rec.signerCert, rec.signerCertLen));
  }

  vopl_p7sign_parsed rec;
  // Some signers write sha256WithRSAEncryption as the digest algorithm.
  ASSERT_EQ(0, parse(build(Shape{.digestAlg = algorithm("1.2.840.113549.1.1.11")}, signer), rec));
  // The signature algorithm OID in the digest slot maps to the same kid the builder's RSA output
  // reads back.
  EXPECT_EQ(103, rec.digestKid);

  // The signer sits between two copies of the other certificate, so the other certificates must
  // keep their order around it.
  const Bytes withBoth = build(Shape{.signedAttrs = signedAttrs, .unsignedAttrs = unsignedAttrs,
                                     .certs = {otherDer, signerDer, otherDer}},
                               signer);
  ASSERT_EQ(0, parse(withBoth, rec));
  EXPECT_EQ(kSignature, view(rec.signature, rec.signatureLen));
  // The record returns the signed attributes byte for byte, [0] header included.
  EXPECT_EQ(signedAttrs, view(rec.signedAttrs, rec.signedAttrsLen));
  EXPECT_EQ(201, rec.signatureKid);
  EXPECT_EQ(signerDer, view(rec.signerCert, rec.signerCertLen));
  ASSERT_EQ(2, rec.otherCertCount);
  // Index 1 is the second copy of otherDer, after the signer was taken out.
  EXPECT_EQ(otherDer, view(rec.otherCerts[1], rec.otherCertLens[1]));

  // Only other certificates: parsed, no signer certificate.
  const Bytes noSigner = build(Shape{.certs = {otherDer}}, signer);
  ASSERT_EQ(0, parse(noSigner, rec));
  EXPECT_EQ(nullptr, rec.signerCert);
  EXPECT_EQ(1, rec.otherCertCount);
  char text[8] = "keep";
  // Without a signer certificate the Base64 reader returns 0 and the object reader returns null,
  // rather than an error code.
  EXPECT_EQ(0, vopl_p7sign_parseSignCert(noSigner.data(), static_cast<int>(noSigner.size()), text, sizeof text));
  EXPECT_EQ(nullptr, vopl_p7sign_getSignCert(noSigner.data(), static_cast<int>(noSigner.size())));

  // Content types against an expected set that names only them.
  const Bytes gmt = build(Shape{.certs = {signerDer}, .contentType = "1.2.156.10197.6.1.4.2.1",
                                .signedDataType = "1.2.156.10197.6.1.4.2.2"},
                          signer);
  // The first three members are null, so only the two content types are compared; mixed fails
  // because both types must match.
  vopl_p7sign_algs gmtTypes{nullptr, nullptr, nullptr, "1.2.156.10197.6.1.4.2.1", "1.2.156.10197.6.1.4.2.2"};
  vopl_p7sign_algs pkcs7Types{nullptr, nullptr, nullptr, "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2"};
  vopl_p7sign_algs mixed{nullptr, nullptr, nullptr, "1.2.840.113549.1.7.1", "1.2.156.10197.6.1.4.2.2"};
  const int n = static_cast<int>(gmt.size());
  EXPECT_EQ(0, vopl_p7sign_parseChecked(&gmtTypes, n, gmt.data(), nullptr));
  EXPECT_EQ(VOPL_ERR_P7_STRUCTURE, vopl_p7sign_parseChecked(&pkcs7Types, n, gmt.data(), nullptr));
  EXPECT_EQ(VOPL_ERR_P7_STRUCTURE, vopl_p7sign_parseChecked(&mixed, n, gmt.data(), nullptr));
}

// Each structure is read as a child view that must end where its length says: a NULL
// appended inside any structure the parser reads is refused, as are length forms that are
// not DER. Paths are element indexes in ContentInfo { oid, [0] { SignedData { version,
// digestAlgorithms, contentInfo { oid, [0] { content } }, [0] certificates, signerInfos {
// SignerInfo { version, issuerAndSerialNumber, digestAlgorithm, signatureAlgorithm,
// encryptedDigest } } } } }.
TEST(Pkcs7Parse, StructuresEndWhereTheirLengthsSay) {
  Fixture& f = fixture();
  const Bytes der = build(Shape{.certs = {f.signer.der()}}, f.signer.cert.get());
  const Bytes null = {0x05, 0x00};
  struct Row {
    const char* why;
    Bytes in;
    int rc;
  };
  // The same length value written with a non-minimal leading zero octet is not DER and must be
  // refused.
  Bytes longForm = der;  // 30 82 hi lo: the same length with a leading zero octet
  longForm[1] = 0x83;
  longForm.insert(longForm.begin() + 2, 0x00);
  // Replaces the four-byte 30 82 hi lo header with the indefinite form and appends the
  // end-of-contents octets.
  Bytes indefinite = cat({{0x30, 0x80}, Bytes(der.begin() + 4, der.end()), {0x00, 0x00}});
  const Row rows[] = {
      {"bytes after the ContentInfo", appendInside(der, {}, null), VOPL_ERR_P7_STRUCTURE},
      {"in [0] after the SignedData", appendInside(der, {0, 1}, null), VOPL_ERR_P7_STRUCTURE},
      {"in the SignedData after signerInfos", appendInside(der, {0, 1, 0}, null), VOPL_ERR_P7_STRUCTURE},
      {"in the inner ContentInfo", appendInside(der, {0, 1, 0, 2}, null), VOPL_ERR_P7_STRUCTURE},
      {"in [0] after the content", appendInside(der, {0, 1, 0, 2, 1}, null), VOPL_ERR_P7_STRUCTURE},
      {"in the certificate set", appendInside(der, {0, 1, 0, 3}, null), VOPL_ERR_P7_STRUCTURE},
      {"in the SignerInfo after encryptedDigest", appendInside(der, {0, 1, 0, 4, 0}, null),
       VOPL_ERR_P7_STRUCTURE},
      {"in issuerAndSerialNumber", appendInside(der, {0, 1, 0, 4, 0, 1}, null), VOPL_ERR_P7_STRUCTURE},
      {"in digestAlgorithm after its parameter", appendInside(der, {0, 1, 0, 4, 0, 2}, null),
       VOPL_ERR_P7_STRUCTURE},
      {"digestAlgorithms are not read", appendInside(der, {0, 1, 0, 1}, null), 0},
      {"nothing after the first SignerInfo is read", appendInside(der, {0, 1, 0, 4}, null), 0},
      {"long form with a leading zero octet", longForm, VASN1_ERR_LENGTH},
      {"indefinite length", indefinite, VASN1_ERR_LENGTH},
  };
  // Confirms the header form the two length edits above assume.
  ASSERT_EQ(0x82, der[1]);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    vopl_p7sign_parsed rec;
    EXPECT_EQ(row.rc, parse(row.in, rec));
  }
}

// DER and Base64 text in: the parser itself refuses text, the content and certificate
// readers decode it; measuring, short outputs and the Base64 length rule.
TEST(Pkcs7Parse, ContentAndCertificateReaders) {
  Fixture& f = fixture();
  const Bytes der = build(Shape{.content = bytesOf("payload"), .certs = {f.signer.der()}}, f.signer.cert.get());
  // Four Base64 characters per three bytes, rounded up; a 700-byte input gives 234 × 4 = 936
  // characters.
  std::string b64(((der.size() + 2) / 3) * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  const Bytes text = bytesOf(b64);
  const int derLen = static_cast<int>(der.size());

  vopl_p7sign_parsed rec;
  // The structure parser takes DER only; Base64 text is reported as not found rather than decoded.
  EXPECT_EQ(VCORE_ERR_NOT_FOUND, parse(text, rec));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_parse(0, &rec, der.data()));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_parse(derLen, nullptr, der.data()));

  // The content and certificate readers are run on both inputs and must agree, so they decode
  // Base64 themselves.
  for (const Bytes* in : {&der, &text}) {
    const int len = static_cast<int>(in->size());
    // A null output with size 0 measures: 7 is the length of "payload".
    EXPECT_EQ(7, vopl_p7sign_parseData(in->data(), len, nullptr, 0));
    unsigned char small[6];
    std::memset(small, 0x77, sizeof small);
    EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_p7sign_parseData(in->data(), len, small, sizeof small));
    // A refused short buffer is left untouched, its first byte still 0x77.
    EXPECT_EQ(0x77, small[0]);
    unsigned char out[16];
    std::memset(out, 0x77, sizeof out);
    ASSERT_EQ(7, vopl_p7sign_parseData(in->data(), len, out, sizeof out));
    EXPECT_EQ("payload", std::string(reinterpret_cast<char*>(out)));  // zeroed past the content

    // The signer certificate as Base64, judged by OpenSSL's encoder.
    const Bytes certDer = f.signer.der();
    std::string expected(((certDer.size() + 2) / 3) * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), certDer.data(),
                    static_cast<int>(certDer.size()));
    const int need = vopl_p7sign_parseSignCert(in->data(), len, nullptr, 0);
    // The measured size is the bare Base64 length; for a 700-byte certificate it would be 936.
    EXPECT_EQ(static_cast<int>((certDer.size() + 2) / 3 * 4), need);
    std::string exact(static_cast<size_t>(need), 'x');
    ASSERT_EQ(need, vopl_p7sign_parseSignCert(in->data(), len, exact.data(), need));
    EXPECT_EQ(expected, exact);
    // One character short is refused, so the exact measured size is the smallest buffer accepted.
    EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_p7sign_parseSignCert(in->data(), len, exact.data(), need - 1));
    // Returns a new X509 object owned by the caller, released here by X509Ptr.
    vopl::X509Ptr cert(vopl_p7sign_getSignCert(in->data(), len));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(0, X509_cmp(cert.get(), f.signer.cert.get()));
  }
  // A bad Base64 character is reported even when only measuring.
  EXPECT_EQ(VCORE_ERR_BASE64_CHAR, vopl_p7sign_parseData(bytesOf("M!!!").data(), 4, nullptr, 0));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_parseData(der.data(), 0, nullptr, 0));
}

// Signed attribute look-ups: found, absent, values of the wrong kind.
TEST(Pkcs7Parse, SignedAttributes) {
  const Bytes digest = randomBytes(32, 9);
  const char* kMd = "1.2.840.113549.1.9.4";
  const char* kTime = "1.2.840.113549.1.9.5";
  const Bytes contentType = attribute("1.2.840.113549.1.9.3", oid("1.2.840.113549.1.7.1"));
  const Bytes md = attribute(kMd, tlv(0x04, digest));
  const Bytes utc = attribute(kTime, tlv(0x17, bytesOf("240307080500Z")));
  // The messageDigest attribute comes last, so the lookup must scan past other attributes.
  const Bytes attrs = tlv(0xA0, cat({contentType, utc, md}));
  const int len = static_cast<int>(attrs.size());

  unsigned char* out = nullptr;
  // findAttribute returns the length of the whole Attribute SEQUENCE and an allocated copy of it,
  // not just its value.
  ASSERT_EQ(static_cast<int>(md.size()), vopl_p7sign_findAttribute(attrs.data(), len, kMd, &out));
  EXPECT_EQ(md, view(out, static_cast<int>(md.size())));
  vcore_free(out);
  out = nullptr;
  EXPECT_EQ(-1, vopl_p7sign_findAttribute(attrs.data(), len, "1.2.840.113549.1.9", &out));  // exact match only
  EXPECT_EQ(nullptr, out);

  // The message digest reader returns only the OCTET STRING's contents, 32 bytes here.
  ASSERT_EQ(32, vopl_p7sign_getMessageDigest(attrs.data(), len, &out));
  EXPECT_EQ(digest, view(out, 32));
  vcore_free(out);

  struct tm when;
  ASSERT_EQ(0, vopl_p7sign_getSigningTime(attrs.data(), len, &when));
  // struct tm counts years from 1900 and months from zero, as the C library does.
  EXPECT_EQ(124, when.tm_year);
  EXPECT_EQ(2, when.tm_mon);
  EXPECT_EQ(7, when.tm_mday);
  EXPECT_EQ(8, when.tm_hour);
  EXPECT_EQ(5, when.tm_min);

  struct Row {
    const char* why;
    Bytes attrs;
    int mdRc;
    int timeRc;
  };
  const Row rows[] = {
      {"neither attribute", tlv(0xA0, contentType), VOPL_ERR_P7_NO_ATTRIBUTE, VOPL_ERR_P7_NO_ATTRIBUTE},
      {"empty value set", tlv(0xA0, cat({attribute(kMd, {}), attribute(kTime, {})})), VOPL_ERR_ATTR_EMPTY,
       VOPL_ERR_ATTR_EMPTY},
      {"values without octets", tlv(0xA0, cat({attribute(kMd, {0x05, 0x00}), attribute(kTime, {0x01, 0x01, 0xFF})})),
       VOPL_ERR_ATTR_DECODE, VOPL_ERR_ATTR_DECODE},
      {"empty OCTET STRING, time as text", tlv(0xA0, cat({attribute(kMd, {0x04, 0x00}),
                                                          attribute(kTime, tlv(0x0C, bytesOf("240307080500Z")))})),
       VOPL_ERR_ATTR_DECODE, -1},
      {"attribute that does not decode", tlv(0xA0, seq({kIntegerOne})), VOPL_ERR_ATTR_DECODE, VOPL_ERR_ATTR_DECODE},
      {"element past the end", Bytes{0xA0, 0x03, 0x30, 0x05, 0x00}, VASN1_ERR_LENGTH, VASN1_ERR_LENGTH},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const int n = static_cast<int>(row.attrs.size());
    unsigned char* value = nullptr;
    EXPECT_EQ(row.mdRc, vopl_p7sign_getMessageDigest(row.attrs.data(), n, &value));
    // On every failing row the output pointer must stay null, so nothing needs freeing.
    EXPECT_EQ(nullptr, value);
    struct tm t;
    std::memset(&t, 0x5A, sizeof t);
    EXPECT_EQ(row.timeRc, vopl_p7sign_getSigningTime(row.attrs.data(), n, &t));
    // The struct was filled with 0x5A, so a zero tm_year shows a failing call clears its output.
    EXPECT_EQ(0, t.tm_year);
  }
  ASN1_TYPE* value = nullptr;
  // A zero length counts as a buffer too small to hold an attribute, not as an argument error.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_p7sign_getAttributeValue(md.data(), 0, &value));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p7sign_getMessageDigest(nullptr, 0, &out));
}

// Every truncation and every single-byte change of a real SignedData is refused or parsed
// without reading outside the input (the sanitizers watch); no truncation parses.
TEST(Pkcs7Parse, TruncationsAndByteChanges) {
  Fixture& f = fixture();
  // Signed attributes and two certificates put every reader in the path of the byte changes below.
  const Bytes der = build(Shape{.signedAttrs = tlv(0xA0, attribute("1.2.840.113549.1.9.4", tlv(0x04, {1, 2}))),
                                .certs = {f.other.der(), f.signer.der()}},
                          f.signer.cert.get());
  // Each strict prefix, from one byte up to one short of the whole, must be refused; the assertion
  // stops at the first one that parses.
  for (size_t n = 1; n < der.size(); ++n) {
    const Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
    vopl_p7sign_parsed rec;
    ASSERT_NE(0, parse(cut, rec)) << n;
  }
  for (size_t i = 0; i < der.size(); ++i) {
    Bytes changed = der;
    // Odd positions flip the top bit, which changes length forms and tag classes; even positions
    // flip the lowest bit.
    changed[i] ^= (i % 2 ? 0x80 : 0x01);
    vopl_p7sign_parsed rec;
    // Only a parse that succeeded with signed attributes goes on to the attribute reader; a
    // positive result owns a buffer that is freed.
    if (parse(changed, rec) != 0 || rec.signedAttrs == nullptr) continue;
    unsigned char* out = nullptr;
    if (vopl_p7sign_getMessageDigest(rec.signedAttrs, rec.signedAttrsLen, &out) > 0) vcore_free(out);
  }
}
