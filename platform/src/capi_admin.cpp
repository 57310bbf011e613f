// Registration of the software CSPs, import of PKCS#12 credentials and removal of a store's
// certificate with its key.
#include "platform/capi_admin.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/secure_buffer.h"
#include "capi_call.h"
#include "crypt_container.h"
#include "crypt_key_owners.h"
#include "crypt_pkcs12.h"
#include "platform/unicode.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

using Pkcs8Ptr = base::COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;

LSTATUS setValue(const std::u16string& path, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
  registry::KeyOwner key;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | kCspRegistryView,
                                         nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExW(key.get(), name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS setDword(const std::u16string& path, const char16_t* name, DWORD value) {
  std::vector<BYTE> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return setValue(path, name, REG_DWORD, data);
}

LSTATUS setText(const std::u16string& path, const char16_t* name, std::u16string_view text) {
  std::vector<BYTE> data;
  for (char16_t u : text) {
    data.push_back(static_cast<BYTE>(u & 0xFF));
    data.push_back(static_cast<BYTE>(u >> 8));
  }
  data.insert(data.end(), {0, 0});
  return setValue(path, name, REG_SZ, data);
}

std::u16string newContainerName() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // a version-4 GUID, as Windows makes them
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return unicode::utf8ToUtf16(text);
}

DWORD pkcs8Of(EVP_PKEY* key, base::SecureBuffer& out) {
  const Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
  if (length <= 0) return NTE_FAIL;
  out = base::SecureBuffer(der, static_cast<size_t>(length));
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return ERROR_SUCCESS;
}

DWORD derOf(X509* cert, std::vector<uint8_t>& out) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return NTE_FAIL;
  out.assign(der, der + length);
  OPENSSL_free(der);
  return ERROR_SUCCESS;
}

std::string upperHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string thumbprintOf(PCCERT_CONTEXT cert) {
  uint8_t digest[20];
  DWORD size = sizeof digest;
  return CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest, &size) ? upperHex({digest, size})
                                                                                         : std::string();
}

struct StoreClose {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;
struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const noexcept { CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

DWORD storeLocation(bool localMachine) {
  return localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
}

KeyContainer nameOf(const ContainerRef& container, DWORD keySpec = 0) {
  return {std::u16string(container.csp->name), unicode::utf8ToUtf16(container.name), keySpec};
}

// A copy of the certificate's key stays where a store entry links to it, and beside another
// certificate that a store still holds (which may need it: the key container search finds it
// there); every other copy goes, whichever certificate file lies beside it, so that once every
// certificate that links a key is removed, in any order, no copy of the key is left.
enum class Fate { Stays, KeptWithAnother, Goes };

Fate fateOf(const ContainerRef& container, const KeyCopy& copy, Bytes certificate, const StoreContents& stores) {
  if (stores.linksTo(ContainerKey{container, copy.keySpec})) return Fate::Stays;
  const bool another = !copy.certificate.empty() && !std::ranges::equal(copy.certificate, certificate);
  return another && stores.holds(copy.certificate) ? Fate::KeptWithAnother : Fate::Goes;
}

// Takes the certificate's key out of each container that holds it where fateOf says it goes,
// and the container with it when no other key is left in it.
DWORD removeUnneeded(const std::vector<HeldKey>& holders, Bytes certificate, const StoreContents& stores,
                     std::vector<KeyContainer>& removed, std::vector<KeyContainer>& kept) {
  for (const HeldKey& held : holders) {
    std::vector<DWORD> unneeded;
    for (const KeyCopy& copy : held.copies) {
      const Fate fate = fateOf(held.container, copy, certificate, stores);
      if (fate == Fate::KeptWithAnother) kept.push_back(nameOf(held.container, copy.keySpec));
      if (fate == Fate::Goes) unneeded.push_back(copy.keySpec);
    }
    if (unneeded.empty()) continue;
    std::filesystem::path folder;
    if (!containerFolder(*held.container.csp, held.container.name, folder)) return NTE_BAD_KEYSET_PARAM;
    bool containerRemoved = false;
    if (const DWORD status = removeContainerKeys(folder, unneeded, containerRemoved); status != ERROR_SUCCESS)
      return status;
    if (containerRemoved) {
      removed.push_back(nameOf(held.container));
      continue;
    }
    for (const DWORD keySpec : unneeded) removed.push_back(nameOf(held.container, keySpec));
  }
  return ERROR_SUCCESS;
}

// A key of another certificate where this one's would go is never overwritten: that
// certificate would go on linking to it and sign with this key. The same key again is fine.
DWORD checkKeyPlace(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, Bytes certificate) {
  std::shared_ptr<const PublicKeyInfo> held;
  const DWORD read = readContainerPublicKey(folder, keySpec, family, held);
  ERR_clear_error();
  if (read == NTE_NO_KEY) return ERROR_SUCCESS;
  if (read == NTE_BAD_KEY) return NTE_EXISTS;
  if (read != ERROR_SUCCESS) return NTE_KEYSET_ENTRY_BAD;
  ParsedCert cert;
  if (!parseCertificate(certificate, cert)) return CRYPT_E_ASN1_BADTAG;
  return isCertificateKey(*held, cert.publicKey, cert.unusedBits) ? ERROR_SUCCESS : NTE_EXISTS;
}

// Adds the certificate to the store and links its entry to the new container key; previous
// receives the key the entry linked to before, when it had a link.
DWORD addAndLink(const ImportOptions& options, const SoftwareCsp& csp, const std::vector<uint8_t>& der,
                 ImportResult& out, std::optional<ContainerKey>& previous) {
  const StorePtr store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, storeLocation(options.localMachine), options.store.c_str()));
  if (!store) return GetLastError();
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, &added))
    return GetLastError();
  const CertPtr context(added);
  if (ContainerKey linked; linkedKey(context.get(), linked)) previous = std::move(linked);
  std::u16string container = out.container, provider(csp.name);
  CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), csp.type, 0, 0, nullptr, out.keySpec};
  if (!CertSetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) return GetLastError();
  out.thumbprint = thumbprintOf(context.get());
  return out.thumbprint.empty() ? GetLastError() : ERROR_SUCCESS;
}

