/*
 * Wraps OpenSSL EVP message digests behind algorithm ids (kid) taken from the shared algorithm
 * table, and adds SM3 as a custom EVP_MD whose init, update and final call the local sm3 code. A
 * vopl_evp_digest_ctx is used in a fixed order: vopl_evp_digest_new, then init, then any number of
 * updates, then final, then free. Update and final refuse a context that is not initialised, and
 * final leaves it uninitialised, so reusing a context needs init again. vopl_evp_digest runs that
 * sequence in one call. The SM3-with-SM2 variant first feeds in a digest-length value that
 * vol_sm2_sm3_preprocess1 derives from the certificate key and the user id, and only then the
 * data.
 */
#include "vopl/internal.h"
#include "morv/vopl_evp_digest.h"

#include <openssl/objects.h>

#include <climits>
#include <cstring>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/alg_table.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/sm3.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_x509.h"

// mdctx is owned and released by vopl_evp_digest_free. md is only borrowed: it comes either from
// OpenSSL's lookup or from the process-lifetime SM3 record.
struct vopl_evp_digest_ctx {
  int kid;
  EVP_MD_CTX* mdctx;
  const EVP_MD* md;
};

namespace {

// OpenSSL allocates kVoplSm3CtxSize bytes of per-context data, and sm3Init zeroes all of them. The
// SM3 state must therefore fit in that area, and the table's SM3 row must match the NID and length
// the EVP record is built with.
static_assert(sizeof(sm3_context) <= kVoplSm3CtxSize);
static_assert(vcore::algById(VOPL_ALG_SM3)->nid == kVoplSm3Nid);
static_assert(vcore::algById(VOPL_ALG_SM3)->digestLen == kSm3DigestLength);

// Only rows flagged kEvpDigest count, so a valid kid of another kind still gives nullptr and is
// logged.
const vcore::AlgRow* findRow(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid, vcore::kEvpDigest);
  if (row == nullptr) VCORE_LOG("vopl_evp_digest_alg_kid2md unkown kid %d error %d", kid, VOPL_ERR_DIGEST_KID);
  return row;
}

// The SM3 adapters answer 1 or 0, the way OpenSSL's legacy digest methods do.
sm3_context* sm3State(EVP_MD_CTX* ctx) {
  // Gives nullptr both for a null context and for a context with no per-context data allocated.
  if (ctx == nullptr) {
    VCORE_LOG("arg null");
    return nullptr;
  }
  auto* state = static_cast<sm3_context*>(EVP_MD_CTX_get0_md_data(ctx));
  if (state == nullptr) VCORE_LOG("sm3ctx null");
  return state;
}

int sm3Init(EVP_MD_CTX* ctx) {
  sm3_context* state = sm3State(ctx);
  if (state == nullptr) return 0;
  // Zeroes the whole block OpenSSL allocated, which may be larger than sizeof(sm3_context), before
  // sm3_init sets the state.
  std::memset(state, 0, kVoplSm3CtxSize);
  sm3_init(state);
  return 1;
}

int sm3Update(EVP_MD_CTX* ctx, const void* data, size_t count) {
  sm3_context* state = sm3State(ctx);
  if (state == nullptr) return 0;
  // OpenSSL hands a size_t; sm3_update takes an int, so longer inputs go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    // For example, count = 2^31 + 5 goes in as 2^30, then 2^30, then 5 bytes; each slice fits in
    // an int.
    const size_t n = count < kSlice ? count : kSlice;
    sm3_update(state, p, static_cast<int>(n));
    p += n;
    count -= n;
  }
  return 1;
}

int sm3Final(EVP_MD_CTX* ctx, unsigned char* out) {
  sm3_context* state = sm3State(ctx);
  if (state == nullptr) return 0;
  sm3_final(state, out);
  return 1;
}

// Builds a legacy EVP_MD with the SM3 NID and no paired signature NID. The app data size makes
// OpenSSL allocate the per-context block that sm3State reads. If any setter fails, the process
// ends rather than this returning null.
EVP_MD* makeSm3Record() {
  EVP_MD* md = EVP_MD_meth_new(kVoplSm3Nid, NID_undef);
  if (md == nullptr || EVP_MD_meth_set_result_size(md, kSm3DigestLength) != 1 ||
      EVP_MD_meth_set_input_blocksize(md, kSm3BlockLength) != 1 ||
      EVP_MD_meth_set_app_datasize(md, kVoplSm3CtxSize) != 1 ||
      EVP_MD_meth_set_flags(md, 0) != 1 || EVP_MD_meth_set_init(md, sm3Init) != 1 ||
      EVP_MD_meth_set_update(md, sm3Update) != 1 || EVP_MD_meth_set_final(md, sm3Final) != 1) {
    std::_Exit(111);  // only an allocation can fail here: the library's out-of-memory rule
  }
  return md;
}

// EVP_DigestInit attaches the digest and EVP_DigestFinal resets the context, so this is false both
// for a new context and after a final.
bool isInitialised(const vopl_evp_digest_ctx* ctx) {
  return EVP_MD_CTX_get0_md(ctx->mdctx) != nullptr;
}

}  // namespace

