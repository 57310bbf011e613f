/*
 * Finds which software-CSP containers hold the key for a certificate, and which system-store
 * certificates link to container keys. containersWithKey walks the containers of each distinct key
 * store and uses heldKeyOf to compare each container's signature and exchange public keys with the
 * certificate's key. readStores enumerates each system store for the current user, then the local
 * machine, collecting encodings and key-provider links, and can skip one entry named by a
 * StoreEntryRef. A refused read stops the search with its status, while a missing or unreadable
 * file only means no match.
 */
#include "crypt_key_owners.h"

#include <openssl/err.h>

#include <algorithm>

#include "platform/data_folder.h"
#include "platform/unicode.h"
#include "reg_hive.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

constexpr char16_t kStoresKey[] = u"SOFTWARE\\Microsoft\\SystemCertificates";
// A store name that does not fit in 256 units makes RegEnumKeyExW fail, and that status ends the
// whole read.
constexpr size_t kMaxStoreNameUnits = 256;

// Deleter so that each opened store is closed on every return path.
struct StoreClose {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

// One CSP per key store: the RSA CSPs share theirs.
std::vector<const SoftwareCsp*> keyStores() {
  // The first CSP seen for each keyStore wins, so the first RSA entry in softwareCsps stands for
  // the shared RSA store.
  std::vector<const SoftwareCsp*> out;
  for (const SoftwareCsp& csp : softwareCsps())
    if (std::none_of(out.begin(), out.end(), [&](const SoftwareCsp* seen) { return seen->keyStore == csp.keyStore; }))
      out.push_back(&csp);
  return out;
}

// A null except matches nothing. Otherwise the location, the store name (compared without regard
// to case) and the full encoded certificate must all agree.
bool isExcepted(const StoreEntryRef* except, bool localMachine, std::u16string_view store, PCCERT_CONTEXT cert) {
  return except != nullptr && except->localMachine == localMachine && registry::sameName(except->store, store) &&
         std::equal(except->certificate.begin(), except->certificate.end(), cert->pbCertEncoded,
                    cert->pbCertEncoded + cert->cbCertEncoded);
}

DWORD contentsOfStore(bool localMachine, const std::u16string& name, const StoreEntryRef* except,
                      StoreContents& out) {
  // CERT_STORE_OPEN_EXISTING_FLAG keeps the read from creating a store. A store that fails to open
  // ends the read with GetLastError's code.
  const DWORD location =
      (localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) | CERT_STORE_OPEN_EXISTING_FLAG;
  const StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name.c_str()));
  if (!store) return GetLastError();
  // Passing the previous context back to CertEnumCertificatesInStore frees it, so the loop holds
  // only one context at a time.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    if (isExcepted(except, localMachine, name, cert)) continue;
    out.certificates.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    // Only certificates whose key-provider info names a software CSP add a link.
    if (ContainerKey linked; linkedKey(cert, linked)) out.links.push_back(std::move(linked));
  }
  return ERROR_SUCCESS;
}

// A location without the SystemCertificates key counts as empty rather than as an error. Stores
// are listed through the 64-bit registry view.
DWORD contentsOfLocation(bool localMachine, const StoreEntryRef* except, StoreContents& out) {
  registry::KeyOwner stores;
  const LSTATUS opened = RegOpenKeyExW(localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kStoresKey, 0,
                                       KEY_READ | KEY_WOW64_64KEY, stores.out());
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
  WCHAR name[kMaxStoreNameUnits];
  for (DWORD i = 0;; ++i) {
    // units is reset on each pass because RegEnumKeyExW overwrites it with the length of the name
    // it returns.
    DWORD units = kMaxStoreNameUnits;
    const LSTATUS next = RegEnumKeyExW(stores.get(), i, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (next == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (next != ERROR_SUCCESS) return static_cast<DWORD>(next);
    if (const DWORD status = contentsOfStore(localMachine, std::u16string(name, units), except, out);
        status != ERROR_SUCCESS)
      return status;
  }
}

// A container file that was refused, rather than one that is missing or does not read as a
// key or certificate: the readers record a problem only for the first.
bool refused(DWORD status) { return status == NTE_PERM || lastFileProblem().has_value(); }

}  // namespace

// Reads the key-provider property with a size call, then a data call. The structure's strings are
// read while the buffer is still alive. Returns false when the property is missing, either name is
// null, or the provider is not a software CSP; the container name comes back as UTF-8.
bool linkedKey(PCCERT_CONTEXT cert, ContainerKey& out) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  std::vector<uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (info->pwszProvName == nullptr || info->pwszContainerName == nullptr) return false;
  const SoftwareCsp* csp = findSoftwareCsp(unicode::wideView(info->pwszProvName));
  if (csp == nullptr) return false;
  out = ContainerKey{{csp, unicode::utf16ToUtf8(unicode::wideView(info->pwszContainerName))}, info->dwKeySpec};
  return true;
}

