/*
 * Signs and verifies SM2 signatures over a message representative e. The representative is either
 * passed in directly (by digest) or computed from the signer id and the data with
 * vol_sm2_sm3_preprocess2 (by data). vopl_sm2_doSign draws nonces through sm2_sign_setup until r
 * and s are usable. vopl_sm2_doVerify accepts when (e + x1) mod n equals r, with x1 taken from the
 * point s·G + t·P. Signatures are produced as 64 raw bytes r ‖ s. Verification takes strict DER,
 * raw bytes or either, and the raw path records in gRawOrder whether the halves arrive reversed.
 */
#include "morv/vopl_sm2_sign.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/byte_reader.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"
#include "vopl/internal.h"

namespace {

// Bytes per half of a raw signature: r and s are each right-aligned in 32 bytes.
constexpr int kHalf = 32;

// Entries put on OpenSSL's error queue under the ECDSA library, so that a later log of the
// queue shows why signing failed.
constexpr int kReasonMissingParts = 67;
constexpr int kReasonEc = 16;
constexpr int kReasonBn = 3;
constexpr int kReasonSetup = 42;
constexpr int kReasonNonce = 104;

// Only adds a queue entry; callers still return their own failure value.
void raiseEcdsa(int reason) { ERR_raise(ERR_LIB_ECDSA, reason); }

using vopl::SecretBnPtr;

// The raw half order that last verified: 2 means the halves arrive byte-reversed, and any other
// value means as written. Threads share it with relaxed order; a stale value costs one extra
// verification, since verifyRaw tries both orders.
std::atomic<int> gRawOrder{1};

// The message representative: the leftmost bits of the digest, as many as the order has.
bool digestToBn(const unsigned char* digest, int len, const BIGNUM* order, BIGNUM* out) {
  // A 256-bit order with a 32-byte digest takes all 32 bytes unshifted. A 64-byte digest keeps its
  // first 32 bytes. A 255-bit order shifts right by 1, dropping the lowest bit.
  const int bits = BN_num_bits(order);
  const int maxBytes = (bits + 7) / 8;
  const int used = std::min(len, maxBytes);
  if (BN_bin2bn(digest, used, out) == nullptr) {
    VCORE_LOG("BN_bin2bn");
    return false;
  }
  if (8 * used > bits && BN_rshift(out, out, 8 * used - bits) != 1) {
    VCORE_LOG("BN_rshift");
    return false;
  }
  return true;
}

void writeRaw(const ECDSA_SIG* sig, unsigned char* out) {
  std::memset(out, 0, kVoplSm2RawSigLen);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, kHalf);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + kHalf, kHalf);
}

// Reverses each half's bytes in place, turning big-endian r and s into little-endian and back;
// doing it twice restores the input.
void reverseHalves(unsigned char* buf) {
  std::reverse(buf, buf + kHalf);
  std::reverse(buf + kHalf, buf + 2 * kHalf);
}

// Verifies raw bytes (exactly 64, the caller's copy) as r || s.
int verifyRawOnce(EC_KEY* key, const unsigned char* e, int eLen, const unsigned char* raw) {
  // The halves are read as unsigned big-endian numbers; a zero half is caught by
  // vopl_sm2_doVerify's range check.
  vopl::EcdsaSigPtr sig(vopl::created(ECDSA_SIG_new()));
  BIGNUM* r = vopl::created(BN_bin2bn(raw, kHalf, nullptr));
  BIGNUM* s = vopl::created(BN_bin2bn(raw + kHalf, kHalf, nullptr));
  ECDSA_SIG_set0(sig.get(), r, s);
  return vopl_sm2_doVerify(key, e, eLen, sig.get());
}

// The two-order attempt; works on its own copy so the caller's bytes never move.
int verifyRaw(EC_KEY* key, const unsigned char* e, int eLen, const unsigned char* sig, int sigLen) {
  // Only the first 64 bytes are read; anything after them is ignored.
  if (sigLen < kVoplSm2RawSigLen) return VOPL_ERR_SM2_SIG_SHORT;
  unsigned char copy[kVoplSm2RawSigLen];
  std::memcpy(copy, sig, sizeof copy);
  const int order = gRawOrder.load(std::memory_order_relaxed);
  // Tries the last successful order first. For example, with order 2 the copy is reversed; if that
  // fails, the second attempt runs on the bytes as given and, on success, stores 1.
  if (order == 2) reverseHalves(copy);
  int rc = verifyRawOnce(key, e, eLen, copy);
  if (rc == 0) return 0;
  reverseHalves(copy);
  rc = verifyRawOnce(key, e, eLen, copy);
  if (rc == 0) gRawOrder.store(order == 2 ? 1 : 2, std::memory_order_relaxed);
  return rc;
}

