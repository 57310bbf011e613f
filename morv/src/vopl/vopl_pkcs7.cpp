#include "morv/vopl_pkcs7.h"
#include "vopl/vopl_p7input.h"

#include <openssl/objects.h>

#include <climits>
#include <cstring>

#include "morv/vasn1_decode.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_time.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_x509.h"

namespace {

using vopl::Asn1IntegerPtr;
using vopl::Asn1ObjectPtr;
using vopl::X509Ptr;

using vopl::Asn1TypePtr;
using vopl::AttributePtr;
using vopl::X509NamePtr;

constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
constexpr unsigned char kContextZero = 0xA0;  // [0]: certificates, authenticatedAttributes
constexpr unsigned char kContextOne = 0xA1;   // [1]: unauthenticatedAttributes
constexpr int kOidTextSize = 256;
constexpr int kAttrOidTextSize = 1024;
// SignerInfo (RFC 2315 9.2): version, issuerAndSerialNumber, digestAlgorithm,
// [0] authenticatedAttributes OPTIONAL, digestEncryptionAlgorithm, encryptedDigest,
// [1] unauthenticatedAttributes OPTIONAL.
constexpr int kSiSerialIndex = 1;
constexpr int kSiDigestAlgIndex = 2;
constexpr int kSiAttrsIndex = 3;
constexpr int kSiMinCountWithAttrs = 6;
// SignedData: version, digestAlgorithms, contentInfo, [0] certificates OPTIONAL,
// [1] crls OPTIONAL, signerInfos.
constexpr int kSdContentIndex = 2;
constexpr int kSdCertsIndex = 3;
constexpr int kSdMinCount = 4;

// Element index of a constructed TLV, whole (header kept) or its contents.
[[nodiscard]] int element(const vasn1_item& tlv, int index, bool whole, vasn1_item& out) {
  return vasn1_sequence_decode_getTLV(tlv.value, tlv.len, index, whole ? 1 : 0, &out);
}

[[nodiscard]] vasn1_item itemOf(const unsigned char* der, int len) {
  vasn1_item item{};
  item.value = der;
  item.len = len;
  item.raw = 1;
  return item;
}

// An OBJECT IDENTIFIER TLV as numeric text; -151101 when it does not decode or its text
// does not fit.
[[nodiscard]] int readOid(const vasn1_item& oidTlv, char (&text)[kOidTextSize]) {
  const unsigned char* p = oidTlv.value;
  Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, oidTlv.len));
  if (!obj) return VOPL_ERR_P7_STRUCTURE;
  const int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  if (n <= 0 || n >= kOidTextSize) return VOPL_ERR_P7_STRUCTURE;
  return 0;
}

// Element 0 of an AlgorithmIdentifier or ContentInfo, as OID text.
[[nodiscard]] int readFirstOid(const vasn1_item& seq, char (&text)[kOidTextSize]) {
  vasn1_item oid;
  if (const int rc = element(seq, 0, true, oid); rc != 0) return rc;
  return readOid(oid, text);
}

// The library has always compared over the decoded text's length.
[[nodiscard]] bool matchesExpected(const char* decoded, const char* expected) {
  return std::strncmp(expected, decoded, std::strlen(decoded)) == 0;
}

[[nodiscard]] int checkContentType(const vasn1_item& contentInfo, const char* expected) {
  if (expected == nullptr) return 0;
  char text[kOidTextSize];
  if (const int rc = readFirstOid(contentInfo, text); rc != 0) return rc;
  return matchesExpected(text, expected) ? 0 : VOPL_ERR_P7_STRUCTURE;
}

[[nodiscard]] int getContent(const vasn1_item& signedData, const char* dataOid, vopl_p7sign_parsed& rec) {
  vasn1_item inner;
  if (const int rc = element(signedData, kSdContentIndex, true, inner); rc != 0) return rc;
  if (const int rc = checkContentType(inner, dataOid); rc != 0) return rc;
  vasn1_item explicitContent;
  const int rc = element(inner, 1, false, explicitContent);
  if (rc == VCORE_ERR_NOT_FOUND) return 0;  // detached: no [0]
  if (rc != 0) return rc;
  if (explicitContent.value == nullptr) return 0;
  vasn1_item octets;
  if (const int drc = vasn1_tlv_decode(explicitContent.value, explicitContent.len, &octets); drc != 0) return drc;
  rec.content = octets.value;
  rec.contentLen = octets.len;
  return 0;
}

