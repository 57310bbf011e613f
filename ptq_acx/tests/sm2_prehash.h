// The hash an SM2 hash signature is made over, so that openssl can judge it over the data.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/pki_fixture.h"

// e = SM3(Z || M) with Z of GM/T 0003.2 for the default id: the hash a caller hands to an
// SM2 hash signature, so that openssl can judge it over M.
inline std::vector<uint8_t> sm2Prehash(EVP_PKEY* key, const std::string& message) {
  const std::string id = testing_support::kSm2DefaultId;
  std::vector<uint8_t> z;
  const uint16_t entl = static_cast<uint16_t>(id.size() * 8);
  z.push_back(static_cast<uint8_t>(entl >> 8));
  z.push_back(static_cast<uint8_t>(entl & 0xFF));
  z.insert(z.end(), id.begin(), id.end());
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new(), *px = nullptr, *py = nullptr;
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &px);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &py);
  for (const BIGNUM* n : {a, b, gx, gy, px, py}) {
    unsigned char buf[32];
    BN_bn2binpad(n, buf, 32);
    z.insert(z.end(), buf, buf + 32);
  }
  for (BIGNUM* n : {p, a, b, gx, gy, px, py}) BN_free(n);
  EC_GROUP_free(group);
  unsigned char zd[32];
  unsigned int n = 0;
  EVP_Digest(z.data(), z.size(), zd, &n, EVP_sm3(), nullptr);
  std::vector<uint8_t> input(zd, zd + 32);
  input.insert(input.end(), message.begin(), message.end());
  std::vector<uint8_t> e(32);
  EVP_Digest(input.data(), input.size(), e.data(), &n, EVP_sm3(), nullptr);
  return e;
}

