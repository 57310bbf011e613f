// The user-PIN check and signing on the token.
//
// RSA: the token's SKF_RSASignData pads what it is given with PKCS#1 v1.5 type 1, so it is
// given the DER DigestInfo of the digest, as a verifier (RFC 8017 section 9.2) rebuilds it.
// ECC: the token signs e (for data, SM3 over Z of the container's key and the default signer
// id); its fixed-width r and s become the minimal DER that OpenSSL's d2i_ECDSA_SIG accepts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vcore/arg_check.h"
#include "morv/vasn1_item.h"
#include "base/byte_reader.h"
#include "base/secure_buffer.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_evp_digest.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_sign.h"
#include "vutil/digest_info.h"
#include "vutil/rsa_signature.h"
#include "vutil/skf_handles.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vutil::skf::CloseContext;
using vutil::skf::HandleKind;
using vutil::skf::ScopedHandle;

// The size of the buffers the token writes digests, public keys and signatures into.
constexpr ULONG kTokenBufferSize = 1024;
// SM2 works on 256-bit numbers: e, r and s.
constexpr size_t kSm2NumberSize = 32;

struct SignRequest {
  std::span<const uint8_t> data;
  bool isHash;
  int kid;
};

// --- the PIN ------------------------------------------------------------------------------

bool isUsablePin(const char* pin) {
  if (pin == nullptr) return false;
  const size_t length = strnlen(pin, kVutilSkfPinSize);
  return length > 0 && length < kVutilSkfPinSize;
}

// Presents pin on the entry's open application; the token's retry count goes to *retryCount.
int presentPin(const vutil_skf_funcs& funcs, vutil_skf_entry& entry, const char* pin, int* retryCount) {
  // The standard's PIN argument is not const; the token gets a copy that is wiped after.
  base::SecureBuffer copy(pin, std::strlen(pin) + 1);
  ULONG retry = 0;
  const ULONG rv = funcs.SKF_VerifyPIN(entry.hApp, USER_TYPE, reinterpret_cast<LPSTR>(copy.data()), &retry);
  if (rv == SAR_OK) return 0;
  const int left = static_cast<int>(std::min<ULONG>(retry, INT32_MAX));
  VCORE_LOG("skf_verifyPin %s failed %8x, left retry %d", entry.conName, rv, left);
  if (retryCount != nullptr) *retryCount = left;
  return rv == SAR_PIN_LOCKED ? VUTIL_ERR_SKF_PIN_LOCKED : VUTIL_ERR_SKF_PIN_WRONG;
}

// --- argument checks ------------------------------------------------------------------------

// The token digests only SHA-1 and SHA-256 for RSA; 0 for any other id (the host digests
// those, see rsaValue).
ULONG tokenDigestFor(int kid) {
  switch (kid) {
    case VOPL_ALG_SHA1:
      return SGD_SHA1;
    case VOPL_ALG_SHA256:
      return SGD_SHA256;
    default:
      return 0;
  }
}

// The digests RSA signs with: MD5, SHA-1, SHA-256, SHA-512, SHA-384 (101-105).
bool isRsaHashKid(int kid) { return kid >= VOPL_ALG_MD5 && kid <= VOPL_ALG_SHA384; }

// 0 when the request can be signed by a container of the entry's type.
int checkRequest(const vutil_skf_entry& entry, const SignRequest& request) {
  if (entry.conType == static_cast<int>(SKF_CONTAINER_ECC)) {
    if (request.isHash && request.data.size() > kSm2NumberSize) {
      VCORE_LOG("%s hash of %zu bytes is longer than %zu", "vutil_skf_signCore", request.data.size(), kSm2NumberSize);
      return VCORE_ERR_ARG;
    }
    return 0;
  }
  if (!isRsaHashKid(request.kid)) {
    VCORE_LOG("%s digest id %d not supported for RSA", "vutil_skf_signCore", request.kid);
    return VCORE_ERR_ARG;
  }
  if (request.isHash && static_cast<int>(request.data.size()) != vopl_evp_digest_alg_kid2len(request.kid)) {
    VCORE_LOG("%s hash of %zu bytes is not a digest of id %d", "vutil_skf_signCore", request.data.size(), request.kid);
    return VCORE_ERR_ARG;
  }
  return 0;
}