// One DER INTEGER that is positive and minimal (X.690 8.3.2): its big-endian magnitude.
[[nodiscard]] bool readPositiveInteger(base::ByteReader& in, base::ByteReader& magnitude) {
  // Works on a copy of the reader and advances in only on success, so a failed read consumes
  // nothing. For example, 00 7F is refused as redundant, while 00 80 is accepted as 128.
  base::ByteReader copy = in, body;
  if (!copy.derElement(vasn1::kTagInteger, body)) return false;
  base::ByteReader head = body;
  uint8_t first, second;
  if (!head.u8(first) || (first & 0x80) != 0) return false;                  // empty or negative
  if (first == 0 && head.u8(second) && (second & 0x80) == 0) return false;   // redundant zero byte
  magnitude = body;
  in = copy;
  return true;
}

// SEQUENCE { INTEGER r, INTEGER s } and nothing after it. d2i_ECDSA_SIG leaves bytes after
// the signature unread and takes a long-form length for a short one; a signature that
// OpenSSL's own SM2 verifier refuses must not verify here, so only the one DER encoding of
// (r, s) is read.
[[nodiscard]] bool readDerSignature(const unsigned char* der, int len, vopl::EcdsaSigPtr& out) {
  // in must hold exactly one SEQUENCE, and that SEQUENCE exactly two INTEGERs.
  base::ByteReader in(der, static_cast<size_t>(len)), seq, r, s;
  if (!in.derElement(vasn1::kTagSequence, seq) || !in.atEnd()) return false;
  if (!readPositiveInteger(seq, r) || !readPositiveInteger(seq, s) || !seq.atEnd()) return false;
  vopl::EcdsaSigPtr sig(vopl::created(ECDSA_SIG_new()));
  // A magnitude may keep one leading zero byte, which BN_bin2bn ignores.
  BIGNUM* rBn = vopl::created(BN_bin2bn(r.data(), static_cast<int>(r.remaining()), nullptr));
  BIGNUM* sBn = vopl::created(BN_bin2bn(s.data(), static_cast<int>(s.remaining()), nullptr));
  ECDSA_SIG_set0(sig.get(), rBn, sBn);
  out = std::move(sig);
  return true;
}

// A parse failure is reported as VOPL_ERR_SM2_SIG_DER so that verifyAny can tell it apart from a
// failed check.
int verifyDer(EC_KEY* key, const unsigned char* e, int eLen, const unsigned char* sig, int sigLen) {
  vopl::EcdsaSigPtr decoded;
  if (!readDerSignature(sig, sigLen, decoded)) return VOPL_ERR_SM2_SIG_DER;
  return vopl_sm2_doVerify(key, e, eLen, decoded.get());
}

int verifyAny(EC_KEY* key, const unsigned char* e, int eLen, const unsigned char* sig, int sigLen) {
  // vopl_sm2sig_isDer looks only at the first two bytes, so 64 raw bytes that start 30 3E look
  // like DER; when the strict parse refuses them, the raw path still runs. Any other result of the
  // DER path, including a bad signature, is final.
  if (vopl_sm2sig_isDer(sig, sigLen)) {
    const int rc = verifyDer(key, e, eLen, sig, sigLen);
    if (rc != VOPL_ERR_SM2_SIG_DER) return rc;
  }
  return verifyRaw(key, e, eLen, sig, sigLen);
}

// The argument checks of the verify-by-digest operations, logged with the operation's name.
int checkVerifyArgs(const char* name, EVP_PKEY* key, const unsigned char* e, int eLen,
                    const unsigned char* sig, int sigLen, EC_KEY*& ec) {
  // The parameter names in the log lines are those of the public by-digest functions.
  if (!vcore::checkArgs(name)
           .notNull(key, "pubkey")
           .notNull(e, "pDigestData")
           .positive(eLen, "nDigestData")
           .notNull(sig, "pSignData")
           .positive(sigLen, "nSignData"))
    return VCORE_ERR_ARG;
  ec = vopl::borrowEcKey(key);
  return ec == nullptr ? VCORE_ERR_ARG : 0;
}

