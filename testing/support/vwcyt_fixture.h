// Shared set-up of the tests that use CryptoAPI: a fresh platform data folder with the
// software CSPs registered, the check that no CryptoAPI handle is left open, and ways to put
// fixture certificates and keys where the library looks for them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capi_admin.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"
#include "platform_testing/capi.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "vwcyt/capi_owners.h"

namespace vwcyt_test {

inline const std::string kAesName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline const std::string kBaseName = "Microsoft Base Cryptographic Provider v1.0";
inline const std::string kSm2Name = "Velmo SM2 Cryptographic Service Provider";

class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_testing::registerSoftwareCsps()); }
  // Every scenario releases whatever it opened.
  void TearDown() override {
    const auto open = platform_testing::capiOpenHandles();
    EXPECT_TRUE(open.allClosed()) << "stores " << open.stores << " providers " << open.providers << " hashes "
                                  << open.hashes << " keys " << open.keys << " certificates " << open.certificates;
  }
  testing_support::PlatformRoot root_;
};

inline std::vector<uint8_t> derOf(const testing_support::PkiCert& pki) { return pki.der(); }

inline std::vector<uint8_t> pkcs8Of(EVP_PKEY* key) { return testing_support::pkcs8Der(key); }

inline vwcyt::CertPtr contextOf(const testing_support::PkiCert& pki) {
  const auto der = pki.der();
  return vwcyt::CertPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size())));
}

// Puts the fixture's key and certificate into a container of the provider.
inline void putIntoContainer(const std::string& provider, const std::string& container, DWORD keySpec,
                             const testing_support::PkiCert& pki) {
  using platform::unicode::utf8ToUtf16;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::capi::writeKeyContainer(utf8ToUtf16(provider), utf8ToUtf16(container), keySpec,
                                              pkcs8Of(pki.key.get()), pki.der()));
}

// Adds the certificate to the current user's system store (created when missing); with a
// provider, links it to that container's key as an import would.
inline void putIntoStore(const std::string& store, const testing_support::PkiCert& pki,
                         const std::string& provider = "", const std::string& container = "",
                         DWORD keySpec = AT_KEYEXCHANGE, DWORD provType = PROV_RSA_AES) {
  using platform::unicode::utf8ToUtf16;
  const std::u16string storeName = utf8ToUtf16(store);
  vwcyt::StorePtr handle(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                       storeName.c_str()));
  ASSERT_NE(nullptr, handle);
  const auto der = pki.der();
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(handle.get(), X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, &added));
  vwcyt::CertPtr owned(added);
  if (provider.empty()) return;
  std::u16string providerW = utf8ToUtf16(provider), containerW = utf8ToUtf16(container);
  CRYPT_KEY_PROV_INFO info = {};
  info.pwszContainerName = containerW.data();
  info.pwszProvName = providerW.data();
  info.dwProvType = provType;
  info.dwKeySpec = keySpec;
  ASSERT_TRUE(CertSetCertificateContextProperty(owned.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

// An RSA certificate with the given serial and subject, its key in a container of the AES
// provider, in the current user's MY store and linked to that key.
inline testing_support::PkiCert addRsaStoreCert(const std::string& serialHex, const std::string& subject,
                                                const std::string& container) {
  testing_support::CertSpec spec;
  spec.serialHex = serialHex;
  spec.subject = subject;
  testing_support::PkiCert pki = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  putIntoContainer(kAesName, container, AT_KEYEXCHANGE, pki);
  putIntoStore("MY", pki, kAesName, container);
  return pki;
}

// Swaps the key files of one key spec between two containers of a key store ("Microsoft RSA"
// or the SM2 CSP's name), as a user copying key files about would leave them: each
// container's certificate now sits beside the other's key. Names in [A-Za-z0-9_-] only.
inline void swapKeyFiles(const std::filesystem::path& root, const std::string& keyStore, const std::string& first,
                         const std::string& second, DWORD keySpec) {
  const std::string file = keySpec == AT_SIGNATURE ? "signature-key.p8" : "exchange-key.p8";
  const auto store = root / "csp" / keyStore;
  const auto a = store / first / file, b = store / second / file, held = store / (first + ".held-key");
  std::filesystem::rename(a, held);
  std::filesystem::rename(b, a);
  std::filesystem::rename(held, b);
}

// Writes the key file of one key spec of container `from` over that of container `to` in
// place: the same file, its content replaced, as an editor or cp leaves it. The write waits
// until the file system's clock has moved past the file's last change, so that the file's
// times tell the change even where both keys have one size.
inline void copyKeyFileInPlace(const std::filesystem::path& root, const std::string& keyStore, const std::string& from,
                               const std::string& to, DWORD keySpec) {
  const std::string file = keySpec == AT_SIGNATURE ? "signature-key.p8" : "exchange-key.p8";
  const auto store = root / "csp" / keyStore;
  const auto target = store / to / file, probe = root / "clock-probe";
  struct stat before {}, now {};
  ASSERT_EQ(0, ::stat(target.c_str(), &before));
  const auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file system's clock stood still";
    testing_support::writeFile(probe, "tick");
    ASSERT_EQ(0, ::stat(probe.c_str(), &now));
  } while (!later(now.st_ctim, before.st_ctim));
  std::filesystem::remove(probe);
  const std::string key = testing_support::readFile(store / from / file);
  testing_support::writeFile(target, key);
  struct stat after {};
  ASSERT_EQ(0, ::stat(target.c_str(), &after));
  ASSERT_EQ(before.st_ino, after.st_ino) << "written in place";
  ASSERT_EQ(key, testing_support::readFile(target));
}

inline std::string hexOf(const unsigned char* data, int len) {
  return len > 0 ? testing_support::toHex(data, static_cast<size_t>(len)) : std::string();
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A big-endian r || s SM2 signature as the DER SEQUENCE openssl verifies.
inline std::vector<uint8_t> sm2Der(const unsigned char* bigEndian) { return testing_support::sm2SignatureDer(bigEndian); }

inline void writeBytes(const std::filesystem::path& path, const unsigned char* data, int len) {
  testing_support::writeFile(path, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
}

}  // namespace vwcyt_test
