// Certificate contexts: creation, references, properties, comparison, key usage, validity
// and the private key a certificate links to.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "capi_call.h"
#include "crypt_key_owners.h"
#include "crypt_objects.h"
#include "crypt_provider.h"

namespace platform::capi {
namespace {

// Upper bound, 1 MiB, for an encoded certificate and for a stored blob property.
constexpr size_t kMaxCertBytes = size_t{1} << 20;
constexpr size_t kMaxNameUnits = 1024;  // a container or provider name in a stored link
// Object identifier of the X.509 key usage extension, looked for by CertGetIntendedKeyUsage.
constexpr char kKeyUsageOid[] = "2.5.29.15";

// One entry per context handed out; it keeps the certificate object, and the store it came from,
// alive while refs is above zero.
struct Live {
  std::shared_ptr<CertObject> cert;
  std::shared_ptr<StoreObject> store;
  size_t refs = 0;
};

// Keyed by the address of a CertObject's context member, which is the very pointer callers hold.
std::unordered_map<const CERT_CONTEXT*, Live>& liveContexts() {
  // Never destroyed, so that objects still open at exit do not outlive it.
  static auto& table = *new std::unordered_map<const CERT_CONTEXT*, Live>;
  return table;
}

// CryptoAPI structs take non-const pointers, hence the cast; an empty span becomes null.
BYTE* writable(Bytes b) { return b.empty() ? nullptr : const_cast<BYTE*>(b.data()); }

CRYPTOAPI_BLOB blobOf(Bytes b) { return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), writable(b)}; }

// Drops the leading bytes that only repeat the sign (CertCompareIntegerBlob's rule); the
// blob is little-endian, so they sit at its end.
std::vector<uint8_t> significant(const CRYPT_INTEGER_BLOB& blob) {
  std::vector<uint8_t> v;
  if (blob.pbData != nullptr) v.assign(blob.pbData, blob.pbData + blob.cbData);
  while (v.size() > 1) {
    const uint8_t top = v[v.size() - 1], next = v[v.size() - 2];
    if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
      v.pop_back();
    else
      break;
  }
  return v;
}

bool sameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// FILETIME counts 100-nanosecond ticks since 1601, split into a high and a low 32-bit word.
uint64_t ticksOf(const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }

FILETIME fileTimeOf(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Wall-clock seconds since 1970 are moved to the 1601 epoch and scaled to 100-nanosecond ticks,
// with the nanoseconds truncated to that unit.
uint64_t nowTicks() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600;
  return (static_cast<uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10'000'000 +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Writes the value big-endian, most significant byte first.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A big-endian unit count, then each UTF-16 unit big-endian, with no terminator.
void putText(std::vector<uint8_t>& out, const std::u16string& text) {
  putU32(out, static_cast<uint32_t>(text.size()));
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  }
}

// Any zero unit is rejected, since the text is later handed out null-terminated and a zero would
// silently cut it short. On failure text is left unchanged.
bool readText(base::ByteReader& r, std::u16string& text) {
  uint32_t units;
  if (!r.u32be(units) || units > kMaxNameUnits) return false;
  std::u16string out;
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t u;
    if (!r.u16be(u) || u == 0) return false;
    out += static_cast<char16_t>(u);
  }
  text = std::move(out);
  return true;
}

// Copies up to the first null. The loop allows one unit past kMaxNameUnits, so an over-long name
// reaches the size check in storedProperty and is rejected instead of being quietly truncated.
std::u16string textOrEmpty(const WCHAR* text) {
  std::u16string out;
  for (size_t i = 0; text != nullptr && text[i] != 0 && i <= kMaxNameUnits; ++i) out += text[i];
  return out;
}

