// Provider registration, provider handles, key containers and their keys.
#include "crypt_provider.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "capi_call.h"
#include "crypt_objects.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

// Added to KEY_READ on every open of the providers key and the provider types key, so all registry
// lookups here read through the same view.
constexpr REGSAM kView = kCspRegistryView;
// Upper bound in bytes on a type entry's "Name", checked before the buffer is sized; 1024 bytes is
// at most 512 UTF-16 units, terminator included.
constexpr DWORD kMaxNameBytes = 1024;

// State behind a key handle from CryptGetUserKey: the private key read when the handle was made,
// plus the folder and key spec from which CryptGetKeyParam reads that key's certificate again.
struct KeyObject {
  const SoftwareCsp* csp = nullptr;
  std::filesystem::path folder;
  DWORD keySpec = 0;
  PkeyPtr key;
};

// Owns each provider object, keyed by its own address (see addProvider), so a handle stays valid
// exactly while its entry is here; releaseProvider erases the entry and destroys the object.
std::unordered_map<HCRYPTPROV, std::unique_ptr<ProviderObject>>& providers() {
  // Never destroyed, so that objects still open at exit do not outlive it.
  static auto& table = *new std::unordered_map<HCRYPTPROV, std::unique_ptr<ProviderObject>>;
  return table;
}

// Owns each key object, keyed by its address; CryptGetUserKey adds entries and CryptDestroyKey
// erases them.
std::unordered_map<HCRYPTKEY, std::unique_ptr<KeyObject>>& keys() {
  // Never destroyed, so that objects still open at exit do not outlive it.
  static auto& table = *new std::unordered_map<HCRYPTKEY, std::unique_ptr<KeyObject>>;
  return table;
}

using RegKey = registry::KeyOwner;

// NTE_KEYSET_NOT_DEF when the CSP is not registered, NTE_PROV_TYPE_ENTRY_BAD without a
// DWORD "Type".
DWORD registeredType(const std::u16string& name, DWORD& type) {
  RegKey key;
  const std::u16string path = std::u16string(kProvidersKey) + u"\\" + name;
  // A name with a backslash is refused before opening, as "A\B" would open a key below provider A
  // rather than a provider's own key.
  if (name.find(u'\\') != std::u16string::npos ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, key.out()) != ERROR_SUCCESS)
    return NTE_KEYSET_NOT_DEF;
  // The query succeeds only for a REG_DWORD of exactly four bytes; any other type or size gives
  // NTE_PROV_TYPE_ENTRY_BAD rather than a partial value.
  DWORD valueType = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key.get(), u"Type", nullptr, &valueType, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      valueType != REG_DWORD || size != sizeof value)
    return NTE_PROV_TYPE_ENTRY_BAD;
  type = value;
  return ERROR_SUCCESS;
}

// The REG_SZ "Name" of the type's entry.
DWORD defaultProvider(DWORD type, std::u16string& name) {
  char entry[32];
  // The entry is named by the type zero-padded to three digits: type 1 gives "\Type 001" and type
  // 24 gives "\Type 024".
  std::snprintf(entry, sizeof entry, "\\Type %03u", static_cast<unsigned>(type));
  std::u16string path = kProviderTypesKey;
  for (const char* c = entry; *c != '\0'; ++c) path += static_cast<char16_t>(*c);
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, key.out()) != ERROR_SUCCESS)
    return NTE_PROV_TYPE_NOT_DEF;
  DWORD valueType = 0, size = 0;
  // This first query only learns the size; an odd size or one over kMaxNameBytes is refused before
  // anything is allocated.
  if (RegQueryValueExW(key.get(), u"Name", nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS ||
      valueType != REG_SZ || size > kMaxNameBytes || size % 2 != 0)
    return NTE_PROV_TYPE_ENTRY_BAD;
  std::vector<BYTE> bytes(size);
  if (RegQueryValueExW(key.get(), u"Name", nullptr, &valueType, bytes.data(), &size) != ERROR_SUCCESS)
    return NTE_PROV_TYPE_ENTRY_BAD;
  std::u16string text;
  // Joins little-endian byte pairs into UTF-16 units and stops at the first NUL: the bytes
  // 'R',0,'S',0,0,0 give u"RS". An empty result counts as a bad entry.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    text += unit;
  }
  if (text.empty()) return NTE_PROV_TYPE_ENTRY_BAD;
  name = std::move(text);
  return ERROR_SUCCESS;
}