// A certificate that does not parse, or a container name with no folder, yields a HeldKey with no
// copies and success. For each key spec, a key that does not read or does not match the
// certificate's key is skipped. A match records the certificate stored beside it, or an empty one.
DWORD heldKeyOf(const ContainerRef& container, Bytes certificate, HeldKey& out) {
  HeldKey held{container, {}};
  ParsedCert cert;
  std::filesystem::path folder;
  if (!parseCertificate(certificate, cert) || !containerFolder(*container.csp, container.name, folder)) {
    out = std::move(held);
    return ERROR_SUCCESS;
  }
  for (const DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    std::shared_ptr<const PublicKeyInfo> key;
    const DWORD readKey = readContainerPublicKey(folder, keySpec, container.csp->family, key);
    ERR_clear_error();  // a key file that did not read is an answer here, not an error to report
    // Only a refusal, meaning NTE_PERM or a recorded file problem, stops the search; a missing or
    // unreadable key means no match.
    if (readKey != ERROR_SUCCESS && refused(readKey)) return readKey;
    if (readKey != ERROR_SUCCESS || !isCertificateKey(*key, cert.publicKey, cert.unusedBits)) continue;
    KeyCopy copy{keySpec, {}};
    const DWORD readCert = readContainerCert(folder, keySpec, copy.certificate);
    // NTE_NOT_FOUND is a plain missing certificate and never stops the search.
    if (readCert != ERROR_SUCCESS && readCert != NTE_NOT_FOUND && refused(readCert)) return readCert;
    if (readCert != ERROR_SUCCESS) copy.certificate.clear();
    held.copies.push_back(std::move(copy));
  }
  out = std::move(held);
  return ERROR_SUCCESS;
}

// Containers with no matching key are dropped, and out is replaced only after every container has
// been checked.
DWORD containersWithKey(Bytes certificate, std::vector<HeldKey>& out) {
  std::vector<HeldKey> found;
  for (const SoftwareCsp* csp : keyStores()) {
    std::vector<std::string> names;
    if (const DWORD status = listContainers(*csp, names); status != ERROR_SUCCESS) return status;
    for (std::string& name : names) {
      HeldKey held;
      if (const DWORD status = heldKeyOf(ContainerRef{csp, std::move(name)}, certificate, held);
          status != ERROR_SUCCESS)
        return status;
      if (!held.copies.empty()) found.push_back(std::move(held));
    }
  }
  out = std::move(found);
  return ERROR_SUCCESS;
}

bool StoreContents::linksTo(const ContainerKey& key) const {
  return std::find(links.begin(), links.end(), key) != links.end();
}

// Compares full encodings byte for byte against each collected certificate.
bool StoreContents::holds(Bytes certificate) const {
  return std::any_of(certificates.begin(), certificates.end(),
                     [&](const std::vector<uint8_t>& held) { return std::ranges::equal(held, certificate); });
}

// Reads the current user first, then the local machine, into one StoreContents. out stays as it
// was if either location fails.
DWORD readStores(const StoreEntryRef* except, StoreContents& out) {
  StoreContents found;
  for (const bool localMachine : {false, true})
    if (const DWORD status = contentsOfLocation(localMachine, except, found); status != ERROR_SUCCESS) return status;
  out = std::move(found);
  return ERROR_SUCCESS;
}

// Keeps only the links from readStores and discards the certificate encodings.
DWORD linkedKeys(const StoreEntryRef* except, std::vector<ContainerKey>& out) {
  StoreContents contents;
  if (const DWORD status = readStores(except, contents); status != ERROR_SUCCESS) return status;
  out = std::move(contents.links);
  return ERROR_SUCCESS;
}

}  // namespace platform::capi
