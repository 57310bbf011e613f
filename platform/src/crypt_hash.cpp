// Hashes and signatures of the software CSPs.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "capi_call.h"
#include "crypt_objects.h"
#include "crypt_provider.h"

namespace platform::capi {
namespace {

using MdCtxPtr = base::COwned<EVP_MD_CTX, &EVP_MD_CTX_free>;
using PkeyCtxPtr = base::COwned<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using BnPtr = base::COwned<BIGNUM, &BN_free>;
using GroupPtr = base::COwned<EC_GROUP, &EC_GROUP_free>;
using SigPtr = base::COwned<ECDSA_SIG, &ECDSA_SIG_free>;

// GM/T 0009's default signer id.
constexpr char kSm2DefaultId[] = "1234567812345678";
// Bytes in one SM2 coordinate or signature half: the curve works with 256-bit values, so x, y, r
// and s are each padded to 32 bytes.
constexpr size_t kSm2Half = 32;

// State behind one HCRYPTHASH. It holds copies of what it needs from its provider, the running
// digest context, and the final value once finish or CryptSetHashParam fixes it. Once finished is
// true, no more data can go in.
struct HashObject {
  const SoftwareCsp* csp = nullptr;
  bool hasContainer = false;
  std::filesystem::path folder;
  ALG_ID algorithm = 0;
  const EVP_MD* md = nullptr;
  MdCtxPtr context;
  std::vector<uint8_t> value;
  bool finished = false;
  bool valueSet = false;       // set through HP_HASHVAL rather than computed
  std::vector<uint8_t> point;  // SM3: the public point (x || y) whose Z went in first
  PkeyPtr comparedKey;         // the provider's, as the hash was created
  DWORD comparedKeySpec = 0;
};

// The handle is the object's address, recorded when it is created. A handle missing from the table
// is refused by findHash rather than dereferenced.
std::unordered_map<HCRYPTHASH, std::unique_ptr<HashObject>>& hashes() {
  // Never destroyed, so that objects still open at exit do not outlive it.
  static auto& table = *new std::unordered_map<HCRYPTHASH, std::unique_ptr<HashObject>>;
  return table;
}

HashObject* findHash(HCRYPTHASH handle) {
  const auto it = hashes().find(handle);
  return it == hashes().end() ? nullptr : it->second.get();
}

// Maps CryptoAPI hash ids to OpenSSL digests; any other id gives null, which startHash turns into
// a failure.
const EVP_MD* digestOf(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
    case CALG_SM3:
      return EVP_sm3();
    default:
      return nullptr;
  }
}

// OpenSSL's reasons are not the caller's business; its queue is left empty.
DWORD opensslFailure() {
  ERR_clear_error();
  return NTE_FAIL;
}

// Writes the public point's affine x then y as 32-byte big-endian halves, failing if a coordinate
// does not fit. The BnPtr owners take whatever the two calls returned, so both BIGNUMs are freed
// even when only the first call succeeded. point is written only on success.
DWORD publicPoint(EVP_PKEY* key, std::vector<uint8_t>& point) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  const BnPtr ownX(x), ownY(y);
  std::vector<uint8_t> out(2 * kSm2Half);
  if (!got || BN_bn2binpad(x, out.data(), kSm2Half) < 0 || BN_bn2binpad(y, out.data() + kSm2Half, kSm2Half) < 0)
    return opensslFailure();
  point = std::move(out);
  return ERROR_SUCCESS;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) over the SM2 curve (GM/T 0003.2).
