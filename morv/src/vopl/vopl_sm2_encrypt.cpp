/*
 * Encrypts and decrypts SM2 ciphertexts laid out as C1 ‖ C3 ‖ C2: the uncompressed ephemeral
 * point, an SM3 hash over x2 ‖ message ‖ y2, and the message XORed with a key stream. Encryption
 * draws a nonce k and computes C1 = k·G and the shared point k·P. It then derives the key stream
 * from x2 ‖ y2 with vopl_sm2_kdf, drawing a new nonce while that stream is all zero. Decryption
 * rebuilds the shared point as d·C1, removes the key stream, and releases the message only when
 * its recomputed hash matches C3. vopl_sm2_decrypt also accepts the DER form, which
 * vopl_sm2_cipherFromDer converts to the byte form first.
 */
#include "morv/vopl_sm2_encrypt.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "morv/vasn1_decode.h"
#include "base/secure_buffer.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/sm3.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"
#include "vopl/internal.h"

namespace {

// Coordinates of a 256-bit field, so C1 is 65 bytes and the fixed overhead is 65 + 32 = 97 bytes.
constexpr int kCoordLength = 32;
constexpr int kC1Length = 1 + 2 * kCoordLength;
constexpr int kC3Length = kSm3DigestLength;
static_assert(kC1Length + kC3Length == kVoplSm2CipherOverhead);

// Numbers that hold secrets (the nonce, shared-point coordinates) are wiped when freed.
using vopl::SecretBnPtr;

// x2 ‖ y2, the shared point's coordinates: the KDF input and the frame of C3.
struct SharedPoint {
  // Kept in a wiping buffer, since x2 ‖ y2 fixes the key stream.
  base::SecureBuffer xy{2 * kCoordLength};
  const uint8_t* x() const { return xy.data(); }
  const uint8_t* y() const { return xy.data() + kCoordLength; }
};

// The affine coordinates of point, each right-aligned in 32 bytes.
[[nodiscard]] bool writeCoordinates(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx, uint8_t* out) {
  // Fails for the point at infinity and for a coordinate wider than 32 bytes.
  SecretBnPtr x(vopl::created(BN_new()));
  SecretBnPtr y(vopl::created(BN_new()));
  return EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) == 1 &&
         BN_bn2binpad(x.get(), out, kCoordLength) == kCoordLength &&
         BN_bn2binpad(y.get(), out + kCoordLength, kCoordLength) == kCoordLength;
}

// scalar·point (point NULL: scalar·G) as 64 coordinate bytes.
[[nodiscard]] bool multiply(const EC_GROUP* group, const BIGNUM* scalar, const EC_POINT* point, BN_CTX* ctx,
                            uint8_t* out) {
  // With point null, the scalar multiplies the group's generator; otherwise it multiplies point.
  vopl::EcPointPtr r(vopl::created(EC_POINT_new(group)));
  const int ok = point == nullptr ? EC_POINT_mul(group, r.get(), scalar, nullptr, nullptr, ctx)
                                  : EC_POINT_mul(group, r.get(), nullptr, point, scalar, ctx);
  return ok == 1 && writeCoordinates(group, r.get(), ctx, out);
}

// The byte form holds 32-byte coordinates: a wider field cannot be written in it.
bool fitsByteForm(const EC_GROUP* group) { return EC_GROUP_get_degree(group) <= 8 * kCoordLength; }

// C3 = SM3(x2 ‖ msg ‖ y2). The hash state is wiped afterwards because it has absorbed the secret
// coordinates.
void hashC3(const SharedPoint& shared, const uint8_t* msg, int msgLen, uint8_t out[kC3Length]) {
  sm3_context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, shared.x(), kCoordLength);
  sm3_update(&ctx, msg, msgLen);
  sm3_update(&ctx, shared.y(), kCoordLength);
  sm3_final(&ctx, out);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

void xorInto(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t len) {
  for (size_t i = 0; i < len; ++i) out[i] = a[i] ^ b[i];
}

