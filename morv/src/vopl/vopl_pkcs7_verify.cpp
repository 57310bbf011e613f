/*
 * Verifies PKCS#7 SignedData signatures, either over attached or detached content or against a
 * digest the caller has already computed. vopl_p7sign_verify opens the input and passes it to
 * verifyParsed. verifyParsed checks the content type, parses the structure, picks the signer
 * certificate, can optionally re-parse against the expected OIDs and then checks the
 * attached/detached mode. It then takes one of three paths: a bare digest, signed attributes, or a
 * signature made directly over the data. On the signed-attribute path, the attributes are decoded
 * into a stack that sorts with vopl_p7sign_compareAttrs, then re-encoded and retagged as a SET and
 * verified. After that, their messageDigest is compared with a hash of the data or with the given
 * digest. *kid carries the digest algorithm in and out along these calls.
 */
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "morv/vasn1_decode.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/internal.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_evp_digest.h"
#include "vopl/vopl_p7input.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_pkcs7.h"
#include "morv/vopl_x509.h"

namespace {

using vasn1::SeqPtr;
using vcore::VcorePtr;
using vopl::AttributePtr;
using vopl::AttributeStackPtr;
using vopl::OsslBytes;
using vopl::X509Ptr;
using Bytes = std::vector<unsigned char>;
using vasn1::kKindUniversal;
using vasn1::kTagSet;

// Size of every local digest buffer; vopl_evp_digest and the SM3-with-Z digest are given this size
// as their limit.
constexpr int kMaxDigestLen = 64;
// Mode 1 requires embedded content and mode 2 forbids it; checkMode accepts any other value
// without a check.
constexpr int kModeAttached = 1;
constexpr int kModeDetached = 2;
// Text that vopl_def_kid2DigestOid yields for a kid it cannot map; checkAlgorithms compares
// against it with strcmp.
constexpr char kUnknownDigestOid[] = "UNKNOWN";


// An attribute's DER, or empty when it does not encode.
[[nodiscard]] Bytes encodeAttribute(const X509_ATTRIBUTE* attr) {
  unsigned char* der = nullptr;
  const int n = attr == nullptr ? 0 : i2d_X509_ATTRIBUTE(attr, &der);
  const OsslBytes<unsigned char> owner(der);
  if (n <= 0) return {};
  return Bytes(der, der + n);
}

// Lengths are compared first, so memcmp runs only on equal lengths, and two zero-length inputs
// compare equal.
[[nodiscard]] bool sameBytes(const unsigned char* a, int aLen, const unsigned char* b, int bLen) {
  return aLen == bLen && std::memcmp(a, b, static_cast<size_t>(aLen)) == 0;
}

// The signed bytes with the SET tag in place of the [0] they arrived under; a copy, because
// the caller's buffer may be shared or read-only.
[[nodiscard]] Bytes retaggedAsSet(const unsigned char* bytes, int len) {
  // len must be at least 1 because byte 0 is overwritten; both callers pass positive lengths.
  Bytes copy(bytes, bytes + len);
  copy[0] = kTagSet;
  return copy;
}

[[nodiscard]] int verifyOver(const vopl_keyops* ops, X509* cert, vopl_sm2_userId* userId, int* kid, const Bytes& signedBytes,
                             const unsigned char* signature, int sigLen) {
  return vopl_x509cert_verifyData(ops, cert, userId, kid, signedBytes.data(), static_cast<int>(signedBytes.size()),
                                  signature, sigLen);
}

// messageDigest of the attributes, or its code.
[[nodiscard]] int readMessageDigest(const unsigned char* attrs, int attrsLen, VcorePtr<unsigned char>& md) {
  unsigned char* value = nullptr;
  const int n = vopl_p7sign_getMessageDigest(attrs, attrsLen, &value);
  if (n < 0) return n;
  md.reset(value);
  return n;
}

// GM/T 0010 signers put e = SM3(Z || data) in messageDigest as well as SM3(data).
[[nodiscard]] int sm3WithZ(X509* cert, vopl_sm2_userId* userId, const unsigned char* data, int dataLen,
                           unsigned char (&out)[kMaxDigestLen]) {
  // The store borrows cert, and the digest call may place a key in store.key, which the owner on
  // the next lines frees; the result overwrites out, and a negative value is an error code.
  vopl_store store{nullptr, cert};
  const unsigned char* id = userId != nullptr ? userId->id : nullptr;
  const int idLen = userId != nullptr ? userId->idLen : 0;
  const int n = vopl_sm3WithSm2_digest(&store, data, dataLen, id, idLen, out, sizeof out);
  const vopl::PkeyPtr key(store.key);  // the certificate stays the caller's
  return n;
}

// The signer certificate: the SignedData's own (owned) or the caller's default (borrowed).
[[nodiscard]] int signerCertOf(const vopl_p7sign_parsed& rec, X509* defaultCert, X509Ptr& owned, X509*& cert) {
  if (rec.signerCert != nullptr && rec.signerCertLen > 0) {
    owned.reset(vopl_x509cert_load(rec.signerCertLen, rec.signerCert));
    if (!owned) return VOPL_ERR_P7_NO_SIGNER_CERT;
    cert = owned.get();
    return 0;
  }
  if (defaultCert == nullptr) return VOPL_ERR_P7_NO_SIGNER_CERT;
  cert = defaultCert;
  return 0;
}

// A second parse against the OID set of the signer's key type.
[[nodiscard]] int checkAlgorithms(const vopl::P7Input& p7, X509* cert, int* kid, vopl_p7sign_parsed& rec) {
  // Left zero-initialised for keys that are neither RSA nor SM2; a caller *kid above 0 replaces
  // the RSA digest OID, and a kid it cannot map is rejected.
  vopl_p7sign_algs expected{};
  if (vopl_x509cert_isRsa(cert) == 1) {
    (void)vopl_def_rsaAlgs(&expected, rec.digestKid);
    if (kid != nullptr && *kid > 0) {
      expected.digestOid = vopl_def_kid2DigestOid(*kid);
      if (std::strcmp(expected.digestOid, kUnknownDigestOid) == 0) return VOPL_ERR_UNSUPPORTED_ALG;
    }
  } else if (vopl_x509cert_isSm2(cert) == 1) {
    (void)vopl_def_sm2Algs(&expected);
  }
  // Re-parses into rec with an expected OID set, unlike the first parse in verifyParsed, which
  // passes none; *kid then receives the parsed digest kid.
  if (const int rc = vopl_p7sign_parseChecked(&expected, p7.len(), p7.data(), &rec); rc != 0) return rc;
  if (kid != nullptr) *kid = rec.digestKid;
  return 0;
}

[[nodiscard]] int checkMode(int mode, bool hasContent) {
  if (mode == kModeAttached && !hasContent) return VOPL_ERR_P7_CONTENT_MODE;
  if (mode == kModeDetached && hasContent) return VOPL_ERR_P7_CONTENT_MODE;
  return 0;
}

struct DataView {
  const unsigned char* bytes;
  int len;
};

// The bytes the signature covers: the caller's, which must equal embedded content, or the
// content itself.
[[nodiscard]] int settleData(const vopl_p7sign_parsed& rec, const unsigned char* data, int dataLen, DataView& out) {
  const bool given = data != nullptr && dataLen >= 1;
  if (rec.contentLen > 0) {
    if (given && !sameBytes(data, dataLen, rec.content, rec.contentLen)) return VOPL_ERR_P7_CONTENT_DIFFERS;
    out = {rec.content, rec.contentLen};
    return 0;
  }
  if (!given) return VOPL_ERR_P7_CONTENT_MODE;
  out = {data, dataLen};
  return 0;
}

// kid starts from the parsed digest kid, not from the caller's *kid, and is written back whether
// verification passed or not; the signing time is read only after success, and a missing attribute
// is not an error.
[[nodiscard]] int verifyWithAttrs(const vopl_keyops* ops, int* kidOut, const vopl_p7sign_verifyOpts& opts,
                                  const vopl_p7sign_parsed& rec, X509* cert, const DataView& data) {
  int kid = rec.digestKid;
  const int rc = (opts.flags & kVoplP7VerifyDigest) != 0
                     ? vopl_p7sign_verifyAttrsDigest(ops, cert, rec.signature, rec.signatureLen, opts.userId, &kid,
                                                     data.bytes, data.len, rec.signedAttrs, rec.signedAttrsLen)
                     : vopl_p7sign_verifyAttrsData(ops, opts.userId, rec.signature, rec.signatureLen, cert, &kid,
                                                   data.bytes, data.len, rec.signedAttrs, rec.signedAttrsLen);
  if (kidOut != nullptr) *kidOut = kid;
  if (rc != 0 || opts.signingTime == nullptr) return rc;
  const int timeRc = vopl_p7sign_getSigningTime(rec.signedAttrs, rec.signedAttrsLen, opts.signingTime);
  return timeRc == VOPL_ERR_P7_NO_ATTRIBUTE ? 0 : timeRc;
}

[[nodiscard]] int verifyParsed(const vopl_keyops* ops, int* kid, const vopl_p7sign_verifyOpts& opts, int mode,
                               const vopl::P7Input& p7, const unsigned char* data, int dataLen) {
  // Steps run in this order: type check, first parse, digest-mode check, certificate, optional
  // algorithm check, mode check, then one of the three verification paths.
  if (const int rc = vopl::checkSignedDataType(p7.data(), p7.len()); rc != 0) return rc;
  vopl_p7sign_parsed rec;
  if (const int rc = vopl_p7sign_parseChecked(nullptr, p7.len(), p7.data(), &rec); rc != 0) return rc;
  const bool digestGiven = (opts.flags & kVoplP7VerifyDigest) != 0;
  // A precomputed digest cannot stand in for embedded content, so the digest flag is allowed only
  // with detached content.
  if (digestGiven && rec.contentLen > 0) return VOPL_ERR_P7_CONTENT_MODE;

  X509Ptr ownedCert;
  X509* cert = nullptr;
  if (const int rc = signerCertOf(rec, opts.defaultCert, ownedCert, cert); rc != 0) return rc;
  if ((opts.flags & kVoplP7VerifyCheckAlgs) != 0)
    if (const int rc = checkAlgorithms(p7, cert, kid, rec); rc != 0) return rc;
  if (const int rc = checkMode(mode, rec.contentLen > 0); rc != 0) return rc;

  // With no signed attributes, data is the caller's digest and is checked directly against the
  // signature using the parsed kid.
  if (digestGiven && rec.signedAttrs == nullptr) {
    if (kid != nullptr) *kid = rec.digestKid;
    return vopl_x509cert_verifyDigest(ops, cert, kid, data, dataLen, rec.signature, rec.signatureLen);
  }
  DataView signedData{};
  if (const int rc = settleData(rec, data, dataLen, signedData); rc != 0) return rc;
  if (rec.signedAttrs != nullptr) return verifyWithAttrs(ops, kid, opts, rec, cert, signedData);
  return vopl_x509cert_verifyData(ops, cert, opts.userId, kid, signedData.bytes, signedData.len, rec.signature,
                                  rec.signatureLen);
}

}  // namespace

