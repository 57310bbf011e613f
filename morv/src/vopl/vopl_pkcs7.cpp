#include "morv/vopl_pkcs7.h"
#include "vopl/vopl_p7input.h"

#include <openssl/objects.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/byte_reader.h"

#include "morv/vasn1_decode.h"
#include "morv/vasn1_errors.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_time.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_x509.h"
#include "morv/vopl_def.h"
#include "vopl/internal.h"

namespace {

using base::ByteReader;
using vopl::Asn1IntegerPtr;
using vopl::Asn1ObjectPtr;
using vopl::X509Ptr;

using vopl::Asn1TypePtr;
using vopl::AttributePtr;
using vopl::X509NamePtr;

constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
using vasn1::kTagInteger;
using vasn1::kTagOctetString;
using vasn1::kTagOid;
using vasn1::kTagSet;
using vasn1::kTagSequence;
constexpr uint8_t kContextZero = 0xA0;  // [0]: content, certificates, authenticatedAttributes
constexpr uint8_t kContextOne = 0xA1;   // [1]: crls, unauthenticatedAttributes
constexpr int kOidTextSize = 256;
constexpr int kAttrOidTextSize = 1024;

// --- reading the schema: each structure is a child view that must end empty ---

// The next element, which must be there with this tag: -151101 when it is missing or has
// another tag, -210003 when it does not decode.
[[nodiscard]] int readElement(ByteReader& r, uint8_t tag, ByteReader& contents) {
  uint8_t next;
  if (!r.peekU8(next) || next != tag) return VOPL_ERR_P7_STRUCTURE;
  return r.derElement(tag, contents) ? 0 : VASN1_ERR_LENGTH;
}

// The same, as the whole element (header kept).
[[nodiscard]] int readWhole(ByteReader& r, uint8_t tag, ByteReader& whole) {
  uint8_t next;
  ByteReader contents;
  if (!r.peekU8(next) || next != tag) return VOPL_ERR_P7_STRUCTURE;
  return r.derAny(next, contents, &whole) ? 0 : VASN1_ERR_LENGTH;
}

// The next element whatever its tag.
[[nodiscard]] int readAny(ByteReader& r, ByteReader& contents, ByteReader* whole = nullptr) {
  uint8_t tag;
  if (r.atEnd()) return VOPL_ERR_P7_STRUCTURE;
  return r.derAny(tag, contents, whole) ? 0 : VASN1_ERR_LENGTH;
}

[[nodiscard]] int readOptional(ByteReader& r, uint8_t tag, ByteReader& contents, bool& present) {
  return r.derOptional(tag, contents, present) ? 0 : VASN1_ERR_LENGTH;
}

[[nodiscard]] int requireEnd(const ByteReader& r) { return r.atEnd() ? 0 : VOPL_ERR_P7_STRUCTURE; }

// The views a parse hands on to the checks and look-ups.
struct SignerInfoParts {
  ByteReader issuerAndSerial;     // contents
  ByteReader digestAlgorithm;     // OBJECT IDENTIFIER TLV
  ByteReader signedAttrs;         // whole [0] TLV; empty when there are none
  ByteReader signatureAlgorithm;  // OBJECT IDENTIFIER TLV
  ByteReader signature;           // encryptedDigest contents
};

struct SignedDataParts {
  ByteReader contentType;  // OBJECT IDENTIFIER TLVs
  ByteReader dataType;
  ByteReader content;      // contents of the embedded content; empty when detached
  ByteReader certificates;  // contents of [0]; empty when there are none
  SignerInfoParts signer;
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }.
// One that is not a SEQUENCE is -210002, as the walker always reported it.
[[nodiscard]] int readAlgorithm(ByteReader& r, ByteReader& oid) {
  uint8_t tag;
  if (r.peekU8(tag) && tag != kTagSequence) return VASN1_ERR_NOT_CONSTRUCTED;
  ByteReader algorithm, parameters;
  if (const int rc = readElement(r, kTagSequence, algorithm); rc != 0) return rc;
  if (const int rc = readWhole(algorithm, kTagOid, oid); rc != 0) return rc;
  if (!algorithm.atEnd())
    if (const int rc = readAny(algorithm, parameters); rc != 0) return rc;
  return requireEnd(algorithm);
}

// SignerInfo ::= SEQUENCE { version INTEGER, issuerAndSerialNumber SEQUENCE, digestAlgorithm,
// authenticatedAttributes [0] IMPLICIT OPTIONAL, digestEncryptionAlgorithm, encryptedDigest
// OCTET STRING, unauthenticatedAttributes [1] IMPLICIT OPTIONAL } (RFC 2315 9.2).
[[nodiscard]] int readSignerInfo(ByteReader si, SignerInfoParts& out) {
  ByteReader version, unsignedAttrs;
  bool present;
  uint8_t next;
  if (const int rc = readElement(si, kTagInteger, version); rc != 0) return rc;
  if (const int rc = readElement(si, kTagSequence, out.issuerAndSerial); rc != 0) return rc;
  if (const int rc = readAlgorithm(si, out.digestAlgorithm); rc != 0) return rc;
  if (si.peekU8(next) && next == kContextZero)
    if (const int rc = readWhole(si, kContextZero, out.signedAttrs); rc != 0) return rc;
  if (const int rc = readAlgorithm(si, out.signatureAlgorithm); rc != 0) return rc;
  if (const int rc = readElement(si, kTagOctetString, out.signature); rc != 0) return rc;
  if (const int rc = readOptional(si, kContextOne, unsignedAttrs, present); rc != 0) return rc;
  return requireEnd(si);
}

// ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT ANY DEFINED BY contentType
// OPTIONAL }; no [0], or an empty one, is detached.
[[nodiscard]] int readInnerContent(ByteReader contentInfo, SignedDataParts& out) {
  ByteReader explicitContent;
  bool present;
  if (const int rc = readWhole(contentInfo, kTagOid, out.dataType); rc != 0) return rc;
  if (const int rc = readOptional(contentInfo, kContextZero, explicitContent, present); rc != 0) return rc;
  if (const int rc = requireEnd(contentInfo); rc != 0) return rc;
  if (!present || explicitContent.atEnd()) return 0;
  if (const int rc = readAny(explicitContent, out.content); rc != 0) return rc;
  return requireEnd(explicitContent);
}

// SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET, contentInfo, certificates
// [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET } (RFC 2315 9.1).
// Only the first SignerInfo is read; further ones are ignored.
[[nodiscard]] int readSignedData(ByteReader sd, SignedDataParts& out) {
  ByteReader version, digestAlgorithms, contentInfo, crls, signerInfos, signerInfo;
  bool present;
  if (const int rc = readElement(sd, kTagInteger, version); rc != 0) return rc;
  if (const int rc = readElement(sd, kTagSet, digestAlgorithms); rc != 0) return rc;
  if (const int rc = readElement(sd, kTagSequence, contentInfo); rc != 0) return rc;
  if (const int rc = readInnerContent(contentInfo, out); rc != 0) return rc;
  if (const int rc = readOptional(sd, kContextZero, out.certificates, present); rc != 0) return rc;
  if (const int rc = readOptional(sd, kContextOne, crls, present); rc != 0) return rc;
  if (const int rc = readElement(sd, kTagSet, signerInfos); rc != 0) return rc;
  if (const int rc = requireEnd(sd); rc != 0) return rc;
  if (const int rc = readElement(signerInfos, kTagSequence, signerInfo); rc != 0) return rc;
  return readSignerInfo(signerInfo, out.signer);
}

// ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData }, and nothing
// after it.
[[nodiscard]] int readContentInfo(ByteReader in, SignedDataParts& out) {
  ByteReader contentInfo, explicitContent, signedData;
  if (const int rc = readElement(in, kTagSequence, contentInfo); rc != 0) return rc;
  if (const int rc = requireEnd(in); rc != 0) return rc;
  if (const int rc = readWhole(contentInfo, kTagOid, out.contentType); rc != 0) return rc;
  if (const int rc = readElement(contentInfo, kContextZero, explicitContent); rc != 0) return rc;
  if (const int rc = requireEnd(contentInfo); rc != 0) return rc;
  if (const int rc = readElement(explicitContent, kTagSequence, signedData); rc != 0) return rc;
  if (const int rc = requireEnd(explicitContent); rc != 0) return rc;
  return readSignedData(signedData, out);
}

// --- what the parts mean ---

// A view as a record's pointer and length; an empty view is NULL and 0.
void point(const ByteReader& view, const unsigned char*& at, int& len) {
  at = view.atEnd() ? nullptr : view.data();
  len = static_cast<int>(view.remaining());
}

// An OBJECT IDENTIFIER TLV as numeric text; -151101 when it does not decode or its text
// does not fit.
[[nodiscard]] int readOid(const ByteReader& oidTlv, char (&text)[kOidTextSize]) {
  const unsigned char* p = oidTlv.data();
  Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidTlv.remaining())));
  if (!obj) return VOPL_ERR_P7_STRUCTURE;
  const int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  if (n <= 0 || n >= kOidTextSize) return VOPL_ERR_P7_STRUCTURE;
  return 0;
}

