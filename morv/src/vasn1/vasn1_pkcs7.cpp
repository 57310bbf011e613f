/*
 * Builds PKCS#7 SignedData in DER. vasn1_pkcs7_issuerAndSn_new takes the serial and issuer out of
 * a certificate's TBSCertificate. vasn1_pkcs7_signerInfo_new wraps them with algorithm templates
 * and the signature. vasn1_p7sign_encode converts a non-DER certificate, picks algorithms by key
 * type and writes the ContentInfo. Every writer grows up to kIntMax so that lengths fit an int,
 * and results are copied into buffers from the library's allocator.
 */
#include "morv/vasn1_pkcs7.h"

#include <cstring>
#include <memory>
#include <span>

#include "base/byte_writer.h"

#include "vasn1/vasn1_der.h"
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
using base::ByteWriter;

using vasn1::kTagSequence;
// The context-specific constructed [0] tag.
constexpr uint8_t kContextZero = 0xA0;

// What the library writes goes back through an int.
[[nodiscard]] ByteWriter outputWriter() { return ByteWriter::growing(vasn1::kIntMax); }

std::span<const uint8_t> bytesOf(const unsigned char* value, int len) {
  // A null pointer or a negative length gives an empty span.
  return {value, value == nullptr || len < 0 ? 0 : static_cast<size_t>(len)};
}
std::span<const uint8_t> bytesOf(const vasn1_item& item) { return bytesOf(item.value, item.len); }

// X.690 8.3.2: the first nine bits of a DER INTEGER are never all zero or all one.
bool isMinimalInteger(const vasn1_item& contents) {
  // Empty contents are refused. 00 7F and FF 80 are refused, while 00 80 and FF 7F pass.
  if (contents.len < 1) return false;
  if (contents.len == 1) return true;
  const unsigned char first = contents.value[0], second = contents.value[1];
  return !(first == 0x00 && (second & 0x80) == 0) && !(first == 0xFF && (second & 0x80) != 0);
}

const vasn1_item* templateOrLog(int kid) {
  const vasn1_item* item = vasn1_item_getByKid(kid);
  // The null result is still returned after logging, so callers must check it.
  if (item == nullptr) VCORE_LOG("vasn1_item_getByKid for %d failed %d", kid, VASN1_ERR_P7_BUILD);
  return item;
}

// The written bytes in a new buffer of the library's allocator.
VcorePtr<unsigned char> copyOut(const ByteWriter& w) {
  // The buffer is sized exactly to the written bytes and owned by the VcorePtr until released.
  VcorePtr<unsigned char> buffer(static_cast<unsigned char*>(vcore_malloc(w.size())));
  std::memcpy(buffer.get(), w.written().data(), w.size());
  return buffer;
}

// The written TLV as a new owning raw item; NULL when the writer failed.
ItemPtr ownedItem(const ByteWriter& w) {
  // An empty result is refused so that value[0] exists for the tag.
  if (!w.ok() || w.size() == 0) return nullptr;
  ItemPtr item(static_cast<vasn1_item*>(vcore_malloc(sizeof(vasn1_item))));
  item->value = copyOut(w).release();
  item->len = static_cast<int>(w.size());
  item->raw = 1;
  item->tag = item->value[0];
  return item;
}

// The spans borrow the caller's memory and must stay valid until the build returns.
struct SignedDataParts {
  std::span<const uint8_t> data;  // empty when detached
  std::span<const uint8_t> cert;
  std::span<const uint8_t> digestAlgorithm;
  std::span<const uint8_t> signerInfo;
};

// ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData } and
// SignedData ::= SEQUENCE { version 1, digestAlgorithms SET, contentInfo, certificates [0]
// IMPLICIT SET OF Certificate, signerInfos SET } (RFC 2315 7, 9.1). Detached content is an
// empty OCTET STRING.
void writeSignedData(ByteWriter& w, const SignedDataParts& p) {
  // Each lambda writes the contents of the element opened around it, so the call order is the byte
  // order of the output.
  w.derElement(kTagSequence, [&](ByteWriter& contentInfo) {
    contentInfo.bytes(bytesOf(vasn1_item_oidSignedData));
    contentInfo.derElement(kContextZero, [&](ByteWriter& explicitContent) {
      explicitContent.derElement(kTagSequence, [&](ByteWriter& signedData) {
        signedData.bytes(bytesOf(vasn1_item_integerOne));
        // digestAlgorithm is one complete AlgorithmIdentifier TLV and becomes the sole member of
        // the SET, as signerInfo does below.
        signedData.derElement(kTagSet, p.digestAlgorithm);
        signedData.derElement(kTagSequence, [&](ByteWriter& inner) {
          inner.bytes(bytesOf(vasn1_item_oidData));
          // A detached build passes an empty span here, which gives an OCTET STRING with
          // zero-length contents.
          inner.derElement(kContextZero, [&](ByteWriter& c) { c.derElement(kTagOctetString, p.data); });
        });
        // The certificate TLV is placed under [0] as given.
        signedData.derElement(kContextZero, p.cert);
        signedData.derElement(kTagSet, p.signerInfo);
      });
    });
  });
}

