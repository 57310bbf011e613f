// CryptoAPI stand-in: certificate contexts, system certificate stores, cryptographic service
// providers (CSP) with their key containers, hashing and signing, as the library's CryptoAPI
// module calls them. Everything else fails with ERROR_CALL_NOT_IMPLEMENTED.
//
// Data (all under the platform data folder, see platform/data_folder.h):
// - System stores live in the registry stand-in at the platform's own paths:
//   HKCU (current user) or HKLM (local machine)
//   \SOFTWARE\Microsoft\SystemCertificates\<STORE>\Certificates\<SHA-1 thumbprint, upper-case hex>
//   with the REG_BINARY value "Blob" holding the certificate's DER. The properties of a
//   store's certificate are kept beside it in the REG_BINARY value "Properties" (records of
//   a 4-byte big-endian id, a 4-byte big-endian length and the bytes).
// - CSPs are registered under HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>
//   (REG_DWORD "Type"); the default CSP of a type is the REG_SZ "Name" of
//   ...\Cryptography\Defaults\Provider Types\Type <3-digit type>. These keys are read through
//   the 32-bit registry view, as the 32-bit original reads them. Registration is data: the
//   admin command velmo_capi (or platform::capi::registerSoftwareProviders) writes it.
// - Key containers are folders csp/<key store>/<container>/ (mode 0700; the key store is
//   the CSP's name, except that the two Microsoft CSPs share "Microsoft RSA") holding
//   signature-key.p8 / exchange-key.p8 (PKCS#8 DER) and signature-cert.der /
//   exchange-cert.der (the key's certificate), every file of mode 0600. A key file that
//   the group or others may read is refused. A container's folder name is its UTF-8 name with every byte
//   outside [A-Za-z0-9_-] written %XX; names compare exactly.
//
// The software CSPs (their names are in platform/capi_admin.h):
// - "Microsoft Enhanced RSA and AES Cryptographic Provider", type PROV_RSA_AES: RSA keys,
//   CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512.
// - "Microsoft Base Cryptographic Provider v1.0", type PROV_RSA_FULL: RSA keys, CALG_MD5 and
//   CALG_SHA1 only (SHA-2 gives NTE_BAD_ALGID). Both Microsoft CSPs keep their containers in
//   one key store, as Windows's RSA CSPs share theirs, so a certificate relinked from one
//   to the other reaches the same key.
// - "Velmo SM2 Cryptographic Service Provider", type PROV_RSA_FULL (as vendor SM2 CSPs
//   register themselves, so that callers acquiring it with PROV_RSA_FULL succeed): SM2 keys
//   and CALG_SM3 only, whose hash is SM3(Z || M) with Z computed from the default signer id
//   "1234567812345678" and the public point of the container's key (the signature key, else
//   the exchange key). Without a container name and flags it opens the CSP itself (to
//   enumerate containers), where the Microsoft CSPs open the user's default container.
// CryptSignHashW gives CryptoAPI's byte order: an RSA signature (PKCS#1 v1.5 over the
// DigestInfo of the hash) as one little-endian number, an SM2 signature as r then s, 32 bytes
// each, each little-endian.
//
// Handles and contexts are checked: an unknown or released one fails (E_INVALIDARG for
// certificate contexts and stores, NTE_BAD_UID for providers, NTE_BAD_HASH for hashes,
// NTE_BAD_KEY for keys) instead of crashing. Every failing call sets the thread's last
// error. All calls may run on any thread.
//
// Departures from Windows that matter to callers:
// - CertOpenSystemStoreW opens only a store that exists (its registry key is there; "MY"
//   and "Root" always exist); Windows would create it. CertOpenStore creates a store unless
//   CERT_STORE_OPEN_EXISTING_FLAG is given.
// - Stores enumerate in thumbprint order (the registry's); certificates added through a
//   handle come after the others until the store is opened again.
// - PP_ENUMCONTAINERS without a buffer reports the size of the next name (Windows reports
//   the longest); names come in byte order of their UTF-8 form; CRYPT_NEXT before any
//   CRYPT_FIRST gives ERROR_NO_MORE_ITEMS.
// - Setting CERT_KEY_PROV_INFO_PROP_ID drops a provider handle cached by
//   CryptAcquireCertificatePrivateKey, so that the next acquisition follows the new link.
// - CryptAcquireCertificatePrivateKey always compares the container's key with the
//   certificate's, as Windows does only with CRYPT_ACQUIRE_COMPARE_KEY_FLAG.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/systime.h"
#include "platform/win32.h"

using ULONG_PTR = uintptr_t;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCERTSTORE = void*;
using ALG_ID = UINT;

