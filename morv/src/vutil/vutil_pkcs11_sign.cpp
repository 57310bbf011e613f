// Signing on a token: everything that can be decided without the token is checked first,
// then one session walks the steps open, log in, find the key, sign, and is closed on
// every path.
#include <cstring>
#include <span>
#include <vector>

#include "morv/vasn1_cert.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_digest.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_pkcs11.h"
#include "vutil/digest_info.h"
#include "vutil/rsa_signature.h"
#include "vutil/vutil_pkcs11_session.h"

namespace {

using vutil::pkcs11::ObjectSearch;
using vutil::pkcs11::Session;
using vutil::pkcs11::tokenWrote;

// Flag 0 means data is the message and the token hashes it; flag 1 means data is already a digest
// of digestKid.
constexpr int kHashFlagMessage = 0;
constexpr int kHashFlagDigest = 1;

// A signature covers the digest the caller names; a digest the token path cannot name is
// refused rather than signed with another one.
struct DigestRow {
  // The caller's digest algorithm id, compared with digestKid.
  int kid;
  // The combined hash-and-sign mechanism used when the token hashes the message itself.
  CK_MECHANISM_TYPE withRsa;
};
constexpr DigestRow kDigests[] = {
    {VOPL_ALG_MD5, CKM_MD5_RSA_PKCS},       {VOPL_ALG_SHA1, CKM_SHA1_RSA_PKCS},
    {VOPL_ALG_SHA256, CKM_SHA256_RSA_PKCS}, {VOPL_ALG_SHA384, CKM_SHA384_RSA_PKCS},
    {VOPL_ALG_SHA512, CKM_SHA512_RSA_PKCS},
};

// Linear search of kDigests; null for any kid outside the five rows, which prepareInput refuses.
const DigestRow* findDigest(int kid) {
  for (const auto& row : kDigests)
    if (row.kid == kid) return &row;
  return nullptr;
}

// What C_Sign receives, and with which mechanism.
struct SignInput {
  CK_MECHANISM_TYPE mechanism = 0;
  std::vector<uint8_t> digestInfo;  // owns the bytes when a digest was given
  std::span<const uint8_t> bytes;
};

// Holds references to the entry and the input, which must outlive the job; the session it owns is
// closed when the job goes, on success and failure alike.
struct SignJob {
  const vutil_pkcs11_entry& entry;
  const SignInput& input;
  size_t signatureLength;  // the modulus length: the only one a signature can have
  unsigned char* out;
  int outSize;
  Session session;
  CK_OBJECT_HANDLE key = 0;
  int signatureLen = 0;
};

// Checks run in a fixed order and the first failure is the one logged, e.g. a null entry is named
// even if data is null too. An idLen of 0 with a null id passes and later searches with an empty
// CKA_ID.
[[nodiscard]] int checkArguments(const vutil_pkcs11_entry* entry, const unsigned char* data, int len, int hashFlag,
                                 const unsigned char* out, int outSize) {
  if (entry == nullptr || data == nullptr || out == nullptr) {
    VCORE_LOG("%s arg %s is NULL", "vutil_pkcs11_sign", entry == nullptr ? "entry" : data == nullptr ? "data" : "out");
    return VCORE_ERR_ARG;
  }
  if (len < 1 || outSize < 1) {
    VCORE_LOG("%s arg %s is <= 0", "vutil_pkcs11_sign", len < 1 ? "len" : "outSize");
    return VCORE_ERR_ARG;
  }
  if (hashFlag != kHashFlagMessage && hashFlag != kHashFlagDigest) {
    VCORE_LOG("[PKCS11] hash flag %d is neither 0 nor 1", hashFlag);
    return VCORE_ERR_ARG;
  }
  if (entry->idLen < 0 || (entry->idLen > 0 && entry->id == nullptr)) {
    VCORE_LOG("%s arg %s is NULL", "vutil_pkcs11_sign", "entry->id");
    return VCORE_ERR_ARG;
  }
  return 0;
}

// Sets module as an out value; C_SignInit and C_Sign are optional entry points that may be null
// for a loaded module, so they are tested here before any session opens.
[[nodiscard]] int checkModule(const vutil_pkcs11_entry& entry, const vutil_pkcs11_module*& module) {
  module = vutil_pkcs11_module_findById(entry.moduleId);
  if (module == nullptr) {
    VCORE_LOG("[PKCS11] no module with id %d", entry.moduleId);
    return VUTIL_ERR_P11_NO_MODULE;
  }
  if (module->funcs.C_SignInit == nullptr || module->funcs.C_Sign == nullptr) {
    VCORE_LOG("[PKCS11] sign functions not supported");
    return VUTIL_ERR_P11_NO_SIGN_FUNCS;
  }
  return 0;
}

// Only RSA certificates pass; SM2 gets its own error code, every other key type a general one.
[[nodiscard]] int checkKeyType(const vutil_pkcs11_entry& entry) {
  const int keyType = vasn1_cert_getKeyType(entry.cert, entry.certLen);
  if (keyType == VOPL_ALG_RSA) return 0;
  if (keyType == VOPL_ALG_SM2) {
    VCORE_LOG("[PKCS11] sm2 cert not supported");
    return VUTIL_ERR_P11_SM2;
  }
  VCORE_LOG("[PKCS11] cert key type %d not supported", keyType);
  return VUTIL_ERR_P11_KEY_TYPE;
}

// Message case: SHA-256 picks CKM_SHA256_RSA_PKCS and the token hashes the caller's bytes. Digest
// case: the bytes must be exactly vopl_digest_kid2len(kid) long, are wrapped in a DigestInfo, and
// signed with plain CKM_RSA_PKCS.
[[nodiscard]] int prepareInput(int hashFlag, int kid, std::span<const uint8_t> data, SignInput& input) {
  const DigestRow* digest = findDigest(kid);
  if (digest == nullptr) {
    VCORE_LOG("[PKCS11] digest algorithm %d not supported", kid);
    return VCORE_ERR_ARG;
  }
  if (hashFlag == kHashFlagMessage) {
    input.mechanism = digest->withRsa;
    input.bytes = data;
    return 0;
  }
  if (static_cast<int>(data.size()) != vopl_digest_kid2len(kid)) {
    VCORE_LOG("[PKCS11] a digest of %zu bytes is not one of algorithm %d", data.size(), kid);
    return VCORE_ERR_ARG;
  }
  if (!vutil::encodeDigestInfo(kid, data, input.digestInfo)) {
    VCORE_LOG("[PKCS11] DigestInfo of algorithm %d does not encode", kid);
    return VCORE_ERR_ARG;
  }
  input.mechanism = CKM_RSA_PKCS;
  input.bytes = input.digestInfo;
  return 0;
}

// --- the session's steps ------------------------------------------------------------------

int openSession(SignJob& job) {
  // The session gets its slot from the entry; a failure is already logged by Session::open.
  return job.session.open(job.entry.slotId) == CKR_OK ? 0 : VUTIL_ERR_P11_OPEN_SESSION;
}

// A user already logged in on the token counts as success, so a second signing in the same login
// state still goes through.
int logIn(SignJob& job) {
  // The PIN field may be full without a terminator; its length never runs past it.
  auto* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(job.entry.pin));
  const CK_ULONG pinLen = strnlen(job.entry.pin, sizeof job.entry.pin);
  const CK_RV rv = job.session.funcs().C_Login(job.session.handle(), CKU_USER, pin, pinLen);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return 0;
  VCORE_LOG("[PKCS11] c_login failed %8lX", rv);
  return VUTIL_ERR_P11_LOGIN;
}

