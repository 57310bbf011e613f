// The one SM2 key the SM2 fuzz targets run against, so that their inputs meet a real key.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "morv/vopl_sm2.h"
#include "vopl/internal.h"
#include "vopl/ossl_owners.h"

namespace fuzz {

inline EVP_PKEY* fixedKey() {
  if (vopl_sm2_init() != 0) __builtin_trap();
  BIGNUM* scalar = nullptr;
  BN_hex2bn(&scalar, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  const vopl::BnPtr d(scalar);
  const vopl::EcKeyPtr ec(EC_KEY_new());
  EC_KEY_set_group(ec.get(), vopl_sm2_group());
  const vopl::EcPointPtr pub(EC_POINT_new(vopl_sm2_group()));
  EC_POINT_mul(vopl_sm2_group(), pub.get(), d.get(), nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(ec.get(), d.get());
  EC_KEY_set_public_key(ec.get(), pub.get());
  EVP_PKEY* key = vopl_key_new_fromEcKey(ec.get());
  if (key == nullptr) __builtin_trap();
  return key;
}

}  // namespace fuzz
