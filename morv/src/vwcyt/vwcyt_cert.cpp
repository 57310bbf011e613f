// Certificate contexts: loading, names, serial numbers, validity, key type and usage, the
// key's provider, Base64 and the library's own context properties.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "morv/vasn1_cert.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_algids.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_errors.h"
#include "vcore/arg_check.h"
#include "vwcyt/capi_owners.h"
#include "vwcyt/dn_items.h"

namespace {

// Both encoding flags, for the key-usage read and the certificate comparison.
constexpr DWORD kAnyEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Bytes for a subject DN in UTF-8, terminator included.
constexpr int kDnCapacity = 512;
// The largest own property vwcyt_cert_getProperty will copy out, and the size its out buffer must
// have.
constexpr int kPropertyCapacity = 256;
// Both the buffer keyProviderName passes and the size vwcyt_cert_getProviderName clears and
// writes, so callers of the latter must supply at least this many bytes.
constexpr int kProviderNameCapacity = 256;
// Below this size (or with a null out) writeValidity still converts the time but writes nothing
// and returns 0.
constexpr int kMinValidityField = 15;

// Key-type checks compare the certificate's algorithm text with these exactly, character for
// character.
constexpr std::string_view kRsaOid = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";
constexpr std::string_view kSm2Oid = "1.2.156.10197.1.301";

// The same name is written again as wide text in vwcyt_cert_setProvider; a change must be made in
// both places.
constexpr char kAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// The Microsoft RSA CSPs that keep their keys where the AES CSP finds them.
constexpr std::string_view kSwitchableProviders[] = {
    "Microsoft Base Cryptographic Provider v1.0",
    "Microsoft Enhanced Cryptographic Provider v1.0",
    "Microsoft Strong Cryptographic Provider",
};

// The subject DN as UTF-8 text, or the reader's code.
int subjectText(PCCERT_CONTEXT cert, std::string& text) {
  // A subject longer than 511 bytes of UTF-8 makes the reader return VCORE_ERR_BUFFER_TOO_SMALL,
  // which is passed on.
  char dn[kDnCapacity];
  const int n = vwcyt_cert_getDnUtf8(cert, dn, sizeof dn);
  if (n < 0) return n;
  text.assign(dn);
  return n;
}

// Own property 0x8000 + index as text; empty when it cannot be read.
std::string ownPropertyText(PCCERT_CONTEXT cert, int index) {
  unsigned char value[kPropertyCapacity];
  // Index 0 reads property CERT_FIRST_USER_PROP_ID; a property over kPropertyCapacity bytes, or a
  // missing one, gives n <= 0 and so empty text.
  const int n = vwcyt_cert_getProperty(cert, index, value);
  if (n <= 0) return {};
  // The property need not end in a zero: the text stops at the first zero byte or after n bytes.
  return std::string(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), n));
}

// The key's CSP name as the Microsoft test reads it: property 0x8000 of a container's SM2
// certificate, else the linked key's provider.
int keyProviderName(PCCERT_CONTEXT cert, std::string& name) {
  // The own property is read only when at least two own properties exist; an empty result falls
  // through to the linked key's provider.
  if (vwcyt_cert_isSm2(cert) && vwcyt_cert_countProperties(cert) >= 2) {
    name = ownPropertyText(cert, 0);
    if (!name.empty()) return 0;
  }
  char buffer[kProviderNameCapacity];
  const int n = vwcyt_cert_getProviderName(cert, buffer);
  // A certificate with no reachable private key gives VWCYT_ERR_NO_PRIVATE_KEY here.
  if (n < 0) return n;
  name.assign(buffer, strnlen(buffer, sizeof buffer));
  return 0;
}

int writeValidity(const FILETIME& time, char* out, int size) {
  SYSTEMTIME st = {};
  // The time is converted first, so a bad FILETIME fails even when nothing would be written.
  if (!FileTimeToSystemTime(&time, &st)) {
    VCORE_LOG_WIN32("FileTimeToSystemTime");
    return VWCYT_ERR_VALIDITY_TIME;
  }
  if (out == nullptr || size < kMinValidityField) return 0;
  std::memset(out, 0, static_cast<size_t>(size));
  // Fourteen digits, year first: for example 2:05:09 on the third of April of a year in the 2000s
  // gives digits in the order year, 04, 03, 02, 05, 09.
  std::snprintf(out, static_cast<size_t>(size - 1), "%d%02d%02d%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return 0;
}

// The first key-usage byte, or false when the certificate has no key-usage extension.
bool keyUsageByte(PCCERT_CONTEXT cert, BYTE& usage) {
  BYTE bits[2] = {};
  // Only the first byte is read.
  if (!CertGetIntendedKeyUsage(kAnyEncoding, cert->pCertInfo, bits, sizeof bits)) return false;
  usage = bits[0];
  return true;
}

const char* publicKeyOid(PCCERT_CONTEXT cert) {
  if (cert == nullptr || cert->pCertInfo == nullptr) return nullptr;
  // Null when there is no certificate or no CERT_INFO.
  return cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
}

}  // namespace

