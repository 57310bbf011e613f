// Which key containers hold a certificate's key, and which container keys the system stores'
// entries link to (internal): what the admin's import and removal read, under the key
// containers' lock, before they change a container.
#pragma once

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

// The container key a store entry's link (CERT_KEY_PROV_INFO_PROP_ID) names; false without
// a link or for a CSP that is not one of the software CSPs.
[[nodiscard]] bool linkedKey(PCCERT_CONTEXT cert, ContainerKey& out);

// A copy of a certificate's key in a container: its key spec, and the certificate kept beside
// it (empty when there is none, or when the file there is no certificate).
struct KeyCopy {
  DWORD keySpec = 0;
  std::vector<uint8_t> certificate;
};
// What a container holds of a certificate's key; no copies when it lacks the key.
struct HeldKey {
  ContainerRef container;
  std::vector<KeyCopy> copies;
};
// A key or certificate file that is refused (another account's, one others may write, or not
// a regular file) is an error, as whether it is the key is not known; the FileProblem names it.
DWORD heldKeyOf(const ContainerRef& container, Bytes certificate, HeldKey& out);
// Every container of the software CSPs' key stores that holds the certificate's key.
DWORD containersWithKey(Bytes certificate, std::vector<HeldKey>& out);

// A store entry: the store (the local machine's or the current user's) and its certificate.
struct StoreEntryRef {
  bool localMachine = false;
  std::u16string store;
  std::vector<uint8_t> certificate;
};
// What the entries of every system store of both locations hold: the container keys they
// link to, and their certificates.
struct StoreContents {
  std::vector<ContainerKey> links;
  std::vector<std::vector<uint8_t>> certificates;  // DER
  [[nodiscard]] bool linksTo(const ContainerKey& key) const;
  [[nodiscard]] bool holds(Bytes certificate) const;
};
// Reads them, leaving out the entry `except` (null: none). A store that cannot be read is an
// error, as its links would be missing.
DWORD readStores(const StoreEntryRef* except, StoreContents& out);
// Only the links of readStores.
DWORD linkedKeys(const StoreEntryRef* except, std::vector<ContainerKey>& out);

}  // namespace platform::capi
