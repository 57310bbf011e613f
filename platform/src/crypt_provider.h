// Provider handles of the CryptoAPI stand-in (internal), shared by the provider, key and
// hash calls. Used under the state lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "crypt_container.h"
#include "crypt_csp.h"

namespace platform::capi {

struct ProviderObject {
  const SoftwareCsp* csp = nullptr;
  bool hasContainer = false;
  std::string container;  // UTF-8
  std::filesystem::path folder;
  std::vector<std::string> enumeration;  // taken at CRYPT_FIRST
  size_t enumerationNext = 0;
  // The key that CryptAcquireCertificatePrivateKey last found to be its certificate's through
  // this handle, and its key spec: the handle's signatures with that spec use it rather than
  // read the file again, so the key that signs is the key compared.
  PkeyPtr comparedKey;
  DWORD comparedKeySpec = 0;
};

// The provider behind a handle, or null.
ProviderObject* findProvider(HCRYPTPROV handle);

}  // namespace platform::capi