// Orders attributes by their DER bytes, and when one is a prefix of the other the shorter sorts
// first; e.g. 30 01 AA before 30 01 AB gives -1, and 30 01 before 30 01 AA also gives -1.
int vopl_p7sign_compareAttrs(const X509_ATTRIBUTE* const* a, const X509_ATTRIBUTE* const* b) {
  const Bytes left = encodeAttribute(a != nullptr ? *a : nullptr);
  const Bytes right = encodeAttribute(b != nullptr ? *b : nullptr);
  const size_t common = std::min(left.size(), right.size());
  if (common > 0)
    if (const int c = std::memcmp(left.data(), right.data(), common); c != 0) return c < 0 ? -1 : 1;
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

int vopl_p7sign_decodeAttrs(const unsigned char* attrs, int attrsLen, STACK_OF(X509_ATTRIBUTE) * *out) {
  if (!vcore::checkArgsSilently().notNull(attrs).notNull(out).positive(attrsLen)) return VCORE_ERR_ARG;
  // The result is the number of elements inside the attributes TLV; a negative value is a decode
  // error code.
  const int count = vasn1_sequence_decode_getSize(attrs, attrsLen);
  if (count < 0) return count;
  // The stack is created with compareAttrs, so sk_X509_ATTRIBUTE_sort in encodeAttrsSet sorts in
  // DER byte order.
  AttributeStackPtr stack(sk_X509_ATTRIBUTE_new(&vopl_p7sign_compareAttrs));
  if (!stack) return VOPL_ERR_ATTRS_DECODE;
  for (int i = 0; i < count; ++i) {
    vasn1_item attr;
    if (const int rc = vasn1_sequence_decode_getTLV(attrs, attrsLen, i, 1, &attr); rc != 0) return rc;
    const unsigned char* p = attr.value;
    AttributePtr decoded(d2i_X509_ATTRIBUTE(nullptr, &p, attr.len));
    // Each element must be used up exactly by d2i, so trailing bytes inside an element are
    // rejected; on any failure the partly filled stack is released by its owner.
    if (!decoded || p != attr.value + attr.len) return VOPL_ERR_ATTRS_DECODE;
    if (sk_X509_ATTRIBUTE_push(stack.get(), decoded.get()) <= 0) return VOPL_ERR_ATTRS_DECODE;
    (void)decoded.release();
  }
  *out = stack.release();
  // A count of 0 returns an empty stack; verifySignedAttrs rejects that case.
  return count;
}

int vopl_p7sign_encodeAttrsSet(STACK_OF(X509_ATTRIBUTE) * attrs, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(attrs).notNull(out)) return VCORE_ERR_ARG;
  // Sorts the caller's stack in place, so the caller sees the new order afterwards.
  sk_X509_ATTRIBUTE_sort(attrs);
  const int count = sk_X509_ATTRIBUTE_num(attrs);
  std::vector<Bytes> encoded;
  encoded.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    unsigned char* der = nullptr;
    const int n = i2d_X509_ATTRIBUTE(sk_X509_ATTRIBUTE_value(attrs, i), &der);
    const OsslBytes<unsigned char> owner(der);
    if (n <= 0) {
      vopl_def_logOpensslErrors();
      return VOPL_ERR_ATTRS_ENCODE;
    }
    encoded.emplace_back(der, der + n);
  }
  // items point into encoded, which stays alive until the encode below finishes.
  SeqPtr seq(vasn1_seq_new(0));
  std::vector<vasn1_item> items(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Each attribute goes in as a raw TLV whose tag comes from its first DER byte, as rawItem does
    // in the encoder.
    items[i] = vasn1_item{encoded[i].data(), static_cast<int>(encoded[i].size()), 1, kKindUniversal, 0, encoded[i][0]};
    if (vasn1_seq_append(&items[i], seq.get()) != 0) return VOPL_ERR_ATTRS_ENCODE;
  }
  const int size = vasn1_seq_getEncodedSize(seq.get());
  if (size <= 0) return VOPL_ERR_ATTRS_ENCODE;
  VcorePtr<unsigned char> buffer(static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(size))));
  if (vasn1_seq_encode(seq.get(), buffer.get(), size) != size) return VOPL_ERR_ATTRS_ENCODE;
  *out = buffer.release();
  return size;
}