void vwcyt_cert_free(PCCERT_CONTEXT cert) {
  if (cert != nullptr) CertFreeCertificateContext(cert);
}

PCCERT_CONTEXT vwcyt_cert_load(const unsigned char* bytes, int len) {
  if (bytes == nullptr || len < 1) return nullptr;
  vcore::VcorePtr<unsigned char> converted;
  const unsigned char* der = bytes;
  int derLen = len;
  // A DER certificate starts with the SEQUENCE tag 0x30; any other first byte is given to
  // vasn1_cert_toDer, and converted frees its result when this function returns, after the context
  // is made.
  if (bytes[0] != 0x30) {
    unsigned char* out = nullptr;
    derLen = vasn1_cert_toDer(bytes, len, &out);
    if (derLen < 1) return nullptr;
    converted.reset(out);
    der = out;
  }
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(derLen));
  // Failure is logged and null returned; the caller frees a non-null result with vwcyt_cert_free.
  if (cert == nullptr) VCORE_LOG_WIN32("CertCreateCertificateContext");
  return cert;
}

int vwcyt_cert_nameToUtf8(DWORD encodingType, const CERT_NAME_BLOB* name, char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_cert_nameToUtf8").notNull(name, "name")) return VCORE_ERR_ARG;
  auto* blob = const_cast<CERT_NAME_BLOB*>(name);
  // The first call asks only for the length in wide characters, terminator included, so 1 means an
  // empty name.
  const DWORD units = CertNameToStrW(encodingType, blob, CERT_X500_NAME_STR, nullptr, 0);
  if (units <= 1) return VWCYT_ERR_EMPTY_NAME;
  std::vector<WCHAR> wide(units, 0);
  CertNameToStrW(encodingType, blob, CERT_X500_NAME_STR, wide.data(), units);
  // A zero inside a value would cut the text there ("CN=Alice\0Mallory" reading "CN=Alice"),
  // so such a name is no name at all.
  if (std::find(wide.begin(), wide.end() - 1, WCHAR{0}) != wide.end() - 1) {
    VCORE_LOG("certificate name holds a zero character");
    return VWCYT_ERR_NAME_ZERO;
  }
  char* utf8 = nullptr;
  const int len = vcore_unicodeToUtf8(wide.data(), 0, &utf8);
  if (len < 0) return len;
  vcore::VcorePtr<char> owned(utf8);
  if (out != nullptr) {
    // The text is written with its terminator; a field too small for both fails rather than being
    // cut.
    if (outSize < 1) return VCORE_ERR_BUFFER_TOO_SMALL;
    base::TextField field(std::span<char>(out, static_cast<size_t>(outSize)));
    field.text(std::string_view(utf8, static_cast<size_t>(len)));
    if (!field.finish()) return VCORE_ERR_BUFFER_TOO_SMALL;
  }
  // The size including the terminator is returned whether or not out is given, so a call with null
  // out tells the buffer size needed.
  return len + 1;
}

int vwcyt_cert_getDnUtf8(PCCERT_CONTEXT cert, char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_cert_getDnUtf8").notNull(cert, "cert")) return VCORE_ERR_ARG;
  if (cert->pCertInfo == nullptr) return VWCYT_ERR_DN_NO_INFO;
  return vwcyt_cert_nameToUtf8(cert->dwCertEncodingType, &cert->pCertInfo->Subject, out, outSize);
}

int vwcyt_cert_getIssuerDnUtf8(PCCERT_CONTEXT cert, char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_cert_getIssuerDnUtf8").notNull(cert, "cert")) return VCORE_ERR_ARG;
  if (cert->pCertInfo == nullptr) return VWCYT_ERR_DN_NO_INFO;
  return vwcyt_cert_nameToUtf8(cert->dwCertEncodingType, &cert->pCertInfo->Issuer, out, outSize);
}