// Reads CKA_SIGN into one byte. It counts only when the token reports exactly one byte written and
// that byte is CK_TRUE; an unavailable or longer reported length gives false.
[[nodiscard]] bool canSign(const Session& session, CK_OBJECT_HANDLE key) {
  CK_BBOOL sign = CK_FALSE;
  CK_ATTRIBUTE templ = {CKA_SIGN, &sign, sizeof sign};
  const CK_RV rv = session.funcs().C_GetAttributeValue(session.handle(), key, &templ, 1);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_getAttributeValue data failed %8lX", rv);
    return false;
  }
  base::ByteReader value;
  uint8_t flag = 0;
  return tokenWrote(&sign, sizeof sign, templ.ulValueLen, value) && value.u8(flag) && value.atEnd() &&
         flag == CK_TRUE;
}

// Searches for private keys stored on the token whose CKA_ID equals the entry's id and takes the
// first one that may sign. The search is finalized by ObjectSearch when this returns, before the
// session closes.
int findSigningKey(SignJob& job) {
  ObjectSearch search(job.session, "[PKCS11] c_findObjectsFinal private key failed");
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                          {CKA_TOKEN, &onToken, sizeof onToken},
                          {CKA_ID, job.entry.id, static_cast<CK_ULONG>(job.entry.idLen)}};
  if (const CK_RV rv = search.start(templ, 3); rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_findObjectsInit private key failed %8lX", rv);
    return VUTIL_ERR_P11_FIND_KEY;
  }
  CK_OBJECT_HANDLE key = 0;
  while (search.next(key)) {
    if (!canSign(job.session, key)) continue;
    job.key = key;
    return 0;
  }
  VCORE_LOG("[PKCS11] no private key with the certificate's id can sign");
  return VUTIL_ERR_P11_NO_KEY;
}

