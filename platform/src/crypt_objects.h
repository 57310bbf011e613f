// Certificate contexts and system stores of the CryptoAPI stand-in (internal). All of it is
// used under the state lock (capi_call.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypt_der.h"
#include "platform/registry.h"
#include "platform/wincrypt.h"

namespace platform::capi {

struct StoreObject;

// One certificate context. Duplicates are the same object; a context taken from a store is
// the store's object, so its properties are the store's.
struct CertObject {
  CertObject() = default;
  CertObject(const CertObject&) = delete;
  CertObject& operator=(const CertObject&) = delete;
  ~CertObject();  // releases the cached provider handle

  CERT_CONTEXT context{};
  CERT_INFO info{};
  std::vector<uint8_t> der;
  std::vector<uint8_t> serial;  // the content octets reversed
  std::string keyAlgorithm;
  std::vector<std::string> extensionOids;
  std::vector<CERT_EXTENSION> extensions;
  std::array<uint8_t, 20> thumbprint{};
  // Property id to its stored form (CERT_KEY_PROV_INFO_PROP_ID in encodeKeyProvInfo's form).
  std::map<DWORD, std::vector<uint8_t>> properties;
  HCRYPTPROV cachedProvider = 0;  // from CryptAcquireCertificatePrivateKey with the cache flag

  StoreObject* store = nullptr;  // the store that holds it; null for a context of its own
  std::u16string registryName;   // its key below the store's Certificates key
  bool deleted = false;          // removed from its store while still referenced
};

struct StoreObject {
  HKEY root = nullptr;  // HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
  std::u16string name;
  std::vector<std::shared_ptr<CertObject>> certs;  // deleted ones stay for enumeration
};

// A new object over a copy of the DER; the failure code in error otherwise.
std::shared_ptr<CertObject> newCertObject(Bytes der, DWORD& error);

// Gives the caller one more reference. A context of a store keeps that store alive.
PCCERT_CONTEXT handOut(const std::shared_ptr<CertObject>& cert, const std::shared_ptr<StoreObject>& store);
// The object behind a context the caller holds; null for an unknown one.
std::shared_ptr<CertObject> findCert(PCCERT_CONTEXT context);
// Drops one reference; false for an unknown context.
bool dropReference(PCCERT_CONTEXT context);
size_t openCertificateReferences();

// The stored form of a CRYPT_KEY_PROV_INFO (big-endian numbers, UTF-16 names).
struct KeyProvInfo {
  std::u16string container;
  std::u16string provider;
  DWORD provType = 0;
  DWORD flags = 0;
  DWORD keySpec = 0;
};
std::vector<uint8_t> encodeKeyProvInfo(const KeyProvInfo& info);
[[nodiscard]] bool decodeKeyProvInfo(Bytes stored, KeyProvInfo& info);

// A certificate's properties as kept in its store ("Properties" value).
std::vector<uint8_t> encodeProperties(const std::map<DWORD, std::vector<uint8_t>>& properties);
[[nodiscard]] bool decodeProperties(Bytes stored, std::map<DWORD, std::vector<uint8_t>>& properties);

// Writes a store certificate's properties to the registry (nothing for other contexts).
DWORD saveProperties(const CertObject& cert, const std::map<DWORD, std::vector<uint8_t>>& properties);
size_t openStoreCount();

// Providers (crypt_provider.cpp), for the private key of a certificate.
DWORD acquireProvider(const std::u16string* container, const char16_t* provider, DWORD type, DWORD flags,
                      HCRYPTPROV& out);
void releaseProvider(HCRYPTPROV provider);
size_t openProviderCount();
size_t openHashCount();
size_t openKeyCount();

}  // namespace platform::capi