// The library has always compared over the decoded text's length.
[[nodiscard]] bool matchesExpected(const char* decoded, const char* expected) {
  return std::strncmp(expected, decoded, std::strlen(decoded)) == 0;
}

[[nodiscard]] int checkContentType(const ByteReader& oidTlv, const char* expected) {
  if (expected == nullptr) return 0;
  char text[kOidTextSize];
  if (const int rc = readOid(oidTlv, text); rc != 0) return rc;
  return matchesExpected(text, expected) ? 0 : VOPL_ERR_P7_STRUCTURE;
}

// An algorithm id from an AlgorithmIdentifier's OID; rsaSignatureFirst also accepts an RSA
// signature OID as its digest (some signers write sha256WithRSAEncryption there).
[[nodiscard]] int getAlgorithmKid(const ByteReader& oidTlv, bool rsaSignatureFirst, int& kid) {
  char text[kOidTextSize];
  if (const int rc = readOid(oidTlv, text); rc != 0) return rc;
  int id = rsaSignatureFirst ? vopl_def_rsaSigOid2Kid(text) : VOPL_ERR_UNSUPPORTED_ALG;
  if (id < 0) id = vopl_def_oid2Kid(text);
  if (id < 0) return id;
  kid = id;
  return 0;
}

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }. Serial numbers
// are unique per issuer only (RFC 5280 4.1.2.2), so the signer is named by both.
struct SignerId {
  X509NamePtr issuer;
  Asn1IntegerPtr serial;
};

