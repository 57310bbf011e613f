// SM2 decryption on arbitrary bytes, in both ciphertext forms, against one fixed key; and
// the ASN.1 reader on its own. What the reader gives back lies inside its input's bounds,
// and decryption never writes past the caller's capacity.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vcore/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "vopl/vopl_sm2.h"
#include "vopl/vopl_sm2_encrypt.h"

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
  if (size == 0 || size > 8192) return 0;
  static EVP_PKEY* key = fixedKey();
  const std::vector<uint8_t> given(data, data + size);
  const int len = static_cast<int>(size);

  // Exactly the capacity asked for, so that a write past it is caught by the sanitizer.
  const int need = vopl_sm2_decrypt(key, given.data(), len, nullptr, 0);
  if (need >= 0) {
    std::vector<uint8_t> out(static_cast<size_t>(need));
    const int got = vopl_sm2_decrypt(key, given.data(), len, out.data(), need);
    if (got > need) __builtin_trap();
  }
  unsigned char* bytes = nullptr;
  const int n = vopl_sm2_cipherFromDer(given.data(), len, &bytes);
  if (n >= 0) {
    if (n < 65 || n > len + 65) __builtin_trap();
    vcore_free(bytes);
  } else if (bytes != nullptr) {
    __builtin_trap();  // a failed read hands nothing over
  }
  return 0;
}
