/*
 * Builds the process-wide SM2 curve group from the published parameters and serves it to key
 * construction, certificate key checks and the Z and e digests that SM2 signing hashes.
 * vopl_sm2_init parses the parameters into gCurve under gCurveMutex. buildGroup then makes the
 * group and generator and caches a ‖ b ‖ xG ‖ yG, and gBuilt publishes the result. vopl_sm2_group
 * and ensureCurve read gBuilt without taking the lock. Key constructors start from a new EC_KEY
 * set to that group, so they fail until init has run. vopl_sm2_cleanup tears the state down unless
 * vopl_sm2_initForProcess has pinned it, and vopl::sm2ReleaseKeptCurve removes that pin.
 */
#include "morv/vopl_sm2.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/sm3.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_def.h"
#include "vopl/internal.h"

namespace {

// GM/T 0003.5-2012 recommended curve parameters. yG is not listed: the generator is set
// from xG with the even root, which is the published yG.
constexpr const char* kP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
constexpr const char* kA = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr const char* kB = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr const char* kGx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr const char* kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

constexpr int kCoordLen = 32;
constexpr int kZFixedLen = 2 + 4 * kCoordLen;  // ENTL and a, b, xG, yG: 130, plus the id
constexpr int kZBufferLen = 256;

// The curve as numbers and as OpenSSL objects. Its one instance, gCurve, is shared by the whole
// process and is written by the init and cleanup paths while they hold gCurveMutex.
struct CurveState {
  BIGNUM* p = nullptr;
  BIGNUM* a = nullptr;
  BIGNUM* b = nullptr;
  BIGNUM* gx = nullptr;
  BIGNUM* gy = nullptr;
  BIGNUM* n = nullptr;
  EC_GROUP* group = nullptr;
  EC_POINT* g = nullptr;
  BN_CTX* ctx = nullptr;  // present while the state is built
  // a || b || xG || yG, the constant middle of every Z input.
  unsigned char curveBytes[4 * kCoordLen] = {};
};

CurveState gCurve;
std::mutex gCurveMutex;
// Set after the group and curveBytes are complete, and cleared before cleanup frees them. A reader
// that sees true with acquire order also sees the finished group.
std::atomic<bool> gBuilt{false};
bool gKeptForProcess = false;  // under gCurveMutex

// Frees the point, the context and the group, and nulls each one, so a second call or a later init
// starts from empty. The BIGNUMs are freed separately by vopl_sm2_freeCurveParams.
void releaseCurveObjects() {
  EC_POINT_free(gCurve.g);
  gCurve.g = nullptr;
  BN_CTX_free(gCurve.ctx);
  gCurve.ctx = nullptr;
  EC_GROUP_free(gCurve.group);
  gCurve.group = nullptr;
}

// Expects the BIGNUMs already parsed by vopl_sm2_setCurveParams. On a nonzero return the caller
// releases whatever had been created by then.
int buildGroup() {
  CurveState& c = gCurve;
  c.ctx = vopl::created(BN_CTX_new());
  c.group = vopl::created(EC_GROUP_new(EC_GFp_mont_method()));
  if (BN_check_prime(c.p, c.ctx, nullptr) != 1) return VOPL_ERR_SM2_BN;
  if (EC_GROUP_set_curve(c.group, c.p, c.a, c.b, c.ctx) != 1) return VOPL_ERR_SM2_CURVE;
  c.g = vopl::created(EC_POINT_new(c.group));
  if (EC_POINT_set_compressed_coordinates(c.group, c.g, c.gx, 0, c.ctx) != 1) return VOPL_ERR_SM2_CURVE;
  if (EC_POINT_is_on_curve(c.group, c.g, c.ctx) != 1) return VOPL_ERR_SM2_CURVE;
  // Sets order n and cofactor 1. The on-curve check just before this keeps a stray point from
  // becoming G.
  if (EC_GROUP_set_generator(c.group, c.g, c.n, BN_value_one()) != 1) return VOPL_ERR_SM2_CURVE;
  // Fills gy from the finished generator; curveBytes and every Z input need it.
  if (EC_POINT_get_affine_coordinates(c.group, c.g, c.gx, c.gy, c.ctx) != 1) return VOPL_ERR_SM2_CURVE;
  // Multiples of G for verification's s*G + t*P; every key's copy of the group shares them.
  // Signing's k*G keeps OpenSSL's constant-time ladder either way.
  if (EC_GROUP_precompute_mult(c.group, c.ctx) != 1) return VOPL_ERR_SM2_CURVE;
  // Each value is written right-aligned in 32 bytes. A value wider than 32 bytes makes bn2binpad
  // fail, which aborts the build.
  const BIGNUM* parts[] = {c.a, c.b, c.gx, c.gy};
  for (int i = 0; i < 4; ++i)
    if (BN_bn2binpad(parts[i], c.curveBytes + i * kCoordLen, kCoordLen) != kCoordLen) return VOPL_ERR_SM2_CURVE;
  return 0;
}

// Takes the lock-free path once gBuilt is set. Otherwise vopl_sm2_init builds the curve, or finds
// it already built, under the mutex.
int ensureCurve() { return gBuilt.load(std::memory_order_acquire) ? 0 : vopl_sm2_init(); }

// A new EC key on the library's group from a private scalar and/or an encoded public point
// (the point is computed from the scalar when none is given); the pair is checked.
vopl::PkeyPtr keyOnCurve(const BIGNUM* priv, const unsigned char* pub, size_t pubLen) {
  // vopl_sm2_group returns null until the curve is built, and this function does not build it, so
  // a call before init returns null.
  const EC_GROUP* group = vopl_sm2_group();
  vopl::EcKeyPtr ec(vopl::created(EC_KEY_new()));
  if (group == nullptr || EC_KEY_set_group(ec.get(), group) != 1) {
    VCORE_LOG("EC_KEY_set_group error");
    return nullptr;
  }
  // EC_KEY_set_group keeps its own copy of the group, so the point is created on that copy.
  group = EC_KEY_get0_group(ec.get());
  vopl::EcPointPtr point(vopl::created(EC_POINT_new(group)));
  bool ok = false;
  // An encoded point takes precedence over the scalar. With neither, ok stays false and the key is
  // refused. EC_KEY_check_key below then tests the point and, when a scalar is present, that the
  // two match.
  if (pub != nullptr && pubLen > 0) ok = EC_POINT_oct2point(group, point.get(), pub, pubLen, nullptr) == 1;
  else if (priv != nullptr) ok = EC_POINT_mul(group, point.get(), priv, nullptr, nullptr, nullptr) == 1;
  if (!ok || (priv != nullptr && EC_KEY_set_private_key(ec.get(), priv) != 1) ||
      EC_KEY_set_public_key(ec.get(), point.get()) != 1 || EC_KEY_check_key(ec.get()) != 1) {
    vopl_def_logOpensslError();
    // Emptied after logging so that a later, unrelated log does not repeat these entries.
    ERR_clear_error();
    return nullptr;
  }
  // vopl_key_new_fromEcKey takes its own reference through set1, so ec is still freed here when it
  // goes out of scope.
  return vopl::PkeyPtr(vopl_key_new_fromEcKey(ec.get()));
}

}  // namespace