int initSign(SignJob& job) {
  // The mechanisms chosen in prepareInput take no parameter, so none is passed.
  CK_MECHANISM mechanism = {job.input.mechanism, nullptr, 0};
  const CK_RV rv = job.session.funcs().C_SignInit(job.session.handle(), &mechanism, job.key);
  if (rv == CKR_OK) return 0;
  VCORE_LOG("[PKCS11] c_signInit failed %8lX", rv);
  return VUTIL_ERR_P11_SIGN_INIT;
}

// written starts as the output capacity and comes back as the length the token reports. It must
// lie within out and equal the modulus length, e.g. 256 for a 2048-bit key, so an outSize below
// that never succeeds.
int signOnToken(SignJob& job) {
  // Cryptoki takes the input as non-const; a token only reads it.
  auto* in = const_cast<CK_BYTE*>(job.input.bytes.data());
  CK_ULONG written = static_cast<CK_ULONG>(job.outSize);
  const CK_RV rv = job.session.funcs().C_Sign(job.session.handle(), in, job.input.bytes.size(), job.out, &written);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_sign failed %8lX", rv);
    return VUTIL_ERR_P11_SIGN;
  }
  base::ByteReader signature;
  if (!tokenWrote(job.out, static_cast<size_t>(job.outSize), written, signature)) {
    VCORE_LOG("[PKCS11] c_sign reported %lu bytes for an output of %d", written, job.outSize);
    return VUTIL_ERR_P11_SIGN;
  }
  if (signature.remaining() != job.signatureLength) {
    VCORE_LOG("[PKCS11] c_sign gave %lu bytes, not a signature of %zu", written, job.signatureLength);
    return VUTIL_ERR_P11_SIGN;
  }
  job.signatureLen = static_cast<int>(signature.remaining());
  return 0;
}

using SignStep = int (*)(SignJob&);
// The order is required: each step uses what the one before left in the job, namely the session
// handle, the login, then the key.
constexpr SignStep kSignSteps[] = {openSession, logIn, findSigningKey, initSign, signOnToken};

}  // namespace

// Returns the signature length on success or a negative error code. Checks that need no token run
// before any session opens. out is zeroed at the start and again on any step failure, so it never
// keeps a partial signature.
int vutil_pkcs11_sign(const vutil_pkcs11_entry* entry, const unsigned char* data, int len, int hashFlag,
                      int digestKid, unsigned char* out, int outSize) {
  if (const int rc = checkArguments(entry, data, len, hashFlag, out, outSize); rc < 0) return rc;
  std::memset(out, 0, static_cast<size_t>(outSize));
  const vutil_pkcs11_module* module = nullptr;
  if (const int rc = checkModule(*entry, module); rc < 0) return rc;
  if (const int rc = checkKeyType(*entry); rc < 0) return rc;
  const size_t signatureLength = vutil::rsaSignatureLength(entry->cert, entry->certLen);
  if (signatureLength == 0) {
    VCORE_LOG("[PKCS11] the certificate's RSA key is unreadable");
    return VUTIL_ERR_P11_KEY_TYPE;
  }
  SignInput input;
  const std::span<const uint8_t> message(data, static_cast<size_t>(len));
  if (const int rc = prepareInput(hashFlag, digestKid, message, input); rc < 0) return rc;

  // The session refers to the funcs inside the module record in the list, so the module must stay
  // loaded for the whole call.
  SignJob job{*entry, input, signatureLength, out, outSize, Session(module->funcs)};
  for (const SignStep step : kSignSteps)
    if (const int rc = step(job); rc < 0) {
      std::memset(out, 0, static_cast<size_t>(outSize));
      return rc;
    }
  return job.signatureLen;
}

int vutil_pkcs11_signData(const vutil_pkcs11_entry* entry, const unsigned char* data, int len, int digestKid,
                          unsigned char* out, int outSize) {
  return vutil_pkcs11_sign(entry, data, len, kHashFlagMessage, digestKid, out, outSize);
}

int vutil_pkcs11_signHash(const vutil_pkcs11_entry* entry, const unsigned char* digest, int len, int digestKid,
                          unsigned char* out, int outSize) {
  return vutil_pkcs11_sign(entry, digest, len, kHashFlagDigest, digestKid, out, outSize);
}
