// Digests named by algorithm id: the registry of digest rows, an incremental context over
// OpenSSL's EVP interface, and the one-shot digest. Id 110 is the library's own SM3, handed
// to OpenSSL as a method record made once at run time and never entered in its name tables.
#pragma once

#include <openssl/evp.h>

// The private NID of the library's SM3 record; outside OpenSSL's object table.
constexpr int kVoplSm3Nid = 2000;
// The per-context state OpenSSL allocates for the SM3 record; sm3_context sits at its start.
constexpr int kVoplSm3CtxSize = 232;

// --- registry -------------------------------------------------------------------------------
// Rows: 101 MD5, 102 SHA1, 105 SHA384, 103 SHA256, 104 SHA512, 110 SM3 (NID 2000).

// The row's NID, or -152401 (logged) for an id without a row.
int vopl_evp_digest_alg_kid2nid(int kid);
// The row's digest length in bytes, or -152401 (logged).
int vopl_evp_digest_alg_kid2len(int kid);
// The digest method for the id, or NULL (logged): the SM3 record for 110, OpenSSL's digest
// by short name otherwise. Borrowed; valid for the life of the process.
const EVP_MD* vopl_evp_digest_alg_kid2EvpMd(int kid);

// The library's SM3 as an EVP_MD (type 2000, 32-byte digest, 64-byte block), made once per
// process on first use from any thread. Borrowed.
const EVP_MD* vopl_evp_sm3();

// --- digest context ---------------------------------------------------------------------------
// new -> init (or vopl_sm3WithSm2_digest_init) -> update... -> final -> free. final ends the
// OpenSSL context: a further digest needs init again.

struct vopl_evp_digest_ctx;

// A new context for the id, not yet initialised; NULL when the id has no digest.
vopl_evp_digest_ctx* vopl_evp_digest_new(int kid);
// 0; -10002 without a context; -152404 when OpenSSL refuses.
int vopl_evp_digest_init(vopl_evp_digest_ctx* ctx);
// Absorbs nin bytes. 0; -10002 missing ctx or in, or nin <= 0; -152405 when OpenSSL refuses
// or the context is not initialised (or already finished).
int vopl_evp_digest_update(vopl_evp_digest_ctx* ctx, const unsigned char* in, int nin);
// Writes the digest into out and returns its length. -10002 missing ctx or out, or
// nmaxout <= 0; -152407 (nothing written, the context stays usable) when nmaxout is below
// the digest length; -152406 when OpenSSL refuses or the context is not initialised.
int vopl_evp_digest_final(vopl_evp_digest_ctx* ctx, unsigned char* out, int nmaxout);
// Releases the context; NULL is ignored.
void vopl_evp_digest_free(vopl_evp_digest_ctx* ctx);

// One-shot digest of len bytes into out; returns the digest length. -10002 data or out
// missing; -10003 len or nmaxout <= 0; -152407 nmaxout below the digest length; the
// registry's and context's codes otherwise.
int vopl_evp_digest(int kid, const unsigned char* data, int len, unsigned char* out,
                    int nmaxout);

// --- SM3 with SM2 (GM/T 0003.2) ------------------------------------------------------------

struct vopl_store;

// Initialises ctx (made for id 110) and feeds it the signer value Z of store's certificate,
// so that the message added next with vopl_evp_digest_update and vopl_evp_digest_final give
// e = SM3(Z || M). No userId or idLen < 1: the default signer id. When the store has no key,
// the public key is taken from the certificate and kept in the store (which then owns it).
// 0; -10002 ctx, store or its certificate missing, or no key could be made; -150007 not an
// SM2 certificate (ctx untouched); the errors of Z and of the context otherwise.
int vopl_sm3WithSm2_digest_init(vopl_store* store, vopl_evp_digest_ctx* ctx,
                                const unsigned char* userId, int idLen);

// One-shot e = SM3(Z || data) into out; returns 32. -10002 store, data or out missing;
// -10003 len or nmaxout <= 0; -152407 nmaxout below 32; the errors above otherwise.
int vopl_sm3WithSm2_digest(vopl_store* store, const unsigned char* data, int len,
                           const unsigned char* userId, int idLen, unsigned char* out,
                           int nmaxout);
