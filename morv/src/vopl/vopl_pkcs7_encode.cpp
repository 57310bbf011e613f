/*
 * Builds a DER PKCS#7 ContentInfo that wraps a SignedData from a signer certificate, optional data
 * and an already computed signature, with the option of returning it as base64. vopl_p7sign_encode
 * picks the OID set from the certificate's key type. It then calls encodeContentInfo, which calls
 * encodeSignedData, and that in turn assembles the version, digestAlgorithms, the inner content
 * (encodeContent), the certificate and the SignerInfo (encodeSignerInfo). Single objects are
 * DER-encoded by OpenSSL i2d calls. They are then joined through the vasn1 sequence writer, either
 * passed through whole with rawItem or given a new tag with contentsItem. Each public function
 * hands its buffer to the caller through out and returns its length, or returns a negative code.
 */
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "morv/vasn1_item.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_x509.h"

namespace {

using vasn1::SeqPtr;
using vcore::VcorePtr;
using vopl::Asn1IntegerPtr;
using vopl::Asn1ObjectPtr;
using vopl::AlgorPtr;
using vopl::SignerInfoPtr;
using vasn1::kKindExplicit;
using vasn1::kKindImplicit;
using vasn1::kKindUniversal;
using vasn1::kTagOctetString;
using vasn1::kTagOid;
using vasn1::kTagSet;


// DER produced by an i2d call, owned with its length.
struct Der {
  // len holds the i2d return value; it stays 0 until encodeWith succeeds.
  vopl::OsslBytes<unsigned char> bytes;
  int len = 0;
};

// Marks the bytes as a complete TLV (raw = 1) so the writer copies them unchanged, taking the tag
// from the first byte, or 0 for an empty input; encodeContentInfo passes kKindExplicit for its
// content field.
[[nodiscard]] vasn1_item rawItem(const unsigned char* tlv, int len, int kind = kKindUniversal) {
  vasn1_item item{};
  item.value = tlv;
  item.len = len;
  item.raw = 1;
  item.kind = kind;
  item.tag = len > 0 ? tlv[0] : 0;
  return item;
}

// value holds only the contents, and the writer adds the tag and length around it; kind is left at
// its zero-initialised value unless the caller sets it.
[[nodiscard]] vasn1_item contentsItem(unsigned char tag, const unsigned char* value, int len) {
  vasn1_item item{};
  item.value = value;
  item.len = len;
  item.tag = tag;
  return item;
}

// Writes the sequence of items into a new exact-size buffer.
[[nodiscard]] int encodeSequence(std::initializer_list<const vasn1_item*> items, unsigned char** out) {
  // Items hold pointers, not copies, so every buffer they point into must outlive the
  // vasn1_seq_encode call below.
  SeqPtr seq(vasn1_seq_new(0));
  for (const vasn1_item* item : items)
    if (vasn1_seq_append(item, seq.get()) != 0) return VOPL_ERR_P7_ENCODE;
  // Measures first and then encodes into an exact-size buffer; a write that returns any other
  // length counts as failure.
  const int size = vasn1_seq_getEncodedSize(seq.get());
  if (size <= 0) return VOPL_ERR_P7_ENCODE;
  VcorePtr<unsigned char> buffer(static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(size))));
  if (vasn1_seq_encode(seq.get(), buffer.get(), size) != size) return VOPL_ERR_P7_ENCODE;
  *out = buffer.release();
  return size;
}

// The 1 flag makes OBJ_txt2obj accept only dotted numeric text; a null OID gives an empty pointer,
// which every caller treats as an encode error.
[[nodiscard]] Asn1ObjectPtr objectOf(const char* numericOid) {
  return Asn1ObjectPtr(numericOid == nullptr ? nullptr : OBJ_txt2obj(numericOid, 1));
}