// Tries the sorted re-encoding first and, if that fails, the bytes as received, both retagged as
// SET; the second attempt's result is returned, and both may write *kid.
int vopl_p7sign_verifySignedAttrs(const vopl_keyops* ops, const unsigned char* attrs, int attrsLen, X509* cert,
                                  vopl_sm2_userId* userId, int* kid, const unsigned char* signature, int sigLen) {
  STACK_OF(X509_ATTRIBUTE)* decoded = nullptr;
  const int count = vopl_p7sign_decodeAttrs(attrs, attrsLen, &decoded);
  if (count < 0) return count;
  const AttributeStackPtr stack(decoded);
  if (count == 0) return VCORE_ERR_ARG;
  unsigned char* sorted = nullptr;
  const int sortedLen = vopl_p7sign_encodeAttrsSet(stack.get(), &sorted);
  if (sortedLen < 0) return sortedLen;
  const VcorePtr<unsigned char> sortedOwner(sorted);
  // RFC 5652 5.4: the signature covers the DER (sorted) SET OF, not the bytes as sent.
  if (verifyOver(ops, cert, userId, kid, retaggedAsSet(sorted, sortedLen), signature, sigLen) == 0) return 0;
  return verifyOver(ops, cert, userId, kid, retaggedAsSet(attrs, attrsLen), signature, sigLen);
}