// The property as CertGetCertificateContextProperty returns it: the record, then its texts.
DWORD keyProvInfoOut(const std::vector<uint8_t>& stored, void* out, DWORD* size) {
  KeyProvInfo info;
  if (!decodeKeyProvInfo(stored, info)) return CRYPT_E_NOT_FOUND;
  const size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  const size_t containerBytes = (info.container.size() + 1) * sizeof(WCHAR);
  const size_t providerBytes = (info.provider.size() + 1) * sizeof(WCHAR);
  std::vector<uint8_t> bytes(head + containerBytes + providerBytes, 0);
  if (out != nullptr) {
    auto* base = static_cast<uint8_t*>(out);
    CRYPT_KEY_PROV_INFO record{reinterpret_cast<LPWSTR>(base + head),
                               reinterpret_cast<LPWSTR>(base + head + containerBytes),
                               info.provType,
                               info.flags,
                               0,
                               nullptr,
                               info.keySpec};
    std::memcpy(bytes.data(), &record, head);
    std::memcpy(bytes.data() + head, info.container.data(), info.container.size() * sizeof(WCHAR));
    std::memcpy(bytes.data() + head + containerBytes, info.provider.data(), info.provider.size() * sizeof(WCHAR));
  }
  return copyOut(bytes, out, size);
}

// Key-provider info is kept in this file's own encoding rather than as the caller's struct and the
// pointers inside it; every other id is read as a CRYPT_DATA_BLOB and copied.
DWORD storedProperty(DWORD id, const void* data, std::vector<uint8_t>& stored) {
  if (id == CERT_KEY_PROV_INFO_PROP_ID) {
    const auto* in = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
    if (in->cProvParam != 0) return ERROR_CALL_NOT_IMPLEMENTED;
    KeyProvInfo info{textOrEmpty(in->pwszContainerName), textOrEmpty(in->pwszProvName), in->dwProvType, in->dwFlags,
                     in->dwKeySpec};
    if (info.container.size() > kMaxNameUnits || info.provider.size() > kMaxNameUnits) return E_INVALIDARG;
    stored = encodeKeyProvInfo(info);
    return ERROR_SUCCESS;
  }
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
  if (blob->cbData > 0 && blob->pbData == nullptr) return E_INVALIDARG;
  if (blob->cbData > kMaxCertBytes) return NTE_BAD_LEN;
  stored.assign(blob->pbData, blob->pbData + blob->cbData);
  return ERROR_SUCCESS;
}

// Clearing the field after release keeps the handle from being released twice, for instance once
// here and again in the destructor.
void dropCachedProvider(CertObject& cert) {
  if (cert.cachedProvider == 0) return;
  releaseProvider(cert.cachedProvider);
  cert.cachedProvider = 0;
}

// The container's key must be the certificate's, as CRYPT_ACQUIRE_COMPARE_KEY_FLAG has
// Windows check: a key copied over another container's would sign, and the certificate would
// not verify what it signed. The key file is looked at on every call, its public half derived
// once per file; the key compared is the one the handle signs with. A key that does not read
// fails later, at signing, with its own error.
DWORD compareWithContainerKey(const CertObject& cert, HCRYPTPROV provider, DWORD keySpec) {
  // Nothing is compared, and success is returned, when the handle is unknown, has no container, or
  // keySpec is neither signature nor exchange.
  ProviderObject* opened = findProvider(provider);
  if (opened == nullptr || !opened->hasContainer || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE))
    return ERROR_SUCCESS;
  // Cleared before reading, so a failed or skipped comparison leaves no key from an earlier call.
  opened->comparedKey.reset();
  opened->comparedKeySpec = 0;
  DecodedKey key;
  const DWORD read = readDecodedKey(opened->folder, keySpec, opened->csp->family, key);
  // Drops OpenSSL errors queued by the read, so they cannot surface in a later, unrelated call.
  ERR_clear_error();
  if (read != ERROR_SUCCESS) return ERROR_SUCCESS;
  const CRYPT_BIT_BLOB& bits = cert.info.SubjectPublicKeyInfo.PublicKey;
  const Bytes publicKey = bits.pbData != nullptr ? Bytes(bits.pbData, bits.cbData) : Bytes();
  if (!key.publicKey || !isCertificateKey(*key.publicKey, publicKey, bits.cUnusedBits)) return NTE_BAD_PUBLIC_KEY;
  opened->comparedKey = std::move(key.key);
  opened->comparedKeySpec = keySpec;
  return ERROR_SUCCESS;
}

}  // namespace