// An AlgorithmIdentifier with a NULL parameter, or with an OBJECT IDENTIFIER parameter.
[[nodiscard]] int setAlgorithm(X509_ALGOR* alg, const char* oid, const char* paramOid) {
  Asn1ObjectPtr obj = objectOf(oid);
  if (!obj) return VOPL_ERR_P7_ENCODE;
  if (paramOid == nullptr) {
    if (X509_ALGOR_set0(alg, obj.get(), V_ASN1_NULL, nullptr) != 1) return VOPL_ERR_P7_ENCODE;
    (void)obj.release();
    return 0;
  }
  Asn1ObjectPtr param = objectOf(paramOid);
  if (!param || X509_ALGOR_set0(alg, obj.get(), V_ASN1_OBJECT, param.get()) != 1) return VOPL_ERR_P7_ENCODE;
  (void)obj.release();
  (void)param.release();
  return 0;
}

// With *out null, the i2d call allocates the buffer itself; a result of 0 or less drains the
// OpenSSL error queue into the log before returning the error.
template <class T>
[[nodiscard]] int encodeWith(int (*i2d)(const T*, unsigned char**), const T* object, Der& der) {
  unsigned char* bytes = nullptr;
  const int n = i2d(object, &bytes);
  if (n <= 0) {
    vopl_def_logOpensslErrors();
    return VOPL_ERR_P7_ENCODE;
  }
  der.bytes.reset(bytes);
  der.len = n;
  return 0;
}

// The INTEGER 1 encodes as 02 01 01 and becomes the SignedData version.
[[nodiscard]] int encodeVersionOne(Der& der) {
  Asn1IntegerPtr version(ASN1_INTEGER_new());
  if (!version) return VOPL_ERR_P7_ENCODE;  // only the algorithm identifiers count as objects here
  if (ASN1_INTEGER_set(version.get(), 1) != 1) return VOPL_ERR_P7_ENCODE;
  return encodeWith<ASN1_INTEGER>(&i2d_ASN1_INTEGER, version.get(), der);
}

// Only one AlgorithmIdentifier is encoded, and encodeSignedData uses its DER as the contents of
// the digestAlgorithms SET, so that SET holds one element.
[[nodiscard]] int encodeDigestAlgorithm(const vopl_p7sign_algs& set, Der& der) {
  AlgorPtr alg(X509_ALGOR_new());
  if (!alg) return VOPL_ERR_P7_OBJECT;
  if (const int rc = setAlgorithm(alg.get(), set.digestOid, nullptr); rc != 0) return rc;
  return encodeWith<X509_ALGOR>(&i2d_X509_ALGOR, alg.get(), der);
}

// Fills a freshly allocated SignerInfo in place: it copies the issuer name, replaces the default
// serial with a duplicate of the certificate's, sets the digest and signature algorithms and
// copies the signature bytes; no authenticated attributes are set.
[[nodiscard]] int fillSignerInfo(const vopl_p7sign_algs& set, X509* cert, const unsigned char* signature,
                                 int sigLen, PKCS7_SIGNER_INFO* si) {
  if (ASN1_INTEGER_set(si->version, 1) != 1) return VOPL_ERR_P7_ENCODE;
  if (X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) != 1) return VOPL_ERR_P7_ENCODE;
  ASN1_INTEGER* serial = ASN1_STRING_dup(X509_get0_serialNumber(cert));
  if (serial == nullptr) return VOPL_ERR_P7_ENCODE;
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = serial;
  if (const int rc = setAlgorithm(si->digest_alg, set.digestOid, nullptr); rc != 0) return rc;
  if (const int rc = setAlgorithm(si->digest_enc_alg, set.signatureOid, set.signatureParamOid); rc != 0) return rc;
  if (ASN1_STRING_set(si->enc_digest, signature, sigLen) != 1) return VOPL_ERR_P7_ENCODE;
  return 0;
}