using VerifyFn = int (*)(EC_KEY*, const unsigned char*, int, const unsigned char*, int);

// A verify-by-digest operation: its argument checks, then one signature form's check.
int verifyByDigest(const char* name, VerifyFn verify, EVP_PKEY* key, const unsigned char* e, int eLen,
                   const unsigned char* sig, int sigLen) {
  EC_KEY* ec = nullptr;
  if (const int rc = checkVerifyArgs(name, key, e, eLen, sig, sigLen, ec)) return rc;
  return verify(ec, e, eLen, sig, sigLen);
}

// The by-data operations: e from the signer id and the message.
int dataRepresentative(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                       int dataLen, const unsigned char* sig, int sigLen, EC_KEY*& ec, unsigned char* e) {
  // Checked silently, unlike the by-digest path. id and idLen are left to computeZ, which falls
  // back to the default id.
  if (!vcore::checkArgsSilently().notNull(key).notNull(data).notNull(sig).positive(dataLen).positive(sigLen))
    return VCORE_ERR_ARG;
  ec = vopl::borrowEcKey(key);
  if (ec == nullptr) return VCORE_ERR_ARG;
  // The digest length returned on success is turned into 0, so callers treat only a nonzero value
  // as a failure.
  const int rc = vol_sm2_sm3_preprocess2(id, data, e, key, idLen, dataLen);
  return rc < 0 ? rc : 0;
}

// A verify-by-data operation: e from the signer id and the message, then one signature
// form's check.
int verifyByData(VerifyFn verify, EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                 int dataLen, const unsigned char* sig, int sigLen) {
  EC_KEY* ec = nullptr;
  // Receives SM3's 32-byte output from vol_sm2_sm3_preprocess2.
  unsigned char e[32];
  if (const int rc = dataRepresentative(key, id, idLen, data, dataLen, sig, sigLen, ec, e)) return rc;
  return verify(ec, e, sizeof e, sig, sigLen);
}

// out must hold 64 bytes. Returns 64, or VOPL_ERR_SM2_SIGN.
int signRepresentative(EC_KEY* ec, const unsigned char* e, int eLen, unsigned char* out) {
  // The digest goes into the generator as additional input only: it is credited with no
  // entropy, the nonce's strength comes from the operating system's source.
  RAND_add(e, eLen, 0.0);
  vopl::EcdsaSigPtr sig(vopl_sm2_doSign(ec, e, eLen));
  if (sig == nullptr) return VOPL_ERR_SM2_SIGN;
  writeRaw(sig.get(), out);
  return kVoplSm2RawSigLen;
}

}  // namespace

int vopl_sm2sig_isDer(const unsigned char* sig, int len) {
  // Matches a SEQUENCE tag whose one-byte length covers the rest exactly, so a 70-byte signature
  // needs sig[1] == 68. Long-form lengths never match.
  return sig != nullptr && len > 2 && sig[0] == 0x30 && sig[1] + 2 == len ? 1 : 0;
}

// buf must hold 64 bytes; the transformation is that of reverseHalves.
int vopl_sm2sig_swapHalves(unsigned char* buf) {
  if (!vcore::checkArgsSilently().notNull(buf)) return VCORE_ERR_ARG;
  reverseHalves(buf);
  return kVoplSm2RawSigLen;
}

int vopl_sm2sig_rawToDer(const unsigned char* raw, unsigned char* out, int capacity) {
  if (!vcore::checkArgsSilently().notNull(raw).notNull(out)) return VCORE_ERR_ARG;
  vopl::EcdsaSigPtr sig(vopl::created(ECDSA_SIG_new()));
  BIGNUM* r = vopl::created(BN_bin2bn(raw, kHalf, nullptr));
  BIGNUM* s = vopl::created(BN_bin2bn(raw + kHalf, kHalf, nullptr));
  ECDSA_SIG_set0(sig.get(), r, s);
  // The zero checks come after set0 has handed r and s to sig, so the early return frees them
  // along with it.
  if (BN_is_zero(r) || BN_is_zero(s)) return VOPL_ERR_SM2_SIG_RANGE;
  // i2d writes INTEGERs without redundant leading bytes, as d2i_ECDSA_SIG demands.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  // Sizing pass: i2d with a null output only reports the length.
  if (len <= 0) return VOPL_ERR_SM2_SIG_RANGE;
  if (len > capacity) return VCORE_ERR_BUFFER_TOO_SMALL;
  unsigned char* p = out;
  // Returns the number of bytes written, which equals len.
  return i2d_ECDSA_SIG(sig.get(), &p);
}