DWORD sm2Z(const std::vector<uint8_t>& point, std::array<uint8_t, 32>& z) {
  const GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  const BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (!group || !p || !a || !b || !gx || !gy ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(), nullptr) !=
          1)
    return opensslFailure();
  // ENTL is the id's length in bits: 16 characters times 8 gives 128, written as the bytes 0x00
  // 0x80. sizeof counts the terminating NUL, hence the -1.
  const size_t idBits = (sizeof kSm2DefaultId - 1) * 8;
  std::vector<uint8_t> input{static_cast<uint8_t>(idBits >> 8), static_cast<uint8_t>(idBits & 0xFF)};
  input.insert(input.end(), kSm2DefaultId, kSm2DefaultId + sizeof kSm2DefaultId - 1);
  // a, b and the generator's coordinates come from OpenSSL's SM2 group, each padded to 32 bytes,
  // followed by the key's x and y.
  for (const BIGNUM* n : {a.get(), b.get(), gx.get(), gy.get()}) {
    uint8_t field[kSm2Half];
    if (BN_bn2binpad(n, field, sizeof field) < 0) return opensslFailure();
    input.insert(input.end(), field, field + sizeof field);
  }
  input.insert(input.end(), point.begin(), point.end());
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), z.data(), &length, EVP_sm3(), nullptr) != 1 || length != z.size())
    return opensslFailure();
  return ERROR_SUCCESS;
}

// The container's SM2 key for the hash: the signature key, else the exchange key.
DWORD containerSm2Key(const std::filesystem::path& folder, PkeyPtr& key) {
  // Only NTE_NO_KEY falls through to the exchange key; any other failure reading the signature key
  // is returned as it is.
  const DWORD status = readContainerKey(folder, AT_SIGNATURE, KeyFamily::Sm2, key);
  if (status != NTE_NO_KEY) return status;
  return readContainerKey(folder, AT_KEYEXCHANGE, KeyFamily::Sm2, key);
}

// Copies the provider's CSP, container flag, folder and compared key into the hash, then starts
// the digest. An SM3 hash also needs a container holding an SM2 key: Z over that key's public
// point goes into the digest first. The point is kept so that sign can check it signs with the
// same key.
DWORD startHash(const ProviderObject& provider, ALG_ID algorithm, HashObject& hash) {
  hash.csp = provider.csp;
  hash.hasContainer = provider.hasContainer;
  hash.folder = provider.folder;
  // If up_ref fails, the hash simply has no compared key, and sign reads the key from the
  // container instead.
  if (provider.comparedKey && EVP_PKEY_up_ref(provider.comparedKey.get()) == 1) {
    hash.comparedKey.reset(provider.comparedKey.get());
    hash.comparedKeySpec = provider.comparedKeySpec;
  }
  hash.algorithm = algorithm;
  hash.md = digestOf(algorithm);
  hash.context.reset(EVP_MD_CTX_new());
  // CryptCreateHash has already refused algorithms the CSP does not list, so a null md here fails
  // with NTE_FAIL.
  if (hash.md == nullptr || !hash.context || EVP_DigestInit_ex(hash.context.get(), hash.md, nullptr) != 1)
    return opensslFailure();
  if (algorithm != CALG_SM3) return ERROR_SUCCESS;
  // A provider opened without a container cannot create an SM3 hash, because Z needs the
  // container's key up front.
  if (!provider.hasContainer) return NTE_NO_KEY;
  PkeyPtr key;
  std::array<uint8_t, 32> z;
  if (const DWORD status = containerSm2Key(provider.folder, key); status != ERROR_SUCCESS) return status;
  if (const DWORD status = publicPoint(key.get(), hash.point); status != ERROR_SUCCESS) return status;
  if (const DWORD status = sm2Z(hash.point, z); status != ERROR_SUCCESS) return status;
  return EVP_DigestUpdate(hash.context.get(), z.data(), z.size()) == 1 ? ERROR_SUCCESS : opensslFailure();
}

// Finalises the digest only once. Later calls, and hashes whose value was set through HP_HASHVAL,
// keep the stored value. After this the context takes no more data, which is why CryptHashData
// refuses a finished hash.
DWORD finish(HashObject& hash) {
  if (hash.finished) return ERROR_SUCCESS;
  std::vector<uint8_t> value(static_cast<size_t>(EVP_MD_get_size(hash.md)));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(hash.context.get(), value.data(), &length) != 1 || length != value.size())
    return opensslFailure();
  hash.value = std::move(value);
  hash.finished = true;
  return ERROR_SUCCESS;
}

// Passes the DWORD's bytes to copyOut in host byte order.
DWORD dwordOut(DWORD value, BYTE* data, DWORD* size) {
  uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return copyOut(bytes, data, size);
}