// ---- Error codes (HRESULT values as the last error) ----------------------------------------
constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_PERM = 0x80090010;
constexpr DWORD NTE_NOT_FOUND = 0x80090011;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr DWORD NTE_PROV_TYPE_ENTRY_BAD = 0x80090018;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001A;
constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

// ---- Encodings, names, properties ------------------------------------------------------------
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

constexpr DWORD CERT_X500_NAME_STR = 3;

constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x8000;
constexpr DWORD CERT_LAST_USER_PROP_ID = 0xFFFF;

// ---- Stores ------------------------------------------------------------------------------------
inline const char* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<const char*>(uintptr_t{10});
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;

// ---- Providers, keys, hashes -----------------------------------------------------------------
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_SIG = 2;
constexpr DWORD PROV_RSA_SCHANNEL = 12;
constexpr DWORD PROV_RSA_AES = 24;

constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_SILENT = 0x00000040;

constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;

constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_NAME = 4;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD CRYPT_NEXT = 2;

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD KP_CERTIFICATE = 26;

constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
// SM3 with the SM2 signer preprocessing: the SM2 CSP's own identifier, not a Windows name.
constexpr ALG_ID CALG_SM3 = 0x800F;

// ---- Structures (the fields callers use) -----------------------------------------------------
struct CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;               // dotted object identifier
  CRYPT_OBJID_BLOB Parameters;  // the encoded parameters, empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // the extension's encoded value (the OCTET STRING's contents)
};
using PCERT_EXTENSION = CERT_EXTENSION*;

struct CERT_INFO {
  CRYPT_INTEGER_BLOB SerialNumber;  // the DER INTEGER's content octets reversed, sign byte kept
  CERT_NAME_BLOB Issuer;            // the encoded Name
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;  // the store the context came from; null for a context of its own
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM;
struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;     // CRYPT_SILENT or 0
  DWORD cProvParam;  // must be 0
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// ---- Certificate contexts --------------------------------------------------------------------
// Size conventions of the "get" calls below: with a null buffer the size in *pcb is the
// result; a buffer smaller than the size gives ERROR_MORE_DATA with the size in *pcb.

// A new context (reference count 1) over a copy of the DER certificate. The encoding type
// must include X509_ASN_ENCODING (else E_INVALIDARG); a malformed certificate gives
// CRYPT_E_ASN1_BADTAG.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded);
// The same pointer, with one more reference; properties belong to the context and so are
// shared by all its duplicates. Null gives null.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops one reference; the last one frees the context and releases a provider handle cached
// with it. Null is accepted. Always TRUE for a known context.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// CERT_KEY_PROV_INFO_PROP_ID (a CRYPT_KEY_PROV_INFO followed by its texts),
// CERT_SHA1_HASH_PROP_ID (the 20-byte thumbprint) and the ids 0x8000-0xFFFF (the bytes
// set). A property not set: CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
// CERT_KEY_PROV_INFO_PROP_ID takes a CRYPT_KEY_PROV_INFO*, the ids 0x8000-0xFFFF a
// CRYPT_DATA_BLOB*; null pvData removes the property. dwFlags must be 0. A store's
// certificate keeps the property in the store (a registry failure is the call's error);
// other ids: ERROR_CALL_NOT_IMPLEMENTED, ids above 0xFFFF: E_INVALIDARG.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData);
// TRUE when both have the same issuer (bytes) and serial number (the same number).
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
// TRUE when both hold the same key: the same bits and count of unused bits (the algorithm
// identifiers are not compared, as one key may be named by more than one).
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2);
// CERT_X500_NAME_STR only: RDNs in encoded order joined by ", ", the attributes of one RDN
// by " + ", each as key=value with the keys CN, L, O, OU, E, C, S, STREET, T, G, I, SN,
// SERIALNUMBER, DC, Description, PostalCode, POBox, Phone, else "OID." and the dotted id.
// A value is quoted when it is empty, starts or ends with a blank, or holds one of
// , + = " < > # ; or a line break; a quote inside is doubled. Values that are not text are
// written "#" and upper-case hex. Returns the units written with the terminator (a text
// too long for csz is cut); with psz null or csz 0, the units needed. A malformed name
// gives 1 (an empty text) with the last error set.
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
// The key-usage bits: up to cbKeyUsage bytes of the extension's BIT STRING, the rest of the
// output zeroed. Without the extension: FALSE with last error 0.
BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage);
// -1 before NotBefore, 1 after NotAfter, else 0; pTimeToVerify null means now.
LONG CertVerifyTimeValidity(FILETIME* pTimeToVerify, PCERT_INFO pCertInfo);