int vopl_sm2sig_derToRaw(const unsigned char* der, int len, unsigned char* out, int capacity) {
  if (!vcore::checkArgsSilently().notNull(der).notNull(out).positive(len)) return VCORE_ERR_ARG;
  if (capacity < kVoplSm2RawSigLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  vopl::EcdsaSigPtr sig;
  // Strict DER only; the numbers must then also fit the 64-byte raw form.
  if (!readDerSignature(der, len, sig)) return VOPL_ERR_SM2_SIG_DER;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (BN_is_zero(r) || BN_is_zero(s) || BN_num_bytes(r) > kHalf || BN_num_bytes(s) > kHalf)
    return VOPL_ERR_SM2_SIG_RANGE;
  writeRaw(sig.get(), out);
  return kVoplSm2RawSigLen;
}

int vopl_sm2sig_rawOrder() { return gRawOrder.load(std::memory_order_relaxed); }

// Stores any value; verifyRaw treats only 2 as reversed.
void vopl_sm2sig_setRawOrder(int order) { gRawOrder.store(order, std::memory_order_relaxed); }

// Returns 1 with a new nonce in *kp and x1 = (k·G).x mod n in *x1p, freeing and replacing whatever
// they held. Returns 0 after adding a queue entry. A null ctxIn makes it use a context of its own.
int sm2_sign_setup(EC_KEY* key, BN_CTX* ctxIn, BIGNUM** kp, BIGNUM** x1p) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  if (group == nullptr || kp == nullptr || x1p == nullptr) {
    raiseEcdsa(kReasonMissingParts);
    return 0;
  }
  vopl::BnCtxPtr own(ctxIn ? nullptr : vopl::created(BN_CTX_new()));
  BN_CTX* ctx = ctxIn ? ctxIn : own.get();
  const BIGNUM* order = EC_GROUP_get0_order(group);
  SecretBnPtr k(vopl::created(BN_secure_new()));
  vopl::BnPtr x1(vopl::created(BN_new()));
  vopl::EcPointPtr point(vopl::created(EC_POINT_new(group)));
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // The outer loop draws again when x1 reduces to zero; the inner loop keeps k in [1, n-1].
  do {
    do {
      if (BN_priv_rand_range(k.get(), order) != 1) {
        raiseEcdsa(kReasonNonce);
        return 0;
      }
    } while (BN_is_zero(k.get()));
    if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx) != 1) {
      raiseEcdsa(kReasonEc);
      return 0;
    }
    if (BN_nnmod(x1.get(), x1.get(), order, ctx) != 1) {
      raiseEcdsa(kReasonBn);
      return 0;
    }
  } while (BN_is_zero(x1.get()));
  // The old values are cleared before being freed, since a previous nonce is secret.
  BN_clear_free(*kp);
  *kp = k.release();
  BN_clear_free(*x1p);
  *x1p = x1.release();
  return 1;
}

