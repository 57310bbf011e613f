#include "soft_skf/token_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

namespace soft_skf {

namespace {

constexpr size_t kCoordinate = 32;
constexpr int kMaxSignAttempts = 100000;

template <auto FreeFn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};
using BnPtr = std::unique_ptr<BIGNUM, Free<&BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Free<&BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Free<&EC_GROUP_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<&EVP_PKEY_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<&ECDSA_SIG_free>>;

bool appendNumber(const BIGNUM* n, Bytes& out) {
  unsigned char bytes[kCoordinate];
  if (BN_bn2binpad(n, bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) return false;
  out.insert(out.end(), bytes, bytes + sizeof bytes);
  return true;
}

// ENTL || ID || a || b || xG || yG || xA || yA, hashed: the signer value Z.
bool sm2Z(const ECCPUBLICKEYBLOB& publicKey, const Bytes& id, Bytes& z) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new());
  if (!group || !ctx || !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), xG.get(), yG.get(), ctx.get()))
    return false;
  const size_t bits = id.size() * 8;
  Bytes input{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  input.insert(input.end(), id.begin(), id.end());
  for (const BIGNUM* n : {a.get(), b.get(), xG.get(), yG.get()})
    if (!appendNumber(n, input)) return false;
  const size_t offset = sizeof publicKey.XCoordinate - kCoordinate;
  input.insert(input.end(), publicKey.XCoordinate + offset, publicKey.XCoordinate + sizeof publicKey.XCoordinate);
  input.insert(input.end(), publicKey.YCoordinate + offset, publicKey.YCoordinate + sizeof publicKey.YCoordinate);
  z.resize(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), z.data(), &length, EVP_sm3(), nullptr) != 1) return false;
  z.resize(length);
  return true;
}

bool hasShape(const unsigned char* r, const unsigned char* s, const std::string& shape) {
  if (shape == "high") return (r[0] & 0x80) && (s[0] & 0x80);
  if (shape == "low") return r[0] != 0 && r[0] < 0x80 && s[0] != 0 && s[0] < 0x80;
  if (shape == "short") return r[0] == 0 && r[1] < 0x80;
  return true;
}

bool signSm2Once(EVP_PKEY* key, const Bytes& e, unsigned char* r, unsigned char* s) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &length, e.data(), e.size()) != 1)
    return false;
  Bytes der(length);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &length, e.data(), e.size()) != 1) return false;
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  return sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r, kCoordinate) == static_cast<int>(kCoordinate) &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s, kCoordinate) == static_cast<int>(kCoordinate);
}

}  // namespace

MdCtxPtr startDigest(ULONG alg, const ECCPUBLICKEYBLOB* publicKey, const Bytes& id) {
  const EVP_MD* md = alg == SGD_SM3 ? EVP_sm3() : alg == SGD_SHA1 ? EVP_sha1() : alg == SGD_SHA256 ? EVP_sha256() : nullptr;
  if (md == nullptr) return nullptr;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  if (alg == SGD_SM3 && publicKey != nullptr) {
    Bytes z;
    if (!sm2Z(*publicKey, id, z) || EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1) return nullptr;
  }
  return ctx;
}

bool signSm2(EVP_PKEY* key, const Bytes& e, const std::string& shape, ECCSIGNATUREBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  unsigned char* r = blob.r + sizeof blob.r - kCoordinate;
  unsigned char* s = blob.s + sizeof blob.s - kCoordinate;
  for (int attempt = 0; attempt < kMaxSignAttempts; ++attempt) {
    if (!signSm2Once(key, e, r, s)) break;
    if (hasShape(r, s, shape)) return true;
  }
  ERR_clear_error();
  return false;
}

bool signRsa(EVP_PKEY* key, const Bytes& data, Bytes& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(length);
  return true;
}

size_t rsaSize(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

bool eccPublicKeyBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  unsigned char point[1 + 2 * kCoordinate];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != sizeof point || point[0] != 0x04)
    return false;
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate + sizeof blob.XCoordinate - kCoordinate, point + 1, kCoordinate);
  std::memcpy(blob.YCoordinate + sizeof blob.YCoordinate - kCoordinate, point + 1 + kCoordinate, kCoordinate);
  return true;
}

bool rsaPublicKeyBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                  BN_bn2binpad(n, blob.Modulus, sizeof blob.Modulus) > 0 &&
                  BN_bn2binpad(e, blob.PublicExponent, sizeof blob.PublicExponent) > 0;
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(n != nullptr ? BN_num_bits(n) : 0);
  BN_free(n);
  BN_free(e);
  return ok;
}

}  // namespace soft_skf
