// SM2 signature forms on arbitrary bytes: the DER test, DER decoding, raw halves in both
// orders and the conversions, against one fixed key and message representative.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vopl/ossl_owners.h"
#include "vopl/vopl_sm2.h"
#include "vopl/vopl_sm2_sign.h"

namespace {

EVP_PKEY* fixedKey() {
  if (vopl_sm2_init() != 0) __builtin_trap();
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  EC_KEY* ec = EC_KEY_new();
  EC_KEY_set_group(ec, vopl_sm2_group());
  EC_POINT* pub = EC_POINT_new(vopl_sm2_group());
  EC_POINT_mul(vopl_sm2_group(), pub, d, nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(ec, d);
  EC_KEY_set_public_key(ec, pub);
  EVP_PKEY* key = vopl_key_new_fromEcKey(ec);
  EC_POINT_free(pub);
  EC_KEY_free(ec);
  BN_free(d);
  if (key == nullptr) __builtin_trap();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static EVP_PKEY* key = fixedKey();
  static const unsigned char e[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> given(data, data + size);
  std::vector<uint8_t> sig = given;
  const int len = static_cast<int>(size);
  (void)vopl_sm2_verify_byDigest_evp(key, e, 32, sig.data(), len);
  (void)vopl_sm2_verify_opl_byDigest_evp(key, e, 32, sig.data(), len);
  (void)vopl_sm2_verify_raw_byDigest_evp(key, e, 32, sig.data(), len);
  (void)vopl_sm2_verifyData(key, nullptr, 0, sig.data(), len, sig.data(), len);
  if (sig != given) __builtin_trap();  // verification never moves the caller's bytes
  unsigned char raw[64];
  unsigned char der[kVoplSm2MaxDerSigLen];
  if (vopl_sm2sig_derToRaw(sig.data(), len, raw, 64) == 64 &&
      vopl_sm2sig_rawToDer(raw, der, sizeof der) != len)
    __builtin_trap();  // a minimal DER round-trips to its own length
  if (size >= 64) (void)vopl_sm2sig_rawToDer(sig.data(), der, sizeof der);
  return 0;
}
