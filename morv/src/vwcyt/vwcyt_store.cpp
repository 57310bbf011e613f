// Certificate search in system stores and in the key containers of named CSPs.
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_writer.h"
#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_certstore.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_errors.h"
#include "vcore/arg_check.h"
#include "vwcyt/capi_owners.h"

namespace {

constexpr DWORD kAnyEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kContainerNameBuffer = 2048;
constexpr DWORD kCertificateBuffer = 8192;
constexpr DWORD kNoMoreItemsHresult = 0x80070103;

char gStoreList[256] = "MY";

using WidePtr = vcore::VcorePtr<WCHAR>;
using StrArrayPtr = base::COwned<vcore_strarray, &vcore_strarray_free>;

bool passesFilters(PCCERT_CONTEXT cert, int keyType, int usage) {
  if (keyType >= 1 && vwcyt_cert_getKeyType(cert) != keyType) return false;
  switch (usage) {
    case 0:
      return true;
    case 1:
      return vwcyt_cert_isSignUsage(cert) == 1;
    case 2:
      return vwcyt_cert_isEncryptUsage(cert) == 1;
    default:
      return false;
  }
}

// vwcyt_cert_free with the array's callback type (no call through a cast function pointer).
void freeCertElement(void* cert) { vwcyt_cert_free(static_cast<PCCERT_CONTEXT>(cert)); }

void appendCert(vcore_array** array, vwcyt::CertPtr cert) {
  if (*array == nullptr) *array = vcore_array_new(&freeCertElement);
  vcore_array_append(*array, const_cast<CERT_CONTEXT*>(cert.release()));
}

WidePtr wide(const char* text) {
  WCHAR* out = nullptr;
  if (vcore_acpToUnicode(text, &out) < 0) return nullptr;
  return WidePtr(out);
}

// The certificate kept with the container's signature key, else its exchange key.
vwcyt::CertPtr containerCertificate(HCRYPTPROV container) {
  vwcyt::KeyHandle key;
  if (!CryptGetUserKey(container, AT_SIGNATURE, key.out()) && !CryptGetUserKey(container, AT_KEYEXCHANGE, key.out())) {
    VCORE_LOG_WIN32("CryptGetUserKey");
    return nullptr;
  }
  std::string der(kCertificateBuffer, '\0');
  DWORD size = kCertificateBuffer;
  if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, reinterpret_cast<BYTE*>(der.data()), &size, 0)) {
    VCORE_LOG_WIN32("CryptGetKeyParam");
    return nullptr;
  }
  vwcyt::CertPtr cert(CertCreateCertificateContext(kAnyEncoding, reinterpret_cast<const BYTE*>(der.data()), size));
  if (cert == nullptr) VCORE_LOG("CertCreateCertificateContext failed");
  return cert;
}

// CSP name and container name as properties 0x8000 and 0x8001; a certificate without
// both could not be bound to its key later.
bool nameTheContainer(PCCERT_CONTEXT cert, const char* csp, const char* container) {
  const auto add = [&](const char* text) {
    return vwcyt_cert_addProperty(cert, reinterpret_cast<const unsigned char*>(text),
                                  static_cast<int>(std::strlen(text) + 1)) > 0;
  };
  return add(csp) && add(container);
}

}  // namespace

int vwcyt_certstore_setStoreList(const char* list) {
  std::memset(gStoreList, 0, sizeof gStoreList);
  if (list != nullptr) std::strncpy(gStoreList, list, sizeof gStoreList - 1);
  return 0;
}

int vwcyt_certstore_findBySysStore(const char* strStoreName, int keyType, int usage, vcore_array** retCerts) {
  if (!vcore::checkArgs("vwcyt_certstore_findBySysStore").notNull(retCerts, "retCerts")) return VCORE_ERR_ARG;
  if (!vcore::checkArgs("vwcyt_certstore_findBySysStore").notEmpty(strStoreName, "strStoreName")) return VCORE_ERR_ARG;
  const WidePtr name = wide(strStoreName);
  if (name == nullptr) return 0;
  vwcyt::StorePtr store(CertOpenSystemStoreW(0, name.get()));
  if (store == nullptr) {
    VCORE_LOG_WIN32("CertOpenSystemStore");
    VCORE_LOG("CertOpenSystemStore %s failed", strStoreName);
    return 0;
  }
  int count = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    if (!passesFilters(cert, keyType, usage)) continue;
    appendCert(retCerts, vwcyt::CertPtr(CertDuplicateCertificateContext(cert)));
    ++count;
  }
  return count;
}