[[nodiscard]] int getSignerInfo(const vasn1_item& signedData, vasn1_item& signerInfo) {
  const int count = vasn1_sequence_decode_getSize(signedData.value, signedData.len);
  if (count < 0) return count;
  if (count < kSdMinCount) return VOPL_ERR_P7_STRUCTURE;
  vasn1_item signerInfos;
  if (const int rc = element(signedData, count - 1, true, signerInfos); rc != 0) return rc;
  return element(signerInfos, 0, true, signerInfo);
}

[[nodiscard]] int getSignature(const vasn1_item& signerInfo, int count, vopl_p7sign_parsed& rec) {
  vasn1_item last;
  if (const int rc = element(signerInfo, count - 1, true, last); rc != 0) return rc;
  const int index = last.tag == kContextOne ? count - 2 : count - 1;
  if (index < 0) return VOPL_ERR_P7_STRUCTURE;
  vasn1_item signature;
  if (const int rc = element(signerInfo, index, false, signature); rc != 0) return rc;
  rec.signature = signature.value;
  rec.signatureLen = signature.len;
  return 0;
}

// An algorithm id from the AlgorithmIdentifier at index; rsaSignatureFirst also accepts
// an RSA signature OID as its digest (some signers write sha256WithRSAEncryption there).
[[nodiscard]] int getAlgorithmKid(const vasn1_item& signerInfo, int index, bool rsaSignatureFirst, int& kid) {
  vasn1_item algorithm;
  if (const int rc = element(signerInfo, index, true, algorithm); rc != 0) return rc;
  char text[kOidTextSize];
  if (const int rc = readFirstOid(algorithm, text); rc != 0) return rc;
  int id = rsaSignatureFirst ? vopl_def_rsaSigOid2Kid(text) : VOPL_ERR_UNSUPPORTED_ALG;
  if (id < 0) id = vopl_def_oid2Kid(text);
  if (id < 0) return id;
  kid = id;
  return 0;
}

// The SignerInfo's issuerAndSerialNumber: serial numbers are unique per issuer only
// (RFC 5280 4.1.2.2), so the signer is named by both.
struct SignerId {
  X509NamePtr issuer;
  Asn1IntegerPtr serial;
};

[[nodiscard]] int getSignerId(const vasn1_item& signerInfo, SignerId& id) {
  vasn1_item issuerAndSerial, issuerTlv, serialTlv;
  if (element(signerInfo, kSiSerialIndex, true, issuerAndSerial) != 0 ||
      element(issuerAndSerial, 0, true, issuerTlv) != 0 || element(issuerAndSerial, 1, true, serialTlv) != 0)
    return VOPL_ERR_P7_STRUCTURE;
  const unsigned char* p = issuerTlv.value;
  id.issuer.reset(d2i_X509_NAME(nullptr, &p, issuerTlv.len));
  p = serialTlv.value;
  id.serial.reset(d2i_ASN1_INTEGER(nullptr, &p, serialTlv.len));
  return id.issuer && id.serial ? 0 : VOPL_ERR_P7_STRUCTURE;
}

[[nodiscard]] bool isSignerCert(X509* cert, const SignerId& id) {
  return ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), id.serial.get()) == 0 &&
         X509_NAME_cmp(X509_get_issuer_name(cert), id.issuer.get()) == 0;
}