// ANSI code-page text with its terminator.
DWORD toAnsi(std::u16string_view text, std::vector<uint8_t>& out) {
  // Empty text yields only the terminator, without calling the conversion. Otherwise the first
  // call sizes the output, the second fills it, and a length mismatch fails with the last error.
  std::vector<uint8_t> bytes;
  if (!text.empty()) {
    const int units = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return GetLastError();
    bytes.resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_ACP, 0, text.data(), units, reinterpret_cast<char*>(bytes.data()), size, nullptr,
                            nullptr) != size)
      return GetLastError();
  }
  // The terminator is appended by hand, because the conversion was given an explicit unit count,
  // which excludes it.
  bytes.push_back(0);
  out = std::move(bytes);
  return ERROR_SUCCESS;
}

// The handle is the object's address, so no two live objects share a handle; the table takes
// ownership.
HCRYPTPROV addProvider(std::unique_ptr<ProviderObject> provider) {
  const auto handle = reinterpret_cast<HCRYPTPROV>(provider.get());
  providers()[handle] = std::move(provider);
  return handle;
}

KeyObject* findKey(HCRYPTKEY handle) {
  const auto it = keys().find(handle);
  return it == keys().end() ? nullptr : it->second.get();
}

// CRYPT_FIRST takes a snapshot of the names and resets the cursor; CRYPT_NEXT walks that snapshot.
// Containers added or removed later appear only after the next CRYPT_FIRST. CRYPT_NEXT with no
// earlier CRYPT_FIRST finds an empty list and returns ERROR_NO_MORE_ITEMS.
DWORD enumerateContainers(ProviderObject& provider, BYTE* data, DWORD* size, DWORD flags) {
  if (flags != CRYPT_FIRST && flags != CRYPT_NEXT) return NTE_BAD_FLAGS;
  if (flags == CRYPT_FIRST) {
    std::vector<std::string> names;
    if (const DWORD status = listContainers(*provider.csp, names); status != ERROR_SUCCESS) return status;
    provider.enumeration = std::move(names);
    provider.enumerationNext = 0;
  }
  if (provider.enumerationNext >= provider.enumeration.size()) return ERROR_NO_MORE_ITEMS;
  std::vector<uint8_t> ansi;
  // Names are kept as UTF-8, so each is widened to UTF-16 and then converted to the ANSI code
  // page.
  if (const DWORD status = toAnsi(unicode::utf8ToUtf16(provider.enumeration[provider.enumerationNext]), ansi);
      status != ERROR_SUCCESS)
    return status;
  const DWORD status = copyOut(ansi, data, size);
  // The cursor advances only when a name was copied into a buffer, so a size query with null data
  // returns the same name on the next call.
  if (status == ERROR_SUCCESS && data != nullptr) ++provider.enumerationNext;
  return status;
}

// The key's SubjectPublicKeyInfo as CryptoAPI lays it out: the record, then the object
// identifier's text, the parameters and the key's bits, the record pointing into the rest.
DWORD publicKeyInfoOut(const PublicKeyInfo& key, void* out, DWORD* size) {
  // With an 8-character identifier, 2 parameter bytes and 270 key bytes, the total is the record
  // size + 9 + 2 + 270. The zero-filled vector supplies the identifier's terminator.
  const size_t head = sizeof(CERT_PUBLIC_KEY_INFO);
  const size_t textBytes = key.algorithm.size() + 1;
  const size_t keyBytes = key.bits.size();
  std::vector<uint8_t> bytes(head + textBytes + key.parameters.size() + keyBytes, 0);
  if (out != nullptr) {
    auto* base = static_cast<uint8_t*>(out);
    // The pointers are computed against the caller's buffer, not the staging vector, so they are
    // right only once copyOut places the bytes at out. Empty parameters or key bits get null
    // pointers.
    uint8_t* parametersAt = key.parameters.empty() ? nullptr : base + head + textBytes;
    uint8_t* keyAt = keyBytes == 0 ? nullptr : base + head + textBytes + key.parameters.size();
    const CERT_PUBLIC_KEY_INFO record{
        {reinterpret_cast<LPSTR>(base + head), {static_cast<DWORD>(key.parameters.size()), parametersAt}},
        {static_cast<DWORD>(keyBytes), keyAt, 0}};
    std::memcpy(bytes.data(), &record, head);
    std::memcpy(bytes.data() + head, key.algorithm.data(), key.algorithm.size());
    std::copy(key.parameters.begin(), key.parameters.end(), bytes.begin() + static_cast<ptrdiff_t>(head + textBytes));
    std::copy(key.bits.begin(), key.bits.end(),
              bytes.begin() + static_cast<ptrdiff_t>(head + textBytes + key.parameters.size()));
  }
  return copyOut(bytes, out, size);
}

}  // namespace

ProviderObject* findProvider(HCRYPTPROV handle) {
  const auto it = providers().find(handle);
  return it == providers().end() ? nullptr : it->second.get();
}

