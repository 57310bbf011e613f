#include "morv/vasn1_pkcs7.h"

#include <memory>

#include "morv/vasn1_cert.h"
#include "morv/vasn1_decode.h"
#include "morv/vasn1_errors.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_algids.h"
#include "vcore/arg_check.h"

namespace {

using vasn1::kKindExplicit;
using vasn1::kKindImplicit;
using vasn1::kKindUniversal;
using vasn1::kTagInteger;
using vasn1::kTagOctetString;
using vasn1::kTagSet;

constexpr int kKidSm3 = VOPL_ALG_SM3;
constexpr int kKidRsa = VOPL_ALG_RSA;
constexpr int kKidSm2 = VOPL_ALG_SM2;
constexpr int kKidSm2Sign = VOPL_ALG_SM2_SIGN;
// Element indexes in a TBSCertificate with the explicit version field.
constexpr int kSerialIndex = 1;
constexpr int kIssuerIndex = 3;

using vasn1::ItemPtr;
using vasn1::SeqPtr;
using vcore::VcorePtr;

vasn1_item contentsItem(unsigned char tag, const unsigned char* value, int len, int kind = kKindUniversal) {
  vasn1_item item{};
  item.value = value;
  item.len = len;
  item.kind = kind;
  item.tag = tag;
  return item;
}

vasn1_item rawItem(const vasn1_item& tlv, int kind = kKindUniversal, unsigned char ctxTag = 0) {
  vasn1_item item = tlv;
  item.raw = 1;
  item.kind = kind;
  item.ctxTag = ctxTag;
  return item;
}

// X.690 8.3.2: the first nine bits of a DER INTEGER are never all zero or all one.
bool isMinimalInteger(const vasn1_item& contents) {
  if (contents.len < 1) return false;
  if (contents.len == 1) return true;
  const unsigned char first = contents.value[0], second = contents.value[1];
  return !(first == 0x00 && (second & 0x80) == 0) && !(first == 0xFF && (second & 0x80) != 0);
}

const vasn1_item* templateOrLog(int kid) {
  const vasn1_item* item = vasn1_item_getByKid(kid);
  if (item == nullptr) VCORE_LOG("vasn1_item_getByKid for %d failed %d", kid, VASN1_ERR_P7_BUILD);
  return item;
}

// A sequence of the given items turned into one owning item; NULL when one append fails.
ItemPtr sequenceOf(std::initializer_list<const vasn1_item*> items, int isSet = 0) {
  SeqPtr seq(vasn1_seq_new(isSet));
  for (const vasn1_item* item : items)
    if (vasn1_seq_append(item, seq.get()) != 0) return nullptr;
  return ItemPtr(vasn1_seq_toItem(seq.get()));
}

int buildSignedData(const unsigned char* data, int dataLen, const unsigned char* certDer, int certLen,
                    const vasn1_item& digestTemplate, const vasn1_item& signerInfo, bool detached,
                    unsigned char** out) {
  const vasn1_item digestAlgorithms = contentsItem(kTagSet, digestTemplate.value, digestTemplate.len);
  const vasn1_item content =
      contentsItem(kTagOctetString, detached ? nullptr : data, detached ? 0 : dataLen, kKindExplicit);
  ItemPtr contentInfo = sequenceOf({&vasn1_item_oidData, &content});
  if (!contentInfo) return VASN1_ERR_P7_BUILD;
  // certificates [0] IMPLICIT SET OF Certificate: the SET's own tag gives way to [0].
  const vasn1_item certItem = {certDer, certLen, 1, kKindUniversal, 0, certDer[0]};
  ItemPtr certSet = sequenceOf({&certItem}, 1);
  if (!certSet) return VASN1_ERR_P7_BUILD;
  const vasn1_item certificates = rawItem(*certSet, kKindImplicit, 0);
  const vasn1_item signerInfos = contentsItem(kTagSet, signerInfo.value, signerInfo.len);
  ItemPtr signedData = sequenceOf({&vasn1_item_integerOne, &digestAlgorithms, contentInfo.get(), &certificates,
                                   &signerInfos});
  if (!signedData) return VASN1_ERR_P7_BUILD;
  const vasn1_item explicitSignedData = rawItem(*signedData, kKindExplicit, 0);
  SeqPtr outer(vasn1_seq_new(0));
  if (vasn1_seq_append(&vasn1_item_oidSignedData, outer.get()) != 0 ||
      vasn1_seq_append(&explicitSignedData, outer.get()) != 0)
    return VASN1_ERR_P7_BUILD;
  const int size = vasn1_seq_getEncodedSize(outer.get());
  if (size <= 0) return size < 0 ? size : VASN1_ERR_P7_BUILD;
  VcorePtr<unsigned char> buffer(static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(size))));
  const int written = vasn1_seq_encode(outer.get(), buffer.get(), size);
  if (written != size) return written < 0 ? written : VASN1_ERR_P7_BUILD;
  *out = buffer.release();
  return size;
}

}  // namespace