[[nodiscard]] int getSignerId(const SignerInfoParts& signer, SignerId& id) {
  ByteReader issuerAndSerial = signer.issuerAndSerial, issuer, serialTlv;
  if (readWhole(issuerAndSerial, kTagSequence, issuer) != 0 ||
      readWhole(issuerAndSerial, kTagInteger, serialTlv) != 0 || !issuerAndSerial.atEnd())
    return VOPL_ERR_P7_STRUCTURE;
  const unsigned char* p = issuer.data();
  id.issuer.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(issuer.remaining())));
  p = serialTlv.data();
  id.serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(serialTlv.remaining())));
  return id.issuer && id.serial ? 0 : VOPL_ERR_P7_STRUCTURE;
}

[[nodiscard]] bool isSignerCert(X509* cert, const SignerId& id) {
  return ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), id.serial.get()) == 0 &&
         X509_NAME_cmp(X509_get_issuer_name(cert), id.issuer.get()) == 0;
}

// Every element of the set must decode; the first kVoplP7MaxCerts are looked at. The first
// certificate that the SignerInfo names is the signer's; every other one, a repeated
// signer certificate included, goes to the other certificates.
[[nodiscard]] int findSignerCert(ByteReader certs, const SignerId& id, vopl_p7sign_parsed& rec) {
  for (int i = 0; !certs.atEnd(); ++i) {
    ByteReader contents, cert;
    if (const int rc = readAny(certs, contents, &cert); rc != 0) return rc;
    if (i >= kVoplP7MaxCerts) continue;
    const unsigned char* p = cert.data();
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.remaining())));
    if (!x509) return VOPL_ERR_P7_STRUCTURE;
    if (rec.signerCert == nullptr && isSignerCert(x509.get(), id)) {
      point(cert, rec.signerCert, rec.signerCertLen);
      continue;
    }
    point(cert, rec.otherCerts[rec.otherCertCount], rec.otherCertLens[rec.otherCertCount]);
    ++rec.otherCertCount;
  }
  return 0;
}

