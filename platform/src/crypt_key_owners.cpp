#include "crypt_key_owners.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/unicode.h"
#include "reg_hive.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

constexpr char16_t kStoresKey[] = u"SOFTWARE\\Microsoft\\SystemCertificates";
constexpr size_t kMaxStoreNameUnits = 256;

using PubkeyPtr = base::COwned<X509_PUBKEY, &X509_PUBKEY_free>;

struct StoreClose {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

// The key's public half as a certificate carries it: the SubjectPublicKeyInfo's bits.
bool publicKeyBitsOf(EVP_PKEY* key, std::vector<uint8_t>& out) {
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, key) != 1) return false;
  const PubkeyPtr pub(raw);
  const unsigned char* bits = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub.get()) != 1 || length < 0) return false;
  out.assign(bits, bits + length);
  return true;
}

// One CSP per key store: the RSA CSPs share theirs.
std::vector<const SoftwareCsp*> keyStores() {
  std::vector<const SoftwareCsp*> out;
  for (const SoftwareCsp& csp : softwareCsps())
    if (std::none_of(out.begin(), out.end(), [&](const SoftwareCsp* seen) { return seen->keyStore == csp.keyStore; }))
      out.push_back(&csp);
  return out;
}

bool isExcepted(const StoreEntryRef* except, bool localMachine, std::u16string_view store, PCCERT_CONTEXT cert) {
  return except != nullptr && except->localMachine == localMachine && registry::sameName(except->store, store) &&
         std::equal(except->certificate.begin(), except->certificate.end(), cert->pbCertEncoded,
                    cert->pbCertEncoded + cert->cbCertEncoded);
}

DWORD linksOfStore(bool localMachine, const std::u16string& name, const StoreEntryRef* except,
                   std::vector<ContainerKey>& out) {
  const DWORD location =
      (localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) | CERT_STORE_OPEN_EXISTING_FLAG;
  const StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name.c_str()));
  if (!store) return GetLastError();
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    ContainerKey linked;
    if (!isExcepted(except, localMachine, name, cert) && linkedKey(cert, linked)) out.push_back(linked);
  }
  return ERROR_SUCCESS;
}

DWORD linksOfLocation(bool localMachine, const StoreEntryRef* except, std::vector<ContainerKey>& out) {
  registry::KeyOwner stores;
  const LSTATUS opened = RegOpenKeyExW(localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kStoresKey, 0,
                                       KEY_READ | KEY_WOW64_64KEY, stores.out());
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
  WCHAR name[kMaxStoreNameUnits];
  for (DWORD i = 0;; ++i) {
    DWORD units = kMaxStoreNameUnits;
    const LSTATUS next = RegEnumKeyExW(stores.get(), i, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (next == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (next != ERROR_SUCCESS) return static_cast<DWORD>(next);
    if (const DWORD status = linksOfStore(localMachine, std::u16string(name, units), except, out);
        status != ERROR_SUCCESS)
      return status;
  }
}

}  // namespace

bool isCertificateKey(EVP_PKEY* key, Bytes publicKeyBits, unsigned unusedBits) {
  std::vector<uint8_t> bits;
  return unusedBits == 0 && publicKeyBitsOf(key, bits) && std::ranges::equal(bits, publicKeyBits);
}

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

HeldKey heldKeyOf(const ContainerRef& container, Bytes certificate) {
  HeldKey held{container, {}, {}};
  ParsedCert cert;
  std::filesystem::path folder;
  if (!parseCertificate(certificate, cert) || !containerFolder(*container.csp, container.name, folder)) return held;
  for (const DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    PkeyPtr key;
    if (readContainerKey(folder, keySpec, container.csp->family, key) != ERROR_SUCCESS ||
        !isCertificateKey(key.get(), cert.publicKey, cert.unusedBits))
      continue;
    std::vector<uint8_t> kept;
    const DWORD readCert = readContainerCert(folder, keySpec, kept);
    const bool sameCert =
        readCert == NTE_NOT_FOUND || (readCert == ERROR_SUCCESS && std::ranges::equal(kept, certificate));
    (sameCert ? held.own : held.withAnotherCertificate).push_back(keySpec);
  }
  ERR_clear_error();  // a key file that did not read is an answer here, not an error to report
  return held;
}

DWORD containersWithKey(Bytes certificate, std::vector<HeldKey>& out) {
  std::vector<HeldKey> found;
  for (const SoftwareCsp* csp : keyStores()) {
    std::vector<std::string> names;
    if (const DWORD status = listContainers(*csp, names); status != ERROR_SUCCESS) return status;
    for (std::string& name : names) {
      ContainerRef container{csp, std::move(name)};
      HeldKey held = heldKeyOf(container, certificate);
      if (!held.own.empty() || !held.withAnotherCertificate.empty()) found.push_back(std::move(held));
    }
  }
  out = std::move(found);
  return ERROR_SUCCESS;
}

DWORD linkedKeys(const StoreEntryRef* except, std::vector<ContainerKey>& out) {
  std::vector<ContainerKey> found;
  for (const bool localMachine : {false, true})
    if (const DWORD status = linksOfLocation(localMachine, except, found); status != ERROR_SUCCESS) return status;
  out = std::move(found);
  return ERROR_SUCCESS;
}

}  // namespace platform::capi
