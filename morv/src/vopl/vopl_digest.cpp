/*
 * Fixed-length digests (MD5, SHA-1, SHA-256, SHA-384, SHA-512) computed through OpenSSL's one-shot
 * functions, along with maps between the library's algorithm ids, OpenSSL NIDs, lengths and digest
 * functions. The facts come from the shared algorithm table, and kOneShots adds the code for the
 * ids that have it. Compile-time checks tie the two together: every one-shot row must be a
 * fixed-digest row, and each table length must match OpenSSL's constant.
 */
#include "morv/vopl_digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "morv/vcore_errors.h"
#include "morv/alg_table.h"
#include "vcore/arg_check.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_errors.h"

namespace {

using OneShot = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);

// With out null, this is only a size query and returns the digest length without hashing.
// Otherwise the whole of outSize is zeroed and the digest fills its first length bytes. A null
// return from the one-shot gives the caller's own failure code.
int digestWith(OneShot oneShot, int length, int failure, const unsigned char* in, int inLen,
               unsigned char* out, int outSize) {
  if (!vcore::checkArgsSilently().notNull(in).notNegative(inLen)) return VCORE_ERR_ARG;
  if (out == nullptr) return length;
  if (outSize < length) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, static_cast<size_t>(outSize));
  if (oneShot(in, static_cast<size_t>(inLen), out) == nullptr) return failure;
  return length;
}

// The table holds the maps' facts; the one-shot functions are the code behind five of them
// (the SSL3 pair exists for CryptoAPI only and has none).
struct OneShotRow {
  VoplAlgId kid;
  vopl_digest_func func;
};

constexpr OneShotRow kOneShots[] = {
    {VOPL_ALG_MD5, vopl_digest_md5},       {VOPL_ALG_SHA1, vopl_digest_sha1},
    {VOPL_ALG_SHA256, vopl_digest_sha256}, {VOPL_ALG_SHA512, vopl_digest_sha512},
    {VOPL_ALG_SHA384, vopl_digest_sha384},
};

// Fails the build if any row names an id that the table does not list as a fixed digest.
constexpr bool oneShotsAreFixedDigests() {
  for (const auto& row : kOneShots)
    if (vcore::rowOf(row.kid, vcore::kFixedDigest) == vcore::kNoRow) return false;
  return true;
}
static_assert(oneShotsAreFixedDigests());

// Dereferences the row, so a kid without a fixed-digest row cannot be a constant expression and
// stops the build instead of reading null.
constexpr int fixedLength(VoplAlgId kid) { return vcore::algById(kid, vcore::kFixedDigest)->digestLen; }
static_assert(fixedLength(VOPL_ALG_MD5) == MD5_DIGEST_LENGTH);
static_assert(fixedLength(VOPL_ALG_SHA1) == SHA_DIGEST_LENGTH);
static_assert(fixedLength(VOPL_ALG_SHA256) == SHA256_DIGEST_LENGTH);
static_assert(fixedLength(VOPL_ALG_SHA384) == SHA384_DIGEST_LENGTH);
static_assert(fixedLength(VOPL_ALG_SHA512) == SHA512_DIGEST_LENGTH);
// The SSL3 pair is an MD5 digest followed by a SHA-1 digest: 16 + 20 = 36 bytes.
static_assert(fixedLength(VOPL_ALG_SSL3_SHAMD5) == MD5_DIGEST_LENGTH + SHA_DIGEST_LENGTH);

vopl_digest_func oneShotOf(int kid) {
  for (const auto& row : kOneShots) {
    if (row.kid == kid) return row.func;
  }
  return nullptr;
}

}  // namespace

int vopl_digest_md5(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
  return digestWith(MD5, MD5_DIGEST_LENGTH, VOPL_ERR_MD5, in, inLen, out, outSize);
}

int vopl_digest_sha1(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
  return digestWith(SHA1, SHA_DIGEST_LENGTH, VOPL_ERR_SHA1, in, inLen, out, outSize);
}

int vopl_digest_sha256(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
  return digestWith(SHA256, SHA256_DIGEST_LENGTH, VOPL_ERR_SHA256, in, inLen, out, outSize);
}

int vopl_digest_sha384(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
  return digestWith(SHA384, SHA384_DIGEST_LENGTH, VOPL_ERR_SHA384, in, inLen, out, outSize);
}

int vopl_digest_sha512(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
  return digestWith(SHA512, SHA512_DIGEST_LENGTH, VOPL_ERR_SHA512, in, inLen, out, outSize);
}

int vopl_digest_kid2nid(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid, vcore::kFixedDigest);
  // A NID is given only to ids that both the table and kOneShots know. The SSL3 pair has a table
  // row but no one-shot, so it gets VOPL_ERR_UNSUPPORTED_ALG.
  return row != nullptr && oneShotOf(kid) != nullptr ? row->nid : VOPL_ERR_UNSUPPORTED_ALG;
}

int vopl_digest_nid2kid(int nid) {
  const vcore::AlgRow* row = vcore::algByNid(nid, vcore::kFixedDigest);
  if (row == nullptr) return VOPL_ERR_UNSUPPORTED_ALG;
  return row->id;
}

int vopl_digest_kid2len(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid, vcore::kFixedDigest);
  // Unlike kid2nid, this answers from the table alone, so the SSL3 pair gets 36.
  return row != nullptr ? row->digestLen : VOPL_ERR_UNSUPPORTED_ALG;
}

vopl_digest_func vopl_digest_kid2func(int kid) {
  const vopl_digest_func func = oneShotOf(kid);
  // An unknown id falls back to SHA-1 rather than null, so the result can always be called.
  return func != nullptr ? func : vopl_digest_sha1;
}