[[nodiscard]] int parseSignerInfo(const SignerInfoParts& signer, const vopl_p7sign_algs* expected,
                                  vopl_p7sign_parsed& rec, SignerId& id) {
  point(signer.signature, rec.signature, rec.signatureLen);
  if (const int rc = getAlgorithmKid(signer.digestAlgorithm, true, rec.digestKid); rc != 0) return rc;
  point(signer.signedAttrs, rec.signedAttrs, rec.signedAttrsLen);
  if (expected != nullptr && expected->digestOid != nullptr &&
      vopl_def_oid2Kid(expected->digestOid) != rec.digestKid)
    return VOPL_ERR_P7_DIGEST_ALG;
  if (const int rc = getAlgorithmKid(signer.signatureAlgorithm, false, rec.signatureKid); rc != 0) return rc;
  if (expected != nullptr && expected->signatureOid != nullptr &&
      vopl_def_oid2Kid(expected->signatureOid) != rec.signatureKid)
    return VOPL_ERR_P7_SIGNATURE_ALG;
  return getSignerId(signer, id);
}

[[nodiscard]] int parseInto(const vopl_p7sign_algs* expected, const unsigned char* der, int len,
                            vopl_p7sign_parsed& rec) {
  if (der[0] == 'M') return VCORE_ERR_NOT_FOUND;  // Base64 text: callers decode first
  SignedDataParts parts;
  if (const int rc = readContentInfo(ByteReader(der, static_cast<size_t>(len)), parts); rc != 0) return rc;
  if (const int rc = checkContentType(parts.contentType, expected ? expected->signedDataOid : nullptr); rc != 0)
    return rc;
  if (const int rc = checkContentType(parts.dataType, expected ? expected->dataOid : nullptr); rc != 0) return rc;
  point(parts.content, rec.content, rec.contentLen);
  SignerId signer;
  if (const int rc = parseSignerInfo(parts.signer, expected, rec, signer); rc != 0) return rc;
  return findSignerCert(parts.certificates, signer, rec);
}

// The parse of a SignedData opened from DER or Base64 text.
[[nodiscard]] int parseInput(const vopl::P7Input& input, vopl_p7sign_parsed& rec) {
  rec = vopl_p7sign_parsed{};
  return parseInto(nullptr, input.data(), input.len(), rec);
}

// Copies len bytes to out (zeroed over outSize first), or measures.
[[nodiscard]] int copyOut(const void* bytes, int len, void* out, int outSize) {
  if (out == nullptr || outSize <= 0) return len;
  if (outSize < len) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, static_cast<size_t>(outSize));
  if (len > 0) std::memcpy(out, bytes, static_cast<size_t>(len));
  return len;
}

// A value whose ASN1_TYPE carries no string (BOOLEAN, NULL, OBJECT) has no octets to take.
[[nodiscard]] const ASN1_STRING* valueOctets(const ASN1_TYPE* value) {
  switch (value->type) {
    case V_ASN1_BOOLEAN:
    case V_ASN1_NULL:
    case V_ASN1_OBJECT: return nullptr;
    default: return value->value.asn1_string;
  }
}

// The first value of the attribute of type oid; -151318 when there is none.
[[nodiscard]] int attributeValue(const unsigned char* attrs, int len, const char* oid, Asn1TypePtr& value) {
  unsigned char* attr = nullptr;
  const int attrLen = vopl_p7sign_findAttribute(attrs, len, oid, &attr);
  if (attrLen == -1) return VOPL_ERR_P7_NO_ATTRIBUTE;
  if (attrLen < 0) return attrLen;
  const vcore::VcorePtr<unsigned char> attrOwner(attr);
  ASN1_TYPE* first = nullptr;
  if (const int rc = vopl_p7sign_getAttributeValue(attr, attrLen, &first); rc != 0) return rc;
  value.reset(first);
  return 0;
}

}  // namespace