int vopl_p7sign_verifyAttrsData(const vopl_keyops* ops, vopl_sm2_userId* userId, const unsigned char* signature,
                                int sigLen, X509* cert, int* kid, const unsigned char* data, int dataLen,
                                const unsigned char* attrs, int attrsLen) {
  if (!vcore::checkArgsSilently().notNull(cert).notNull(kid).notNull(data).notNull(attrs).notNull(signature))
    return VCORE_ERR_ARG;
  // Null pointers give VCORE_ERR_ARG, while non-positive lengths give a separate code,
  // VCORE_ERR_BUFFER_TOO_SMALL.
  if (!vcore::checkArgsSilently().positive(dataLen).positive(attrsLen).positive(sigLen))
    return VCORE_ERR_BUFFER_TOO_SMALL;
  if (const int rc = vopl_p7sign_verifySignedAttrs(ops, attrs, attrsLen, cert, userId, kid, signature, sigLen); rc != 0)
    return rc;
  // SM3-with-SM2 is hashed as plain SM3, and the caller sees *kid changed to SM3.
  if (*kid == VOPL_ALG_SM3_SM2) *kid = VOPL_ALG_SM3;
  // A negative length means the kid names no known digest, so the function stops before hashing.
  const int expectedLen = vopl_evp_digest_alg_kid2len(*kid);
  if (expectedLen < 0) return expectedLen;
  unsigned char digest[kMaxDigestLen];
  const int digestLen = vopl_evp_digest(*kid, data, dataLen, digest, sizeof digest);
  if (digestLen < 0) return digestLen;
  VcorePtr<unsigned char> md;
  const int mdLen = readMessageDigest(attrs, attrsLen, md);
  if (mdLen < 0) return mdLen;
  // A length mismatch is reported separately before any byte comparison.
  if (mdLen != digestLen) return VOPL_ERR_P7_DIGEST_LENGTH;
  if (sameBytes(md.get(), mdLen, digest, digestLen)) return 0;
  // Only SM3 gets a second try, with the Z-prefixed value written into the same buffer.
  if (*kid != VOPL_ALG_SM3) return VOPL_ERR_P7_DIGEST_VALUE;
  const int eLen = sm3WithZ(cert, userId, data, dataLen, digest);
  if (eLen < 0) return eLen;
  return sameBytes(md.get(), mdLen, digest, eLen) ? 0 : VOPL_ERR_P7_DIGEST_VALUE;
}

