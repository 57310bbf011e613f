// Which key containers hold a certificate's key, and which containers the system stores'
// entries link to (internal): what the admin's import and removal read, under the key
// containers' lock, before they remove a container.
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

// The container a store entry's link (CERT_KEY_PROV_INFO_PROP_ID) names; false without a
// link or for a CSP that is not one of the software CSPs.
[[nodiscard]] bool linkedContainer(PCCERT_CONTEXT cert, ContainerRef& out);

// A container against a certificate: it holds only the certificate's key (each key in it is
// that key, kept with that certificate or with none), that key and more (another key, an
// unreadable one, or the key under another certificate), or not that key at all.
enum class Holding { NotTheKey, OnlyTheKey, TheKeyAndMore };
Holding holdingOf(const ContainerRef& container, Bytes certificate);

struct HeldKey {
  ContainerRef container;
  Holding holding;
};
// Every container of the software CSPs' key stores that holds the certificate's key.
DWORD containersWithKey(Bytes certificate, std::vector<HeldKey>& out);

// A store entry: the store (the local machine's or the current user's) and its certificate.
struct StoreEntryRef {
  bool localMachine = false;
  std::u16string store;
  std::vector<uint8_t> certificate;
};
// The containers that the entries of every system store of both locations link to, leaving
// out the entry `except` (null: none). A store that cannot be read is an error, as its
// links would be missing.
DWORD linkedContainers(const StoreEntryRef* except, std::vector<ContainerRef>& out);

}  // namespace platform::capi
