// SM2 digital signatures of GM/T 0003.2-2012 (GB/T 32918.2-2016) on the library's curve,
// and the three forms in which the system carries a signature value (r, s):
//   raw       64 bytes, r then s, each a 32-byte big-endian number;
//   reversed  the raw form with each 32-byte half byte-reversed (CryptoAPI's form);
//   DER       SEQUENCE { INTEGER r, INTEGER s }, always written minimal.
// Keys are EVP_PKEY of type EC holding an EC_KEY on the SM2 group (vopl_sm2.h). Verify
// functions return 0 for a valid signature and a negative code otherwise; no function
// changes the caller's signature bytes.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

inline constexpr int kVoplSm2RawSigLen = 64;
inline constexpr int kVoplSm2MaxDerSigLen = 72;

// --- forms ----------------------------------------------------------------------------

// 1 when len > 2, sig[0] is 0x30 and sig[1] + 2 == len, else 0.
int vopl_sm2sig_isDer(const unsigned char* sig, int len);
// Reverses bytes 0..31 and 32..63 of buf in place; 64 (-10002 for NULL).
int vopl_sm2sig_swapHalves(unsigned char* buf);
// raw (64 bytes) to minimal DER in out; the DER length, -10002 bad argument, -10003 capacity
// too small, -150410 r or s is zero.
int vopl_sm2sig_rawToDer(const unsigned char* raw, unsigned char* out, int capacity);
// DER to raw (64 bytes into out); 64, -10002 bad argument, -10003 capacity below 64,
// -150409 not one minimal DER signature of this length, -150410 r or s zero or wider than
// 32 bytes.
int vopl_sm2sig_derToRaw(const unsigned char* der, int len, unsigned char* out, int capacity);

// Which order the raw verify operations try first: 1 as given (at start), 2 reversed
// halves. It switches when the first attempt fails and the second succeeds.
int vopl_sm2sig_rawOrder();
void vopl_sm2sig_setRawOrder(int order);

// --- core -----------------------------------------------------------------------------

// A fresh nonce k in [1, n-1] and x1 = (k*G).x mod n (non-zero); replaces *kp and *x1p
// (clearing the old values). 1 on success, 0 on failure.
int sm2_sign_setup(EC_KEY* key, BN_CTX* ctxIn, BIGNUM** kp, BIGNUM** x1p);
// The signature (r, s) of e, or NULL (logged, with an entry on OpenSSL's error queue).
ECDSA_SIG* vopl_sm2_doSign(EC_KEY* key, const unsigned char* e, int eLen);
// 0 valid; -10002 missing argument or key part; -150402/-150403 arithmetic failure;
// -150410 r or s outside [1, n-1] or r + s = 0 mod n; -150412 does not verify.
int vopl_sm2_doVerify(EC_KEY* key, const unsigned char* e, int eLen, const ECDSA_SIG* sig);

// --- by digest (e given) --------------------------------------------------------------

// Raw form into out; 64. -10002 missing argument; -10003 capacity below 64;
// -150408 a key without an EC key, or signing failed.
int vopl_sm2_sign_byDigest_raw(EVP_PKEY* privKey, const unsigned char* pDigestData, int nDigestData,
                               unsigned char* out, int capacity);
// DER form; -150409 unless the bytes are exactly one DER signature: a SEQUENCE with a
// minimal length holding two minimal positive INTEGERs, nothing after it.
int vopl_sm2_verify_opl_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                     const unsigned char* pSignData, int nSignData);
// Raw form in either half order (first 64 bytes); -150414 shorter than 64 bytes.
int vopl_sm2_verify_raw_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                     const unsigned char* pSignData, int nSignData);
// Any form: DER when the DER test passes and it decodes, otherwise raw.
int vopl_sm2_verify_byDigest_evp(EVP_PKEY* pubkey, const unsigned char* pDigestData, int nDigestData,
                                 const unsigned char* pSignData, int nSignData);

// --- by data (e = SM3(Z || M); id missing or idLen < 1: the default signer id) ---------

// Raw form into out; 64. Errors as by digest, and those of vol_sm2_sm3_preprocess2.
int vopl_sm2_signData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                      int dataLen, unsigned char* out, int capacity);
int vopl_sm2_verify_opl_byData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                               int dataLen, const unsigned char* sig, int sigLen);
int vopl_sm2_verify_raw_byData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                               int dataLen, const unsigned char* sig, int sigLen);
int vopl_sm2_verifyData(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data,
                        int dataLen, const unsigned char* sig, int sigLen);