CertObject::~CertObject() { dropCachedProvider(*this); }

// Parses the encoding and fills CERT_INFO so that its serial, OIDs and extensions point into
// vectors the object owns; the object must therefore outlive every pointer taken from its context.
std::shared_ptr<CertObject> newCertObject(Bytes der, DWORD& error) {
  if (der.empty() || der.size() > kMaxCertBytes) {
    error = CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  auto cert = std::make_shared<CertObject>();
  cert->der.assign(der.begin(), der.end());
  ParsedCert parsed;
  if (!parseCertificate(cert->der, parsed)) {
    error = CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  // The serial is reversed from the parsed byte order into the little-endian order
  // CRYPT_INTEGER_BLOB uses.
  cert->serial.assign(parsed.serial.rbegin(), parsed.serial.rend());
  cert->keyAlgorithm = parsed.keyAlgorithm;
  // Every OID is stored before any pointer into it is taken: growing the vector could move the
  // strings' characters and leave earlier pointers dangling.
  for (const auto& ext : parsed.extensions) cert->extensionOids.push_back(ext.oid);
  for (size_t i = 0; i < parsed.extensions.size(); ++i)
    cert->extensions.push_back(CERT_EXTENSION{cert->extensionOids[i].data(), parsed.extensions[i].critical,
                                              blobOf(parsed.extensions[i].value)});
  CERT_INFO& info = cert->info;
  info.SerialNumber = blobOf(cert->serial);
  info.Issuer = blobOf(parsed.issuer);
  info.NotBefore = fileTimeOf(parsed.notBefore);
  info.NotAfter = fileTimeOf(parsed.notAfter);
  info.Subject = blobOf(parsed.subject);
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = cert->keyAlgorithm.data();
  info.SubjectPublicKeyInfo.Algorithm.Parameters = blobOf(parsed.keyParameters);
  info.SubjectPublicKeyInfo.PublicKey =
      CRYPT_BIT_BLOB{static_cast<DWORD>(parsed.publicKey.size()), writable(parsed.publicKey), parsed.unusedBits};
  info.cExtension = static_cast<DWORD>(cert->extensions.size());
  info.rgExtension = cert->extensions.empty() ? nullptr : cert->extensions.data();
  // The SHA-1 of the whole encoding becomes the thumbprint served as CERT_SHA1_HASH_PROP_ID.
  unsigned int digestLength = 0;
  if (EVP_Digest(cert->der.data(), cert->der.size(), cert->thumbprint.data(), &digestLength, EVP_sha1(), nullptr) !=
          1 ||
      digestLength != cert->thumbprint.size()) {
    error = NTE_FAIL;
    return nullptr;
  }
  // The context points at the object's own encoding and info and has no store handle.
  cert->context = CERT_CONTEXT{X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert->der.data(),
                               static_cast<DWORD>(cert->der.size()), &cert->info, nullptr};
  return cert;
}

// Only the first hand-out of a context creates its entry and records the store; later calls just
// add a reference, and their store argument is not used.
PCCERT_CONTEXT handOut(const std::shared_ptr<CertObject>& cert, const std::shared_ptr<StoreObject>& store) {
  Live& entry = liveContexts()[&cert->context];
  if (!entry.cert) entry = Live{cert, store, 0};
  ++entry.refs;
  return &cert->context;
}

std::shared_ptr<CertObject> findCert(PCCERT_CONTEXT context) {
  const auto it = liveContexts().find(context);
  return it == liveContexts().end() ? nullptr : it->second.cert;
}

// False for a pointer that was never handed out or whose references are all gone.
bool dropReference(PCCERT_CONTEXT context) {
  auto& table = liveContexts();
  const auto it = table.find(context);
  if (it == table.end()) return false;
  if (--it->second.refs > 0) return true;
  // The object (and a store nobody else holds) goes once the entry is out of the table.
  Live last = std::move(it->second);
  table.erase(it);
  return true;
}

// Sums references across contexts, so one context duplicated twice counts 3.
size_t openCertificateReferences() {
  size_t total = 0;
  for (const auto& [context, entry] : liveContexts()) total += entry.refs;
  return total;
}

// Three big-endian 32-bit fields, then the container and provider texts; decodeKeyProvInfo reads
// exactly this and rejects trailing bytes.
std::vector<uint8_t> encodeKeyProvInfo(const KeyProvInfo& info) {
  std::vector<uint8_t> out;
  putU32(out, info.provType);
  putU32(out, info.flags);
  putU32(out, info.keySpec);
  putText(out, info.container);
  putText(out, info.provider);
  return out;
}

bool decodeKeyProvInfo(Bytes stored, KeyProvInfo& info) {
  base::ByteReader r(stored);
  KeyProvInfo out;
  if (!r.u32be(out.provType) || !r.u32be(out.flags) || !r.u32be(out.keySpec) || !readText(r, out.container) ||
      !readText(r, out.provider) || !r.atEnd())
    return false;
  info = std::move(out);
  return true;
}

// std::map iterates in id order, so the encoding lists records by ascending id, each as id,
// length, bytes.
std::vector<uint8_t> encodeProperties(const std::map<DWORD, std::vector<uint8_t>>& properties) {
  std::vector<uint8_t> out;
  for (const auto& [id, value] : properties) {
    putU32(out, id);
    putU32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

bool decodeProperties(Bytes stored, std::map<DWORD, std::vector<uint8_t>>& properties) {
  base::ByteReader r(stored);
  std::map<DWORD, std::vector<uint8_t>> out;
  while (!r.atEnd()) {
    uint32_t id, length;
    base::ByteReader value;
    if (!r.u32be(id) || !r.u32be(length) || !r.bytes(length, value)) return false;
    // Only ids the setter accepts are allowed, and a repeated id rejects the whole blob;
    // properties changes only when everything decodes.
    if (id != CERT_KEY_PROV_INFO_PROP_ID && (id < CERT_FIRST_USER_PROP_ID || id > CERT_LAST_USER_PROP_ID)) return false;
    if (!out.emplace(id, std::vector<uint8_t>(value.span().begin(), value.span().end())).second) return false;
  }
  properties = std::move(out);
  return true;
}

}  // namespace platform::capi

using namespace platform::capi;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  ApiCall call("CertCreateCertificateContext");
  if (call.injected()) return nullptr;
  // Only the X.509 bit is required; the caller's full encoding type is copied into the context
  // once parsing succeeds.
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr) {
    call.fail(E_INVALIDARG);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  auto cert = newCertObject(Bytes(pbCertEncoded, cbCertEncoded), error);
  if (!cert) {
    call.fail(error);
    return nullptr;
  }
  cert->context.dwCertEncodingType = dwCertEncodingType;
  return handOut(cert, nullptr);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  ApiCall call("CertDuplicateCertificateContext");
  if (pCertContext == nullptr) return nullptr;
  const auto cert = findCert(pCertContext);
  if (!cert) {
    call.fail(E_INVALIDARG);
    return nullptr;
  }
  // findCert has just found this entry, so operator[] increments it and does not create a new one.
  ++liveContexts()[pCertContext].refs;
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  ApiCall call("CertFreeCertificateContext");
  // Freeing null succeeds and changes nothing.
  if (pCertContext == nullptr) return TRUE;
  return dropReference(pCertContext) ? TRUE : call.fail(E_INVALIDARG);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  ApiCall call("CertGetCertificateContextProperty");
  if (call.injected()) return FALSE;
  const auto cert = findCert(pCertContext);
  if (!cert || pcbData == nullptr) return call.fail(E_INVALIDARG);
  DWORD status;
  // The thumbprint is computed when the object is made, so it is available without being in
  // properties.
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
    status = copyOut(cert->thumbprint, pvData, pcbData);
  } else {
    const auto it = cert->properties.find(dwPropId);
    if (it == cert->properties.end()) return call.fail(CRYPT_E_NOT_FOUND);
    status = dwPropId == CERT_KEY_PROV_INFO_PROP_ID ? keyProvInfoOut(it->second, pvData, pcbData)
                                                    : copyOut(it->second, pvData, pcbData);
  }
  return status == ERROR_SUCCESS ? TRUE : call.fail(status);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData) {
  ApiCall call("CertSetCertificateContextProperty");
  if (call.injected()) return FALSE;
  const auto cert = findCert(pCertContext);
  // Ids above the user range are invalid outright; below the user range only key-provider info is
  // supported.
  if (!cert || dwPropId > CERT_LAST_USER_PROP_ID) return call.fail(E_INVALIDARG);
  if (dwFlags != 0 || (dwPropId != CERT_KEY_PROV_INFO_PROP_ID && dwPropId < CERT_FIRST_USER_PROP_ID))
    return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  // A copy is changed and saved first, so when saveProperties fails the in-memory properties stay
  // as they were. A null pvData removes the property.
  auto properties = cert->properties;
  if (pvData == nullptr) {
    properties.erase(dwPropId);
  } else {
    std::vector<uint8_t> stored;
    if (const DWORD status = storedProperty(dwPropId, pvData, stored); status != ERROR_SUCCESS)
      return call.fail(status);
    properties[dwPropId] = std::move(stored);
  }
  if (const DWORD status = saveProperties(*cert, properties); status != ERROR_SUCCESS) return call.fail(status);
  cert->properties = std::move(properties);
  // A handle cached for the old link would keep signing through the old provider.
  if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) dropCachedProvider(*cert);
  return TRUE;
}

BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
  ApiCall call("CertCompareCertificate");
  if (pCertId1 == nullptr || pCertId2 == nullptr) return call.fail(E_INVALIDARG);
  // Issuers must match byte for byte; serials are compared after dropping sign-repeat bytes, so
  // {0x05} equals {0x05, 0x00}.
  if (!sameBlob(pCertId1->Issuer, pCertId2->Issuer)) return FALSE;
  return significant(pCertId1->SerialNumber) == significant(pCertId2->SerialNumber) ? TRUE : FALSE;
}

BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2) {
  ApiCall call("CertComparePublicKeyInfo");
  if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return call.fail(E_INVALIDARG);
  const CRYPT_BIT_BLOB& a = pPublicKey1->PublicKey;
  const CRYPT_BIT_BLOB& b = pPublicKey2->PublicKey;
  // Only the key bits and their unused-bit count are compared, not the algorithm or its
  // parameters.
  return a.cUnusedBits == b.cUnusedBits && sameBlob({a.cbData, a.pbData}, {b.cbData, b.pbData}) ? TRUE : FALSE;
}

BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  ApiCall call("CertGetIntendedKeyUsage");
  if (call.injected()) return FALSE;
  if (pCertInfo == nullptr || (pbKeyUsage == nullptr && cbKeyUsage > 0)) return call.fail(E_INVALIDARG);
  const CERT_EXTENSION* found = nullptr;
  for (DWORD i = 0; i < pCertInfo->cExtension && pCertInfo->rgExtension != nullptr; ++i)
    if (std::strcmp(pCertInfo->rgExtension[i].pszObjId, kKeyUsageOid) == 0) found = &pCertInfo->rgExtension[i];
  // With no key usage extension the call fails with last error ERROR_SUCCESS, which callers can
  // tell apart from a malformed extension.
  if (found == nullptr) return call.fail(ERROR_SUCCESS);
  base::ByteReader value(found->Value.pbData, found->Value.cbData), bits;
  uint8_t unused;
  // The value must be exactly one BIT STRING (tag 0x03) whose first content byte, the unused-bit
  // count, is at most 7.
  if (!value.derElement(0x03, bits) || !value.atEnd() || !bits.u8(unused) || unused > 7)
    return call.fail(CRYPT_E_ASN1_BADTAG);
  // The buffer is zeroed, then filled with as many usage bytes as fit: two usage bytes in a 4-byte
  // buffer leave the last two zero, and in a 1-byte buffer only the first is kept.
  if (cbKeyUsage > 0) std::memset(pbKeyUsage, 0, cbKeyUsage);
  (void)bits.copy(std::min<size_t>(bits.remaining(), cbKeyUsage), pbKeyUsage);
  return TRUE;
}