DWORD acquireProvider(const std::u16string* container, const char16_t* provider, DWORD type, DWORD flags,
                      HCRYPTPROV& out) {
  // Zeroed first, so every failing return leaves no handle.
  out = 0;
  // Unknown flags give ERROR_CALL_NOT_IMPLEMENTED. CRYPT_SILENT is ignored, and at most one of the
  // other three may be set: CRYPT_NEWKEYSET|CRYPT_DELETEKEYSET gives NTE_BAD_FLAGS.
  if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT)) != 0)
    return ERROR_CALL_NOT_IMPLEMENTED;
  const DWORD mode = flags & ~CRYPT_SILENT;
  if (mode != 0 && mode != CRYPT_VERIFYCONTEXT && mode != CRYPT_NEWKEYSET && mode != CRYPT_DELETEKEYSET)
    return NTE_BAD_FLAGS;
  if (type == 0) return NTE_BAD_PROV_TYPE;
  std::u16string name(unicode::wideView(provider));
  // Without a provider name, the name comes from the type's default entry. The registered type
  // must then equal the requested one, and only a registered CSP that is also a software CSP gets
  // a handle.
  if (name.empty())
    if (const DWORD status = defaultProvider(type, name); status != ERROR_SUCCESS) return status;
  DWORD registered = 0;
  if (const DWORD status = registeredType(name, registered); status != ERROR_SUCCESS) return status;
  if (registered != type) return NTE_PROV_TYPE_NO_MATCH;
  const SoftwareCsp* csp = findSoftwareCsp(name);
  if (csp == nullptr) return NTE_PROV_DLL_NOT_FOUND;

  auto object = std::make_unique<ProviderObject>();
  object->csp = csp;
  std::string containerName = container != nullptr ? unicode::utf16ToUtf8(*container) : std::string();
  // A verify context may not name a container; its handle has no container, so CryptGetUserKey and
  // CryptExportPublicKeyInfo fail on it with NTE_NO_KEY.
  if (mode == CRYPT_VERIFYCONTEXT) {
    if (!containerName.empty()) return NTE_BAD_FLAGS;
    out = addProvider(std::move(object));
    return ERROR_SUCCESS;
  }
  // Without a container name, a CSP that has no user default container gives a containerless
  // handle in plain mode only, since creating or deleting needs a name.
  if (containerName.empty()) {
    if (!csp->userDefaultContainer) {
      if (mode != 0) return NTE_BAD_KEYSET_PARAM;
      out = addProvider(std::move(object));
      return ERROR_SUCCESS;
    }
    containerName = defaultContainerName();
  }
  if (!containerFolder(*csp, containerName, object->folder)) return NTE_BAD_KEYSET_PARAM;
  // Deletion hands out no handle, so out stays 0 even on success.
  if (mode == CRYPT_DELETEKEYSET) return deleteContainer(object->folder);
  if (mode == CRYPT_NEWKEYSET) {
    if (const DWORD status = createContainer(object->folder); status != ERROR_SUCCESS) return status;
  } else if (!containerExists(object->folder)) {
    return NTE_BAD_KEYSET;
  }
  object->hasContainer = true;
  object->container = std::move(containerName);
  out = addProvider(std::move(object));
  return ERROR_SUCCESS;
}

void releaseProvider(HCRYPTPROV provider) { providers().erase(provider); }

size_t openProviderCount() { return providers().size(); }
size_t openKeyCount() { return keys().size(); }

}  // namespace platform::capi

using namespace platform::capi;