// --- the value to sign ------------------------------------------------------------------------

// The DigestInfo of the digest; -10002 for an id or length it cannot name.
int encodeDigestInfo(int kid, std::span<const uint8_t> digest, Bytes& out) {
  return vutil::encodeDigestInfo(kid, digest, out) ? 0 : VCORE_ERR_ARG;
}

// The container's signature public key, read from the bytes the token says it wrote.
int exportSignPublicKey(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, ECCPUBLICKEYBLOB& blob) {
  std::array<uint8_t, kTokenBufferSize> buffer{};
  ULONG written = kTokenBufferSize;
  const ULONG rv = funcs.SKF_ExportPublicKey(entry.hCon, TRUE, buffer.data(), &written);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_exportPublicKey %s failed %8x", entry.conName, rv);
    return VUTIL_ERR_SKF_EXPORT_PUBLIC_KEY;
  }
  base::ByteReader reply(buffer.data(), std::min<size_t>(written, buffer.size()));
  if (written > buffer.size() || !reply.copy(sizeof blob, &blob)) {
    VCORE_LOG("skf_exportPublicKey %s gave %u bytes, not an ECC public key blob", entry.conName,
              static_cast<unsigned>(written));
    return VUTIL_ERR_SKF_EXPORT_PUBLIC_KEY;
  }
  return 0;
}

// The token's digest of data: algorithm alg, with the SM2 preprocessing when a public key
// is given. The hash handle is closed on every path.
int tokenDigest(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, ULONG alg, ECCPUBLICKEYBLOB* publicKey,
                size_t expectedLength, std::span<const uint8_t> data, Bytes& digest) {
  std::array<unsigned char, kVoplSm2DefaultIdLen> id;
  std::memcpy(id.data(), kVoplSm2DefaultId, id.size());
  const ULONG idLength = publicKey != nullptr ? static_cast<ULONG>(id.size()) : 0;
  ScopedHandle hash(funcs, HandleKind::Hash, entry.conName, CloseContext::Entry);
  ULONG rv = funcs.SKF_DigestInit(entry.hDev, alg, publicKey, publicKey != nullptr ? id.data() : nullptr, idLength,
                                  hash.receive());
  if (rv != SAR_OK) {
    hash.forget();
    VCORE_LOG("skf_digestInit %s failed %8x", entry.conName, rv);
    return VUTIL_ERR_SKF_DIGEST_INIT;
  }
  std::array<uint8_t, kTokenBufferSize> buffer{};
  ULONG written = kTokenBufferSize;
  // The standard's input buffers are not const; the token only reads them.
  rv = funcs.SKF_Digest(hash.get(), const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), buffer.data(),
                        &written);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_digest %s failed %8x", entry.conName, rv);
    return VUTIL_ERR_SKF_DIGEST;
  }
  base::ByteReader reply(buffer.data(), std::min<size_t>(written, buffer.size()));
  base::ByteReader value;
  if (written != expectedLength || !reply.bytes(expectedLength, value)) {
    VCORE_LOG("skf_digest %s gave %u bytes, expected %zu", entry.conName, static_cast<unsigned>(written),
              expectedLength);
    return VUTIL_ERR_SKF_DIGEST;
  }
  digest.assign(value.span().begin(), value.span().end());
  return 0;
}

// A digest the token has no algorithm for is made here; the token then signs its DigestInfo
// exactly as it does for a hash the caller gives.
int hostDigest(const SignRequest& request, Bytes& digest) {
  digest.assign(static_cast<size_t>(vopl_evp_digest_alg_kid2len(request.kid)), 0);
  const int length = vopl_evp_digest(request.kid, request.data.data(), static_cast<int>(request.data.size()),
                                     digest.data(), static_cast<int>(digest.size()));
  if (length != static_cast<int>(digest.size())) {
    VCORE_LOG("%s digest id %d over the data failed %d", "vutil_skf_signCore", request.kid, length);
    return VUTIL_ERR_SKF_DIGEST;
  }
  return 0;
}