// Works like vopl_p7sign_verifyAttrsData, except that the caller's digest is compared with
// messageDigest as given, with no hashing and no SM3-with-Z retry.
int vopl_p7sign_verifyAttrsDigest(const vopl_keyops* ops, X509* cert, const unsigned char* signature, int sigLen,
                                  vopl_sm2_userId* userId, int* kid, const unsigned char* digest, int digestLen,
                                  const unsigned char* attrs, int attrsLen) {
  if (!vcore::checkArgsSilently().notNull(cert).notNull(kid).notNull(digest).notNull(attrs).notNull(signature))
    return VCORE_ERR_ARG;
  if (!vcore::checkArgsSilently().positive(digestLen).positive(attrsLen).positive(sigLen))
    return VCORE_ERR_BUFFER_TOO_SMALL;
  if (const int rc = vopl_p7sign_verifySignedAttrs(ops, attrs, attrsLen, cert, userId, kid, signature, sigLen); rc != 0)
    return rc;
  VcorePtr<unsigned char> md;
  const int mdLen = readMessageDigest(attrs, attrsLen, md);
  if (mdLen < 0) return mdLen;
  if (mdLen != digestLen) return VOPL_ERR_P7_DIGEST_LENGTH;
  return sameBytes(md.get(), mdLen, digest, digestLen) ? 0 : VOPL_ERR_P7_DIGEST_VALUE;
}

int vopl_p7sign_verify(const vopl_keyops* ops, int* kid, const vopl_p7sign_verifyOpts* opts, int mode, int dataLen,
                       const unsigned char* p7, int p7Len, const unsigned char* data) {
  if (!vcore::checkArgsSilently().notEmpty(p7, p7Len)) return VCORE_ERR_ARG;
  // A null opts acts as all-zero options: no flags, no default certificate, no user ID and no
  // signing-time output.
  const vopl_p7sign_verifyOpts options = opts != nullptr ? *opts : vopl_p7sign_verifyOpts{};
  // In digest mode the digest is required, and its absence gives VCORE_ERR_NOT_FOUND rather than
  // VCORE_ERR_ARG.
  if ((options.flags & kVoplP7VerifyDigest) != 0 && !vcore::checkArgsSilently().notEmpty(data, dataLen))
    return VCORE_ERR_NOT_FOUND;
  vopl::P7Input input;
  if (const int rc = input.open(p7, p7Len); rc != 0) return rc;
  return verifyParsed(ops, kid, options, mode, input, data, dataLen);
}

int vopl_p7sign_verifyByFlags(const vopl_keyops* ops, int* kid, int mode, int flags, const unsigned char* data,
                              int dataLen, const unsigned char* p7, int p7Len) {
  // Only the flags are set, so no default certificate is available and the signer certificate must
  // be embedded.
  vopl_p7sign_verifyOpts opts{};
  opts.flags = flags;
  return vopl_p7sign_verify(ops, kid, &opts, mode, dataLen, p7, p7Len, data);
}
