// System certificate stores over the registry stand-in.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "capi_call.h"
#include "crypt_objects.h"
#include "platform/unicode.h"
#include "reg_hive.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

constexpr char16_t kStoresKey[] = u"SOFTWARE\\Microsoft\\SystemCertificates\\";
// The longest store name openStore accepts, in UTF-16 units.
constexpr size_t kMaxStoreNameUnits = 255;
// Values above 1 MiB are refused by queryBinary before any buffer is allocated.
constexpr size_t kMaxBlobBytes = size_t{1} << 20;
// The key is shared by both views; the 64-bit one names it without a detour.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Maps each handle, which is the StoreObject's own address, to the pointer that keeps the store
// alive until CertCloseStore removes it.
std::unordered_map<HCERTSTORE, std::shared_ptr<StoreObject>>& openStores() {
  // Never destroyed, so that objects still open at exit do not outlive it.
  static auto& table = *new std::unordered_map<HCERTSTORE, std::shared_ptr<StoreObject>>;
  return table;
}

std::u16string storeKey(const StoreObject& store) { return kStoresKey + store.name; }
std::u16string certificatesKey(const StoreObject& store) { return storeKey(store) + u"\\Certificates"; }

// Two upper-case hex digits per thumbprint byte, high nibble first: the byte 0x3A gives "3A". The
// result names the certificate's registry key.
std::u16string thumbprintName(const CertObject& cert) {
  static const char16_t* digits = u"0123456789ABCDEF";
  std::u16string out;
  for (uint8_t b : cert.thumbprint) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Windows always has these stores, even before anything was put into them.
bool isPredefined(std::u16string_view name) {
  return registry::sameName(name, u"MY") || registry::sameName(name, u"ROOT");
}

using RegKey = registry::KeyOwner;

LSTATUS queryBinary(HKEY key, const char16_t* name, std::vector<uint8_t>& out) {
  DWORD type = 0, size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  // The first query only reports the value's type and size. A value of another type or larger than
  // kMaxBlobBytes is treated as a damaged entry.
  if (type != REG_BINARY || size > kMaxBlobBytes) return ERROR_BADDB;
  std::vector<uint8_t> data(size);
  status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  // The second query sets size to the bytes it actually wrote, so the buffer is cut to that count.
  data.resize(size);
  out = std::move(data);
  return ERROR_SUCCESS;
}

// One registry entry of a store as read: its key name, the certificate and the stored
// properties (empty when there are none or they cannot be read).
struct StoreEntry {
  std::u16string name;
  std::vector<uint8_t> der;
  std::vector<uint8_t> properties;
};

// False when the entry's key cannot be opened or its Blob cannot be read, and the caller then
// skips the entry. Properties that cannot be read only leave the list empty.
bool readEntry(HKEY certificates, const std::u16string& name, StoreEntry& out) {
  RegKey entry;
  if (RegOpenKeyExW(certificates, name.c_str(), 0, KEY_READ | kView, entry.out()) != ERROR_SUCCESS) return false;
  StoreEntry read{name, {}, {}};
  if (queryBinary(entry.get(), u"Blob", read.der) != ERROR_SUCCESS) return false;
  if (queryBinary(entry.get(), u"Properties", read.properties) != ERROR_SUCCESS) read.properties.clear();
  out = std::move(read);
  return true;
}

DWORD readEntries(const StoreObject& store, std::vector<StoreEntry>& entries) {
  RegKey certificates;
  const LSTATUS status =
      RegOpenKeyExW(store.root, certificatesKey(store).c_str(), 0, KEY_READ | kView, certificates.out());
  // A store with no Certificates key reads as empty rather than failing, which is how MY and ROOT
  // open before anything was added.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // RegEnumKeyExW replaces units with the length of the name it returns, so the buffer size is
    // set again on each pass.
    DWORD units = 256;
    const LSTATUS next = RegEnumKeyExW(certificates.get(), i, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (next == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    // Any enumeration error other than the end of the list fails the whole read, so no partial
    // list is kept.
    if (next != ERROR_SUCCESS) return static_cast<DWORD>(next);
    StoreEntry entry;
    if (readEntry(certificates.get(), std::u16string(name, units), entry)) entries.push_back(std::move(entry));
  }
}

// The entries of the stores read lately, each under the identity its hive file had before
// the read: a page's request opens the same stores again and again, and while their hive is
// unchanged they are not walked again. The identity is taken first, so a write during the
// walk leaves an entry that the next look-up no longer matches.
class StoreEntryCache {
 public:
  [[nodiscard]] bool find(const StoreObject& store, const registry::HiveStamp& stamp,
                          std::shared_ptr<const std::vector<StoreEntry>>& out) {
    std::lock_guard lock(mutex_);
    for (const Cached& c : cached_) {
      // A cached list is reused only for the same root, a name that registry::sameName accepts as
      // the same, and an unchanged hive stamp.
      if (c.root != store.root || !registry::sameName(c.name, store.name) || !(c.stamp == stamp)) continue;
      out = c.entries;
      return true;
    }
    return false;
  }

  void keep(const StoreObject& store, const registry::HiveStamp& stamp,
            std::shared_ptr<const std::vector<StoreEntry>> entries) {
    std::lock_guard lock(mutex_);
    // Any older list for the same store is dropped first, so each store has at most one cached
    // list.
    std::erase_if(cached_, [&](const Cached& c) { return c.root == store.root && registry::sameName(c.name, store.name); });
    // Lists are appended at the back, so at the limit of eight the front one, the oldest kept,
    // makes room. A ninth distinct store evicts the first.
    if (cached_.size() >= kMaxStores) cached_.erase(cached_.begin());
    cached_.push_back({store.root, store.name, stamp, std::move(entries)});
  }

 private:
  static constexpr size_t kMaxStores = 8;
  struct Cached {
    HKEY root;
    std::u16string name;
    registry::HiveStamp stamp;
    std::shared_ptr<const std::vector<StoreEntry>> entries;
  };
  std::mutex mutex_;
  std::vector<Cached> cached_;
};

StoreEntryCache& storeEntries() {
  static auto& cache = *new StoreEntryCache;  // never destroyed, as openStores()
  return cache;
}

// The store's object for one entry; an entry that does not hold a certificate is skipped,
// and properties that cannot be read are left out.
std::shared_ptr<CertObject> loadEntry(const StoreEntry& entry, StoreObject& store) {
  DWORD error;
  auto cert = newCertObject(entry.der, error);
  if (!cert) return nullptr;
  std::map<DWORD, std::vector<uint8_t>> properties;
  if (!entry.properties.empty() && decodeProperties(entry.properties, properties))
    cert->properties = std::move(properties);
  // The raw back-pointer stays valid because every CertObject built here is owned by store.certs.
  cert->store = &store;
  cert->registryName = entry.name;
  cert->context.hCertStore = &store;
  return cert;
}

DWORD loadStore(StoreObject& store) {
  registry::HiveStamp stamp;
  // The stamp is taken before the walk. When no stamp can be had, the store is read on every open
  // and nothing is cached.
  const bool stamped = registry::currentHiveStamp(store.root, stamp);
  std::shared_ptr<const std::vector<StoreEntry>> entries;
  if (!stamped || !storeEntries().find(store, stamp, entries)) {
    auto read = std::make_shared<std::vector<StoreEntry>>();
    if (const DWORD status = readEntries(store, *read); status != ERROR_SUCCESS) return status;
    entries = read;
    if (stamped) storeEntries().keep(store, stamp, entries);
  }
  // The cached entries are shared, but each open builds its own CertObjects from them, so
  // properties or deletions on one handle do not appear in another already open.
  for (const StoreEntry& entry : *entries)
    if (auto cert = loadEntry(entry, store)) store.certs.push_back(cert);
  return ERROR_SUCCESS;
}

bool storeExists(HKEY root, const std::u16string& name) {
  RegKey key;
  return RegOpenKeyExW(root, (kStoresKey + name).c_str(), 0, KEY_READ | kView, key.out()) == ERROR_SUCCESS;
}

HCERTSTORE openStore(ApiCall& call, HKEY root, LPCWSTR name, bool create) {
  const std::u16string_view given = unicode::wideView(name);
  // A backslash is refused because the name is joined into a registry path, where it would reach a
  // key other than the store's own.
  if (given.empty() || given.size() > kMaxStoreNameUnits || given.find(u'\\') != std::u16string_view::npos) {
    call.fail(E_INVALIDARG);
    return nullptr;
  }
  auto store = std::make_shared<StoreObject>();
  store->root = root;
  store->name = std::u16string(given);
  // MY and ROOT open even when their registry key does not exist. Any other missing store is
  // created only when create is set.
  if (!isPredefined(given) && !storeExists(root, store->name)) {
    if (!create) {
      call.fail(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    RegKey created;
    // Creating the Certificates subkey also creates the store's key above it.
    const LSTATUS status = RegCreateKeyExW(root, certificatesKey(*store).c_str(), 0, nullptr, 0, KEY_WRITE | kView,
                                           nullptr, created.out(), nullptr);
    if (status != ERROR_SUCCESS) {
      call.fail(static_cast<DWORD>(status));
      return nullptr;
    }
  }
  if (const DWORD status = loadStore(*store); status != ERROR_SUCCESS) {
    call.fail(status);
    return nullptr;
  }
  HCERTSTORE handle = store.get();
  // The table holds the only long-lived owner, and handles returned to callers are the raw
  // address.
  openStores()[handle] = std::move(store);
  return handle;
}

std::shared_ptr<StoreObject> findStore(HCERTSTORE handle) {
  const auto it = openStores().find(handle);
  return it == openStores().end() ? nullptr : it->second;
}

// Writes only the certificate's DER as Blob. Properties are written separately by saveProperties.
LSTATUS writeEntry(const StoreObject& store, const CertObject& cert, const std::u16string& name) {
  RegKey entry;
  LSTATUS status = RegCreateKeyExW(store.root, (certificatesKey(store) + u"\\" + name).c_str(), 0, nullptr, 0,
                                   KEY_WRITE | kView, nullptr, entry.out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExW(entry.get(), u"Blob", 0, REG_BINARY, cert.der.data(), static_cast<DWORD>(cert.der.size()));
}

}  // namespace

DWORD saveProperties(const CertObject& cert, const std::map<DWORD, std::vector<uint8_t>>& properties) {
  // A certificate outside any store, or one already deleted, has no registry entry to update, and
  // the call succeeds without writing.
  if (cert.store == nullptr || cert.deleted) return ERROR_SUCCESS;
  RegKey entry;
  LSTATUS status = RegOpenKeyExW(cert.store->root, (certificatesKey(*cert.store) + u"\\" + cert.registryName).c_str(),
                                 0, KEY_SET_VALUE | kView, entry.out());
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (properties.empty()) {
    status = RegDeleteValueW(entry.get(), u"Properties");
    // An empty property map removes the stored value, and a value that was never there counts as
    // removed.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status);
  }
  const auto stored = encodeProperties(properties);
  return static_cast<DWORD>(
      RegSetValueExW(entry.get(), u"Properties", 0, REG_BINARY, stored.data(), static_cast<DWORD>(stored.size())));
}

size_t openStoreCount() { return openStores().size(); }

}  // namespace platform::capi

using namespace platform::capi;

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
  ApiCall call("CertOpenSystemStoreW");
  if (call.injected()) return nullptr;
  // Only the current user's stores are opened here, and never created.
  if (hProv != 0) {
    call.fail(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  return openStore(call, HKEY_CURRENT_USER, szSubsystemProtocol, false);
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara) {
  ApiCall call("CertOpenStore");
  if (call.injected()) return nullptr;
  // Every flag except CERT_STORE_OPEN_EXISTING_FLAG must name the location. Any extra bit makes
  // location match neither case and the call is not implemented. For example, LOCAL_MACHINE
  // together with OPEN_EXISTING opens under HKEY_LOCAL_MACHINE without creating the store.
  const DWORD location = dwFlags & ~CERT_STORE_OPEN_EXISTING_FLAG;
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || hCryptProv != 0 ||
      (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
    call.fail(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  const HKEY root = location == CERT_SYSTEM_STORE_CURRENT_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  return openStore(call, root, static_cast<LPCWSTR>(pvPara), (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) == 0);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  ApiCall call("CertCloseStore");
  if (call.injected()) return FALSE;
  // Any nonzero flag is refused. A null handle closes nothing and succeeds.
  if (dwFlags != 0) return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (hCertStore == nullptr) return TRUE;
  auto& table = openStores();
  const auto it = table.find(hCertStore);
  if (it == table.end()) return call.fail(E_INVALIDARG);
  // Contexts taken from the store hold it until they are freed.
  const auto last = std::move(it->second);
  table.erase(it);
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  ApiCall call("CertEnumCertificatesInStore");
  const auto store = findStore(hCertStore);
  // The previous context is looked up before its reference is dropped, and it is dropped on every
  // path, including failures.
  const auto previous = pPrevCertContext != nullptr ? findCert(pPrevCertContext) : nullptr;
  if (pPrevCertContext != nullptr) (void)dropReference(pPrevCertContext);
  if (call.injected()) return nullptr;
  // The previous context must come from this same store handle.
  if (!store || (pPrevCertContext != nullptr && (!previous || previous->store != store.get()))) {
    call.fail(E_INVALIDARG);
    return nullptr;
  }
  size_t next = 0;
  if (previous) {
    const auto at = std::find(store->certs.begin(), store->certs.end(), previous);
    // Enumeration resumes after the previous certificate's position. Deleted certificates stay in
    // the vector so that this position is still found.
    next = static_cast<size_t>(at - store->certs.begin()) + 1;
  }
  // Deleted certificates are skipped. With certs A, B (deleted), C and A as the previous context,
  // next starts at 1, skips B and returns C.
  for (; next < store->certs.size(); ++next)
    if (!store->certs[next]->deleted) return handOut(store->certs[next], store);
  call.fail(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  ApiCall call("CertAddEncodedCertificateToStore");
  // The output is cleared first, so every failure leaves it null.
  if (ppCertContext != nullptr) *ppCertContext = nullptr;
  if (call.injected()) return FALSE;
  const auto store = findStore(hCertStore);
  if (!store || (dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr)
    return call.fail(E_INVALIDARG);
  if (dwAddDisposition != CERT_STORE_ADD_USE_EXISTING) return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  DWORD error = ERROR_SUCCESS;
  auto cert = newCertObject(Bytes(pbCertEncoded, cbCertEncoded), error);
  if (!cert) return call.fail(error);
  // A certificate with the same thumbprint as a live one is not written again, and the existing
  // context is handed out instead.
  for (const auto& existing : store->certs) {
    if (existing->deleted || existing->thumbprint != cert->thumbprint) continue;
    if (ppCertContext != nullptr) *ppCertContext = handOut(existing, store);
    return TRUE;
  }
  const std::u16string name = thumbprintName(*cert);
  // The registry is written before the in-memory list changes, so a failed write leaves the open
  // store as it was.
  if (const LSTATUS status = writeEntry(*store, *cert, name); status != ERROR_SUCCESS)
    return call.fail(static_cast<DWORD>(status));
  cert->store = store.get();
  cert->registryName = name;
  cert->context.hCertStore = store.get();
  store->certs.push_back(cert);
  if (ppCertContext != nullptr) *ppCertContext = handOut(cert, store);
  return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  ApiCall call("CertDeleteCertificateFromStore");
  const auto cert = findCert(pCertContext);
  if (!cert) return call.fail(E_INVALIDARG);
  // The context is freed whatever happens, as on Windows.
  struct Release {
    PCCERT_CONTEXT context;
    ~Release() { (void)dropReference(context); }
  } release{pCertContext};
  if (call.injected()) return FALSE;
  // A certificate outside any store, or one deleted already, cannot be deleted again.
  if (cert->store == nullptr || cert->deleted) return call.fail(E_INVALIDARG);
  RegKey certificates;
  LSTATUS status = RegOpenKeyExW(cert->store->root, certificatesKey(*cert->store).c_str(), 0,
                                 KEY_READ | KEY_WRITE | kView, certificates.out());
  if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(certificates.get(), cert->registryName.c_str(), kView, 0);
  // A registry key that is already gone counts as deleted.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return call.fail(static_cast<DWORD>(status));
  // The certificate is only marked, not removed from certs, so an enumeration that holds it can
  // still continue from it.
  cert->deleted = true;
  return TRUE;
}