namespace vopl {

// Returns null for a missing key or for any key type other than EC. The result is not owned by the
// caller and lives as long as key does.
EC_KEY* borrowEcKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
  // The library's keys hold a legacy EC_KEY, which get0 hands out as it is.
  return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key));
}

}  // namespace vopl

// Replaces all six BIGNUMs with fresh ones, then parses five of them from hex; gy stays zero until
// buildGroup derives it. BN_hex2bn returns how many hex digits it consumed, so any count short of
// the text's length means a partial parse, and every number is then freed.
int vopl_sm2_setCurveParams() {
  CurveState& c = gCurve;
  BIGNUM** slots[] = {&c.p, &c.a, &c.b, &c.gx, &c.gy, &c.n};
  for (BIGNUM** slot : slots) {
    BN_free(*slot);
    *slot = vopl::created(BN_new());
  }
  const std::pair<BIGNUM**, const char*> texts[] = {
      {&c.p, kP}, {&c.a, kA}, {&c.b, kB}, {&c.gx, kGx}, {&c.n, kN}};
  for (const auto& [slot, text] : texts) {
    if (BN_hex2bn(slot, text) != static_cast<int>(std::strlen(text))) {
      vopl_sm2_freeCurveParams();
      return VOPL_ERR_SM2_PARAM;
    }
  }
  return 0;
}