int vwcyt_certstore_findAll(int keyType, int usage, vcore_array** retCerts) {
  if (gStoreList[0] == '\0') return vwcyt_certstore_findBySysStore("MY", keyType, usage, retCerts);
  // A copy is walked, so the module's list is never seen half cut.
  const std::string list = gStoreList;
  int total = 0;
  for (size_t start = 0;;) {
    const size_t end = list.find(':', start);
    const std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const int found = vwcyt_certstore_findBySysStore(name.c_str(), keyType, usage, retCerts);
    if (found > 0) total += found;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return total;
}

PCCERT_CONTEXT vwcyt_certarray_find(const vcore_array* array, PCCERT_CONTEXT cert) {
  if (cert == nullptr) return nullptr;
  for (int i = 0; i < vcore_array_count(array); ++i) {
    const auto* element = static_cast<PCCERT_CONTEXT>(vcore_array_get(array, i));
    if (element == cert || CertCompareCertificate(kAnyEncoding, element->pCertInfo, cert->pCertInfo)) return element;
  }
  return nullptr;
}

int vwcyt_keycontainer_findInProvider(const char* csp, int keyType, int usage, vcore_array** certs) {
  if (!vcore::checkArgs("vwcyt_keycontainer_findInProvider").notEmpty(csp, "csp").notNull(certs, "certs"))
    return VCORE_ERR_ARG;
  const DWORD type = static_cast<DWORD>(vwcyt_csp_getProvType(csp));
  const WidePtr cspName = wide(csp);
  // Enumerating needs no container: opening the default one could create it.
  vwcyt::ProvHandle provider;
  if (cspName == nullptr || !CryptAcquireContextW(provider.out(), nullptr, cspName.get(), type, CRYPT_VERIFYCONTEXT)) {
    VCORE_LOG_WIN32("CryptAcquireContext");
    return VWCYT_ERR_OPEN_CSP;
  }
  int count = 0;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    // Zeroed, and one byte kept back for the terminator a CSP may leave out.
    char name[kContainerNameBuffer] = {};
    DWORD size = kContainerNameBuffer - 1;
    if (!CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS || error == kNoMoreItemsHresult) return count;
      VCORE_LOG_WIN32("CryptGetProvParam");
      return VWCYT_ERR_ENUM_CONTAINERS;
    }
    const WidePtr containerName = wide(name);
    vwcyt::ProvHandle container;
    if (containerName == nullptr ||
        !CryptAcquireContextW(container.out(), containerName.get(), cspName.get(), type, 0))
      continue;
    vwcyt::CertPtr cert = containerCertificate(container.get());
    if (cert == nullptr || vwcyt_certarray_find(*certs, cert.get()) != nullptr) continue;
    if (!passesFilters(cert.get(), keyType, usage)) continue;
    if (!nameTheContainer(cert.get(), csp, name)) continue;
    appendCert(certs, std::move(cert));
    ++count;
  }
}

int vwcyt_keycontainer_fuzzyFind(const char* providers, const char* separator, int keyType, int usage,
                                 vcore_array** certs) {
  if (!vcore::checkArgs("vwcyt_keycontainer_fuzzyFind").notEmpty(providers, "providers").notNull(certs, "certs"))
    return VCORE_ERR_ARG;
  vcore_strarray* rawPieces = nullptr;
  const int pieceCount = vcore_strarray_split(providers, separator, &rawPieces);
  StrArrayPtr pieces(rawPieces);
  vcore_strarray* rawInstalled = nullptr;
  const int installedCount = vwcyt_csp_enumProviders(&rawInstalled);
  StrArrayPtr installed(rawInstalled);
  if (pieceCount <= 0 || installedCount <= 0) return 0;
  int total = 0;
  for (int i = 0; i < installedCount; ++i) {
    const std::string_view csp = vcore_array_get(installed.get(), i);
    if (csp.find("Microsoft ") != std::string_view::npos) continue;
    for (int p = 0; p < pieceCount; ++p) {
      if (csp.find(vcore_array_get(pieces.get(), p)) == std::string_view::npos) continue;
      const int found = vwcyt_keycontainer_findInProvider(csp.data(), keyType, usage, certs);
      if (found > 0) total += found;
      break;
    }
  }
  return total;
}