// Computes r = (e + x1) mod n and s = (1 + d)^-1 · (k - r·d) mod n from the private scalar d. A
// new nonce is drawn whenever r is 0, r + k equals n, or s is 0. Returns a signature the caller
// frees, or null after adding a queue entry.
ECDSA_SIG* vopl_sm2_doSign(EC_KEY* key, const unsigned char* e, int eLen) {
  if (key == nullptr || e == nullptr || eLen <= 0) {
    VCORE_LOG("arg is null");
    raiseEcdsa(kReasonMissingParts);
    return nullptr;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  if (group == nullptr || d == nullptr) {
    VCORE_LOG("no group or priv_key in key");
    raiseEcdsa(kReasonMissingParts);
    return nullptr;
  }
  const BIGNUM* n = EC_GROUP_get0_order(group);
  vopl::BnCtxPtr ctx(vopl::created(BN_CTX_new()));
  SecretBnPtr eBn(vopl::created(BN_new()));
  SecretBnPtr r(vopl::created(BN_new()));
  SecretBnPtr s(vopl::created(BN_new()));
  SecretBnPtr t(vopl::created(BN_new()));
  SecretBnPtr u(vopl::created(BN_secure_new()));
  SecretBnPtr k;
  SecretBnPtr x1;
  // Each round's setup frees the previous nonce and its x1 before handing out new ones.
  const auto drawNonce = [&] {
    // sm2_sign_setup frees what it is handed, so ownership leaves the smart pointers for the call
    // and returns to them afterwards.
    BIGNUM* kOut = k.release();
    BIGNUM* x1Out = x1.release();
    const int ok = sm2_sign_setup(key, ctx.get(), &kOut, &x1Out);
    k.reset(kOut);
    x1.reset(x1Out);
    return ok == 1;
  };
  // e is cut to the order's bit length once, before any nonce is drawn.
  if (!digestToBn(e, eLen, n, eBn.get())) {
    raiseEcdsa(kReasonBn);
    return nullptr;
  }
  BN_set_flags(u.get(), BN_FLG_CONSTTIME);
  for (;;) {
    if (!drawNonce()) {
      VCORE_LOG("sm2_sign_setup");
      raiseEcdsa(kReasonSetup);
      return nullptr;
    }
    // e may exceed n, so the sum is reduced in full.
    if (BN_mod_add(r.get(), eBn.get(), x1.get(), n, ctx.get()) != 1) {
      VCORE_LOG("BN_mod_add_quick");
      break;
    }
    if (BN_is_zero(r.get())) continue;
    if (BN_add(t.get(), r.get(), k.get()) != 1) break;
    // The test runs on the plain sum: r < n and k < n, so the sum is below 2n.
    if (BN_cmp(t.get(), n) == 0) continue;
    // s = (1 + d)^-1 * (k - r*d) mod n
    if (BN_mod_mul(t.get(), r.get(), d, n, ctx.get()) != 1) { VCORE_LOG("BN_mod_mul"); break; }
    if (BN_mod_sub_quick(s.get(), k.get(), t.get(), n) != 1) { VCORE_LOG("BN_mod_sub_quick"); break; }
    // u = 1 + d. A key with d = n - 1 makes u zero, so the inverse fails and signing ends.
    if (BN_mod_add_quick(u.get(), d, BN_value_one(), n) != 1) { VCORE_LOG("BN_mod_add_quick"); break; }
    if (BN_mod_inverse(t.get(), u.get(), n, ctx.get()) == nullptr) { VCORE_LOG("BN_mod_inverse"); break; }
    if (BN_mod_mul(s.get(), s.get(), t.get(), n, ctx.get()) != 1) { VCORE_LOG("BN_mod_mul"); break; }
    // A zero s can only be avoided by drawing a new nonce.
    if (BN_is_zero(s.get())) continue;
    ECDSA_SIG* sig = vopl::created(ECDSA_SIG_new());
    // r and s move into the signature; the remaining numbers are wiped by their owners on return.
    ECDSA_SIG_set0(sig, r.release(), s.release());
    return sig;
  }
  // Reached only through a failed big-number step.
  raiseEcdsa(kReasonBn);
  return nullptr;
}

// Returns 0 for a valid signature. Returns VOPL_ERR_SM2_SIG_RANGE when r or s is outside [1, n-1]
// or (r + s) mod n is 0, VOPL_ERR_SM2_SIG_BAD when the computed value differs from r, and another
// code when a step fails.
int vopl_sm2_doVerify(EC_KEY* key, const unsigned char* e, int eLen, const ECDSA_SIG* sig) {
  if (!vcore::checkArgsSilently().notNull(key).notNull(e).positive(eLen).notNull(sig)) return VCORE_ERR_ARG;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  if (group == nullptr || pub == nullptr) return VCORE_ERR_ARG;
  const BIGNUM* n = EC_GROUP_get0_order(group);
  if (n == nullptr) return VOPL_ERR_SM2_CURVE;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  const auto inRange = [n](const BIGNUM* v) {
    return v != nullptr && !BN_is_zero(v) && !BN_is_negative(v) && BN_ucmp(v, n) < 0;
  };
  if (!inRange(r) || !inRange(s)) return VOPL_ERR_SM2_SIG_RANGE;

  vopl::BnCtxPtr ctx(vopl::created(BN_CTX_new()));
  BN_CTX_start(ctx.get());
  // Four temporaries from the context's frame, which finish releases together through BN_CTX_end.
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* x1 = BN_CTX_get(ctx.get());
  BIGNUM* eBn = BN_CTX_get(ctx.get());
  BIGNUM* big = BN_CTX_get(ctx.get());
  if (big == nullptr) std::_Exit(111);
  const auto finish = [&](int rc) {
    BN_CTX_end(ctx.get());
    if (rc != 0) ERR_clear_error();
    return rc;
  };
  // A quick add is enough because r and s were already checked to lie below n.
  if (BN_mod_add_quick(t, r, s, n) != 1) return finish(VOPL_ERR_SM2_BN);
  if (BN_is_zero(t)) return finish(VOPL_ERR_SM2_SIG_RANGE);
  vopl::EcPointPtr point(vopl::created(EC_POINT_new(group)));
  // One combined multiplication gives s·G + t·P; a result at infinity makes the coordinate read
  // fail.
  if (EC_POINT_mul(group, point.get(), s, pub, t, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, point.get(), x1, nullptr, ctx.get()) != 1)
    return finish(VOPL_ERR_SM2_CURVE);
  if (!digestToBn(e, eLen, n, eBn)) return finish(VOPL_ERR_SM2_BN);
  if (BN_mod_add(big, eBn, x1, n, ctx.get()) != 1) return finish(VOPL_ERR_SM2_BN);
  return finish(BN_cmp(big, r) == 0 ? 0 : VOPL_ERR_SM2_SIG_BAD);
}

int vopl_sm2_sign_byDigest_raw(EVP_PKEY* privKey, const unsigned char* pDigestData, int nDigestData,
                               unsigned char* out, int capacity) {
  if (!vcore::checkArgs(__func__)
           .notNull(privKey, "privKey")
           .notNull(pDigestData, "pDigestData")
           .positive(nDigestData, "nDigestData"))
    return VCORE_ERR_ARG;
  // A missing output is refused without a line.
  if (!vcore::checkArgsSilently().notNull(out)) return VCORE_ERR_ARG;
  // Capacity is checked before a nonce is drawn.
  if (capacity < kVoplSm2RawSigLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  EC_KEY* ec = vopl::borrowEcKey(privKey);
  // A key that is not EC is reported as a signing failure rather than an argument error.
  if (ec == nullptr) return VOPL_ERR_SM2_SIGN;
  return signRepresentative(ec, pDigestData, nDigestData, out);
}

int vopl_sm2_verify_opl_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                     const unsigned char* pSignData, int nSignData) {
  // Accepts strict DER only.
  return verifyByDigest(__func__, verifyDer, pubkey, pDigestData, nDigestData, pSignData, nSignData);
}

int vopl_sm2_verify_raw_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                     const unsigned char* pSignData, int nSignData) {
  // Accepts 64 raw bytes only, in either half order.
  return verifyByDigest(__func__, verifyRaw, pubkey, pDigestData, nDigestData, pSignData, nSignData);
}

