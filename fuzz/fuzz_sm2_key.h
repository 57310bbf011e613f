// The one SM2 key the SM2 fuzz targets run against, so that their inputs meet a real key.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "morv/vopl_sm2.h"

namespace fuzz {

inline EVP_PKEY* fixedKey() {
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

}  // namespace fuzz
