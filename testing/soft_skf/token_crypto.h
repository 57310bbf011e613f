// The software token's cryptography, over OpenSSL: digests (SM3 with the SM2 signer value Z
// of GM/T 0003.2 in front when a public key is given), RSA PKCS#1 v1.5 type 1 signatures of
// the bytes given (as SKF_RSASignData), SM2 signatures of a 32-byte e, and the standard's
// public key blobs.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/skf.h"

namespace soft_skf {

using Bytes = std::vector<uint8_t>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A digest context for SGD_SM3, SGD_SHA1 or SGD_SHA256; for SM3 with a public key, Z of
// that key and id is already absorbed. Null for another algorithm.
MdCtxPtr startDigest(ULONG alg, const ECCPUBLICKEYBLOB* publicKey, const Bytes& id);

// The shapes an SM2 signature can be asked to take, so that tests meet each DER length:
// "high" r and s both have their top bit set; "low" neither has, and neither begins with a
// zero byte; "short" r's minimal INTEGER is shorter than 32 bytes (a zero byte, then one
// without the top bit); anything else takes the first signature.
// Real signatures all the same: the token signs again until one has the shape.
bool signSm2(EVP_PKEY* key, const Bytes& e, const std::string& shape, ECCSIGNATUREBLOB& blob);

// PKCS#1 v1.5 type 1 padding of data, then the private-key operation.
bool signRsa(EVP_PKEY* key, const Bytes& data, Bytes& signature);
size_t rsaSize(EVP_PKEY* key);

// The key's public half as the standard's blob.
bool eccPublicKeyBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB& blob);
bool rsaPublicKeyBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob);

}  // namespace soft_skf