// ---- System stores ---------------------------------------------------------------------------
// The current user's store of that name, when it exists (ERROR_FILE_NOT_FOUND otherwise).
// hProv must be 0.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// CERT_STORE_PROV_SYSTEM_W with CERT_SYSTEM_STORE_CURRENT_USER or
// CERT_SYSTEM_STORE_LOCAL_MACHINE (optionally | CERT_STORE_OPEN_EXISTING_FLAG) and the
// store name as pvPara; hCryptProv must be 0.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
// dwFlags must be 0. Contexts taken from the store stay valid after it is closed. Null
// is accepted.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
// The certificate after pPrevCertContext (null: the first), freeing pPrevCertContext; at the
// end null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// CERT_STORE_ADD_USE_EXISTING only: a certificate with the same thumbprint is kept as it is,
// otherwise the DER is written to the registry. ppCertContext (optional) receives the
// store's context, to be freed by the caller.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Removes the certificate from its store and the registry and frees the context (also
// when the call fails).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---- Providers and key containers ------------------------------------------------------------
// The registered CSP at index dwIndex (in the registry's order): its type and its name
// (bytes, terminator included, in *pcbProvName). Past the last: ERROR_NO_MORE_ITEMS; an
// entry without a DWORD "Type": NTE_PROV_TYPE_ENTRY_BAD. pdwReserved must be null and
// dwFlags 0.
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName);
// Opens a container of a CSP (szProvider null: the type's default CSP). dwFlags: 0 (the
// container must exist, NTE_BAD_KEYSET), CRYPT_NEWKEYSET (it must not, NTE_EXISTS),
// CRYPT_DELETEKEYSET (removes it; *phProv becomes 0), CRYPT_VERIFYCONTEXT (no container;
// szContainer must be null), each optionally | CRYPT_SILENT. A CSP not registered:
// NTE_KEYSET_NOT_DEF; registered with another type: NTE_PROV_TYPE_NO_MATCH; registered but
// not one of the software CSPs: NTE_PROV_DLL_NOT_FOUND; a container name whose folder name
// would pass 255 bytes: NTE_BAD_KEYSET_PARAM.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
// dwFlags must be 0.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// PP_NAME: the CSP's name; PP_ENUMCONTAINERS with CRYPT_FIRST or CRYPT_NEXT: the container
// names one by one, ERROR_NO_MORE_ITEMS after the last. Both as ANSI code-page text with its
// terminator.
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// The container's key AT_SIGNATURE or AT_KEYEXCHANGE: NTE_NO_KEY when it has none (or the
// handle has no container), NTE_KEYSET_ENTRY_BAD for a key file that is unreadable, of the
// wrong kind or readable by others.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// The public half of the container's key dwKeySpec as a CERT_PUBLIC_KEY_INFO followed by the
// texts and bytes it points to (size convention as above); errors as CryptGetUserKey's.
// dwCertEncodingType must include X509_ASN_ENCODING (else E_INVALIDARG).
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
// KP_CERTIFICATE: the DER certificate kept with the key (NTE_NOT_FOUND when there is none).
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// Private keys only in CryptAcquireCertificatePrivateKey (CERT_KEY_PROV_INFO_PROP_ID names
// the container; without it CRYPT_E_NO_KEY_PROPERTY). With CRYPT_ACQUIRE_CACHE_FLAG the
// handle is kept with the context (*pfCallerFreeProv FALSE) and released with it;
// otherwise the caller releases it (*pfCallerFreeProv TRUE). pvParameters must be null.
// The container's key is always compared with the certificate's public key, as
// CRYPT_ACQUIRE_COMPARE_KEY_FLAG (accepted) asks of Windows: another key gives
// NTE_BAD_PUBLIC_KEY (a cached handle stays cached); a key that does not read is left to
// fail at signing.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);

// ---- Hashing and signing ---------------------------------------------------------------------
// An algorithm the CSP lacks: NTE_BAD_ALGID. hKey and dwFlags must be 0. CALG_SM3 needs a
// container with a key (NTE_NO_KEY).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// After the value was read, set or signed: NTE_BAD_HASH_STATE.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_ALGID and HP_HASHSIZE (a DWORD each), HP_HASHVAL (finishes the hash).
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// HP_HASHVAL: takes the hash size's worth of bytes from pbData as the finished value.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// Signs the hash with the container's key dwKeySpec (NTE_NO_KEY without it); see the top of
// this file for the byte order. szDescription is ignored; dwFlags must be 0.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
