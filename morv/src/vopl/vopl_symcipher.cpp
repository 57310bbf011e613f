#include "morv/vopl_symcipher.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/secure_buffer.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/alg_table.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm4.h"

namespace {

// The registry's rows, as the interface hands them out, made from the table.
constexpr size_t kCipherCount = [] {
  size_t n = 0;
  for (const auto& row : vcore::kAlgTable) n += (row.maps & vcore::kSymCipher) != 0 ? 1 : 0;
  return n;
}();

constexpr auto kRegistry = [] {
  std::array<vopl_symc_alg, kCipherCount> rows{};
  size_t n = 0;
  for (const auto& row : vcore::kAlgTable) {
    if ((row.maps & vcore::kSymCipher) != 0) rows[n++] = {row.id, row.nid, row.name, row.oid, row.cbc ? 1 : 0};
  }
  return rows;
}();

constexpr bool isSm4Record(VoplAlgId kid, int nid, int ivLen) {
  const size_t i = vcore::rowOf(kid, vcore::kSymCipher);
  if (i == vcore::kNoRow) return false;
  const vcore::AlgRow& row = vcore::kAlgTable[i];
  return row.ownNid && row.nid == nid && row.keyLen == kSm4KeySize && row.blockLen == kSm4BlockSize &&
         row.ivLen == ivLen;
}
static_assert(isSm4Record(VOPL_ALG_SM4_ECB, kVoplSymcNidSm4Ecb, 0));
static_assert(isSm4Record(VOPL_ALG_SM4_CBC, kVoplSymcNidSm4Cbc, kSm4BlockSize));

constexpr size_t kMaxBlock = EVP_MAX_BLOCK_LENGTH;
// Whole blocks run through this stack buffer when the output trails the input in one buffer.
constexpr size_t kChunk = 4096;
static_assert(kChunk % kMaxBlock == 0);

// --- the library's SM4 as EVP cipher records ---

// The records' per-context data: the round keys in both orders, expanded once when the key
// is set, so that a call pays only for its blocks. Both orders are kept because a context
// may be turned to the other direction without a new key. The block is wiped by the
// cleanup below whenever EVP resets or frees the context.
struct Sm4Data {
  sm4_context encrypt;
  sm4_context decrypt;
};

Sm4Data* sm4Data(EVP_CIPHER_CTX* cctx) {
  return static_cast<Sm4Data*>(EVP_CIPHER_CTX_get_cipher_data(cctx));
}

int vopl_symc_sm4Init(EVP_CIPHER_CTX* cctx, const unsigned char* key, const unsigned char* /*iv*/,
                      int /*enc*/) {
  if (cctx == nullptr || key == nullptr) {
    VCORE_LOG("arg null");
    return 0;
  }
  Sm4Data* data = sm4Data(cctx);
  if (data == nullptr) {
    VCORE_LOG("sm4ctx null");
    return 0;
  }
  sm4_setKeyEnc(key, &data->encrypt);
  data->decrypt.mode = 0;
  std::reverse_copy(std::begin(data->encrypt.rk), std::end(data->encrypt.rk), std::begin(data->decrypt.rk));
  return 1;
}

int vopl_symc_sm4Cleanup(EVP_CIPHER_CTX* cctx) {
  if (Sm4Data* data = sm4Data(cctx); data != nullptr) OPENSSL_cleanse(data, sizeof *data);
  return 1;
}

// The checks both adapters share; the schedule of a usable call in the context's current
// direction, or nullptr (logged).
const sm4_context* sm4CallSchedule(EVP_CIPHER_CTX* cctx, unsigned char* out, const unsigned char* in,
                                   size_t len) {
  if (cctx == nullptr || out == nullptr || in == nullptr || len == 0) {
    VCORE_LOG("arg null");
    return nullptr;
  }
  const Sm4Data* data = sm4Data(cctx);
  if (data == nullptr) {
    VCORE_LOG("sm4ctx null");
    return nullptr;
  }
  return EVP_CIPHER_CTX_is_encrypting(cctx) ? &data->encrypt : &data->decrypt;
}

int vopl_symc_sm4EcbCipher(EVP_CIPHER_CTX* cctx, unsigned char* out, const unsigned char* in,
                           size_t len) {
  const sm4_context* schedule = sm4CallSchedule(cctx, out, in, len);
  if (schedule == nullptr) return 0;
  sm4_cryptEcb(schedule, in, len, out);
  return 1;
}

// The chaining value is EVP's running IV of the context; sm4_cryptCbc leaves the last
// ciphertext block there (read before an in-place write), so calls chain as one.
int vopl_symc_sm4CbcCipher(EVP_CIPHER_CTX* cctx, unsigned char* out, const unsigned char* in,
                           size_t len) {
  const sm4_context* schedule = sm4CallSchedule(cctx, out, in, len);
  if (schedule == nullptr) return 0;
  unsigned char* chain = EVP_CIPHER_CTX_iv_noconst(cctx);
  if (chain == nullptr) {
    VCORE_LOG("sm4ctx null");
    return 0;
  }
  sm4_cryptCbc(schedule, chain, in, len, out);
  return 1;
}

// OpenSSL 3 no longer lets a caller fill an EVP_CIPHER, and the NIDs 1000 and 1001 now
// name other objects: the records are built with the meth constructors under NID_undef.
EVP_CIPHER* makeSm4Record(bool cbc) {
  vopl::CipherMethPtr cipher(EVP_CIPHER_meth_new(NID_undef, kSm4BlockSize, kSm4KeySize));
  const bool ok =
      cipher && EVP_CIPHER_meth_set_iv_length(cipher.get(), cbc ? kSm4BlockSize : 0) == 1 &&
      EVP_CIPHER_meth_set_flags(cipher.get(), cbc ? EVP_CIPH_CBC_MODE : EVP_CIPH_ECB_MODE) == 1 &&
      EVP_CIPHER_meth_set_init(cipher.get(), vopl_symc_sm4Init) == 1 &&
      EVP_CIPHER_meth_set_do_cipher(cipher.get(), cbc ? vopl_symc_sm4CbcCipher : vopl_symc_sm4EcbCipher) == 1 &&
      EVP_CIPHER_meth_set_cleanup(cipher.get(), vopl_symc_sm4Cleanup) == 1 &&
      EVP_CIPHER_meth_set_impl_ctx_size(cipher.get(), sizeof(Sm4Data)) == 1;
  if (ok) return cipher.release();
  vopl_def_logOpensslErrors();
  return nullptr;
}

// Built on first use (thread-safe static initialisation) and kept for the process's life.
const EVP_CIPHER* vopl_symc_sm4Ecb() {
  static const EVP_CIPHER* const record = makeSm4Record(false);
  return record;
}

const EVP_CIPHER* vopl_symc_sm4Cbc() {
  static const EVP_CIPHER* const record = makeSm4Record(true);
  return record;
}

// --- OpenSSL's own ciphers ---

bool needsLegacyProvider(int nid) {
  const vcore::AlgRow* row = vcore::algByNid(nid, vcore::kSymCipher);
  return row != nullptr && row->legacyProvider;
}

const EVP_CIPHER* lookUpEvpCipher(int nid) {
  if (nid == kVoplSymcNidSm4Ecb) return vopl_symc_sm4Ecb();
  if (nid == kVoplSymcNidSm4Cbc) return vopl_symc_sm4Cbc();
  if (needsLegacyProvider(nid)) vopl_def_loadLegacyProviders();
  const char* shortName = OBJ_nid2sn(nid);
  return shortName == nullptr ? nullptr : EVP_get_cipherbyname(shortName);
}

}  // namespace