// dwIndex counts the subkeys of the providers key in enumeration order. A missing providers key
// reads as an empty list, and an index past the end fails with the enumeration's own status.
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName) {
  ApiCall call("CryptEnumProvidersW");
  if (call.injected()) return FALSE;
  if (pdwReserved != nullptr || pdwProvType == nullptr || pcbProvName == nullptr)
    return call.fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  RegKey list;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_READ | kView, list.out()) != ERROR_SUCCESS)
    return call.fail(ERROR_NO_MORE_ITEMS);
  WCHAR name[256];
  DWORD units = 256;
  const LSTATUS status = RegEnumKeyExW(list.get(), dwIndex, name, &units, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return call.fail(static_cast<DWORD>(status));
  DWORD type = 0;
  const std::u16string text(name, units);
  // The name was just enumerated, so failing to open it is reported as a bad entry, not as an
  // unknown keyset.
  if (const DWORD found = registeredType(text, type); found != ERROR_SUCCESS)
    return call.fail(found == NTE_KEYSET_NOT_DEF ? NTE_PROV_TYPE_ENTRY_BAD : found);
  *pdwProvType = type;
  std::vector<uint8_t> bytes;
  // Writes the name as little-endian UTF-16 with a two-byte terminator, counted in bytes: "RS"
  // needs 6. The type is stored even when the name's buffer turns out too small.
  for (char16_t u : text) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  const DWORD copied = copyOut(bytes, szProvName, pcbProvName);
  return copied == ERROR_SUCCESS ? TRUE : call.fail(copied);
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  ApiCall call("CryptAcquireContextW");
  // Cleared before the injected-failure check, so even an injected failure leaves the handle 0.
  if (phProv != nullptr) *phProv = 0;
  if (call.injected()) return FALSE;
  if (phProv == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  const std::u16string container(platform::unicode::wideView(szContainer));
  const DWORD status = acquireProvider(&container, szProvider, dwProvType, dwFlags, *phProv);
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  ApiCall call("CryptReleaseContext");
  if (call.injected()) return FALSE;
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  // An unknown handle fails here, before releaseProvider, which would otherwise ignore it.
  if (findProvider(hProv) == nullptr) return call.fail(NTE_BAD_UID);
  releaseProvider(hProv);
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  ApiCall call("CryptGetProvParam");
  if (call.injected()) return FALSE;
  ProviderObject* provider = findProvider(hProv);
  if (provider == nullptr) return call.fail(NTE_BAD_UID);
  if (pdwDataLen == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  DWORD status;
  // PP_NAME takes no flags and returns ANSI text with its terminator; for PP_ENUMCONTAINERS the
  // flags select CRYPT_FIRST or CRYPT_NEXT.
  if (dwParam == PP_NAME) {
    std::vector<uint8_t> name;
    status = dwFlags != 0 ? NTE_BAD_FLAGS : toAnsi(provider->csp->name, name);
    if (status == ERROR_SUCCESS) status = copyOut(name, pbData, pdwDataLen);
  } else if (dwParam == PP_ENUMCONTAINERS) {
    status = enumerateContainers(*provider, pbData, pdwDataLen, dwFlags);
  } else {
    status = ERROR_CALL_NOT_IMPLEMENTED;
  }
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  ApiCall call("CryptGetUserKey");
  if (phUserKey != nullptr) *phUserKey = 0;
  if (call.injected()) return FALSE;
  const ProviderObject* provider = findProvider(hProv);
  if (provider == nullptr) return call.fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (!provider->hasContainer || (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE))
    return call.fail(NTE_NO_KEY);
  // The private key is read into the object now, and the handle is registered only once that read
  // succeeds, so a failure leaves no table entry behind.
  auto key = std::make_unique<KeyObject>();
  key->csp = provider->csp;
  key->folder = provider->folder;
  key->keySpec = dwKeySpec;
  if (const DWORD status = readContainerKey(provider->folder, dwKeySpec, provider->csp->family, key->key);
      status != ERROR_SUCCESS)
    return call.fail(status);
  const auto handle = reinterpret_cast<HCRYPTKEY>(key.get());
  keys()[handle] = std::move(key);
  *phUserKey = handle;
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  ApiCall call("CryptExportPublicKeyInfo");
  if (call.injected()) return FALSE;
  const ProviderObject* provider = findProvider(hCryptProv);
  if (provider == nullptr) return call.fail(NTE_BAD_UID);
  if (pcbInfo == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0) return call.fail(E_INVALIDARG);
  if (!provider->hasContainer || (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE))
    return call.fail(NTE_NO_KEY);
  std::shared_ptr<const PublicKeyInfo> key;
  DWORD status = readContainerPublicKey(provider->folder, dwKeySpec, provider->csp->family, key);
  // Clears any OpenSSL errors the read left queued, whether the read succeeded or failed.
  ERR_clear_error();
  if (status == ERROR_SUCCESS) status = publicKeyInfoOut(*key, pInfo, pcbInfo);
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  ApiCall call("CryptGetKeyParam");
  if (call.injected()) return FALSE;
  const KeyObject* key = findKey(hKey);
  if (key == nullptr) return call.fail(NTE_BAD_KEY);
  if (pdwDataLen == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (dwParam != KP_CERTIFICATE) return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (dwFlags != 0) return call.fail(NTE_BAD_FLAGS);
  std::vector<uint8_t> der;
  // The certificate file is read from the container on every call rather than held by the key
  // object, so it reflects the file as it is now.
  DWORD status = readContainerCert(key->folder, key->keySpec, der);
  if (status == ERROR_SUCCESS) status = copyOut(der, pbData, pdwDataLen);
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  ApiCall call("CryptDestroyKey");
  if (call.injected()) return FALSE;
  // erase returns 1 only for a handle that was in the table; any other handle gives NTE_BAD_KEY.
  return keys().erase(hKey) == 1 ? TRUE : call.fail(NTE_BAD_KEY);
}