int vopl::checkSignedDataType(const unsigned char* der, int len) {
  if (der == nullptr || len <= 0) return VCORE_ERR_ARG;
  SignedDataParts parts;
  if (const int rc = readContentInfo(ByteReader(der, static_cast<size_t>(len)), parts); rc != 0) return rc;
  char text[kOidTextSize];
  if (const int rc = readOid(parts.contentType, text); rc != 0) return rc;
  // The whole OID, not a prefix: a verifier accepts only the two signedData types.
  vopl_p7sign_algs rsa{}, sm2{};
  (void)vopl_def_rsaAlgs(&rsa, VOPL_ALG_SHA1);
  (void)vopl_def_sm2Algs(&sm2);
  for (const char* signedData : {rsa.signedDataOid, sm2.signedDataOid})
    if (std::strcmp(text, signedData) == 0) return 0;
  return VOPL_ERR_P7_STRUCTURE;
}

int vopl_p7sign_parse(int len, vopl_p7sign_parsed* rec, const unsigned char* der) {
  if (!vcore::checkArgsSilently().notNull(der).notNull(rec).positive(len)) return VCORE_ERR_ARG;
  *rec = vopl_p7sign_parsed{};
  return parseInto(nullptr, der, len, *rec);
}

int vopl_p7sign_parseChecked(const vopl_p7sign_algs* expected, int len, const unsigned char* der,
                             vopl_p7sign_parsed* rec) {
  if (!vcore::checkArgsSilently().notEmpty(der, len)) return VCORE_ERR_ARG;
  vopl_p7sign_parsed scratch{};
  vopl_p7sign_parsed& target = rec != nullptr ? *rec : scratch;
  target = vopl_p7sign_parsed{};
  return parseInto(expected, der, len, target);
}

int vopl_p7sign_parseData(const unsigned char* p7, int len, unsigned char* out, int outSize) {
  if (!vcore::checkArgsSilently().notEmpty(p7, len)) return VCORE_ERR_ARG;
  vopl::P7Input input;
  if (const int rc = input.open(p7, len); rc != 0) return rc;
  vopl_p7sign_parsed rec;
  if (const int rc = parseInput(input, rec); rc != 0) return rc;
  return copyOut(rec.content, rec.contentLen, out, outSize);
}

int vopl_p7sign_parseSignCert(const unsigned char* p7, int len, char* out, int outSize) {
  if (!vcore::checkArgsSilently().notEmpty(p7, len)) return VCORE_ERR_ARG;
  vopl::P7Input input;
  if (const int rc = input.open(p7, len); rc != 0) return rc;
  vopl_p7sign_parsed rec;
  if (const int rc = parseInput(input, rec); rc != 0) return rc;
  if (rec.signerCertLen == 0) return 0;
  const size_t textLen = (static_cast<size_t>(rec.signerCertLen) + 2) / 3 * 4;
  if (textLen >= static_cast<size_t>(INT_MAX)) return VCORE_ERR_ARG;
  if (out == nullptr || outSize <= 0) return static_cast<int>(textLen);
  if (static_cast<size_t>(outSize) < textLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  const vcore::VcorePtr<char> text(static_cast<char*>(vcore_malloc(textLen + 1)));
  const int n = vcore_base64_encode(rec.signerCert, rec.signerCertLen, text.get(), static_cast<int>(textLen + 1));
  return n < 0 ? n : copyOut(text.get(), n, out, outSize);
}

X509* vopl_p7sign_getSignCert(const unsigned char* p7, int len) {
  if (p7 == nullptr || len < 1) return nullptr;
  vopl::P7Input input;
  vopl_p7sign_parsed rec;
  if (input.open(p7, len) != 0 || parseInput(input, rec) != 0 || rec.signerCertLen == 0) return nullptr;
  return vopl_x509cert_load(rec.signerCertLen, rec.signerCert);
}

int vopl_p7sign_findAttribute(const unsigned char* attrs, int len, const char* oid, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(attrs).notNull(oid).notNull(out).positive(len)) return VCORE_ERR_ARG;
  const int count = vasn1_sequence_decode_getSize(attrs, len);
  if (count < 0) return count;
  for (int i = 0; i < count; ++i) {
    vasn1_item attr;
    if (const int rc = vasn1_sequence_decode_getTLV(attrs, len, i, 1, &attr); rc != 0) return rc;
    const unsigned char* p = attr.value;
    AttributePtr decoded(d2i_X509_ATTRIBUTE(nullptr, &p, attr.len));
    if (!decoded) return VOPL_ERR_ATTR_DECODE;
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(decoded.get());
    if (type == nullptr) {
      (void)vopl_def_logOpensslError();
      return VOPL_ERR_ATTR_NO_TYPE;
    }
    char text[kAttrOidTextSize];
    const int n = OBJ_obj2txt(text, sizeof text, type, 1);
    if (n <= 0 || n >= kAttrOidTextSize) {
      (void)vopl_def_logOpensslError();
      return VOPL_ERR_OID_TEXT;
    }
    if (std::strcmp(text, oid) != 0) continue;
    auto* copy = static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(attr.len)));
    std::memcpy(copy, attr.value, static_cast<size_t>(attr.len));
    *out = copy;
    return attr.len;
  }
  return -1;
}