// --- contexts ---

struct vopl_symc_ctx {
  int kid = 0;
  vopl::CipherCtxPtr cctx;
  int padding = 0;
  bool encrypt = true;
  size_t blockSize = 1;
  // The blocks below hold plaintext (or what decrypts to it) between calls: secret
  // buffers, wiped once used and when the context goes.
  // The library keeps partial blocks itself (OpenSSL 3 hides its own buffer) and feeds
  // EVP only whole blocks with EVP's padding off.
  base::SecureBuffer pending{kMaxBlock};
  size_t pendingLen = 0;
  // The last block, processed by a final step that could not hand it out for lack of room.
  base::SecureBuffer last{kMaxBlock};
  size_t lastLen = 0;
  bool lastReady = false;
};

namespace {

// EVP over whole blocks; EVP's padding is off, so it writes exactly len bytes.
[[nodiscard]] bool cipherBlocks(vopl_symc_ctx& c, const unsigned char* in, size_t len,
                                unsigned char* out) {
  if (len == 0) return true;
  int written = 0;
  if (EVP_CipherUpdate(c.cctx.get(), out, &written, in, static_cast<int>(len)) == 1 &&
      static_cast<size_t>(written) == len)
    return true;
  vopl_def_logOpensslErrors();
  return false;
}

// The bytes of pending ++ in that an update hands out: whole blocks, less the last one
// while a padded decryption still needs it for the final step.
size_t releasableBytes(const vopl_symc_ctx& c, size_t total) {
  if (c.blockSize == 1) return total;
  const bool holdBack = !c.encrypt && (c.padding == 0 || c.padding == 1);
  const size_t ready = holdBack && total > 0 ? total - 1 : total;
  return ready / c.blockSize * c.blockSize;
}

// out and in do not overlap, or are the same with nothing pending.
[[nodiscard]] bool cipherDirect(vopl_symc_ctx& c, const unsigned char* in, size_t nin,
                                unsigned char* out, size_t release) {
  const size_t p = c.pendingLen;
  size_t used = 0, done = 0;
  if (p > 0) {
    base::SecureBuffer first(c.blockSize);
    std::memcpy(first.data(), c.pending.data(), p);
    std::memcpy(first.data() + p, in, c.blockSize - p);
    if (!cipherBlocks(c, first.data(), c.blockSize, out)) return false;
    used = c.blockSize - p;
    done = c.blockSize;
  }
  if (!cipherBlocks(c, in + used, release - done, out + done)) return false;
  c.pendingLen = p + nin - release;
  std::memmove(c.pending.data(), in + (release - p), c.pendingLen);
  return true;
}

// out trails in within one buffer (in-place use). The stream is pending ++ in; each chunk
// of it is copied out, together with the pending-sized run that follows it, before its
// output lands on input bytes already read.
[[nodiscard]] bool cipherTrailing(vopl_symc_ctx& c, const unsigned char* in, size_t nin,
                                  unsigned char* out, size_t release) {
  const size_t p = c.pendingLen;
  const size_t total = p + nin;
  base::SecureBuffer head(kMaxBlock);
  size_t headLen = p;
  std::memcpy(head.data(), c.pending.data(), p);
  base::SecureBuffer buf(kChunk);
  for (size_t j = 0; j < release;) {
    const size_t len = std::min(kChunk, release - j);
    std::memcpy(buf.data(), head.data(), p);
    std::memcpy(buf.data() + p, in + j, len - p);
    headLen = std::min(p, total - (j + len));
    std::memcpy(head.data(), in + j + len - p, headLen);
    if (!cipherBlocks(c, buf.data(), len, buf.data())) return false;
    std::memcpy(out + j, buf.data(), len);
    j += len;
  }
  std::memcpy(c.pending.data(), head.data(), headLen);
  const size_t rest = headLen == p ? nin - release : 0;
  std::memcpy(c.pending.data() + headLen, in + release, rest);
  c.pendingLen = headLen + rest;
  return true;
}

int updateImpl(vopl_symc_ctx& c, const unsigned char* in, size_t nin, unsigned char* out,
               size_t nmaxout) {
  const size_t total = c.pendingLen + nin;
  const size_t release = releasableBytes(c, total);
  if (release > nmaxout) {
    VCORE_LOG("vopl_symc_update output of %zu bytes does not fit in %zu, error %d", release,
              nmaxout, VCORE_ERR_BUFFER_TOO_SMALL);
    return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  if (release == 0) {
    std::memcpy(c.pending.data() + c.pendingLen, in, nin);
    c.pendingLen = total;
    return 0;
  }
  const auto inAt = reinterpret_cast<uintptr_t>(in);
  const auto outAt = reinterpret_cast<uintptr_t>(out);
  const bool overlaps = outAt < inAt + nin && inAt < outAt + release;
  if (overlaps && outAt > inAt) {
    VCORE_LOG("vopl_symc_update out overlaps in ahead of it, error %d", VOPL_ERR_SYMC_UPDATE);
    return VOPL_ERR_SYMC_UPDATE;
  }
  const bool direct = !overlaps || (c.pendingLen == 0 && outAt == inAt);
  const bool ok = direct ? cipherDirect(c, in, nin, out, release)
                         : cipherTrailing(c, in, nin, out, release);
  return ok ? static_cast<int>(release) : VOPL_ERR_SYMC_UPDATE;
}

// No padding (2), or zero padding (1) with nothing pending: the last block is already out.
[[nodiscard]] bool addsNoPadding(const vopl_symc_ctx& c) {
  return c.padding == 2 || (c.padding == 1 && c.pendingLen == 0);
}

int finishUnpadded(vopl_symc_ctx& c) {
  if (c.pendingLen > 0) {
    VCORE_LOG("vopl_symc_final %zu bytes left, error %d", c.pendingLen, VOPL_ERR_SYMC_PARTIAL_BLOCK);
    return VOPL_ERR_SYMC_PARTIAL_BLOCK;
  }
  c.lastLen = 0;
  return 0;
}

// Pads and encrypts what is pending into c.last.
int finishEncryption(vopl_symc_ctx& c) {
  const size_t p = c.pendingLen;
  const size_t bs = c.blockSize;
  if (addsNoPadding(c)) return finishUnpadded(c);
  // PKCS#7 (RFC 5652, 6.3) fills with the count of added bytes, a whole block when none
  // is pending; the zero padding fills with zero bytes.
  const auto fill = static_cast<unsigned char>(c.padding == 0 ? bs - p : 0);
  std::memset(c.pending.data() + p, fill, bs - p);
  if (!cipherBlocks(c, c.pending.data(), bs, c.last.data())) return VOPL_ERR_SYMC_FINAL;
  c.lastLen = bs;
  c.pendingLen = 0;
  return 0;
}

// Checks and removes PKCS#7 padding from the decrypted block in c.last.
int removePkcs7Padding(vopl_symc_ctx& c) {
  const size_t bs = c.blockSize;
  const size_t pad = c.last.data()[bs - 1];
  bool good = pad >= 1 && pad <= bs;
  for (size_t i = 0; good && i < pad; ++i) good = c.last.data()[bs - 1 - i] == pad;
  if (!good) {
    c.last.cleanse();
    VCORE_LOG("vopl_symc_final bad decrypt, error %d", VOPL_ERR_SYMC_FINAL);
    return VOPL_ERR_SYMC_FINAL;
  }
  c.lastLen = bs - pad;
  return 0;
}

// Decrypts the held-back block into c.last and strips its padding.
int finishDecryption(vopl_symc_ctx& c) {
  const size_t p = c.pendingLen;
  const size_t bs = c.blockSize;
  if (addsNoPadding(c)) return finishUnpadded(c);
  if (p != bs) {
    const int code = c.padding == 1 ? VOPL_ERR_SYMC_PARTIAL_BLOCK : VOPL_ERR_SYMC_FINAL;
    VCORE_LOG("vopl_symc_final last block of %zu bytes, error %d", p, code);
    return code;
  }
  if (!cipherBlocks(c, c.pending.data(), bs, c.last.data())) return VOPL_ERR_SYMC_FINAL;
  c.pendingLen = 0;
  c.pending.cleanse();
  if (c.padding == 0) return removePkcs7Padding(c);
  size_t keep = bs;
  while (keep > 1 && c.last.data()[keep - 1] == 0) --keep;
  c.lastLen = keep;
  return 0;
}

int finishLastBlock(vopl_symc_ctx& c) {
  if (c.padding < 0 || c.padding > 2) {
    VCORE_LOG("vopl_symc_final unknown padding mode %d, error %d", c.padding,
              VOPL_ERR_SYMC_PADDING_MODE);
    return VOPL_ERR_SYMC_PADDING_MODE;
  }
  if (c.blockSize == 1) {  // a stream cipher never holds bytes back
    c.lastLen = 0;
    return 0;
  }
  return c.encrypt ? finishEncryption(c) : finishDecryption(c);
}

// The buffer checks of update and the one-shot call, logged with the operation's name;
// first is the call's own object (the context or the key).
[[nodiscard]] int checkBuffers(const char* name, bool firstMissing, const char* first, const unsigned char* in,
                               int nin, const unsigned char* out, int nmaxout) {
  if (!vcore::checkArgs(name)
           .require(!firstMissing, vcore::ArgFault::kNull, first)
           .notNull(in, "in")
           .notNull(out, "out")
           .positive(nin, "nin")
           .positive(nmaxout, "nmaxout"))
    return VCORE_ERR_ARG;
  return 0;
}

}  // namespace

const vopl_symc_alg* vopl_symc_alg_kid2Cipher(int kid) {
  for (const auto& row : kRegistry)
    if (row.kid == kid) return &row;
  VCORE_LOG("vopl_symc_alg_kid2Cipher unkown kid %d error %d", kid, VOPL_ERR_SYMC_NO_CIPHER);
  return nullptr;
}

const EVP_CIPHER* vopl_symc_alg_kid2EvpCipher(int kid) {
  const vopl_symc_alg* row = vopl_symc_alg_kid2Cipher(kid);
  if (row == nullptr) return nullptr;
  const EVP_CIPHER* cipher = lookUpEvpCipher(row->nid);
  if (cipher != nullptr) return cipher;
  vopl_def_logOpensslErrors();
  VCORE_LOG("kid2cipher unkown nid %d", VOPL_ERR_SYMC_NO_CIPHER);
  return nullptr;
}

vopl_symc_ctx* vopl_symc_new(int kid, const unsigned char* key, const unsigned char* iv,
                             int enc) {
  if (!vcore::checkArgs(__func__).notNull(key, "key")) return nullptr;
  const EVP_CIPHER* cipher = vopl_symc_alg_kid2EvpCipher(kid);
  if (cipher == nullptr) return nullptr;
  auto ctx = std::make_unique<vopl_symc_ctx>();
  ctx->kid = kid;
  ctx->encrypt = enc != 0;
  ctx->cctx.reset(EVP_CIPHER_CTX_new());
  if (ctx->cctx == nullptr ||
      EVP_CipherInit(ctx->cctx.get(), cipher, key, iv, ctx->encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx->cctx.get(), 0) != 1) {
    vopl_def_logOpensslErrors();
    VCORE_LOG("Evp_CipherInit fail %d", VOPL_ERR_SYMC_INIT);
    return nullptr;
  }
  const int blockSize = EVP_CIPHER_CTX_get_block_size(ctx->cctx.get());
  if (blockSize < 1 || static_cast<size_t>(blockSize) > kMaxBlock) {
    VCORE_LOG("Evp_CipherInit fail %d", VOPL_ERR_SYMC_INIT);
    return nullptr;
  }
  ctx->blockSize = static_cast<size_t>(blockSize);
  return ctx.release();
}

int vopl_symc_setPadding(vopl_symc_ctx* ctx, int mode) {
  if (!vcore::checkArgs(__func__).notNull(ctx, "ctx")) return VCORE_ERR_ARG;
  ctx->padding = mode;
  return 0;
}

int vopl_symc_update(vopl_symc_ctx* ctx, const unsigned char* in, int nin, unsigned char* out,
                     int nmaxout) {
  if (const int rc = checkBuffers(__func__, ctx == nullptr, "ctx", in, nin, out, nmaxout)) return rc;
  return updateImpl(*ctx, in, static_cast<size_t>(nin), out, static_cast<size_t>(nmaxout));
}

int vopl_symc_final(vopl_symc_ctx* ctx, unsigned char* out, int nmaxout) {
  // A capacity of 0 is allowed: the last block may be empty.
  if (!vcore::checkArgs(__func__).notNull(ctx, "ctx").notNull(out, "out").notNegative(nmaxout, "nmaxout"))
    return VCORE_ERR_ARG;
  if (!ctx->lastReady) {
    const int rc = finishLastBlock(*ctx);
    if (rc < 0) return rc;
    ctx->lastReady = true;
  }
  if (ctx->lastLen > static_cast<size_t>(nmaxout)) {
    VCORE_LOG("vopl_symc_final last block of %zu bytes does not fit in %d, error %d",
              ctx->lastLen, nmaxout, VOPL_ERR_SYMC_OUT_TOO_SMALL);
    return VOPL_ERR_SYMC_OUT_TOO_SMALL;
  }
  const size_t written = ctx->lastLen;
  std::memcpy(out, ctx->last.data(), written);
  ctx->last.cleanse();
  ctx->lastLen = 0;
  ctx->lastReady = false;
  return static_cast<int>(written);
}

void vopl_symc_free(vopl_symc_ctx* ctx) { delete ctx; }

int vopl_symc_xxcrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout,
                      int enc) {
  if (const int rc = checkBuffers(__func__, key == nullptr, "key", in, nin, out, nmaxout)) return rc;
  const vopl::SymcCtxPtr ctx(vopl_symc_new(kid, key, iv, enc));
  if (!ctx) return VOPL_ERR_SYMC_NEW;
  if (const int rc = vopl_symc_setPadding(ctx.get(), padding); rc < 0) return rc;
  const int n = vopl_symc_update(ctx.get(), in, nin, out, nmaxout);
  if (n < 0) return n;
  const int m = vopl_symc_final(ctx.get(), out + n, nmaxout - n);
  return m < 0 ? m : n + m;
}

int vopl_symc_encrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout) {
  return vopl_symc_xxcrypt(kid, key, iv, padding, in, nin, out, nmaxout, 1);
}

int vopl_symc_decrypt(int kid, const unsigned char* key, const unsigned char* iv, int padding,
                      const unsigned char* in, int nin, unsigned char* out, int nmaxout) {
  return vopl_symc_xxcrypt(kid, key, iv, padding, in, nin, out, nmaxout, 0);
}