// capacity is ceil(derLen/3)*4 plus one terminator byte, e.g. derLen 100 gives 34*4+1 = 137; it
// must fit in an int for the encoder, and der is freed on return.
[[nodiscard]] int toBase64(VcorePtr<unsigned char> der, int derLen, unsigned char** out) {
  const size_t capacity = (static_cast<size_t>(derLen) + 2) / 3 * 4 + 1;
  if (capacity > static_cast<size_t>(INT_MAX)) return VOPL_ERR_P7_ENCODE;
  VcorePtr<unsigned char> text(static_cast<unsigned char*>(vcore_malloc(capacity)));
  std::memset(text.get(), 0, capacity);
  const int n = vcore_base64_encode(der.get(), derLen, reinterpret_cast<char*>(text.get()), static_cast<int>(capacity));
  if (n < 0) return n;
  *out = text.release();
  return n;
}

}  // namespace

int vopl_p7sign_encodeSignerInfo(const vopl_p7sign_algs* set, X509* cert, const unsigned char* signature,
                                 int sigLen, unsigned char** out) {
  // sigLen must be positive; any null pointer gives VCORE_ERR_ARG without logging.
  if (!vcore::checkArgsSilently().notNull(set).notNull(cert).notNull(signature).positive(sigLen).notNull(out))
    return VCORE_ERR_ARG;
  SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
  if (!si) return VOPL_ERR_P7_OBJECT;
  if (const int rc = fillSignerInfo(*set, cert, signature, sigLen, si.get()); rc != 0) return rc;
  Der der;
  if (const int rc = encodeWith<PKCS7_SIGNER_INFO>(&i2d_PKCS7_SIGNER_INFO, si.get(), der); rc != 0) return rc;
  *out = der.bytes.release();
  return der.len;
}

// Writes SEQUENCE { dataOid, [0] EXPLICIT OCTET STRING data }, or only the OID when data is null
// or dataLen is at most 0, which gives detached content.
int vopl_p7sign_encodeContent(const vopl_p7sign_algs* set, unsigned char** out, const unsigned char* data,
                              int dataLen) {
  // Every argument in the chain is evaluated before it runs, so the ternary stops set->dataOid
  // from being read through a null set.
  if (!vcore::checkArgsSilently().notNull(set).notNull(out).notNull(set != nullptr ? set->dataOid : nullptr))
    return VCORE_ERR_ARG;
  Asn1ObjectPtr type = objectOf(set->dataOid);
  if (!type) return VOPL_ERR_P7_ENCODE;
  // OBJ_get0_data returns the OID contents without tag or length, so contentsItem adds the OID
  // tag.
  const vasn1_item oid = contentsItem(kTagOid, OBJ_get0_data(type.get()), static_cast<int>(OBJ_length(type.get())));
  if (data == nullptr || dataLen <= 0) return encodeSequence({&oid}, out);
  vasn1_item content = contentsItem(kTagOctetString, data, dataLen);
  content.kind = kKindExplicit;
  return encodeSequence({&oid, &content}, out);
}