int vopl_p7sign_getAttributeValue(const unsigned char* attr, int len, ASN1_TYPE** out) {
  if (!vcore::checkArgsSilently().notNull(attr).notNull(out)) return VCORE_ERR_ARG;
  if (!vcore::checkArgsSilently().positive(len)) return VCORE_ERR_BUFFER_TOO_SMALL;
  const unsigned char* p = attr;
  AttributePtr decoded(d2i_X509_ATTRIBUTE(nullptr, &p, len));
  if (!decoded) return VOPL_ERR_ATTR_DECODE;
  if (X509_ATTRIBUTE_count(decoded.get()) <= 0) return VOPL_ERR_ATTR_EMPTY;
  const ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(decoded.get(), 0);
  if (first == nullptr) return VOPL_ERR_ATTR_VALUE;
  auto* copy = static_cast<ASN1_TYPE*>(ASN1_item_dup(ASN1_ITEM_rptr(ASN1_ANY), const_cast<ASN1_TYPE*>(first)));
  if (copy == nullptr) return VOPL_ERR_ATTR_VALUE;
  *out = copy;
  return 0;
}

int vopl_p7sign_getMessageDigest(const unsigned char* attrs, int len, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(attrs).notNull(out)) return VCORE_ERR_ARG;
  if (!vcore::checkArgsSilently().notNegative(len)) return VCORE_ERR_BUFFER_TOO_SMALL;
  Asn1TypePtr value;
  if (const int rc = attributeValue(attrs, len, kMessageDigestOid, value); rc != 0) return rc;
  const ASN1_STRING* octets = valueOctets(value.get());
  if (octets == nullptr || ASN1_STRING_length(octets) <= 0) return VOPL_ERR_ATTR_DECODE;
  const int n = ASN1_STRING_length(octets);
  auto* copy = static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(n)));
  std::memcpy(copy, ASN1_STRING_get0_data(octets), static_cast<size_t>(n));
  *out = copy;
  return n;
}

int vopl_p7sign_getSigningTime(const unsigned char* attrs, int len, struct tm* out) {
  if (!vcore::checkArgsSilently().notNull(attrs).notNull(out)) return VCORE_ERR_ARG;
  if (!vcore::checkArgsSilently().notNegative(len)) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, sizeof *out);
  Asn1TypePtr value;
  if (const int rc = attributeValue(attrs, len, kSigningTimeOid, value); rc != 0) return rc;
  const ASN1_STRING* text = valueOctets(value.get());
  if (text == nullptr || ASN1_STRING_length(text) <= 0) return VOPL_ERR_ATTR_DECODE;
  // RFC 5652 11.3: UTCTime up to 2049, GeneralizedTime after; the reader refuses other types.
  return vcore_time_fromAsn1(text, out);
}