// Leaves every slot null, so running it twice, or on state that was never set, does nothing
// further.
int vopl_sm2_freeCurveParams() {
  CurveState& c = gCurve;
  for (BIGNUM** slot : {&c.p, &c.a, &c.b, &c.gx, &c.gy, &c.n}) {
    BN_free(*slot);
    *slot = nullptr;
  }
  return 0;
}

// gCurve.ctx marks a built curve, so a second caller, or one that waited on the lock behind the
// first, returns 0 without rebuilding.
int vopl_sm2_init() {
  std::lock_guard lock(gCurveMutex);
  if (gCurve.ctx != nullptr) return 0;
  // A parse failure has already freed the numbers. A build failure also releases the OpenSSL
  // objects, so the next call starts over.
  if (const int rc = vopl_sm2_setCurveParams(); rc != 0) return rc;
  if (const int rc = buildGroup(); rc != 0) {
    vopl_def_logOpensslError();
    releaseCurveObjects();
    vopl_sm2_freeCurveParams();
    return rc;
  }
  // Published last, with release order, after curveBytes has been filled.
  gBuilt.store(true, std::memory_order_release);
  return 0;
}

// Builds the curve and pins it: vopl_sm2_cleanup does nothing until vopl::sm2ReleaseKeptCurve
// clears the pin.
int vopl_sm2_initForProcess() {
  if (const int rc = vopl_sm2_init(); rc != 0) return rc;
  std::lock_guard lock(gCurveMutex);
  gKeptForProcess = true;
  return 0;
}

void vopl::sm2ReleaseKeptCurve() {
  std::lock_guard lock(gCurveMutex);
  gKeptForProcess = false;
}

int vopl_sm2_cleanup() {
  std::lock_guard lock(gCurveMutex);
  if (gKeptForProcess) return 0;
  // Cleared before anything is freed, so vopl_sm2_group and ensureCurve report an unbuilt curve,
  // and a later ensureCurve builds it again.
  gBuilt.store(false, std::memory_order_release);
  vopl_sm2_freeCurveParams();
  releaseCurveObjects();
  // The cached bytes are zeroed as well, leaving gCurve as a fresh start for vopl_sm2_init.
  std::memset(gCurve.curveBytes, 0, sizeof gCurve.curveBytes);
  return 0;
}

// Returns null before init finishes and after cleanup. The group stays owned by gCurve.
const EC_GROUP* vopl_sm2_group() { return gBuilt.load(std::memory_order_acquire) ? gCurve.group : nullptr; }

// Decodes the certificate's public point into key, which must already have its group. Because o2i
// is given the key's address, key is updated in place rather than replaced.
int vopl_sm2key_setPubKey(X509* cert, EC_KEY* key) {
  if (!vcore::checkArgsSilently().notNull(cert).notNull(key)) return VCORE_ERR_ARG;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  const unsigned char* bytes = nullptr;
  int len = 0;
  // A certificate without public key bytes counts as a bad argument, not a curve error.
  if (pub == nullptr || X509_PUBKEY_get0_param(nullptr, &bytes, &len, nullptr, pub) != 1 ||
      bytes == nullptr || len <= 0)
    return VCORE_ERR_ARG;
  if (o2i_ECPublicKey(&key, &bytes, len) == nullptr) {
    vopl_def_logOpensslError();
    ERR_clear_error();
    return VOPL_ERR_SM2_CURVE;
  }
  return 0;
}

// Builds a public-only key on the library's group. It returns null with a log line if the curve is
// not built or the certificate's point cannot be decoded on it.
EVP_PKEY* vopl_key_new_fromCert(X509* cert) {
  if (cert == nullptr) {
    VCORE_LOG("vopl_key_new_fromCert arg is NULL");
    return nullptr;
  }
  const EC_GROUP* group = vopl_sm2_group();
  vopl::EcKeyPtr ec(vopl::created(EC_KEY_new()));
  if (group == nullptr || EC_KEY_set_group(ec.get(), group) != 1) {
    VCORE_LOG("EC_KEY_set_group error");
    return nullptr;
  }
  if (const int rc = vopl_sm2key_setPubKey(cert, ec.get()); rc != 0) {
    VCORE_LOG("vopl_sm2key_loadPubKey error %d", rc);
    return nullptr;
  }
  return vopl_key_new_fromEcKey(ec.get());
}