// PKCS#1 v1.5 over the DigestInfo of the hash, little-endian as CryptoAPI gives it.
DWORD signRsa(EVP_PKEY* key, const HashObject& hash, std::vector<uint8_t>& signature) {
  const PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  // A signature shorter than the modulus size is refused rather than padded.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = out.size();
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), hash.md) != 1 ||
      EVP_PKEY_sign(context.get(), out.data(), &length, hash.value.data(), hash.value.size()) != 1 ||
      length != out.size())
    return opensslFailure();
  // OpenSSL writes the signature big-endian; reversing the whole buffer gives the little-endian
  // order CryptoAPI returns.
  std::reverse(out.begin(), out.end());
  signature = std::move(out);
  return ERROR_SUCCESS;
}

// r then s, 32 bytes each, each little-endian.
DWORD signSm2(EVP_PKEY* key, const HashObject& hash, std::vector<uint8_t>& signature) {
  const PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  // The finished value, with Z already hashed in by startHash, is signed as given with no digest
  // set on the context. OpenSSL returns a DER SEQUENCE of r and s, which is decoded and padded to
  // 32 bytes per half.
  std::vector<uint8_t> der(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = der.size();
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), der.data(), &length, hash.value.data(), hash.value.size()) != 1)
    return opensslFailure();
  const unsigned char* p = der.data();
  const SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  std::vector<uint8_t> out(2 * kSm2Half);
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kSm2Half) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kSm2Half, kSm2Half) < 0)
    return opensslFailure();
  // Each half is reversed on its own, so r stays first and s second.
  std::reverse(out.begin(), out.begin() + kSm2Half);
  std::reverse(out.begin() + kSm2Half, out.end());
  signature = std::move(out);
  return ERROR_SUCCESS;
}

// Uses the provider's compared key when its key spec matches, otherwise the container's key for
// that spec. A size query or short buffer returns before the hash is finished, so data can still
// be hashed after one.
DWORD sign(HashObject& hash, DWORD keySpec, BYTE* out, DWORD* size) {
  if (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE) return NTE_BAD_KEY;
  if (!hash.hasContainer) return NTE_NO_KEY;
  PkeyPtr key;
  if (hash.comparedKey && hash.comparedKeySpec == keySpec && EVP_PKEY_up_ref(hash.comparedKey.get()) == 1)
    key.reset(hash.comparedKey.get());
  else if (const DWORD status = readContainerKey(hash.folder, keySpec, hash.csp->family, key); status != ERROR_SUCCESS)
    return status;
  const bool rsa = hash.csp->family == KeyFamily::Rsa;
  // RSA signatures are the modulus size, e.g. 256 bytes for a 2048-bit key; SM2 signatures are
  // always 64 bytes.
  const auto length = static_cast<DWORD>(rsa ? EVP_PKEY_get_size(key.get()) : 2 * kSm2Half);
  // *size becomes the needed length. The status is success for a null buffer and ERROR_MORE_DATA
  // for one that is too small.
  if (out == nullptr || *size < length) {
    const DWORD status = out == nullptr ? ERROR_SUCCESS : ERROR_MORE_DATA;
    *size = length;
    return status;
  }
  if (const DWORD status = finish(hash); status != ERROR_SUCCESS) return status;
  std::vector<uint8_t> signature;
  // An SM3 value supplied through HP_HASHVAL has no Z of its own to match, so the point check
  // applies only to hashed data.
  if (!rsa && !hash.valueSet) {
    // Z went into the hash with another key's point; that signature could never verify.
    std::vector<uint8_t> point;
    if (const DWORD status = publicPoint(key.get(), point); status != ERROR_SUCCESS) return status;
    if (point != hash.point) return NTE_BAD_KEY;
  }
  const DWORD status = rsa ? signRsa(key.get(), hash, signature) : signSm2(key.get(), hash, signature);
  if (status != ERROR_SUCCESS) return status;
  return copyOut(signature, out, size);
}

}  // namespace

// Counts hashes created and not yet destroyed.
size_t openHashCount() { return hashes().size(); }

}  // namespace platform::capi

using namespace platform::capi;