const EVP_MD* vopl_evp_sm3() {
  // Built on the first call. C++ guarantees a single construction even when threads race to this
  // line.
  static EVP_MD* const record = makeSm3Record();  // made once; lives as long as the process
  return record;
}

// The NID comes from the algorithm table, not from OpenSSL. An unknown kid gives
// VOPL_ERR_DIGEST_KID.
int vopl_evp_digest_alg_kid2nid(int kid) {
  const vcore::AlgRow* row = findRow(kid);
  return row != nullptr ? row->nid : VOPL_ERR_DIGEST_KID;
}

// The length also comes from the table, so it is known without building a digest context.
int vopl_evp_digest_alg_kid2len(int kid) {
  const vcore::AlgRow* row = findRow(kid);
  return row != nullptr ? row->digestLen : VOPL_ERR_DIGEST_KID;
}

const EVP_MD* vopl_evp_digest_alg_kid2EvpMd(int kid) {
  const int nid = vopl_evp_digest_alg_kid2nid(kid);
  if (nid < 0) {
    VCORE_LOG("vopl_evp_digest_alg_kid2nid unkown kid %d kid(%d)", VOPL_ERR_DIGEST_KID, kid);
    return nullptr;
  }
  // SM3 skips OpenSSL's name lookup and uses the local record, so the local sm3 code computes it.
  if (nid == kVoplSm3Nid) return vopl_evp_sm3();
  // OpenSSL looks the digest up by the short name of the table's NID.
  const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid));
  if (md == nullptr) {
    vopl_def_logOpensslError();
    VCORE_LOG("vopl_evp_digest_alg_kid2EvpMd unkown nid %d kid(%d)", VOPL_ERR_DIGEST_NID, kid);
  }
  return md;
}

// Returns nullptr for a kid with no usable digest. The new context is not yet initialised, so
// vopl_evp_digest_init must come before any update. Failing to allocate the OpenSSL context ends
// the process.
vopl_evp_digest_ctx* vopl_evp_digest_new(int kid) {
  const EVP_MD* md = vopl_evp_digest_alg_kid2EvpMd(kid);
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
  if (mdctx == nullptr) std::_Exit(111);
  auto* ctx = static_cast<vopl_evp_digest_ctx*>(vcore_malloc(sizeof(vopl_evp_digest_ctx)));
  ctx->kid = kid;
  ctx->mdctx = mdctx;
  ctx->md = md;
  return ctx;
}

int vopl_evp_digest_init(vopl_evp_digest_ctx* ctx) {
  if (!vcore::checkArgs(__func__).notNull(ctx, "ctx")) return VCORE_ERR_ARG;
  // Calling this again on a used context starts a fresh digest, which is how a context is reused
  // after final.
  if (EVP_DigestInit(ctx->mdctx, ctx->md) != 1) {
    vopl_def_logOpensslError();
    VCORE_LOG("EVP_DigestInit fail %d", VOPL_ERR_DIGEST_INIT);
    return VOPL_ERR_DIGEST_INIT;
  }
  return 0;
}

int vopl_evp_digest_update(vopl_evp_digest_ctx* ctx, const unsigned char* in, int nin) {
  if (!vcore::checkArgs(__func__).notNull(ctx, "ctx").notNull(in, "in").positive(nin, "nin")) return VCORE_ERR_ARG;
  // OpenSSL's legacy path calls through a null pointer on a context never (or no longer)
  // initialised.
  if (!isInitialised(ctx) || EVP_DigestUpdate(ctx->mdctx, in, static_cast<size_t>(nin)) != 1) {
    vopl_def_logOpensslError();
    VCORE_LOG("EVP_DigestUpdate fail %d", VOPL_ERR_DIGEST_UPDATE);
    return VOPL_ERR_DIGEST_UPDATE;
  }
  return 0;
}

int vopl_evp_digest_final(vopl_evp_digest_ctx* ctx, unsigned char* out, int nmaxout) {
  if (!vcore::checkArgs(__func__).notNull(ctx, "ctx").notNull(out, "out").positive(nmaxout, "nmaxout"))
    return VCORE_ERR_ARG;
  // The capacity is checked before finalising, so a buffer that is too small leaves the context
  // intact and the caller can retry with a larger one.
  if (nmaxout < EVP_MD_get_size(ctx->md)) return VOPL_ERR_DIGEST_OUT_SMALL;
  unsigned int written = 0;
  // After a success the context is reset, so further update or final calls fail until init is
  // called again.
  if (!isInitialised(ctx) || EVP_DigestFinal(ctx->mdctx, out, &written) != 1) {
    vopl_def_logOpensslError();
    VCORE_LOG("EVP_DigestFinal fail %d", VOPL_ERR_DIGEST_FINAL);
    return VOPL_ERR_DIGEST_FINAL;
  }
  return static_cast<int>(written);
}