int vwcyt_cert_getRdnValues(PCCERT_CONTEXT cert, vcore_strarray** values, const char* attr) {
  if (!vcore::checkArgs("vwcyt_cert_getRdnValues").notEmpty(attr, "attr").notNull(cert, "cert").notNull(values, "values"))
    return VCORE_ERR_ARG;
  if (cert->pCertInfo == nullptr) return VWCYT_ERR_DN_NO_INFO;
  std::string dn;
  // Values come from the subject only, read as text and split, never from the issuer.
  if (const int rc = subjectText(cert, dn); rc < 0) return rc;
  return vwcyt_dn_getValues(dn.c_str(), attr, values);
}

int vwcyt_cert_getRdn(const char* attr, PCCERT_CONTEXT cert, char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_cert_getRdn").notEmpty(attr, "attr").notNull(cert, "cert")) return VCORE_ERR_ARG;
  vcore_strarray* values = nullptr;
  const int count = vwcyt_cert_getRdnValues(cert, &values, attr);
  base::COwned<vcore_strarray, &vcore_strarray_free> owned(values);
  // No matching attribute gives 0 and a failed read its negative code, with out left untouched in
  // both cases.
  if (count <= 0) return count;
  const std::string_view first = vcore_array_get(values, 0);
  if (out != nullptr) {
    // out must hold the value and its terminator: "Alice" needs outSize 6. The return is the
    // length without the terminator.
    if (outSize < 1 || first.size() >= static_cast<size_t>(outSize)) return VCORE_ERR_ARG;
    std::memset(out, 0, static_cast<size_t>(outSize));
    std::memcpy(out, first.data(), first.size());
  }
  return static_cast<int>(first.size());
}

int vwcyt_cert_rdnContains(const char* attr, PCCERT_CONTEXT cert, const char* text, int exact) {
  // Checks log nothing, and any bad argument reads as "not contained".
  if (!vcore::checkArgsSilently().notEmpty(attr).notNull(cert).notEmpty(text)) return 0;
  vcore_strarray* values = nullptr;
  const int count = vwcyt_cert_getRdnValues(cert, &values, attr);
  base::COwned<vcore_strarray, &vcore_strarray_free> owned(values);
  for (int i = 0; i < count; ++i) {
    const std::string_view value = vcore_array_get(values, i);
    // With exact 0 any substring matches: text "Ali" is found in a value "Alice"; with exact set
    // it is not.
    if (exact != 0 ? value == text : value.find(text) != std::string_view::npos) return 1;
  }
  return 0;
}

int vwcyt_cert_getSnData(PCCERT_CONTEXT cert, unsigned char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_cert_getSnData").notNull(cert, "cert").notNull(out, "out").positive(outSize, "outSize"))
    return VCORE_ERR_ARG;
  if (cert->pCertInfo == nullptr) return VWCYT_ERR_SN_NO_INFO;
  // out is cleared before the size check, so even a too-small buffer comes back zeroed.
  std::memset(out, 0, static_cast<size_t>(outSize));
  const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
  if (serial.cbData > static_cast<DWORD>(outSize)) return VCORE_ERR_BUFFER_TOO_SMALL;
  // The bytes are copied in the order CERT_INFO holds them, which CryptoAPI keeps least
  // significant byte first.
  if (serial.cbData > 0) std::memcpy(out, serial.pbData, serial.cbData);
  return static_cast<int>(serial.cbData);
}

int vwcyt_cert_getValidityText(PCCERT_CONTEXT cert, char* notBefore, char* notAfter, int size) {
  if (!vcore::checkArgs("vwcyt_cert_getValidityText").notNull(cert, "cert")) return VCORE_ERR_ARG;
  if (cert->pCertInfo == nullptr) return VWCYT_ERR_VALIDITY_TIME;
  // Each side is optional and size applies to both; a failure on notBefore stops before notAfter
  // is written.
  if (notBefore != nullptr)
    if (const int rc = writeValidity(cert->pCertInfo->NotBefore, notBefore, size); rc < 0) return rc;
  if (notAfter != nullptr)
    if (const int rc = writeValidity(cert->pCertInfo->NotAfter, notAfter, size); rc < 0) return rc;
  return 0;
}

int vwcyt_cert_checkValidity(PCCERT_CONTEXT cert) {
  if (!vcore::checkArgs("vwcyt_cert_checkValidity").notNull(cert, "cert")) return VCORE_ERR_ARG;
  // With a null time the current system time is used; the result is negative before NotBefore,
  // positive after NotAfter and 0 within.
  const LONG when = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
  if (when < 0) return VWCYT_ERR_NOT_YET_VALID;
  if (when > 0) return VWCYT_ERR_EXPIRED;
  return 0;
}