int vopl_sm2_verify_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                 const unsigned char* pSignData, int nSignData) {
  // Treats the signature as DER when it looks like DER, and as raw bytes otherwise.
  return verifyByDigest(__func__, verifyAny, pubkey, pDigestData, nDigestData, pSignData, nSignData);
}

int vopl_sm2_signData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                      int dataLen, unsigned char* out, int capacity) {
  if (!vcore::checkArgsSilently().notNull(key).notNull(data).positive(dataLen).notNull(out)) return VCORE_ERR_ARG;
  EC_KEY* ec = vopl::borrowEcKey(key);
  if (ec == nullptr) return VCORE_ERR_ARG;
  unsigned char e[32];
  // e depends on the public point through computeZ, so a key without a public point fails here
  // with that step's code.
  if (const int rc = vol_sm2_sm3_preprocess2(id, data, e, key, idLen, dataLen); rc < 0) return rc;
  // Checked before signing rather than after: the result is the same and no nonce is spent.
  if (capacity < kVoplSm2RawSigLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  return signRepresentative(ec, e, sizeof e, out);
}

int vopl_sm2_verify_opl_byData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                               int dataLen, const unsigned char* sig, int sigLen) {
  // The three by-data verifiers differ only in the signature form they accept, exactly as the
  // by-digest ones do.
  return verifyByData(verifyDer, key, id, idLen, data, dataLen, sig, sigLen);
}

int vopl_sm2_verify_raw_byData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                               int dataLen, const unsigned char* sig, int sigLen) {
  return verifyByData(verifyRaw, key, id, idLen, data, dataLen, sig, sigLen);
}

int vopl_sm2_verifyData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                        int dataLen, const unsigned char* sig, int sigLen) {
  return verifyByData(verifyAny, key, id, idLen, data, dataLen, sig, sigLen);
}