// The first certificate that the SignerInfo names is the signer's; every other one,
// a repeated signer certificate included, goes to the other certificates.
[[nodiscard]] int findSignerCert(const vasn1_item& signedData, const SignerId& id, vopl_p7sign_parsed& rec) {
  vasn1_item certs;
  if (const int rc = element(signedData, kSdCertsIndex, true, certs); rc != 0) return rc;
  if (certs.tag != kContextZero) return 0;
  const int count = vasn1_sequence_decode_getSize(certs.value, certs.len);
  if (count < 0) return count;
  for (int i = 0; i < count && i < kVoplP7MaxCerts; ++i) {
    vasn1_item cert;
    if (const int rc = element(certs, i, true, cert); rc != 0) return rc;
    const unsigned char* p = cert.value;
    X509Ptr x509(d2i_X509(nullptr, &p, cert.len));
    if (!x509) return VOPL_ERR_P7_STRUCTURE;
    if (rec.signerCert == nullptr && isSignerCert(x509.get(), id)) {
      rec.signerCert = cert.value;
      rec.signerCertLen = cert.len;
      continue;
    }
    rec.otherCerts[rec.otherCertCount] = cert.value;
    rec.otherCertLens[rec.otherCertCount] = cert.len;
    ++rec.otherCertCount;
  }
  return 0;
}

[[nodiscard]] int parseSignerInfo(const vasn1_item& signerInfo, const vopl_p7sign_algs* expected,
                                  vopl_p7sign_parsed& rec, SignerId& signer) {
  const int count = vasn1_sequence_decode_getSize(signerInfo.value, signerInfo.len);
  if (count < 0) return count;
  if (count < 1) return VOPL_ERR_P7_STRUCTURE;
  if (const int rc = getSignature(signerInfo, count, rec); rc != 0) return rc;
  if (const int rc = getAlgorithmKid(signerInfo, kSiDigestAlgIndex, true, rec.digestKid); rc != 0) return rc;

  bool hasAttrs = false;
  if (count >= kSiMinCountWithAttrs) {
    vasn1_item attrs;
    if (const int rc = element(signerInfo, kSiAttrsIndex, true, attrs); rc != 0) return rc;
    if (attrs.tag == kContextZero) {
      hasAttrs = true;
      rec.signedAttrs = attrs.value;
      rec.signedAttrsLen = attrs.len;
    }
  }
  if (expected != nullptr && expected->digestOid != nullptr &&
      vopl_def_oid2Kid(expected->digestOid) != rec.digestKid)
    return VOPL_ERR_P7_DIGEST_ALG;

  const int sigAlgIndex = hasAttrs ? kSiAttrsIndex + 1 : kSiAttrsIndex;
  if (const int rc = getAlgorithmKid(signerInfo, sigAlgIndex, false, rec.signatureKid); rc != 0) return rc;
  if (expected != nullptr && expected->signatureOid != nullptr &&
      vopl_def_oid2Kid(expected->signatureOid) != rec.signatureKid)
    return VOPL_ERR_P7_SIGNATURE_ALG;
  return getSignerId(signerInfo, signer);
}

[[nodiscard]] int parseInto(const vopl_p7sign_algs* expected, const unsigned char* der, int len,
                            vopl_p7sign_parsed& rec) {
  if (der[0] == 'M') return VCORE_ERR_NOT_FOUND;  // Base64 text: callers decode first
  const vasn1_item contentInfo = itemOf(der, len);
  const int count = vasn1_sequence_decode_getSize(der, len);
  if (count < 0) return count;
  if (count != 2) return VOPL_ERR_P7_STRUCTURE;
  if (const int rc = checkContentType(contentInfo, expected ? expected->signedDataOid : nullptr); rc != 0) return rc;

  vasn1_item signedData;
  if (const int rc = element(contentInfo, 1, false, signedData); rc != 0) return rc;
  if (signedData.value == nullptr) return VOPL_ERR_P7_STRUCTURE;

  if (const int rc = getContent(signedData, expected ? expected->dataOid : nullptr, rec); rc != 0) return rc;
  vasn1_item signerInfo;
  if (const int rc = getSignerInfo(signedData, signerInfo); rc != 0) return rc;
  SignerId signer;
  if (const int rc = parseSignerInfo(signerInfo, expected, rec, signer); rc != 0) return rc;
  return findSignerCert(signedData, signer, rec);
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
  const vasn1_item set = itemOf(attrs, len);
  for (int i = 0; i < count; ++i) {
    vasn1_item attr;
    if (const int rc = element(set, i, true, attr); rc != 0) return rc;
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