// On success, *out receives a new buffer and the return value is its length. On failure, *out is
// left untouched.
int buildSignedData(const SignedDataParts& parts, unsigned char** out) {
  ByteWriter w = outputWriter();
  writeSignedData(w, parts);
  if (!w.ok()) return VASN1_ERR_P7_BUILD;
  *out = copyOut(w).release();
  return static_cast<int>(w.size());
}

}  // namespace

vasn1_item* vasn1_pkcs7_issuerAndSn_new(const unsigned char* certDer, int certLen) {
  if (certDer == nullptr || certLen < 1) return nullptr;
  vasn1_item tbs, serial, issuer, serialContents;
  // tbs is element 0 of the certificate with its header, and serial and issuer keep their headers
  // too. getTLV requires a constructed tag, so a certificate that is not a SEQUENCE fails here.
  if (vasn1_sequence_decode_getTLV(certDer, certLen, 0, 1, &tbs) != 0 ||
      vasn1_sequence_decode_getTLV(tbs.value, tbs.len, kSerialIndex, 1, &serial) != 0 ||
      vasn1_sequence_decode_getTLV(tbs.value, tbs.len, kIssuerIndex, 1, &issuer) != 0 ||
      vasn1_tlv_decode(serial.value, serial.len, &serialContents) != 0)
    return nullptr;
  // The serial is copied as it stands, so it must already be a minimal INTEGER.
  if (serial.tag != kTagInteger || !isMinimalInteger(serialContents)) return nullptr;
  ByteWriter w = outputWriter();
  // IssuerAndSerialNumber holds the issuer TLV and then the serial TLV, both copied byte for byte.
  w.derElement(kTagSequence, [&](ByteWriter& ias) {
    ias.bytes(bytesOf(issuer));
    ias.bytes(bytesOf(serial));
  });
  return ownedItem(w).release();
}

vasn1_item* vasn1_pkcs7_signerInfo_new(const unsigned char* certDer, int certLen, int digestKid,
                                       int signatureKid, const unsigned char* signature, int signatureLen) {
  // Returns an owning raw item, or null if the signature is empty or any part fails to build.
  if (signature == nullptr || signatureLen < 1) return nullptr;
  // ItemPtr frees the intermediate item on every return path.
  ItemPtr issuerAndSn(vasn1_pkcs7_issuerAndSn_new(certDer, certLen));
  if (!issuerAndSn) {
    VCORE_LOG("vasn1_pkcs7_issuerAndSn_new failed %d", VASN1_ERR_P7_BUILD);
    return nullptr;
  }
  const vasn1_item* digestTemplate = templateOrLog(digestKid);
  if (digestTemplate == nullptr) return nullptr;
  const vasn1_item* signatureTemplate = templateOrLog(signatureKid);
  if (signatureTemplate == nullptr) return nullptr;
  // SignerInfo (RFC 2315 9.2) without authenticated attributes.
  ByteWriter w = outputWriter();
  w.derElement(kTagSequence, [&](ByteWriter& si) {
    si.bytes(bytesOf(vasn1_item_integerOne));
    si.bytes(bytesOf(*issuerAndSn));
    // The templates are raw items, so bytesOf yields whole AlgorithmIdentifier TLVs.
    si.bytes(bytesOf(*digestTemplate));
    si.bytes(bytesOf(*signatureTemplate));
    si.derElement(kTagOctetString, bytesOf(signature, signatureLen));
  });
  return ownedItem(w).release();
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
  // A certificate not starting with the SEQUENCE tag is handed to vasn1_cert_toDer for conversion.
  if (cert[0] != 0x30) {
    unsigned char* buffer = nullptr;
    derLen = vasn1_cert_toDer(cert, certLen, &buffer);
    // converted takes the buffer before derLen is checked, so it is freed on the error returns as
    // well.
    converted.reset(buffer);
    if (derLen < 0) return derLen;
    if (derLen == 0) return VASN1_ERR_CERT;
    der = buffer;
  }
  const int keyType = vasn1_cert_getKeyType(der, derLen);
  if (keyType < 0) return keyType;
  // RSA signing is the default. An SM2 key overrides both kids and discards the caller's
  // digestKid, while any other key type keeps the caller's digestKid.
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
  // The spans point into the caller's data, der, the static template and signerInfo, all of which
  // live until buildSignedData returns.
  const SignedDataParts parts{detached ? std::span<const uint8_t>() : bytesOf(data, dataLen), bytesOf(der, derLen),
                              bytesOf(*digestTemplate), bytesOf(*signerInfo)};
  return buildSignedData(parts, out);
}

int vasn1_p7sign_encode_attach(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                               const unsigned char* signature, int signatureLen, int digestKid,
                               unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(data, dataLen).notEmpty(cert, certLen).notEmpty(signature, signatureLen))
    return VCORE_ERR_ARG;
  // data is checked here, while out is checked by vasn1_p7sign_encode.
  return vasn1_p7sign_encode(data, dataLen, cert, certLen, signature, signatureLen, digestKid, 0, out);
}

int vasn1_p7sign_encode_detach(const unsigned char* cert, int certLen, const unsigned char* signature,
                               int signatureLen, int digestKid, unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(cert, certLen).notEmpty(signature, signatureLen)) return VCORE_ERR_ARG;
  // Passes no data and detached = 1, so the content becomes an empty OCTET STRING.
  return vasn1_p7sign_encode(nullptr, 0, cert, certLen, signature, signatureLen, digestKid, 1, out);
}