// A null context is ignored. The EVP_MD itself is not freed because the context does not own it.
void vopl_evp_digest_free(vopl_evp_digest_ctx* ctx) {
  if (ctx == nullptr) return;
  EVP_MD_CTX_free(ctx->mdctx);
  vcore_free(ctx);
}

int vopl_evp_digest(int kid, const unsigned char* data, int len, unsigned char* out,
                    int nmaxout) {
  // The silent checks log nothing, unlike the checks in the stepwise calls.
  if (!vcore::checkArgsSilently().notNull(data).notNull(out)) return VCORE_ERR_ARG;
  // len and nmaxout must be at least 1; zero or a negative value returns
  // VCORE_ERR_BUFFER_TOO_SMALL rather than VCORE_ERR_ARG.
  if (!vcore::checkArgsSilently().positive(len).positive(nmaxout)) return VCORE_ERR_BUFFER_TOO_SMALL;
  const int digestLength = vopl_evp_digest_alg_kid2len(kid);
  if (digestLength < 0) return digestLength;
  // Checked before any context is made; for example, a 32-byte digest with nmaxout 20 returns
  // VOPL_ERR_DIGEST_OUT_SMALL at once.
  if (digestLength > nmaxout) return VOPL_ERR_DIGEST_OUT_SMALL;
  // EvpDigestCtxPtr frees the context on every return path below.
  const vopl::EvpDigestCtxPtr ctx(vopl_evp_digest_new(kid));
  if (!ctx) return VOPL_ERR_DIGEST_KID;
  if (const int rc = vopl_evp_digest_init(ctx.get()); rc != 0) return rc;
  if (const int rc = vopl_evp_digest_update(ctx.get(), data, len); rc != 0) return rc;
  return vopl_evp_digest_final(ctx.get(), out, nmaxout);
}

// Initialises ctx and feeds the SM2 preprocessing value, so the data that follows is digested as
// SM3-with-SM2. ctx must already be an SM3 context from vopl_evp_digest_new.
int vopl_sm3WithSm2_digest_init(vopl_store* store, vopl_evp_digest_ctx* ctx,
                                const unsigned char* userId, int idLen) {
  if (!vcore::checkArgs(__func__)
           .notNull(ctx, "ctx")
           .notNull(store, "pStore")
           .require(store != nullptr && store->pCert != nullptr, vcore::ArgFault::kNull, "pStore->pCert"))
    return VCORE_ERR_ARG;
  // A null or empty id falls back to the default SM2 id and its length.
  if (userId == nullptr || idLen < 1) {
    userId = reinterpret_cast<const unsigned char*>(kVoplSm2DefaultId);
    idLen = kVoplSm2DefaultIdLen;
  }
  if (vopl_x509cert_isSm2(store->pCert) != 1) {
    VCORE_LOG("vopl_x509cert_isSm2 fail %d", VOPL_ERR_KEY_TYPE);
    return VOPL_ERR_KEY_TYPE;
  }
  // The key made from the certificate is stored in store->key, so later calls on the same store
  // reuse it.
  if (store->key == nullptr) {
    (void)vopl_sm2_init();  // a key from a certificate needs the curve; build it when absent
    store->key = vopl_key_new_fromCert(store->pCert);
  }
  int rc = vopl_evp_digest_init(ctx);
  if (rc != 0) {
    VCORE_LOG("vopl_evp_digest_init fail %d", rc);
    return rc;
  }
  // vol_sm2_sm3_preprocess1 writes a digest-length value into z from the id and the key. It must
  // be the first input after init, ahead of any data.
  unsigned char z[kSm3DigestLength];
  rc = vol_sm2_sm3_preprocess1(z, idLen, store->key, userId);
  if (rc < 0) {
    VCORE_LOG("vol_sm2_sm3_preprocess1 fail %d", rc);
    return rc;
  }
  rc = vopl_evp_digest_update(ctx, z, kSm3DigestLength);
  if (rc != 0) {
    VCORE_LOG("vopl_sm3WithSm2_digest_update fail %d", rc);
    return rc;
  }
  return 0;
}

int vopl_sm3WithSm2_digest(vopl_store* store, const unsigned char* data, int len,
                           const unsigned char* userId, int idLen, unsigned char* out,
                           int nmaxout) {
  if (!vcore::checkArgsSilently().notNull(store).notNull(data).notNull(out)) return VCORE_ERR_ARG;
  if (!vcore::checkArgsSilently().positive(len).positive(nmaxout)) return VCORE_ERR_BUFFER_TOO_SMALL;
  // Always SM3, whatever digest the caller might name elsewhere. The store supplies the
  // certificate and key for the preprocessing.
  const vopl::EvpDigestCtxPtr ctx(vopl_evp_digest_new(VOPL_ALG_SM3));
  if (!ctx) return VOPL_ERR_DIGEST_KID;
  if (const int rc = vopl_sm3WithSm2_digest_init(store, ctx.get(), userId, idLen); rc != 0) return rc;
  if (const int rc = vopl_evp_digest_update(ctx.get(), data, len); rc != 0) return rc;
  return vopl_evp_digest_final(ctx.get(), out, nmaxout);
}