// The caller keeps its own reference to key. The returned EVP_PKEY holds another reference and is
// owned by the caller.
EVP_PKEY* vopl_key_new_fromEcKey(EC_KEY* key) {
  if (key == nullptr) return nullptr;
  vopl::PkeyPtr pkey(vopl::created(EVP_PKEY_new()));
  if (EVP_PKEY_set1_EC_KEY(pkey.get(), key) != 1) {
    vopl_def_logOpensslError();
    return nullptr;
  }
  return pkey.release();
}

EVP_PKEY* vopl_key_new_fromEcPrivDer(const unsigned char* der, int len) {
  // A len of 0 passes this check and then fails inside d2i.
  if (der == nullptr || len < 0) return nullptr;
  const EC_GROUP* group = vopl_sm2_group();
  vopl::EcKeyPtr ec(vopl::created(EC_KEY_new()));
  if (group == nullptr || EC_KEY_set_group(ec.get(), group) != 1) {
    VCORE_LOG("EC_KEY_set_group error");
    return nullptr;
  }
  EC_KEY* into = ec.get();
  const unsigned char* p = der;
  if (d2i_ECPrivateKey(&into, &p, len) == nullptr) {
    // d2i keeps a preset key on failure; ec still owns it.
    vopl_def_logOpensslError();
    ERR_clear_error();
    return nullptr;
  }
  // A structure with its own parameters replaced the group: rebuild on ours, so the key
  // is used on the library's curve or refused.
  const EC_POINT* pub = EC_KEY_get0_public_key(ec.get());
  // 65 bytes hold 04 ‖ x ‖ y for 32-byte coordinates. point2oct returns 0 when the point does not
  // fit, and the key is then rebuilt from the scalar alone.
  unsigned char point[1 + 2 * kCoordLen];
  size_t pointLen = 0;
  if (pub != nullptr)
    pointLen = EC_POINT_point2oct(EC_KEY_get0_group(ec.get()), pub, POINT_CONVERSION_UNCOMPRESSED,
                                  point, sizeof point, nullptr);
  return keyOnCurve(EC_KEY_get0_private_key(ec.get()), pointLen ? point : nullptr, pointLen).release();
}

EVP_PKEY* vopl_key_new_fromDecodedSm2(EVP_PKEY* decoded) {
  // Accepts provider keys of type SM2 or EC. Either the scalar or the point may be missing, but
  // not both.
  if (decoded == nullptr || !(EVP_PKEY_is_a(decoded, "SM2") || EVP_PKEY_is_a(decoded, "EC"))) return nullptr;
  BIGNUM* privRaw = nullptr;
  EVP_PKEY_get_bn_param(decoded, OSSL_PKEY_PARAM_PRIV_KEY, &privRaw);
  const vopl::SecretBnPtr priv(privRaw);
  unsigned char point[1 + 2 * kCoordLen];
  size_t pointLen = 0;
  // A public point longer than 65 bytes makes this call fail and is treated as absent.
  if (EVP_PKEY_get_octet_string_param(decoded, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) != 1)
    pointLen = 0;
  // Parameters that are missing leave entries on the queue, which are not errors for this
  // function.
  ERR_clear_error();
  if (priv == nullptr && pointLen == 0) return nullptr;
  return keyOnCurve(priv.get(), pointLen ? point : nullptr, pointLen).release();
}

// Replaces the key's public point with the certificate's, then EC_KEY_check_key tests it against
// the private scalar. VOPL_ERR_SM2_KEY_PAIR means the certificate does not belong to this key.
int vopl_sm2key_checkCert(X509* cert, EVP_PKEY* key) {
  EC_KEY* ec = vopl::borrowEcKey(key);
  if (!vcore::checkArgsSilently().notNull(cert).notNull(ec)) return VCORE_ERR_ARG;
  if (const int rc = vopl_sm2key_setPubKey(cert, ec); rc != 0) {
    VCORE_LOG("vopl_sm2key_setPubKey error %d", rc);
    return rc;
  }
  if (EC_KEY_check_key(ec) != 1) {
    ERR_clear_error();
    return VOPL_ERR_SM2_KEY_PAIR;
  }
  return 0;
}

// On success the caller owns *x and *y; on any failure neither is written.
int vopl_sm2key_getPubXY(EC_KEY* key, BIGNUM** x, BIGNUM** y) {
  if (!vcore::checkArgsSilently().notNull(key).notNull(x).notNull(y)) return VCORE_ERR_ARG;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  if (group == nullptr || pub == nullptr) return VCORE_ERR_ARG;
  vopl::BnPtr bx(vopl::created(BN_new()));
  vopl::BnPtr by(vopl::created(BN_new()));
  if (EC_POINT_get_affine_coordinates(group, pub, bx.get(), by.get(), nullptr) != 1) {
    ERR_clear_error();
    return VOPL_ERR_SM2_CURVE;
  }
  *x = bx.release();
  *y = by.release();
  return 0;
}