// Items are written in SignedData order: version, digestAlgorithms, contentInfo, certificates,
// signerInfos; no crls field is written.
int vopl_p7sign_encodeSignedData(const vopl_p7sign_algs* set, X509* cert, const unsigned char* data, int dataLen,
                                 const unsigned char* signature, int sigLen, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(set).notNull(cert).notNull(signature).positive(sigLen).notNull(out))
    return VCORE_ERR_ARG;
  Der version, digestAlg, certDer, signerInfo;
  if (const int rc = encodeVersionOne(version); rc != 0) return rc;
  if (const int rc = encodeDigestAlgorithm(*set, digestAlg); rc != 0) return rc;
  unsigned char* content = nullptr;
  const int contentLen = vopl_p7sign_encodeContent(set, &content, data, dataLen);
  // Any failure from encodeContent, including a missing dataOid, becomes VOPL_ERR_P7_ENCODE here.
  if (contentLen <= 0) return VOPL_ERR_P7_ENCODE;
  const VcorePtr<unsigned char> contentOwner(content);
  if (const int rc = encodeWith<X509>(&i2d_X509, cert, certDer); rc != 0) return rc;
  unsigned char* si = nullptr;
  const int siLen = vopl_p7sign_encodeSignerInfo(set, cert, signature, sigLen, &si);
  if (siLen <= 0) return VOPL_ERR_P7_ENCODE;
  signerInfo.bytes.reset(si);
  signerInfo.len = siLen;

  const vasn1_item versionItem = rawItem(version.bytes.get(), version.len);
  const vasn1_item digestAlgorithms = contentsItem(kTagSet, digestAlg.bytes.get(), digestAlg.len);
  const vasn1_item contentInfo = rawItem(content, contentLen);
  // certificates [0] IMPLICIT SET OF Certificate: one certificate as the SET's contents.
  vasn1_item certificates = contentsItem(kTagSet, certDer.bytes.get(), certDer.len);
  certificates.kind = kKindImplicit;
  // The single SignerInfo's DER becomes the contents of the signerInfos SET.
  const vasn1_item signerInfos = contentsItem(kTagSet, signerInfo.bytes.get(), signerInfo.len);
  return encodeSequence({&versionItem, &digestAlgorithms, &contentInfo, &certificates, &signerInfos}, out);
}

// Wraps the SignedData as SEQUENCE { signedDataOid, [0] SignedData }; when base64 is nonzero, the
// DER is converted to text and freed.
int vopl_p7sign_encodeContentInfo(const vopl_p7sign_algs* set, X509* cert, const unsigned char* data, int dataLen,
                                  const unsigned char* signature, int sigLen, int base64, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(set).notNull(cert).notNull(signature).positive(sigLen).notNull(out))
    return VCORE_ERR_ARG;
  Asn1ObjectPtr type = objectOf(set->signedDataOid);
  if (!type) return VOPL_ERR_P7_ENCODE;
  unsigned char* signedData = nullptr;
  const int signedDataLen = vopl_p7sign_encodeSignedData(set, cert, data, dataLen, signature, sigLen, &signedData);
  // Passes the inner error code through unchanged, unlike encodeSignedData, which maps its
  // callees' failures to VOPL_ERR_P7_ENCODE.
  if (signedDataLen < 0) return signedDataLen;
  const VcorePtr<unsigned char> signedDataOwner(signedData);
  const vasn1_item oid = contentsItem(kTagOid, OBJ_get0_data(type.get()), static_cast<int>(OBJ_length(type.get())));
  const vasn1_item content = rawItem(signedData, signedDataLen, kKindExplicit);
  unsigned char* der = nullptr;
  const int derLen = encodeSequence({&oid, &content}, &der);
  if (derLen < 0) return derLen;
  VcorePtr<unsigned char> derOwner(der);
  if (base64 == 0) {
    *out = derOwner.release();
    return derLen;
  }
  return toBase64(std::move(derOwner), derLen, out);
}

int vopl_p7sign_encode(X509* cert, const unsigned char* data, int dataLen, const unsigned char* signature, int sigLen,
                       int digestKid, int base64, unsigned char** out) {
  // Only cert, signature and sigLen are checked here, with logging; out is checked silently later
  // by encodeContentInfo.
  if (!vcore::checkArgs(__func__).notNull(cert, "cert").notNull(signature, "pSignData").positive(sigLen, "nSignData"))
    return VCORE_ERR_ARG;
  // The set is zero-initialised, so any OID the default setters leave null later fails in objectOf
  // with VOPL_ERR_P7_ENCODE; digestKid is used only for RSA.
  vopl_p7sign_algs set{};
  if (vopl_x509cert_isRsa(cert) == 1)
    (void)vopl_def_rsaAlgs(&set, digestKid);
  else if (vopl_x509cert_isSm2(cert) == 1)
    (void)vopl_def_sm2Algs(&set);
  else
    return VOPL_ERR_KEY_UNSUPPORTED;
  return vopl_p7sign_encodeContentInfo(&set, cert, data, dataLen, signature, sigLen, base64, out);
}