// *phHash is zeroed first so a failing call leaves 0 behind. The provider is checked before
// phHash, so a bad provider reports NTE_BAD_UID even when phHash is null. Keyed hashes and any
// flags are refused.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  ApiCall call("CryptCreateHash");
  if (phHash != nullptr) *phHash = 0;
  if (call.injected()) return FALSE;
  const ProviderObject* provider = findProvider(hProv);
  if (provider == nullptr) return call.fail(NTE_BAD_UID);
  if (phHash == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (hKey != 0) return call.fail(NTE_BAD_KEY);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  if (!supportsHash(*provider->csp, Algid)) return call.fail(NTE_BAD_ALGID);
  auto hash = std::make_unique<HashObject>();
  if (const DWORD status = startHash(*provider, Algid, *hash); status != ERROR_SUCCESS) return call.fail(status);
  // The object's address becomes the handle, and the table becomes the object's only owner.
  const auto handle = reinterpret_cast<HCRYPTHASH>(hash.get());
  hashes()[handle] = std::move(hash);
  *phHash = handle;
  return TRUE;
}

// A null pointer with zero length is accepted and hashes nothing. Data arriving after the value
// was read or set fails with NTE_BAD_HASH_STATE.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  ApiCall call("CryptHashData");
  if (call.injected()) return FALSE;
  HashObject* hash = findHash(hHash);
  if (hash == nullptr) return call.fail(NTE_BAD_HASH);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  if (pbData == nullptr && dwDataLen > 0) return call.fail(ERROR_INVALID_PARAMETER);
  if (hash->finished) return call.fail(NTE_BAD_HASH_STATE);
  if (dwDataLen > 0 && EVP_DigestUpdate(hash->context.get(), pbData, dwDataLen) != 1)
    return call.fail(opensslFailure());
  return TRUE;
}

// HP_HASHVAL finishes the hash even when pbData is null, so asking for the value's size already
// ends hashing. HP_HASHSIZE does not.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  ApiCall call("CryptGetHashParam");
  if (call.injected()) return FALSE;
  HashObject* hash = findHash(hHash);
  if (hash == nullptr) return call.fail(NTE_BAD_HASH);
  if (pdwDataLen == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  DWORD status;
  switch (dwParam) {
    case HP_ALGID:
      status = dwordOut(hash->algorithm, pbData, pdwDataLen);
      break;
    case HP_HASHSIZE:
      status = dwordOut(static_cast<DWORD>(EVP_MD_get_size(hash->md)), pbData, pdwDataLen);
      break;
    case HP_HASHVAL:
      status = finish(*hash);
      if (status == ERROR_SUCCESS) status = copyOut(hash->value, pbData, pdwDataLen);
      break;
    default:
      status = ERROR_CALL_NOT_IMPLEMENTED;
  }
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

// Copies exactly the digest's length from pbData, so the caller must supply that many bytes, e.g.
// 32 for SHA-256. It replaces any value and marks the hash finished, so no more data can go in.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  ApiCall call("CryptSetHashParam");
  if (call.injected()) return FALSE;
  HashObject* hash = findHash(hHash);
  if (hash == nullptr) return call.fail(NTE_BAD_HASH);
  if (dwParam != HP_HASHVAL) return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  if (pbData == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  hash->value.assign(pbData, pbData + EVP_MD_get_size(hash->md));
  hash->finished = true;
  hash->valueSet = true;
  return TRUE;
}

// szDescription is ignored, and any flag is reported as not implemented rather than as a bad flag.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  ApiCall call("CryptSignHashW");
  if (call.injected()) return FALSE;
  HashObject* hash = findHash(hHash);
  if (hash == nullptr) return call.fail(NTE_BAD_HASH);
  if (pdwSigLen == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  const DWORD status = sign(*hash, dwKeySpec, pbSignature, pdwSigLen);
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

// Erasing frees the object. A handle not in the table fails with NTE_BAD_HASH, so a second destroy
// of the same handle fails.
BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  ApiCall call("CryptDestroyHash");
  if (call.injected()) return FALSE;
  return hashes().erase(hHash) == 1 ? TRUE : call.fail(NTE_BAD_HASH);
}
