// Owners for OpenSSL objects: every object the library creates lives in one of these until
// it is handed over at a C boundary (release(), on success only).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace vopl {

template <auto FreeFn>
struct CFree {
  template <class T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};
template <class T, auto FreeFn>
using COwned = std::unique_ptr<T, CFree<FreeFn>>;

using BioPtr = COwned<BIO, &BIO_free_all>;
using BnPtr = COwned<BIGNUM, &BN_free>;
using BnCtxPtr = COwned<BN_CTX, &BN_CTX_free>;
using EcGroupPtr = COwned<EC_GROUP, &EC_GROUP_free>;
using EcPointPtr = COwned<EC_POINT, &EC_POINT_free>;
using EcKeyPtr = COwned<EC_KEY, &EC_KEY_free>;
using EcdsaSigPtr = COwned<ECDSA_SIG, &ECDSA_SIG_free>;
using RsaPtr = COwned<RSA, &RSA_free>;
using PkeyPtr = COwned<EVP_PKEY, &EVP_PKEY_free>;
using PkeyCtxPtr = COwned<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using MdCtxPtr = COwned<EVP_MD_CTX, &EVP_MD_CTX_free>;
using CipherCtxPtr = COwned<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using X509Ptr = COwned<X509, &X509_free>;
using Pkcs7Ptr = COwned<PKCS7, &PKCS7_free>;
using Pkcs12Ptr = COwned<PKCS12, &PKCS12_free>;
using Pkcs8InfoPtr = COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;
using Asn1ObjectPtr = COwned<ASN1_OBJECT, &ASN1_OBJECT_free>;
using Asn1IntegerPtr = COwned<ASN1_INTEGER, &ASN1_INTEGER_free>;
using Asn1OctetPtr = COwned<ASN1_OCTET_STRING, &ASN1_OCTET_STRING_free>;

// Frees memory that OpenSSL allocated (OPENSSL_malloc) for its caller.
struct OsslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OsslBytes = std::unique_ptr<T, OsslFree>;

}  // namespace vopl