int rsaValue(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, const SignRequest& request, Bytes& value) {
  if (request.isHash) return encodeDigestInfo(request.kid, request.data, value);
  Bytes digest;
  const ULONG tokenAlg = tokenDigestFor(request.kid);
  const size_t length = static_cast<size_t>(vopl_evp_digest_alg_kid2len(request.kid));
  const int rc = tokenAlg == 0 ? hostDigest(request, digest)
                               : tokenDigest(funcs, entry, tokenAlg, nullptr, length, request.data, digest);
  if (rc != 0) return rc;
  return encodeDigestInfo(request.kid, digest, value);
}

int eccValue(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, const SignRequest& request, Bytes& value) {
  if (request.isHash) {
    value.assign(request.data.begin(), request.data.end());
    return 0;
  }
  ECCPUBLICKEYBLOB publicKey{};
  if (const int rc = exportSignPublicKey(funcs, entry, publicKey)) return rc;
  return tokenDigest(funcs, entry, SGD_SM3, &publicKey, kSm2NumberSize, request.data, value);
}

// --- signatures -----------------------------------------------------------------------------

int signFailureCode(ULONG rv) { return rv == SAR_USER_NOT_LOGGED_IN ? VUTIL_ERR_SKF_NOT_LOGGED_IN : VUTIL_ERR_SKF_SIGN; }

int signRsa(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, Bytes& value, unsigned char* out,
            int outSize) {
  std::array<uint8_t, kTokenBufferSize> signature{};
  ULONG written = kTokenBufferSize;
  const ULONG rv =
      funcs.SKF_RSASignData(entry.hCon, value.data(), static_cast<ULONG>(value.size()), signature.data(), &written);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_rsaSignData %s failed %8x", entry.conName, rv);
    return signFailureCode(rv);
  }
  if (written > signature.size() || written > static_cast<ULONG>(outSize)) {
    VCORE_LOG("skf_rsaSignData %s signature of %u bytes does not fit %d", entry.conName,
              static_cast<unsigned>(written), outSize);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  const size_t expected = vutil::rsaSignatureLength(entry.cert, entry.certLen);
  if (written != expected) {
    VCORE_LOG("skf_rsaSignData %s gave %u bytes, not a signature of %zu", entry.conName,
              static_cast<unsigned>(written), expected);
    return VUTIL_ERR_SKF_SIGN;
  }
  std::memcpy(out, signature.data(), written);
  return static_cast<int>(written);
}

// A number of the standard's 64-byte blob fields: right-aligned, and 256 bits for SM2.
bool readSm2Number(const BYTE (&field)[ECC_MAX_XCOORDINATE_BITS_LEN / 8], uint8_t* out) {
  base::ByteReader reader(field, sizeof field);
  base::ByteReader high;
  if (!reader.bytes(sizeof field - kSm2NumberSize, high) || !reader.copy(kSm2NumberSize, out)) return false;
  return std::all_of(high.span().begin(), high.span().end(), [](uint8_t b) { return b == 0; });
}

int signEcc(const vutil_skf_funcs& funcs, const vutil_skf_entry& entry, Bytes& value, unsigned char* out,
            int outSize) {
  ECCSIGNATUREBLOB blob{};
  const ULONG rv = funcs.SKF_ECCSignData(entry.hCon, value.data(), static_cast<ULONG>(value.size()), &blob);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_eccSignData %s failed %8x", entry.conName, rv);
    return signFailureCode(rv);
  }
  std::array<uint8_t, kVoplSm2RawSigLen> raw{};
  if (!readSm2Number(blob.r, raw.data()) || !readSm2Number(blob.s, raw.data() + kSm2NumberSize)) {
    VCORE_LOG("skf_eccSignData %s gave r or s wider than 256 bits", entry.conName);
    return VUTIL_ERR_SKF_SIGN;
  }
  const int length = vopl_sm2sig_rawToDer(raw.data(), out, outSize);
  if (length == VCORE_ERR_BUFFER_TOO_SMALL) return length;
  if (length < 0) {
    VCORE_LOG("skf_eccSignData %s gave an unusable signature (%d)", entry.conName, length);
    return VUTIL_ERR_SKF_SIGN;
  }
  return length;
}