// The previous container's copy of this key goes: importing a certificate again replaces its
// key container, so that no copy of the key outlives the certificate's removal.
DWORD retirePrevious(const ContainerKey& previous, const ContainerKey& current, ImportResult& out) {
  if (previous == current) return ERROR_SUCCESS;
  HeldKey held;
  if (const DWORD status = heldKeyOf(previous.container, out.certificate, held); status != ERROR_SUCCESS) return status;
  if (held.copies.empty()) return ERROR_SUCCESS;
  StoreContents stores;
  if (const DWORD status = readStores(nullptr, stores); status != ERROR_SUCCESS) return status;
  return removeUnneeded({held}, out.certificate, stores, out.removed, out.keptWithKey);
}

}  // namespace

DWORD registerSoftwareProviders() {
  std::lock_guard lock(stateLock());
  for (const auto& csp : softwareCsps())
    if (const LSTATUS status =
            setDword(std::u16string(kProvidersKey) + u"\\" + std::u16string(csp.name), u"Type", csp.type);
        status != ERROR_SUCCESS)
      return static_cast<DWORD>(status);
  if (const LSTATUS status = setText(std::u16string(kProviderTypesKey) + u"\\Type 001", u"Name", kBaseProvider);
      status != ERROR_SUCCESS)
    return static_cast<DWORD>(status);
  return static_cast<DWORD>(
      setText(std::u16string(kProviderTypesKey) + u"\\Type 024", u"Name", kEnhancedRsaAesProvider));
}

DWORD writeKeyContainer(const std::u16string& provider, const std::u16string& container, DWORD keySpec,
                        std::span<const uint8_t> pkcs8, std::span<const uint8_t> certificate) {
  std::lock_guard lock(stateLock());
  const SoftwareCsp* csp = findSoftwareCsp(provider);
  if (csp == nullptr) return NTE_PROV_DLL_NOT_FOUND;
  if (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE) return E_INVALIDARG;
  PkeyPtr key;
  if (parsePrivateKey(pkcs8, csp->family, key) != ERROR_SUCCESS) return NTE_BAD_KEY;
  ParsedCert parsed;
  if (!certificate.empty() && !parseCertificate(certificate, parsed)) return CRYPT_E_ASN1_BADTAG;
  std::filesystem::path folder;
  if (!containerFolder(*csp, unicode::utf16ToUtf8(container), folder)) return NTE_BAD_KEYSET_PARAM;
  return writeContainerFiles(folder, keySpec, pkcs8, certificate);
}