vasn1_item* vasn1_pkcs7_issuerAndSn_new(const unsigned char* certDer, int certLen) {
  if (certDer == nullptr || certLen < 1) return nullptr;
  vasn1_item tbs, serial, issuer, serialContents;
  if (vasn1_sequence_decode_getTLV(certDer, certLen, 0, 1, &tbs) != 0 ||
      vasn1_sequence_decode_getTLV(tbs.value, tbs.len, kSerialIndex, 1, &serial) != 0 ||
      vasn1_sequence_decode_getTLV(tbs.value, tbs.len, kIssuerIndex, 1, &issuer) != 0 ||
      vasn1_tlv_decode(serial.value, serial.len, &serialContents) != 0)
    return nullptr;
  // The serial is copied as it stands, so it must already be a minimal INTEGER.
  if (serial.tag != kTagInteger || !isMinimalInteger(serialContents)) return nullptr;
  const vasn1_item issuerItem = rawItem(issuer), serialItem = rawItem(serial);
  return sequenceOf({&issuerItem, &serialItem}).release();
}

vasn1_item* vasn1_pkcs7_signerInfo_new(const unsigned char* certDer, int certLen, int digestKid,
                                       int signatureKid, const unsigned char* signature, int signatureLen) {
  if (signature == nullptr || signatureLen < 1) return nullptr;
  ItemPtr issuerAndSn(vasn1_pkcs7_issuerAndSn_new(certDer, certLen));
  if (!issuerAndSn) {
    VCORE_LOG("vasn1_pkcs7_issuerAndSn_new failed %d", VASN1_ERR_P7_BUILD);
    return nullptr;
  }
  const vasn1_item* digestTemplate = templateOrLog(digestKid);
  if (digestTemplate == nullptr) return nullptr;
  const vasn1_item* signatureTemplate = templateOrLog(signatureKid);
  if (signatureTemplate == nullptr) return nullptr;
  const vasn1_item encryptedDigest = contentsItem(kTagOctetString, signature, signatureLen);
  return sequenceOf({&vasn1_item_integerOne, issuerAndSn.get(), digestTemplate, signatureTemplate, &encryptedDigest})
      .release();
}

int vasn1_p7sign_encode(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                        const unsigned char* signature, int signatureLen, int digestKid, int detached,
                        unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(cert, certLen).notEmpty(signature, signatureLen).notNull(out))
    return VCORE_ERR_ARG;
  if (!detached && !vcore::checkArgsSilently().notEmpty(data, dataLen)) return VCORE_ERR_ARG;
  VcorePtr<unsigned char> converted;
  const unsigned char* der = cert;
  int derLen = certLen;
  if (cert[0] != 0x30) {
    unsigned char* buffer = nullptr;
    derLen = vasn1_cert_toDer(cert, certLen, &buffer);
    converted.reset(buffer);
    if (derLen < 0) return derLen;
    if (derLen == 0) return VASN1_ERR_CERT;
    der = buffer;
  }
  const int keyType = vasn1_cert_getKeyType(der, derLen);
  if (keyType < 0) return keyType;
  int signatureKid = kKidRsa;
  if (keyType == kKidSm2) {
    digestKid = kKidSm3;
    signatureKid = kKidSm2Sign;
  }
  const vasn1_item* digestTemplate = templateOrLog(digestKid);
  if (digestTemplate == nullptr) return VASN1_ERR_P7_BUILD;
  ItemPtr signerInfo(vasn1_pkcs7_signerInfo_new(der, derLen, digestKid, signatureKid, signature, signatureLen));
  if (!signerInfo) {
    VCORE_LOG("vasn1_pkcs7_signerInfo_new failed %d", VASN1_ERR_P7_BUILD);
    return VASN1_ERR_P7_BUILD;
  }
  return buildSignedData(data, dataLen, der, derLen, *digestTemplate, *signerInfo, detached != 0, out);
}

int vasn1_p7sign_encode_attach(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                               const unsigned char* signature, int signatureLen, int digestKid,
                               unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(data, dataLen).notEmpty(cert, certLen).notEmpty(signature, signatureLen))
    return VCORE_ERR_ARG;
  return vasn1_p7sign_encode(data, dataLen, cert, certLen, signature, signatureLen, digestKid, 0, out);
}

int vasn1_p7sign_encode_detach(const unsigned char* cert, int certLen, const unsigned char* signature,
                               int signatureLen, int digestKid, unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(cert, certLen).notEmpty(signature, signatureLen)) return VCORE_ERR_ARG;
  return vasn1_p7sign_encode(nullptr, 0, cert, certLen, signature, signatureLen, digestKid, 1, out);
}
