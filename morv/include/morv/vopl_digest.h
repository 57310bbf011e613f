// The fixed one-shot digests of the RSA operations (MD5, SHA-1, SHA-256, SHA-384, SHA-512)
// and their id / NID / length maps. SM3 is not among them.
#pragma once

// A one-shot digest: writes the digest of inLen bytes of in to out and returns its length.
// -10002 in missing or inLen < 0; out missing: the digest length, nothing computed; -10003
// outSize below the digest length; a per-function code when OpenSSL fails.
using vopl_digest_func = int (*)(const unsigned char* in, int inLen, unsigned char* out,
                                 int outSize);

int vopl_digest_md5(const unsigned char* in, int inLen, unsigned char* out, int outSize);
int vopl_digest_sha1(const unsigned char* in, int inLen, unsigned char* out, int outSize);
int vopl_digest_sha256(const unsigned char* in, int inLen, unsigned char* out, int outSize);
int vopl_digest_sha384(const unsigned char* in, int inLen, unsigned char* out, int outSize);
int vopl_digest_sha512(const unsigned char* in, int inLen, unsigned char* out, int outSize);

// OpenSSL NID of ids 101-105; -150050 for any other id.
int vopl_digest_kid2nid(int kid);
// The id of NIDs md5, sha1, sha256, sha512, sha384 and md5-sha1 (108); -150050 otherwise.
int vopl_digest_nid2kid(int nid);
// Digest length of ids 101-105 and 108 (36); -150050 otherwise.
int vopl_digest_kid2len(int kid);
// The one-shot function of ids 101-105; SHA-1, the default digest, for any other id.
vopl_digest_func vopl_digest_kid2func(int kid);