DWORD importPkcs12(std::span<const uint8_t> pkcs12, const char* password, const ImportOptions& options,
                   ImportResult& result) {
  PkeyPtr key;
  X509Ptr cert;
  const DWORD opened = readPkcs12(pkcs12, password, key, cert);
  ERR_clear_error();
  if (opened != ERROR_SUCCESS) return opened;
  const bool rsa = EVP_PKEY_is_a(key.get(), "RSA");
  ImportResult out;
  out.provider = !options.provider.empty() ? options.provider : rsa ? kEnhancedRsaAesProvider : kSm2Provider;
  out.container = !options.container.empty() ? options.container : newContainerName();
  out.keySpec = options.keySpec != 0 ? options.keySpec : rsa ? AT_KEYEXCHANGE : AT_SIGNATURE;
  const SoftwareCsp* csp = findSoftwareCsp(out.provider);
  if (csp == nullptr) return NTE_PROV_DLL_NOT_FOUND;
  if (out.container.empty()) return NTE_FAIL;
  if (out.keySpec != AT_SIGNATURE && out.keySpec != AT_KEYEXCHANGE) return E_INVALIDARG;
  const ContainerKey current{{csp, unicode::utf16ToUtf8(out.container)}, out.keySpec};
  std::filesystem::path folder;
  if (!containerFolder(*csp, current.container.name, folder)) return NTE_BAD_KEYSET_PARAM;

  base::SecureBuffer pkcs8;
  if (const DWORD status = pkcs8Of(key.get(), pkcs8); status != ERROR_SUCCESS) return status;
  const Bytes pkcs8Bytes(pkcs8.data(), pkcs8.size());
  if (PkeyPtr fits; parsePrivateKey(pkcs8Bytes, csp->family, fits) != ERROR_SUCCESS) return NTE_BAD_KEY;
  if (const DWORD status = derOf(cert.get(), out.certificate); status != ERROR_SUCCESS) return status;
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  if (const DWORD status = checkKeyPlace(folder, out.keySpec, csp->family, out.certificate);
      status != ERROR_SUCCESS) {
    result = ImportResult{out.provider, out.container, out.keySpec, {}, {}, {}, {}};
    return status;
  }
  // The key goes in before its store entry, marked as the import's until the entry links it:
  // an import killed in between leaves no entry naming a key that is not there, and the next
  // change under the lock takes out the marked key that no entry links.
  std::optional<ContainerKey> previous;
  DWORD status = writeContainerFiles(folder, out.keySpec, pkcs8Bytes, out.certificate, true);
  if (status == ERROR_SUCCESS) status = addAndLink(options, *csp, out.certificate, out, previous);
  if (status != ERROR_SUCCESS) {
    undoImport(folder, out.keySpec);
    return status;
  }
  finishImport(folder, out.keySpec);
  if (previous) status = retirePrevious(*previous, current, out);
  result = std::move(out);
  return status;
}

DWORD removeCertificate(std::string_view thumbprint, const RemoveOptions& options, RemoveResult& result) {
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  const StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     storeLocation(options.localMachine) | CERT_STORE_OPEN_EXISTING_FLAG,
                                     options.store.c_str()));
  if (!store) return GetLastError();
  std::string wanted(thumbprint);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::toupper(c); });
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertEnumCertificatesInStore(store.get(), found)) != nullptr)
    if (thumbprintOf(found) == wanted) break;
  if (found == nullptr) return CRYPT_E_NOT_FOUND;
  CertPtr cert(found);
  const StoreEntryRef entry{options.localMachine, options.store,
                            std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded)};
  // Everything is read before anything changes, so a failed read leaves both as they were.
  // A container that is refused (another account's, or a FIFO where a key should be) may hold
  // the key: nothing is removed, and the FileProblem names it.
  std::vector<HeldKey> holders;
  StoreContents stores;
  if (!options.keepKey) {
    if (const DWORD status = containersWithKey(entry.certificate, holders); status != ERROR_SUCCESS) return status;
    if (const DWORD status = readStores(&entry, stores); status != ERROR_SUCCESS) return status;
  }
  if (!CertDeleteCertificateFromStore(cert.release())) return GetLastError();
  RemoveResult out;
  out.certificateRemoved = true;
  const DWORD status = removeUnneeded(holders, entry.certificate, stores, out.removed, out.keptWithKey);
  result = std::move(out);
  return status;
}

}  // namespace platform::capi