int vopl_key_getSm2PubXY(EVP_PKEY* key, BIGNUM** x, BIGNUM** y) {
  EC_KEY* ec = vopl::borrowEcKey(key);
  if (ec == nullptr) return VCORE_ERR_ARG;
  return vopl_sm2key_getPubXY(ec, x, y);
}

namespace {

// Z into out; the arguments are checked by the callers.
int computeZ(unsigned char* out, int idLen, EVP_PKEY* key, const unsigned char* id) {
  // A null or empty id falls back to the library's default id.
  if (id == nullptr || idLen < 1) {
    id = reinterpret_cast<const unsigned char*>(kVoplSm2DefaultId);
    idLen = kVoplSm2DefaultIdLen;
  }
  // The id length is bounded before the id is copied into the fixed 256-byte input.
  if (idLen > kVoplSm2MaxIdLen) return VCORE_ERR_BUFFER_TOO_SMALL;
  // curveBytes must be filled before it is copied below.
  if (const int rc = ensureCurve(); rc != 0) return rc;
  BIGNUM* xRaw = nullptr;
  BIGNUM* yRaw = nullptr;
  if (vopl_key_getSm2PubXY(key, &xRaw, &yRaw) != 0) return VOPL_ERR_SM2_NO_PUBKEY;
  const vopl::BnPtr x(xRaw), y(yRaw);
  // A coordinate wider than 32 bytes would not fit its slot, so such a key counts as having no
  // usable public key.
  if (BN_num_bytes(x.get()) > kCoordLen || BN_num_bytes(y.get()) > kCoordLen) return VOPL_ERR_SM2_NO_PUBKEY;

  unsigned char input[kZBufferLen] = {};
  // ENTL is the id length in bits, as two big-endian bytes: a 16-byte id gives 128, written as
  // 0x00 0x80.
  const int entl = idLen * 8;
  input[0] = static_cast<unsigned char>(entl >> 8);
  input[1] = static_cast<unsigned char>(entl);
  std::memcpy(input + 2, id, static_cast<size_t>(idLen));
  unsigned char* at = input + 2 + idLen;
  std::memcpy(at, gCurve.curveBytes, sizeof gCurve.curveBytes);
  at += sizeof gCurve.curveBytes;
  BN_bn2binpad(x.get(), at, kCoordLen);
  BN_bn2binpad(y.get(), at + kCoordLen, kCoordLen);
  std::memset(out, 0, kSm3DigestLength);
  // The hashed length is 2 + idLen + 128 + 64; for a 16-byte id that is 210 bytes.
  sm3_hash(input, kZFixedLen + 2 * kCoordLen + idLen, out);
  return kSm3DigestLength;
}

}  // namespace

// Writes Z, the SM3 digest of ENTL ‖ id ‖ a ‖ b ‖ xG ‖ yG ‖ xA ‖ yA, and returns its length.
int vol_sm2_sm3_preprocess1(unsigned char* out, int idLen, EVP_PKEY* key, const unsigned char* id) {
  if (!vcore::checkArgsSilently().notNull(key).notNull(out)) return VCORE_ERR_ARG;
  return computeZ(out, idLen, key, id);
}

// Writes e = SM3(Z ‖ msg), the value that signing and verifying by data work on. A failure while
// computing Z is returned unchanged.
int vol_sm2_sm3_preprocess2(const unsigned char* id, const unsigned char* msg, unsigned char* out,
                            EVP_PKEY* key, int idLen, int msgLen) {
  if (!vcore::checkArgsSilently().notNull(key).notNull(msg).notNull(out).positive(msgLen)) return VCORE_ERR_ARG;
  unsigned char z[kSm3DigestLength];
  const int rc = computeZ(z, idLen, key, id);
  if (rc < 0) return rc;
  sm3_context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, z, kSm3DigestLength);
  sm3_update(&ctx, msg, msgLen);
  std::memset(out, 0, kSm3DigestLength);
  sm3_final(&ctx, out);
  return kSm3DigestLength;
}
