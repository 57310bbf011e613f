// The owners of morv's internals, its tests, fuzz targets and benchmarks: every OpenSSL
// object, and every vopl object handed out by a C function, lives in one of these until it
// is handed over at a C boundary (release(), on success only). Blocks from vcore_malloc
// are owned by vcore::VcorePtr (morv/vcore_mem.h), DER trees by vasn1::SeqPtr and
// vasn1::ItemPtr (morv/vasn1_item.h).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/owners.h"
#include "morv/vopl_def.h"
#include "morv/vopl_evp_digest.h"
#include "morv/vopl_symcipher.h"

namespace vopl {

using BioPtr = base::COwned<BIO, &BIO_free_all>;
using BnPtr = base::COwned<BIGNUM, &BN_free>;
// A number that held a secret (a nonce, a private scalar): wiped when released.
using SecretBnPtr = base::COwned<BIGNUM, &BN_clear_free>;
using BnCtxPtr = base::COwned<BN_CTX, &BN_CTX_free>;
using EcGroupPtr = base::COwned<EC_GROUP, &EC_GROUP_free>;
using EcPointPtr = base::COwned<EC_POINT, &EC_POINT_free>;
using EcKeyPtr = base::COwned<EC_KEY, &EC_KEY_free>;
using EcdsaSigPtr = base::COwned<ECDSA_SIG, &ECDSA_SIG_free>;
using RsaPtr = base::COwned<RSA, &RSA_free>;
using PkeyPtr = base::COwned<EVP_PKEY, &EVP_PKEY_free>;
using PkeyCtxPtr = base::COwned<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using MdPtr = base::COwned<EVP_MD, &EVP_MD_free>;
using MdCtxPtr = base::COwned<EVP_MD_CTX, &EVP_MD_CTX_free>;
// A cipher record built with the meth constructors.
using CipherMethPtr = base::COwned<EVP_CIPHER, &EVP_CIPHER_meth_free>;
using CipherCtxPtr = base::COwned<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using X509Ptr = base::COwned<X509, &X509_free>;
using X509SigPtr = base::COwned<X509_SIG, &X509_SIG_free>;
using X509NamePtr = base::COwned<X509_NAME, &X509_NAME_free>;
using AlgorPtr = base::COwned<X509_ALGOR, &X509_ALGOR_free>;
using AttributePtr = base::COwned<X509_ATTRIBUTE, &X509_ATTRIBUTE_free>;
using Pkcs7Ptr = base::COwned<PKCS7, &PKCS7_free>;
using SignerInfoPtr = base::COwned<PKCS7_SIGNER_INFO, &PKCS7_SIGNER_INFO_free>;
using Pkcs12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using Pkcs8InfoPtr = base::COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;
using PbeParamPtr = base::COwned<PBEPARAM, &PBEPARAM_free>;
using Pbe2ParamPtr = base::COwned<PBE2PARAM, &PBE2PARAM_free>;
using Pbkdf2ParamPtr = base::COwned<PBKDF2PARAM, &PBKDF2PARAM_free>;
using Asn1ObjectPtr = base::COwned<ASN1_OBJECT, &ASN1_OBJECT_free>;
using Asn1IntegerPtr = base::COwned<ASN1_INTEGER, &ASN1_INTEGER_free>;
using Asn1OctetPtr = base::COwned<ASN1_OCTET_STRING, &ASN1_OCTET_STRING_free>;
using Asn1BitStringPtr = base::COwned<ASN1_BIT_STRING, &ASN1_BIT_STRING_free>;
using Asn1TypePtr = base::COwned<ASN1_TYPE, &ASN1_TYPE_free>;

// Stacks that own their elements: releasing one frees every element with it.
inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freePkcs7Stack(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void freeSafeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
inline void freeAttributeStack(STACK_OF(X509_ATTRIBUTE) * s) { sk_X509_ATTRIBUTE_pop_free(s, X509_ATTRIBUTE_free); }
using X509StackPtr = base::COwned<STACK_OF(X509), &freeX509Stack>;
using Pkcs7StackPtr = base::COwned<STACK_OF(PKCS7), &freePkcs7Stack>;
using SafeBagStackPtr = base::COwned<STACK_OF(PKCS12_SAFEBAG), &freeSafeBagStack>;
using AttributeStackPtr = base::COwned<STACK_OF(X509_ATTRIBUTE), &freeAttributeStack>;

// Memory that OpenSSL allocated for its caller (i2d output, text from BN_bn2hex and the like).
inline void freeOsslBytes(void* p) { OPENSSL_free(p); }
template <class T>
using OsslBytes = base::COwned<T, &freeOsslBytes>;

// The library's own vopl objects.
using StorePtr = base::COwned<vopl_store, &vopl_store_free>;
using EvpDigestCtxPtr = base::COwned<vopl_evp_digest_ctx, &vopl_evp_digest_free>;
using SymcCtxPtr = base::COwned<vopl_symc_ctx, &vopl_symc_free>;

}  // namespace vopl
