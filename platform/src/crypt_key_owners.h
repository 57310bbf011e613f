// Which key containers hold a certificate's key, and which container keys the system stores'
// entries link to (internal): what the admin's import and removal read, under the key
// containers' lock, before they change a container; and the test whether a key is a
// certificate's.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypt_container.h"
#include "crypt_csp.h"

namespace platform::capi {

// A container in a software CSP's key store; CSPs that share a key store reach the same ones.
struct ContainerRef {
  const SoftwareCsp* csp = nullptr;
  std::string name;  // UTF-8
  bool operator==(const ContainerRef& o) const { return csp->keyStore == o.csp->keyStore && name == o.name; }
};

// One key of a container: AT_SIGNATURE or AT_KEYEXCHANGE.
struct ContainerKey {
  ContainerRef container;
  DWORD keySpec = 0;
  bool operator==(const ContainerKey& o) const { return container == o.container && keySpec == o.keySpec; }
};

// True when the key's public half is the one a certificate carries (the SubjectPublicKeyInfo's
// bits, with their count of unused bits).
[[nodiscard]] bool isCertificateKey(EVP_PKEY* key, Bytes publicKeyBits, unsigned unusedBits);

// The container key a store entry's link (CERT_KEY_PROV_INFO_PROP_ID) names; false without
// a link or for a CSP that is not one of the software CSPs.
[[nodiscard]] bool linkedKey(PCCERT_CONTEXT cert, ContainerKey& out);

// What a container holds of a certificate's key, by key spec: the keys that are it, kept with
// that certificate or with none (the certificate's own), and those that are it but kept with
// another certificate (which still needs them). Both empty: the container lacks the key.
struct HeldKey {
  ContainerRef container;
  std::vector<DWORD> own;
  std::vector<DWORD> withAnotherCertificate;
};
HeldKey heldKeyOf(const ContainerRef& container, Bytes certificate);
// Every container of the software CSPs' key stores that holds the certificate's key.
DWORD containersWithKey(Bytes certificate, std::vector<HeldKey>& out);

// A store entry: the store (the local machine's or the current user's) and its certificate.
struct StoreEntryRef {
  bool localMachine = false;
  std::u16string store;
  std::vector<uint8_t> certificate;
};
// The container keys that the entries of every system store of both locations link to,
// leaving out the entry `except` (null: none). A store that cannot be read is an error, as
// its links would be missing.
DWORD linkedKeys(const StoreEntryRef* except, std::vector<ContainerKey>& out);

}  // namespace platform::capi
