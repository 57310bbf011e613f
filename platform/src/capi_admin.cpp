// Registration of the software CSPs and import of PKCS#12 credentials.
#include "platform/capi_admin.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/secure_buffer.h"
#include "capi_call.h"
#include "crypt_container.h"
#include "platform/unicode.h"
#include "reg_key.h"

namespace platform::capi {
namespace {

constexpr size_t kMaxPkcs12Bytes = size_t{1} << 20;

using Pkcs12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using X509Ptr = base::COwned<X509, &X509_free>;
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

DWORD openPkcs12(std::span<const uint8_t> bytes, const char* password, PkeyPtr& key, X509Ptr& cert) {
  if (bytes.empty() || bytes.size() > kMaxPkcs12Bytes) return CRYPT_E_ASN1_BADTAG;
  const unsigned char* p = bytes.data();
  const Pkcs12Ptr pkcs12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!pkcs12 || p != bytes.data() + bytes.size()) return CRYPT_E_ASN1_BADTAG;
  const char* pass = password != nullptr ? password : "";
  if (PKCS12_mac_present(pkcs12.get()) == 1) {
    bool right = PKCS12_verify_mac(pkcs12.get(), pass, -1) == 1;
    // An empty password may have been applied as no password at all.
    if (!right && *pass == '\0') right = PKCS12_verify_mac(pkcs12.get(), nullptr, 0) == 1;
    if (!right) return ERROR_INVALID_PASSWORD;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(pkcs12.get(), pass, &rawKey, &rawCert, &chain);
  key.reset(rawKey);
  cert.reset(rawCert);
  sk_X509_pop_free(chain, X509_free);
  if (parsed != 1 || !key || !cert) return CRYPT_E_ASN1_BADTAG;
  return ERROR_SUCCESS;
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
  const DWORD opened = openPkcs12(pkcs12, password, key, cert);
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

  base::SecureBuffer pkcs8;
  std::vector<uint8_t> der;
  if (const DWORD status = pkcs8Of(key.get(), pkcs8); status != ERROR_SUCCESS) return status;
  if (const DWORD status = derOf(cert.get(), der); status != ERROR_SUCCESS) return status;
  if (const DWORD status = writeKeyContainer(out.provider, out.container, out.keySpec,
                                             std::span<const uint8_t>(pkcs8.data(), pkcs8.size()), der);
      status != ERROR_SUCCESS)
    return status;

  const DWORD location = options.localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, options.store.c_str());
  if (store == nullptr) return GetLastError();
  PCCERT_CONTEXT context = nullptr;
  DWORD status = ERROR_SUCCESS;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, &context)) {
    status = GetLastError();
  } else {
    std::u16string container = out.container, provider(csp->name);
    CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), csp->type, 0, 0, nullptr, out.keySpec};
    uint8_t thumbprint[20];
    DWORD size = sizeof thumbprint;
    if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &link) ||
        !CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, thumbprint, &size)) {
      status = GetLastError();
    } else {
      static const char* digits = "0123456789ABCDEF";
      for (uint8_t b : thumbprint) {
        out.thumbprint += digits[b >> 4];
        out.thumbprint += digits[b & 15];
      }
    }
    CertFreeCertificateContext(context);
  }
  CertCloseStore(store, 0);
  if (status == ERROR_SUCCESS) result = std::move(out);
  return status;
}

}  // namespace platform::capi
