#include "morv/vopl_digest.h"

#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <cstring>

#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_errors.h"

namespace {

using OneShot = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);

int digestWith(OneShot oneShot, int length, int failure, const unsigned char* in, int inLen,
               unsigned char* out, int outSize) {
  if (!vcore::checkArgsSilently().notNull(in).notNegative(inLen)) return VCORE_ERR_ARG;
  if (out == nullptr) return length;
  if (outSize < length) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, static_cast<size_t>(outSize));
  if (oneShot(in, static_cast<size_t>(inLen), out) == nullptr) return failure;
  return length;
}

struct FixedRow {
  int kid;
  int nid;
  int length;
  vopl_digest_func func;  // nullptr: no one-shot (the SSL3 pair exists for CryptoAPI only)
};

const FixedRow kFixedRows[] = {
    {VOPL_ALG_MD5, NID_md5, MD5_DIGEST_LENGTH, vopl_digest_md5},
    {VOPL_ALG_SHA1, NID_sha1, SHA_DIGEST_LENGTH, vopl_digest_sha1},
    {VOPL_ALG_SHA256, NID_sha256, SHA256_DIGEST_LENGTH, vopl_digest_sha256},
    {VOPL_ALG_SHA512, NID_sha512, SHA512_DIGEST_LENGTH, vopl_digest_sha512},
    {VOPL_ALG_SHA384, NID_sha384, SHA384_DIGEST_LENGTH, vopl_digest_sha384},
    {VOPL_ALG_SSL3_SHAMD5, NID_md5_sha1, MD5_DIGEST_LENGTH + SHA_DIGEST_LENGTH, nullptr},
};

const FixedRow* findByKid(int kid) {
  for (const auto& row : kFixedRows) {
    if (row.kid == kid) return &row;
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
  const FixedRow* row = findByKid(kid);
  return row != nullptr && row->func != nullptr ? row->nid : VOPL_ERR_UNSUPPORTED_ALG;
}

int vopl_digest_nid2kid(int nid) {
  for (const auto& row : kFixedRows) {
    if (row.nid == nid) return row.kid;
  }
  return VOPL_ERR_UNSUPPORTED_ALG;
}

int vopl_digest_kid2len(int kid) {
  const FixedRow* row = findByKid(kid);
  return row != nullptr ? row->length : VOPL_ERR_UNSUPPORTED_ALG;
}

vopl_digest_func vopl_digest_kid2func(int kid) {
  const FixedRow* row = findByKid(kid);
  return row != nullptr && row->func != nullptr ? row->func : vopl_digest_sha1;
}