int vwcyt_cert_isSignUsage(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return 0;
  BYTE usage = 0;
  // A certificate with no key-usage extension is not restricted, so it counts as usable.
  if (!keyUsageByte(cert, usage)) return 1;
  return (usage & 0xC0) != 0 ? 1 : 0;  // digitalSignature, nonRepudiation
}

int vwcyt_cert_isEncryptUsage(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return 0;
  BYTE usage = 0;
  if (!keyUsageByte(cert, usage)) return 1;
  return (usage & 0x10) != 0 ? 1 : 0;  // dataEncipherment
}

int vwcyt_cert_getKeyType(PCCERT_CONTEXT cert) {
  const char* oid = publicKeyOid(cert);
  if (oid == nullptr) return VWCYT_ERR_KEY_TYPE;
  if (oid == kRsaOid) return VOPL_ALG_RSA;
  // Any EC public key counts as SM2 here; its curve is not checked.
  if (oid == kEcPublicKeyOid || oid == kSm2Oid) return VOPL_ALG_SM2;
  return VWCYT_ERR_KEY_TYPE;
}

int vwcyt_cert_isRsa(PCCERT_CONTEXT cert) { return vwcyt_cert_getKeyType(cert) == VOPL_ALG_RSA ? 1 : 0; }
int vwcyt_cert_isSm2(PCCERT_CONTEXT cert) { return vwcyt_cert_getKeyType(cert) == VOPL_ALG_SM2 ? 1 : 0; }

int vwcyt_cert_getProviderName(PCCERT_CONTEXT cert, char* out) {
  if (!vcore::checkArgs("vwcyt_cert_getProviderName").notNull(cert, "cert").notNull(out, "out")) return VCORE_ERR_ARG;
  HCRYPTPROV raw = 0;
  DWORD keySpec = 0;
  BOOL callerFrees = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &raw, &keySpec, &callerFrees)) {
    VCORE_LOG_WIN32("CryptAcquireCertificatePrivateKey");
    return VWCYT_ERR_NO_PRIVATE_KEY;
  }
  // The handle is owned and released on return only when CryptoAPI says the caller must free it;
  // otherwise it is left to CryptoAPI.
  vwcyt::ProvHandle owned(callerFrees ? raw : 0);
  std::memset(out, 0, kProviderNameCapacity);
  DWORD size = kProviderNameCapacity;
  if (!CryptGetProvParam(raw, PP_NAME, reinterpret_cast<BYTE*>(out), &size, 0)) {
    VCORE_LOG_WIN32("CryptGetProvParam");
    return VWCYT_ERR_PROVIDER_NAME;
  }
  // The last byte is forced to zero so the text ends inside the buffer; the return is the byte
  // count CryptGetProvParam reported.
  out[kProviderNameCapacity - 1] = '\0';
  return static_cast<int>(size);
}

int vwcyt_cert_isMicrosoftProvider(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return 0;
  std::string name;
  if (keyProviderName(cert, name) < 0) return 0;
  // Any name containing "Microsoft" counts; a name that cannot be read counts as not Microsoft.
  return name.find("Microsoft") != std::string::npos ? 1 : 0;
}

const char* vwcyt_cert_aesSwitchFor(const char* provider) {
  if (provider == nullptr) return nullptr;
  // Only the three listed providers match, by exact name; the result is the static kAesProvider
  // text, not a copy.
  for (const auto name : kSwitchableProviders)
    if (name == provider) return kAesProvider;
  return nullptr;
}