// Everything after the entry is open; a negative result leaves the caller to close it.
int signOnOpenEntry(const vutil_skf_funcs& funcs, vutil_skf_entry& entry, const char* pin,
                    const SignRequest& request, unsigned char* out, int outSize) {
  if (pin != nullptr && pin[0] != '\0') {
    if (const int rc = presentPin(funcs, entry, pin, nullptr)) return rc;
  }
  const bool isRsa = entry.conType == static_cast<int>(SKF_CONTAINER_RSA);
  Bytes value;
  if (const int rc = isRsa ? rsaValue(funcs, entry, request, value) : eccValue(funcs, entry, request, value)) return rc;
  return isRsa ? signRsa(funcs, entry, value, out, outSize) : signEcc(funcs, entry, value, out, outSize);
}

// The checks sign and signHash share with signCore.
int checkSignArguments(const char* func, const unsigned char* data, int len, const unsigned char* out, int outSize) {
  if (data == nullptr || out == nullptr) {
    VCORE_LOG("%s arg %s is NULL", func, data == nullptr ? "data" : "out");
    return VCORE_ERR_ARG;
  }
  if (len <= 0 || outSize <= 0) {
    VCORE_LOG("%s arg %s is <= 0", func, len <= 0 ? "len" : "outSize");
    return VCORE_ERR_ARG;
  }
  return 0;
}

}  // namespace

int vutil_skf_verifyPin(vutil_skf_entry* entry, int* retryCount) {
  if (!vcore::checkArgs(__func__).notNull(entry, "entry") ||
      !vcore::checkArgs(__func__).require(isUsablePin(entry->pin), vcore::ArgFault::kNullOrEmpty, "entry->pin"))
    return VCORE_ERR_ARG;
  const vutil_skf_module* module = vutil_skf_module_findById(entry->moduleId);
  if (module == nullptr) return VUTIL_ERR_SKF_MODULE_ID;
  if (const int rc = vutil_skf_entry_open(entry)) return rc;
  const int rc = presentPin(module->funcs, *entry, entry->pin, retryCount);
  if (rc != 0) vutil_skf_entry_close(entry);
  return rc;
}

int vutil_skf_signCore(const char* pin, vutil_skf_entry* entry, const unsigned char* data, int len, int hashFlag,
                       int kid, unsigned char* out, int outSize) {
  if (const int rc = vutil_skf_entry_check(entry)) return rc;
  if (const int rc = checkSignArguments(__func__, data, len, out, outSize)) return rc;
  if (hashFlag != 0 && hashFlag != 1) {
    VCORE_LOG("%s arg %s is %d", __func__, "hashFlag", hashFlag);
    return VCORE_ERR_ARG;
  }
  if (pin != nullptr && pin[0] != '\0' && !isUsablePin(pin)) {
    VCORE_LOG("%s arg %s is longer than %d", __func__, "pin", kVutilSkfPinSize - 1);
    return VCORE_ERR_ARG;
  }
  const SignRequest request{{data, static_cast<size_t>(len)}, hashFlag == 1, kid};
  if (const int rc = checkRequest(*entry, request)) return rc;
  std::memset(out, 0, static_cast<size_t>(outSize));

  const vutil_skf_module* module = vutil_skf_module_findById(entry->moduleId);
  if (module == nullptr) return VUTIL_ERR_SKF_MODULE_ID;
  if (const int rc = vutil_skf_entry_open(entry)) return rc;
  const int result = signOnOpenEntry(module->funcs, *entry, pin, request, out, outSize);
  if (result < 0) vutil_skf_entry_close(entry);
  return result;
}

int vutil_skf_sign(vutil_skf_entry* entry, const unsigned char* data, int len, int kid, unsigned char* out,
                   int outSize) {
  if (const int rc = vutil_skf_entry_check(entry)) return rc;
  if (const int rc = checkSignArguments(__func__, data, len, out, outSize)) return rc;
  return vutil_skf_signCore(entry->pin, entry, data, len, 0, kid, out, outSize);
}

int vutil_skf_signHash(vutil_skf_entry* entry, const unsigned char* digest, int len, int kid, unsigned char* out,
                       int outSize) {
  if (const int rc = vutil_skf_entry_check(entry)) return rc;
  if (const int rc = checkSignArguments(__func__, digest, len, out, outSize)) return rc;
  return vutil_skf_signCore(entry->pin, entry, digest, len, 1, kid, out, outSize);
}
