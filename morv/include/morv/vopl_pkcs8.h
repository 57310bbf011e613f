// PKCS#8 private keys (RFC 5208) to EVP_PKEY, with a reader of its own for SM2 keys
// (ecPublicKey on the SM2 curve, GM/T 0010). Every SM2 key comes out as an EC key on the
// library's own SM2 curve, also when OpenSSL decoded it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

// A new key (EVP_PKEY_free) in *out: 0. OpenSSL's own decoder first; when it gives none,
// the SM2 reader below (its codes; OpenSSL's first error is logged then). -10002 for NULL
// arguments. *out is set only on success.
int vopl_pkcs8_toKey(const PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY** out);

// The SM2 reader: a new EC key on the SM2 curve from an ecPublicKey PKCS#8 whose parameter
// is the SM2 curve OID: 0. -152701 the structure or the ECPrivateKey is unreadable; -152702
// the parameter is not an OID; -152703 not ecPublicKey or not the SM2 curve; -152730 an OID
// not convertible to text; -10002 NULL arguments.
int vopl_def_ecKeyFromPkcs8(const PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY** out);