// One nonce and its shared point: C1 into c1, (x2, y2) into shared. Returns 0, -150415 or
// -150403.
[[nodiscard]] int drawEphemeral(const EC_GROUP* group, const EC_POINT* pub, BN_CTX* ctx, uint8_t* c1,
                                SharedPoint& shared) {
  // k is drawn in [0, n) and redrawn when it is zero, so it ends in [1, n-1]. BN_secure_new places
  // it on OpenSSL's secure heap, and the constant-time flag applies to every operation on it.
  const BIGNUM* order = EC_GROUP_get0_order(group);
  SecretBnPtr k(vopl::created(BN_secure_new()));
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  do {
    if (BN_priv_rand_range(k.get(), order) != 1) {
      vopl_def_logOpensslError();
      return VOPL_ERR_SM2_NONCE;
    }
  } while (BN_is_zero(k.get()));
  // C1 is written as 04 ‖ x1 ‖ y1. The same k then gives the shared point k·P.
  c1[0] = POINT_CONVERSION_UNCOMPRESSED;
  if (!multiply(group, k.get(), nullptr, ctx, c1 + 1) || !multiply(group, k.get(), pub, ctx, shared.xy.data())) {
    vopl_def_logOpensslError();
    return VOPL_ERR_SM2_CURVE;
  }
  return 0;
}

}  // namespace

namespace vopl {

// ORs every byte rather than stopping at the first nonzero one, so the loop runs over all bytes
// whatever their values. A length of 0 counts as zero.
bool sm2KeyStreamIsZero(const uint8_t* t, size_t used) {
  uint8_t any = 0;
  for (size_t i = 0; i < used; ++i) any |= t[i];
  return any == 0;
}

}  // namespace vopl

