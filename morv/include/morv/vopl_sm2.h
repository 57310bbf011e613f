// The SM2 curve of GM/T 0003.5 (GB/T 32918.5), built once per process from its published
// parameters on OpenSSL's generic prime-field arithmetic; SM2 keys as EVP_PKEY of type EC
// holding an EC_KEY on that curve; and the signer values of GM/T 0003.2:
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) and e = SM3(Z || M).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>


// The default signer id of GM/T 0009 (and OpenSSL's): used wherever a caller gives no id.
inline constexpr char kVoplSm2DefaultId[] = "1234567812345678";
inline constexpr int kVoplSm2DefaultIdLen = 16;
// The Z input holds 256 bytes, of which the fixed part takes 194.
inline constexpr int kVoplSm2MaxIdLen = 62;

// --- curve state --------------------------------------------------------------------------

// Creates the parameter numbers and loads p, a, b, xG and n; 0, or -150401 (nothing kept).
int vopl_sm2_setCurveParams();
// Releases the parameter numbers; 0.
int vopl_sm2_freeCurveParams();
// vopl_sm2_init (declared with the library set-up, which calls it) builds the curve once:
// 0 when built or already built, -150401/-150402/-150403 on failure (the state then stays
// not built and a later call starts again). Safe from several threads.
int vopl_sm2_init();
// Builds the curve as vopl_sm2_init does and keeps it until the process ends: a later
// vopl_sm2_cleanup leaves it in place, so one caller's clean-up never frees the group or
// the Z constants under another caller that is still using them. 0, or vopl_sm2_init's code.
int vopl_sm2_initForProcess();
// Releases the curve state, unless it is kept for the process; 0. Keys already made keep
// their own copy of the group.
int vopl_sm2_cleanup();
// The built group, or NULL while the state is not built. Borrowed.
const EC_GROUP* vopl_sm2_group();

// --- keys ---------------------------------------------------------------------------------

// Decodes cert's subject public key (uncompressed or compressed point) into key, which
// must already be on the SM2 group. 0; -10002 missing argument or public key; -150403 the
// bytes are not a point of the curve.
int vopl_sm2key_setPubKey(X509* cert, EC_KEY* key);

// A new EC key on the SM2 group with cert's public key (EVP_PKEY_free), or NULL. The
// certificate's algorithm is not checked (callers test vopl_x509cert_isSm2 first).
EVP_PKEY* vopl_key_new_fromCert(X509* cert);

// A new EVP_PKEY of type EC taking its own reference to key, or NULL for NULL.
EVP_PKEY* vopl_key_new_fromEcKey(EC_KEY* key);

// A new key from a DER ECPrivateKey (SEC 1 / RFC 5915); a structure without domain
// parameters is taken on the SM2 curve. The result is rebuilt on the library's own group
// and its public point is checked; NULL when it does not decode or is not an SM2 key.
EVP_PKEY* vopl_key_new_fromEcPrivDer(const unsigned char* der, int len);

// A key that OpenSSL decoded (type SM2, which carries no EC_KEY, or EC) rebuilt as an EC
// key on the library's own group: private scalar when present, public point (computed from
// the scalar when absent). NULL when the key is neither or is not on the SM2 curve.
EVP_PKEY* vopl_key_new_fromDecodedSm2(EVP_PKEY* decoded);

// Puts cert's public key into key (an EC private key) and checks the pair. 0; -150405 not
// a pair; -10002 missing argument; errors of vopl_sm2key_setPubKey as they are.
int vopl_sm2key_checkCert(X509* cert, EVP_PKEY* key);

// Two new numbers with the affine coordinates of key's public point (caller frees both).
// 0; -10002 missing argument or point; -150403 the coordinates cannot be read.
int vopl_sm2key_getPubXY(EC_KEY* key, BIGNUM** x, BIGNUM** y);
// The same for a key object; -10002 when it holds no EC_KEY.
int vopl_key_getSm2PubXY(EVP_PKEY* key, BIGNUM** x, BIGNUM** y);

// --- signer preprocessing -----------------------------------------------------------------
// Both build the curve first when it is not built yet. A missing id or idLen < 1 selects
// kVoplSm2DefaultId.

// Z into out (32 bytes, cleared first); returns 32. -10002 key or out missing; -10003 id
// longer than 62 bytes; -150406 key without a usable public point; curve errors as they are.
int vol_sm2_sm3_preprocess1(unsigned char* out, int idLen, EVP_PKEY* key, const unsigned char* id);

// e = SM3(Z || M) into out (32 bytes); returns 32. -10002 also for a missing message or a
// message length <= 0; otherwise the errors of vol_sm2_sm3_preprocess1.
int vol_sm2_sm3_preprocess2(const unsigned char* id, const unsigned char* msg, unsigned char* out,
                            EVP_PKEY* key, int idLen, int msgLen);