int vwcyt_cert_setProvider(PCCERT_CONTEXT pcert) {
  if (!vcore::checkArgs("vwcyt_cert_setProvider").notNull(pcert, "pcert")) return VCORE_ERR_ARG;
  std::string name;
  if (const int rc = keyProviderName(pcert, name); rc < 0) return rc;
  // Any other provider needs no switch and returns 0 at once.
  if (vwcyt_cert_aesSwitchFor(name.c_str()) == nullptr) return 0;
  // The link is read only: written back it would change the user's store for good.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(pcert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    VCORE_LOG_WIN32("CertGetCertificateContextProperty");
    return VWCYT_ERR_GET_PROPERTY;
  }
  // The property is read into ULONG_PTR units so CRYPT_KEY_PROV_INFO is aligned; for example 90
  // bytes on a 64-bit build give 11 + 1 = 12 units, 96 bytes.
  std::vector<ULONG_PTR> buffer(size / sizeof(ULONG_PTR) + 1);
  if (!CertGetCertificateContextProperty(pcert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
    VCORE_LOG_WIN32("CertGetCertificateContextProperty");
    return VWCYT_ERR_GET_PROPERTY;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  // The handle opened on the key's container under the AES provider is released when the function
  // returns; success means only that the container opened there.
  vwcyt::ProvHandle aes;
  if (!CryptAcquireContextW(aes.out(), info->pwszContainerName, u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                            PROV_RSA_AES, 0)) {
    VCORE_LOG_WIN32("CryptAcquireContext");
    return VWCYT_ERR_OPEN_CSP;
  }
  return 0;
}

int vwcyt_cert_getBase64(PCCERT_CONTEXT cert, char* out, int capacity) {
  if (!vcore::checkArgs("vwcyt_cert_getBase64").notNull(cert, "cert")) return VCORE_ERR_ARG;
  const int len = static_cast<int>(cert->cbCertEncoded);
  // With null out the Base64 length is returned, terminator not counted: a 1000-byte certificate
  // gives (1002 / 3) * 4 = 1336.
  if (out == nullptr) return (len + 2) / 3 * 4;
  return vcore_base64_encode(cert->pbCertEncoded, len, out, capacity);
}

int vwcyt_cert_countProperties(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return 0;
  int count = 0;
  // Own properties are counted as a run from CERT_FIRST_USER_PROP_ID; the first missing id ends
  // the count, so ids after a gap are not counted.
  for (DWORD size = 0; CERT_FIRST_USER_PROP_ID + count <= CERT_LAST_USER_PROP_ID; ++count) {
    if (!CertGetCertificateContextProperty(cert, CERT_FIRST_USER_PROP_ID + static_cast<DWORD>(count), nullptr, &size))
      break;
  }
  return count;
}

int vwcyt_cert_addProperty(PCCERT_CONTEXT cert, const unsigned char* data, int len) {
  if (!vcore::checkArgs("vwcyt_cert_addProperty").notNull(cert, "cert").notNull(data, "data")) return VCORE_ERR_ARG;
  const int count = vwcyt_cert_countProperties(cert);
  // The new property takes the id right after the run, for example CERT_FIRST_USER_PROP_ID + 2
  // when two exist.
  const DWORD id = CERT_FIRST_USER_PROP_ID + static_cast<DWORD>(count);
  if (id > CERT_LAST_USER_PROP_ID) return VWCYT_ERR_NO_PROPERTY_ID;
  // A negative or zero len stores an empty property.
  CRYPT_DATA_BLOB blob = {static_cast<DWORD>(len > 0 ? len : 0), const_cast<BYTE*>(data)};
  if (!CertSetCertificateContextProperty(cert, id, 0, &blob)) {
    VCORE_LOG_WIN32("CertSetCertificateContextProperty");
    return VWCYT_ERR_SET_PROPERTY;
  }
  // The return is the new count, one more than the 0-based index vwcyt_cert_getProperty reads it
  // by: a result of 1 is read with index 0.
  return count + 1;
}

int vwcyt_cert_getProperty(PCCERT_CONTEXT cert, int index, unsigned char* out) {
  if (!vcore::checkArgs("vwcyt_cert_getProperty").notNull(cert, "cert").notNegative(index, "index"))
    return VCORE_ERR_ARG;
  const DWORD id = CERT_FIRST_USER_PROP_ID + static_cast<DWORD>(index);
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) {
    VCORE_LOG_WIN32("CertGetCertificateContextProperty");
    return VWCYT_ERR_GET_PROPERTY;
  }
  // With null out only the size is returned; with out given it must hold kPropertyCapacity bytes,
  // since all of them are cleared.
  if (out == nullptr) return static_cast<int>(size);
  if (size > kPropertyCapacity) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, kPropertyCapacity);
  if (!CertGetCertificateContextProperty(cert, id, out, &size)) {
    VCORE_LOG_WIN32("CertGetCertificateContextProperty");
    return VWCYT_ERR_GET_PROPERTY;
  }
  return static_cast<int>(size);
}

int vwcyt_cert_compare(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  if (!vcore::checkArgs("vwcyt_cert_compare").notNull(a, "a").notNull(b, "b")) return VCORE_ERR_ARG;
  // 0 when equal and 1 when not, the reverse of the BOOL CertCompareCertificate returns.
  return CertCompareCertificate(kAnyEncoding, a->pCertInfo, b->pCertInfo) ? 0 : 1;
}