LONG CertVerifyTimeValidity(FILETIME* pTimeToVerify, PCERT_INFO pCertInfo) {
  ApiCall call("CertVerifyTimeValidity");
  if (pCertInfo == nullptr) {
    call.fail(E_INVALIDARG);
    return 0;
  }
  // A null time means now. A time equal to NotBefore or NotAfter counts as valid.
  const uint64_t when = pTimeToVerify != nullptr ? ticksOf(*pTimeToVerify) : nowTicks();
  if (when < ticksOf(pCertInfo->NotBefore)) return -1;
  if (when > ticksOf(pCertInfo->NotAfter)) return 1;
  return 0;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
  ApiCall call("CryptAcquireCertificatePrivateKey");
  if (phCryptProv != nullptr) *phCryptProv = 0;
  if (call.injected()) return FALSE;
  if (phCryptProv == nullptr) return call.fail(E_INVALIDARG);
  // The key comparison below runs whether or not CRYPT_ACQUIRE_COMPARE_KEY_FLAG is set.
  if ((dwFlags & ~(CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG)) != 0 ||
      pvParameters != nullptr)
    return call.fail(ERROR_CALL_NOT_IMPLEMENTED);
  const auto cert = findCert(pCert);
  if (!cert) return call.fail(E_INVALIDARG);
  const auto it = cert->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
  KeyProvInfo info;
  if (it == cert->properties.end() || !decodeKeyProvInfo(it->second, info)) return call.fail(CRYPT_E_NO_KEY_PROPERTY);
  const bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
  // With the cache flag, the handle stored on the certificate is reused and stays owned by it;
  // without it, each call acquires a fresh handle that the caller must free.
  HCRYPTPROV provider = cache ? cert->cachedProvider : 0;
  if (provider == 0) {
    // The silent acquire flag is added to the stored provider flags as CRYPT_SILENT.
    const DWORD flags = info.flags | ((dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) != 0 ? CRYPT_SILENT : 0);
    if (const DWORD status = acquireProvider(&info.container, info.provider.c_str(), info.provType, flags, provider);
        status != ERROR_SUCCESS)
      return call.fail(status);
    if (cache) cert->cachedProvider = provider;
  }
  // Compared at every call, the cached handle's too: the key file may have changed since.
  if (const DWORD status = compareWithContainerKey(*cert, provider, info.keySpec); status != ERROR_SUCCESS) {
    // A cached handle stays with the certificate even when the comparison fails; an uncached one
    // is released here, since the caller never receives it.
    if (!cache) releaseProvider(provider);
    return call.fail(status);
  }
  *phCryptProv = provider;
  if (pdwKeySpec != nullptr) *pdwKeySpec = info.keySpec;
  if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = cache ? FALSE : TRUE;
  return TRUE;
}
