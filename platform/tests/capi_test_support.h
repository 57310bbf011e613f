// Helpers of the CryptoAPI stand-in's tests: owners for its handles, fixture keys put into
// key containers, and the files the openssl command line judges.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/capi_admin.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace capi_test {

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const noexcept { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct StoreClose {
  void operator()(void* s) const noexcept { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

// Owns a provider, hash or key handle.
template <auto Release>
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != 0) Release(h_);
  }
  ULONG_PTR* out() { return &h_; }
  ULONG_PTR get() const { return h_; }

 private:
  ULONG_PTR h_ = 0;
};
inline BOOL releaseProvider(HCRYPTPROV h) { return CryptReleaseContext(h, 0); }
using Provider = Handle<&releaseProvider>;
using Hash = Handle<&CryptDestroyHash>;
using Key = Handle<&CryptDestroyKey>;

inline std::vector<uint8_t> derOf(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<uint8_t> der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

inline std::vector<uint8_t> pkcs8Of(EVP_PKEY* key) { return testing_support::pkcs8Der(key); }

inline CertPtr contextOf(const std::vector<uint8_t>& der) {
  return CertPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
}

// Puts the fixture's key and certificate into a container of the provider.
inline void putIntoContainer(const std::u16string& provider, const std::u16string& container, DWORD keySpec,
                             const testing_support::PkiCert& pki) {
  ASSERT_EQ(
      static_cast<DWORD>(ERROR_SUCCESS),
      platform::capi::writeKeyContainer(provider, container, keySpec, pkcs8Of(pki.key.get()), derOf(pki.cert.get())));
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string hexOf(const std::vector<uint8_t>& bytes) { return testing_support::toHex(bytes); }

inline std::string utf8(const std::u16string& text) { return platform::unicode::utf16ToUtf8(text); }

// Hashes data in the provider and signs with the container's key; empty on a failure,
// whose last error is then in *error.
inline std::vector<uint8_t> signWith(HCRYPTPROV provider, ALG_ID algorithm, const std::string& data, DWORD keySpec,
                                     DWORD* error = nullptr) {
  Hash hash;
  DWORD size = 0;
  std::vector<uint8_t> signature;
  if (CryptCreateHash(provider, algorithm, 0, 0, hash.out()) &&
      CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
      CryptSignHashW(hash.get(), keySpec, nullptr, 0, nullptr, &size)) {
    signature.resize(size);
    if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, signature.data(), &size)) signature.clear();
  }
  if (error != nullptr) *error = signature.empty() ? GetLastError() : 0;
  return signature;
}

}  // namespace capi_test
