// Signing with the private key a CSP holds for a certificate: bind, sign data or a hash,
// free. Signatures come in CryptoAPI's byte order (little-endian); the caller reverses an
// RSA signature and applies vwcyt_sm2sig_toBigEndian to an SM2 one.
#pragma once

#include "platform/wincrypt.h"

struct vwcyt_signctx {
  int alg;              // digest algorithm id; 110 after binding an SM2 certificate
  HCRYPTPROV hProv;     // provider holding the key
  BOOL freeProv;        // set: released with the context
  DWORD keySpec;        // AT_SIGNATURE or AT_KEYEXCHANGE
  PCCERT_CONTEXT cert;  // the caller's certificate, not duplicated
  BOOL freeCert;        // always 0 here: the certificate stays its owner's
};

// A zeroed context; never none.
vwcyt_signctx* vwcyt_signctx_new();
// Releases an owned provider, then the record; none is ignored.
void vwcyt_signctx_free(vwcyt_signctx* ctx);
// Binds the certificate's key: its key link, else own properties 0x8000 (CSP) and 0x8001
// (container). A key held by a Microsoft software RSA CSP is used through the AES CSP on
// the same container, so that SHA-2 can be signed. 0, -10002, -260043 no key and no stored
// container, -260016 the container does not open, -260018 it holds no key.
int vwcyt_signctx_setCert(vwcyt_signctx* ctx, PCCERT_CONTEXT cert);
// Sets the digest algorithm id the context signs with; 0 (a missing context is ignored).
int vwcyt_signctx_setHashAlg(vwcyt_signctx* ctx, int alg);
// The signature's length; with out (may be missing) the signature is copied there when it
// fits outSize bytes. -10002, -260101 unbound, -260003, -260004, -260102, -10003 for an
// outSize below 1 or below the signature's length.
int vwcyt_signctx_sign(vwcyt_signctx* ctx, const unsigned char* data, int len, unsigned char* out, int outSize);
// As sign over a precomputed hash: -260005, -260007 a hash of the wrong size, -260006.
int vwcyt_signctx_signHash(vwcyt_signctx* ctx, const unsigned char* hash, int len, unsigned char* out, int outSize);