// Fills klen bytes with SM3(x2 ‖ y2 ‖ ct) for ct = 1, 2, ..., each as a 32-bit big-endian counter,
// with the last block cut short. For example, klen 40 takes all 32 bytes of counter 1 and 8 of
// counter 2. Returns -1 when the output is all zero, which includes klen 0.
int vopl_sm2_kdf(const unsigned char x2y2[64], unsigned char* out, int klen) {
  if (!vcore::checkArgsSilently().notNull(x2y2).notNull(out).notNegative(klen)) return VCORE_ERR_ARG;
  // x2 ‖ y2 fill one whole SM3 block: absorb it once and branch off per counter.
  sm3_context prefix;
  sm3_init(&prefix);
  sm3_update(&prefix, x2y2, 2 * kCoordLength);
  uint8_t block[kSm3DigestLength];
  for (int done = 0, counter = 1; done < klen; done += kSm3DigestLength, ++counter) {
    // Copying the state after the 64-byte prefix reuses that block's compression for every
    // counter.
    sm3_context ctx = prefix;
    const uint8_t ct[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                           static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    sm3_update(&ctx, ct, sizeof ct);
    sm3_final(&ctx, block);
    std::memcpy(out + done, block, static_cast<size_t>(std::min(kSm3DigestLength, klen - done)));
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }
  OPENSSL_cleanse(&prefix, sizeof prefix);
  OPENSSL_cleanse(block, sizeof block);
  return vopl::sm2KeyStreamIsZero(out, static_cast<size_t>(klen)) ? -1 : 0;
}

int vopl_sm2_encrypt(EVP_PKEY* key, const unsigned char* msg, int msgLen, unsigned char* out, int capacity) {
  // A message too long for the ciphertext's int length counts as a bad length too.
  if (!vcore::checkArgs(__func__)
           .notNull(key, "key")
           .notNull(msg, "msg")
           .require(msgLen >= 1 && msgLen <= INT_MAX - kVoplSm2CipherOverhead, vcore::ArgFault::kNotPositive,
                    "msgLen"))
    return VCORE_ERR_ARG;
  // msgLen is bounded above, so this sum cannot overflow; msgLen 10 gives 107.
  const int total = kVoplSm2CipherOverhead + msgLen;
  // A null output asks for the size only, and no nonce is drawn.
  if (out == nullptr) return total;
  if (capacity < total) return VCORE_ERR_BUFFER_TOO_SMALL;
  EC_KEY* ec = vopl::borrowEcKey(key);
  const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  const EC_POINT* pub = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
  // Curves wider than 256 bits are refused because their coordinates would not fit C1 or x2 ‖ y2.
  if (group == nullptr || pub == nullptr || !fitsByteForm(group)) return VCORE_ERR_ARG;
  if (EC_GROUP_get0_order(group) == nullptr) return VOPL_ERR_SM2_CURVE;

  vopl::BnCtxPtr ctx(vopl::created(BN_CTX_new()));
  uint8_t c1[kC1Length];
  SharedPoint shared;
  const auto used = static_cast<size_t>(msgLen);
  base::SecureBuffer t(used);
  // The KDF's own return value is ignored and the stream is tested here. An all-zero stream means
  // a fresh nonce, C1 and shared point.
  do {
    if (const int rc = drawEphemeral(group, pub, ctx.get(), c1, shared); rc != 0) return rc;
    (void)vopl_sm2_kdf(shared.xy.data(), t.data(), msgLen);
  } while (vopl::sm2KeyStreamIsZero(t.data(), used));

  // The output is C1 (65 bytes) ‖ C3 (32) ‖ C2 (msgLen). c1 is copied out only after a usable
  // stream has been found.
  std::memcpy(out, c1, kC1Length);
  hashC3(shared, msg, msgLen, out + kC1Length);
  xorInto(out + kVoplSm2CipherOverhead, msg, t.data(), used);
  return total;
}

// Takes the byte form C1 ‖ C3 ‖ C2. The plaintext reaches out only after C3 has been checked.
int vopl_sm2_decryptCore(EVP_PKEY* key, const unsigned char* cipher, int cipherLen, unsigned char* out,
                         int capacity) {
  // Shorter than C1 ‖ C3: nothing past the given length may be read.
  if (!vcore::checkArgs(__func__)
           .notNull(key, "key")
           .notNull(cipher, "cipher")
           .atLeast(cipherLen, kVoplSm2CipherOverhead, "cipherLen"))
    return VCORE_ERR_ARG;
  // A 107-byte cipher yields 10 bytes. A cipher of exactly 97 bytes gives msgLen 0, whose empty
  // key stream counts as zero below, so it is refused.
  const int msgLen = cipherLen - kVoplSm2CipherOverhead;
  if (out == nullptr) return msgLen;
  if (capacity < msgLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  EC_KEY* ec = vopl::borrowEcKey(key);
  const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  const BIGNUM* d = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
  if (group == nullptr || d == nullptr || !fitsByteForm(group)) return VCORE_ERR_ARG;

  vopl::BnCtxPtr ctx(vopl::created(BN_CTX_new()));
  // The format byte cipher[0] is not read; x1 and y1 are taken from fixed offsets.
  vopl::BnPtr x1(vopl::created(BN_bin2bn(cipher + 1, kCoordLength, nullptr)));
  vopl::BnPtr y1(vopl::created(BN_bin2bn(cipher + 1 + kCoordLength, kCoordLength, nullptr)));
  vopl::EcPointPtr c1(vopl::created(EC_POINT_new(group)));
  // OpenSSL 3 refuses coordinates off the curve here (GM/T 0003.4 step B1).
  if (EC_POINT_set_affine_coordinates(group, c1.get(), x1.get(), y1.get(), ctx.get()) != 1) {
    vopl_def_logOpensslError();
    ERR_clear_error();
    return VOPL_ERR_SM2_CIPHER_POINT;
  }
  SharedPoint shared;
  // The shared point d·C1 goes through the same helper as encryption, so x2 ‖ y2 has the same
  // 64-byte frame.
  if (!multiply(group, d, c1.get(), ctx.get(), shared.xy.data())) {
    vopl_def_logOpensslError();
    ERR_clear_error();
    return VOPL_ERR_SM2_CURVE;
  }
  const auto used = static_cast<size_t>(msgLen);
  base::SecureBuffer t(used);
  (void)vopl_sm2_kdf(shared.xy.data(), t.data(), msgLen);
  // An all-zero stream is refused as a bad C1; encryption never produces one.
  if (vopl::sm2KeyStreamIsZero(t.data(), used)) return VOPL_ERR_SM2_CIPHER_POINT;
  base::SecureBuffer message(used);
  // The message is decrypted into a wiping buffer first, so a failed hash check leaves out
  // untouched.
  xorInto(message.data(), cipher + kVoplSm2CipherOverhead, t.data(), used);
  uint8_t u[kC3Length];
  hashC3(shared, message.data(), msgLen, u);
  // Compares the recomputed hash with C3 in constant time.
  if (CRYPTO_memcmp(u, cipher + kC1Length, kC3Length) != 0) return VOPL_ERR_SM2_CIPHER_HASH;
  if (used > 0) std::memcpy(out, message.data(), used);
  return msgLen;
}

namespace {

// Element index of the sequence as a coordinate right-aligned in 32 bytes at out.
[[nodiscard]] int readCoordinate(const unsigned char* der, int len, int index, uint8_t* out) {
  // Returns the decoder's negative code, or VCORE_ERR_NOT_FOUND for an element that is not a
  // non-negative INTEGER of at most 32 bytes.
  vasn1_item item{};
  if (const int rc = vasn1_sequence_decode_getTLV(der, len, index, 1, &item); rc < 0) return rc;
  const unsigned char* p = item.value;
  vopl::Asn1IntegerPtr integer(d2i_ASN1_INTEGER(nullptr, &p, item.len));
  if (integer == nullptr) {
    ERR_clear_error();
    return VCORE_ERR_NOT_FOUND;
  }
  vopl::BnPtr bn(ASN1_INTEGER_to_BN(integer.get(), nullptr));
  if (bn == nullptr || BN_is_negative(bn.get()) || BN_num_bytes(bn.get()) > kCoordLength) {
    ERR_clear_error();
    return VCORE_ERR_NOT_FOUND;
  }
  return BN_bn2binpad(bn.get(), out, kCoordLength) == kCoordLength ? 0 : VCORE_ERR_NOT_FOUND;
}

}  // namespace

// Turns SEQUENCE { x, y, C3, C2 } into C1 ‖ C3 ‖ C2 in a new vcore_malloc buffer at *out, which
// the caller frees, and returns its length.
int vopl_sm2_cipherFromDer(const unsigned char* der, int len, unsigned char** out) {
  // A missing output is reported under the DER's name as well.
  if (!vcore::checkArgs(__func__).require(der != nullptr && out != nullptr && len > 0, vcore::ArgFault::kNullOrEmpty,
                                          "der"))
    return VCORE_ERR_ARG;
  const int count = vasn1_sequence_decode_getSize(der, len);
  if (count < 0) return count;
  // Any element count other than four is not this structure.
  if (count != 4) return VCORE_ERR_NOT_FOUND;
  uint8_t c1[kC1Length];
  // The DER form carries no format byte, so the uncompressed marker is supplied here.
  c1[0] = POINT_CONVERSION_UNCOMPRESSED;
  if (const int rc = readCoordinate(der, len, 0, c1 + 1); rc < 0) return rc;
  if (const int rc = readCoordinate(der, len, 1, c1 + 1 + kCoordLength); rc < 0) return rc;
  vasn1_item c3{};
  vasn1_item c2{};
  if (const int rc = vasn1_sequence_decode_getTLV(der, len, 2, 0, &c3); rc < 0) return rc;
  if (const int rc = vasn1_sequence_decode_getTLV(der, len, 3, 0, &c2); rc < 0) return rc;
  // C3 and C2 are copied at whatever lengths they have. A total below 97 is refused later, by
  // vopl_sm2_decryptCore, when the result is decrypted.
  const size_t total = kC1Length + static_cast<size_t>(c3.len) + static_cast<size_t>(c2.len);
  // Keeps the length representable as the int return value.
  if (total > INT_MAX) return VCORE_ERR_NOT_FOUND;
  auto* bytes = static_cast<unsigned char*>(vcore_malloc(total));
  std::memcpy(bytes, c1, kC1Length);
  if (c3.len > 0) std::memcpy(bytes + kC1Length, c3.value, static_cast<size_t>(c3.len));
  if (c2.len > 0) std::memcpy(bytes + kC1Length + c3.len, c2.value, static_cast<size_t>(c2.len));
  *out = bytes;
  return static_cast<int>(total);
}

int vopl_sm2_decrypt(EVP_PKEY* key, const unsigned char* cipher, int cipherLen, unsigned char* out,
                     int capacity) {
  if (!vcore::checkArgs(__func__).notEmpty(cipher, cipherLen, "cipher")) return VCORE_ERR_ARG;
  // A leading 0x30 (SEQUENCE) selects the DER form; any other first byte is passed on as the byte
  // form.
  if (cipher[0] != 0x30) return vopl_sm2_decryptCore(key, cipher, cipherLen, out, capacity);
  unsigned char* bytes = nullptr;
  const int len = vopl_sm2_cipherFromDer(cipher, cipherLen, &bytes);
  if (len < 0) return len;
  // Frees the converted buffer on the return below.
  const vcore::VcorePtr<unsigned char> owner(bytes);
  return vopl_sm2_decryptCore(key, bytes, len, out, capacity);
}
