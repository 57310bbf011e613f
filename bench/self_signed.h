// A self-signed certificate for the benchmark programs' fixtures (shared like
// ratio_reporter.h): version 3, valid from an hour ago for a year, signed with SHA-256.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vopl/ossl_owners.h"

namespace bench {

// Null when OpenSSL fails.
inline vopl::X509Ptr selfSigned(EVP_PKEY* key, const char* commonName, long serial) {
  vopl::X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace bench
