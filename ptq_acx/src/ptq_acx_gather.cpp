/*
 * Collects signing certificates into one caller-held vcore_array of ptq_acx_signcert entries from
 * three sources: SKF and PKCS#11 token modules whose paths come from the registry, and CryptoAPI
 * key containers or certificate stores. Provider lookup first reads the subkey names under a list
 * key, then each subkey's image-path value, into fixed tables of kPtqAcxMaxProviders slots. Each
 * per-source gatherer filters by an optional algorithm text ("SM2" or "RSA", any case), appends
 * matching entries with a reference taken on each handle, and returns how many it appended or an
 * error code. ptq_acx_getSignCertByType dispatches by type text, and ptq_acx_getAllSignCerts runs
 * every kind and then removes duplicates.
 */
#include "ptq_acx/ptq_acx_gather.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_writer.h"
#include "base/log_text.h"
#include "base/owners.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"
#include "morv/vopl_algids.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_certstore.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_log_text.h"
#include "ptq_acx_token_kinds.h"

namespace {

// Each subkey under these two list keys names one installed provider and holds that provider's
// image-path value, read by providerPath.
constexpr char kP11ListKey[] = "SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider";
constexpr char kSkfListKey[] = "SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider";
// A single SKF module path read directly by gatherEverySkf, in addition to the providers under
// kSkfListKey.
constexpr char kHsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS";
// Installed as the store list just before the store-wide search in ptq_acx_getCSPSignCert, when no
// container names are given.
constexpr char kStoreList[] = "MY:LUMBANK";
constexpr int kView32 = 1;  // every registry read of the core uses the 32-bit view
// The most text bytes a provider slot may hold, so its last byte always stays a zero terminator.
constexpr int kSlotText = kPtqAcxProviderSlot - 1;

using ArrayPtr = base::COwned<vcore_array, vcore_array_free>;

// Copies text into a fixed field, cut to N - 1 bytes so it fits with its terminator; null text is
// stored as empty. With N = 16, a 20-character text keeps its first 15 characters.
template <size_t N>
void setCut(char (&field)[N], const char* text) {
  std::string_view s(text != nullptr ? text : "");
  if (s.size() > N - 1) s = s.substr(0, N - 1);
  (void)base::setTextField(field, s);
}

// Zeroes the whole slot and then copies at most kSlotText bytes, so the slot is always terminated
// and shorter names leave zero padding; text must not be null.
void cutInto(char* slot, const char* text) {
  std::memset(slot, 0, kPtqAcxProviderSlot);
  std::memcpy(slot, text, strnlen(text, kSlotText));
}

// A null or empty algorithm text means "any algorithm" in every filter below.
bool algEmpty(const char* alg) { return alg == nullptr || alg[0] == '\0'; }
// Case-insensitive, and false for empty text, so "" never counts as naming SM2 or RSA.
bool algIs(const char* alg, const char* name) { return !algEmpty(alg) && strcasecmp(alg, name) == 0; }

// Creates the list only on the first append, with ptq_acx_signcert_free as the element release. A
// list still null after gathering therefore means nothing matched, which ptq_acx_getAllSignCerts
// relies on. The handle is stored as given, so the caller must already hold the reference it
// passes in.
void appendEntry(vcore_array** list, const char* type, const char* module, const char* alg, void* handle) {
  if (*list == nullptr) *list = vcore_array_new(ptq_acx_signcert_free);
  auto* e = static_cast<ptq_acx_signcert*>(vcore_malloc(sizeof(ptq_acx_signcert)));
  setCut(e->type, type);
  setCut(e->moduleName, module);
  setCut(e->algName, alg);
  e->handle = handle;
  vcore_array_append(*list, e);
}

// Returns the number of names written, or errorCode after logging when the key cannot be
// enumerated.
int providerNames(const char* listKey, ptq_acx_providerTable names, int viewFlag, const char* logText,
                  int errorCode) {
  vcore_array* raw = nullptr;
  const int rc = vcore_wreg_getKeys(HKEY_LOCAL_MACHINE, viewFlag, listKey, &raw);
  // Frees the enumerated array on both the error return and the success path.
  const ArrayPtr owner(raw);
  if (rc < 0) {
    ptq_acx_logError(logText, errorCode, rc);
    return errorCode;
  }
  // If the key has more subkeys than kPtqAcxMaxProviders, only the first kPtqAcxMaxProviders are
  // kept and the rest are ignored.
  const int count = std::min(vcore_array_count(raw), kPtqAcxMaxProviders);
  for (int i = 0; i < count; ++i) cutInto(names[i], static_cast<const char*>(vcore_array_get(raw, i)));
  return count;
}

// Reads valueName from the subkey listKey\name into out. A null or empty name, or a null out, is
// rejected before any registry access. On success it returns what vcore_wreg_getValue returned.
int providerPath(const char* listKey, const char* valueName, const char* name, int viewFlag, char* out,
                 int outSize, const char* logText, int errorCode) {
  if (name == nullptr || name[0] == '\0' || out == nullptr) return PTQ_ACX_ERR_ARG;
  std::string key = std::string(listKey) + "\\" + name;
  // Keeps the subkey path within the slot text limit.
  if (key.size() > static_cast<size_t>(kSlotText)) key.resize(kSlotText);
  const int rc = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, viewFlag, key.c_str(), valueName, out, outSize);
  if (rc < 0) {
    ptq_acx_logError(logText, errorCode, rc);
    return errorCode;
  }
  return rc;
}

using PathReader = int (*)(const char*, int, char*, int);

// Fills paths without gaps: only names whose read returns more than zero take a slot. For names A,
// B, C where B's read fails, paths[0] holds A's path, paths[1] holds C's path, and the result is
// 2.
int providerPaths(int names, ptq_acx_providerTable table, int viewFlag, PathReader read,
                  ptq_acx_providerTable paths) {
  int count = 0;
  for (int i = 0; i < names; ++i) {
    // Cleared before each read because a failed read may leave partial text, and the same slot is
    // then reused for the next name.
    std::memset(paths[count], 0, kPtqAcxProviderSlot);
    if (read(table[i], viewFlag, paths[count], kSlotText) > 0) ++count;
  }
  // Marks the end of the table with an empty slot, unless every slot is in use.
  if (count < kPtqAcxMaxProviders) std::memset(paths[count], 0, kPtqAcxProviderSlot);
  return count;
}

}  // namespace

// The four wrappers below bind providerNames and providerPath to the PKCS#11 or SKF list key,
// value name, log text and error code.
int ptq_acx_getPkcs11ProviderNamesByWow(ptq_acx_providerTable names, int viewFlag) {
  return providerNames(kP11ListKey, names, viewFlag, "ptq_acx_getPkcs11ProviderNamesByWow vcore_wreg_getKeys failed %d(%d)",
                       PTQ_ACX_ERR_P11_LIST);
}

int ptq_acx_getSkfProviderNamesByWow(ptq_acx_providerTable names, int viewFlag) {
  return providerNames(kSkfListKey, names, viewFlag, "ptq_acx_getSkfProviderNamesByWow vcore_wreg_getKeys failed %d (%d)",
                       PTQ_ACX_ERR_SKF_LIST);
}

int ptq_acx_getPkcs11ProviderByWow(const char* name, int viewFlag, char* out, int outSize) {
  return providerPath(kP11ListKey, "P11ImagePath", name, viewFlag, out, outSize,
                      "ptq_acx_getPkcs11ProviderByWow vcore_wreg_getValue failed %d (%d)", PTQ_ACX_ERR_P11_PATH);
}

int ptq_acx_getSkfProviderByWow(const char* name, int viewFlag, char* out, int outSize) {
  return providerPath(kSkfListKey, "SKFImagePath", name, viewFlag, out, outSize,
                      "ptq_acx_getSkfProviderByWow vcore_wreg_getValue failed %d (%d)", PTQ_ACX_ERR_SKF_PATH);
}

// Returns a negative listing code unchanged; otherwise returns the number of providers whose path
// could be read.
int ptq_acx_getPkcs11ProvidersByWow(ptq_acx_providerTable paths, int viewFlag) {
  char names[kPtqAcxMaxProviders][kPtqAcxProviderSlot] = {};
  const int n = ptq_acx_getPkcs11ProviderNamesByWow(names, viewFlag);
  if (n < 0) return n;
  return providerPaths(n, names, viewFlag, ptq_acx_getPkcs11ProviderByWow, paths);
}

int ptq_acx_getSkfProvidersByWow(ptq_acx_providerTable paths, int viewFlag) {
  char names[kPtqAcxMaxProviders][kPtqAcxProviderSlot] = {};
  const int n = ptq_acx_getSkfProviderNamesByWow(names, viewFlag);
  if (n < 0) return n;
  return providerPaths(n, names, viewFlag, ptq_acx_getSkfProviderByWow, paths);
}

// Loads the SKF module and finds its signing certificates. Only ECC containers (reported as SM2)
// and RSA containers are kept. The return is the number appended, which can be 0 even when
// certificates were found.
int ptq_acx_getSKFSignCert(const char* modulePath, const char* alg, vcore_array** list) {
  if (modulePath == nullptr || modulePath[0] == '\0' || list == nullptr) return PTQ_ACX_ERR_ARG;
  const int moduleId = vutil_skf_load(modulePath);
  if (moduleId < 0) {
    ptq_acx_logError("ptq_acx_getSKFSignCert vutil_skf_load");
    return PTQ_ACX_ERR_MODULE_LOAD;
  }
  vcore_array* found = nullptr;
  const int rc = vutil_skf_findAllCerts(moduleId, kVutilSkfKindSign, &found);
  // Releases the found array on every return below.
  const ArrayPtr owner(found);
  if (rc < 0) {
    ptq_acx_logError("ptq_acx_getSKFSignCert vutil_skf_findAllCerts fail %d", rc);
    return PTQ_ACX_ERR_NO_CERTS;
  }
  int appended = 0;
  for (int i = 0; i < vcore_array_count(found); ++i) {
    auto* e = static_cast<vutil_skf_entry*>(vcore_array_get(found, i));
    const bool ecc = e->conType == SKF_CONTAINER_ECC;
    // An empty container (type 0) or one of an unknown type has no key to sign with.
    if (!ecc && e->conType != SKF_CONTAINER_RSA) {
      ptq_acx_logInfo("ptq_acx_getSKFSignCert container of type %d skipped", e->conType);
      continue;
    }
    // With alg "rsa", ECC containers are passed over and RSA ones are kept; with empty alg, both
    // kinds are kept.
    if (!algEmpty(alg) && ((ecc && !algIs(alg, "SM2")) || (e->conType == SKF_CONTAINER_RSA && !algIs(alg, "RSA")))) {
      continue;
    }
    // Takes a reference for the appended entry before the found array is released at return.
    ++e->refCount;
    appendEntry(list, "SKF", modulePath, ecc ? "SM2" : "RSA", e);
    ++appended;
  }
  return appended;
}

int ptq_acx_getP11SignCert(const char* modulePath, const char* alg, vcore_array** list) {
  if (modulePath == nullptr || modulePath[0] == '\0' || list == nullptr) return PTQ_ACX_ERR_ARG;
  // SM2 is refused before the module is loaded; empty or other algorithm text goes on to the RSA
  // search.
  if (algIs(alg, "SM2")) return PTQ_ACX_ERR_ALG_MISMATCH;
  const int moduleId = vutil_pkcs11_load(modulePath);
  if (moduleId < 0) {
    ptq_acx_logError("ptq_acx_getP11SignCert vutil_pkcs11_load fail");
    return PTQ_ACX_ERR_MODULE_LOAD;
  }
  vcore_array* found = nullptr;
  // Only RSA signs on a PKCS#11 token here, so only RSA certificates are offered whatever
  // the algorithm text: another key would ask for the PIN and then fail.
  const int rc = vutil_pkcs11_findAllCerts(moduleId, VOPL_ALG_RSA, &found);
  const ArrayPtr owner(found);
  if (rc < 0) {
    ptq_acx_logError("ptq_acx_getP11SignCert vutil_pkcs11_findAllCerts fail %d(%d)", PTQ_ACX_ERR_NO_CERTS, rc);
    return PTQ_ACX_ERR_NO_CERTS;
  }
  int appended = 0;
  for (int i = 0; i < vcore_array_count(found); ++i) {
    auto* e = static_cast<vutil_pkcs11_entry*>(vcore_array_get(found, i));
    ++e->refCount;
    appendEntry(list, "PKCS11", modulePath, "RSA", e);
    ++appended;
  }
  return appended;
}

// With cspNames, searches key containers matching those names; without them, searches every store
// in kStoreList. Unlike the token gatherers, an empty search result is an error
// (PTQ_ACX_ERR_NO_CERTS). A non-positive algorithm id becomes key type 0.
int ptq_acx_getCSPSignCert(const char* cspNames, const char* alg, vcore_array** list) {
  if (list == nullptr) return PTQ_ACX_ERR_ARG;
  const int kid = vcore_alg_name2Kid(alg);
  const int keyType = kid > 0 ? kid : 0;
  vcore_array* certs = nullptr;
  int rc;
  if (cspNames != nullptr && cspNames[0] != '\0') {
    rc = vwcyt_keycontainer_fuzzyFind(cspNames, keyType, &certs);
    if (rc < 0) ptq_acx_logError("vwcyt_keycontainer_fuzzyFind for %s failed %d", base::escapeForLog(cspNames).c_str(), rc);
  } else {
    // The store list must be set before findAll, which searches the stores set here.
    vwcyt_certstore_setStoreList(kStoreList);
    rc = vwcyt_certstore_findAll(keyType, &certs);
    if (rc < 0) ptq_acx_logError("vwcyt_certstore_findAll for %s failed %d", kStoreList, rc);
  }
  // Created after both branches so the result array is released on every return below, including
  // the error returns.
  const ArrayPtr owner(certs);
  if (rc < 0) return PTQ_ACX_ERR_STORE_SEARCH;
  if (vcore_array_count(certs) == 0) return PTQ_ACX_ERR_NO_CERTS;
  int appended = 0;
  for (int i = 0; i < vcore_array_count(certs); ++i) {
    auto cert = static_cast<PCCERT_CONTEXT>(vcore_array_get(certs, i));
    const bool sm2 = vwcyt_cert_isSm2(cert) == 1;
    const char* oid = cert->pCertInfo != nullptr ? cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
    // An RSA key is recognised by its public-key algorithm OID, and only when the certificate is
    // not SM2.
    const bool rsa = !sm2 && oid != nullptr && std::strcmp(oid, "1.2.840.113549.1.1.1") == 0;
    // With alg "SM2", RSA keys and keys of neither kind are skipped. With an alg naming neither
    // algorithm, SM2 and RSA keys are skipped and only keys of neither kind are kept.
    if (!algEmpty(alg)) {
      if ((sm2 && !algIs(alg, "SM2")) || (rsa && !algIs(alg, "RSA"))) continue;
      // Neither key: kept only for a text naming neither algorithm.
      if (!sm2 && !rsa && (algIs(alg, "SM2") || algIs(alg, "RSA"))) continue;
    }
    // The duplicated context gives the entry its own reference, which outlives the certs array.
    // The module name is empty, and the algorithm is "" for a key of neither kind.
    appendEntry(list, "CSP", "", sm2 ? "SM2" : (rsa ? "RSA" : ""),
                const_cast<CERT_CONTEXT*>(CertDuplicateCertificateContext(cert)));
    ++appended;
  }
  return appended;
}

// A null or empty type selects the CSP search, with name passed as the container names. Any other
// type must match a token kind exactly, or the result is PTQ_ACX_ERR_PROVIDER_TYPE.
int ptq_acx_getSignCertByType(const char* alg, const char* type, const char* name, vcore_array** list) {
  if (type == nullptr || type[0] == '\0') return ptq_acx_getCSPSignCert(name, alg, list);
  const ptq_acx::TokenKind* kind = ptq_acx::findTokenKindExact(type);
  return kind != nullptr ? kind->gather(name, alg, list) : PTQ_ACX_ERR_PROVIDER_TYPE;
}

namespace ptq_acx {

namespace {

// Gathers from every provider of the type that the registry lists, passing over one that
// fails; paths keeps their module paths. Their count.
int gatherListedProviders(const char* alg, const char* type, int (*listProviders)(ptq_acx_providerTable, int),
                          ptq_acx_providerTable paths, vcore_array** list) {
  // A negative listing code skips the loop and is returned as is. A failure in one provider is
  // only logged, so the remaining providers are still searched.
  const int n = listProviders(paths, kView32);
  for (int i = 0; i < n; ++i) {
    const int rc = ptq_acx_getSignCertByType(alg, type, paths[i], list);
    if (rc < 0) ptq_acx_logError("find %s certs with %s failed %d, find continue", type, ansiTextForLog(paths[i]).c_str(), rc);
  }
  return n;
}

}  // namespace

// Returns 0 without searching unless alg is empty or SM2. Results reach the caller only through
// list, and the return is always 0.
int gatherEverySkf(const char* alg, vcore_array** list) {
  if (!algEmpty(alg) && !algIs(alg, "SM2")) return 0;
  char paths[kPtqAcxMaxProviders][kPtqAcxProviderSlot] = {};
  const int n = gatherListedProviders(alg, "SKF", ptq_acx_getSkfProvidersByWow, paths, list);
  char hs[kPtqAcxProviderSlot] = {};
  // Reading at most kSlotText bytes into the zeroed buffer keeps hs terminated for the comparisons
  // below.
  const int hsRc = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, kView32, kHsKey, "SKFImagePath", hs, kSlotText);
  // If the extra path cannot be read, the listed providers have already been gathered, and only
  // the extra module is left out.
  if (hsRc < 0) {
    ptq_acx_logError("ptq_acx_getAll360SkfProvidersByWow vcore_wreg_getValue failed %d (%d)", PTQ_ACX_ERR_HS_PATH,
                     hsRc);
    return 0;
  }
  bool known = false;
  // max(n, 0) makes a negative listing code compare against no paths. If hs equals a listed path,
  // that module was already searched and is skipped, so its certificates are not appended twice.
  for (int i = 0; i < std::max(n, 0) && !known; ++i) known = std::strcmp(paths[i], hs) == 0;
  if (!known) {
    const int rc = ptq_acx_getSignCertByType(alg, "SKF", hs, list);
    if (rc < 0) ptq_acx_logError("find 360 SKF certs with %s failed %d, find continue", ansiTextForLog(hs).c_str(), rc);
  }
  return 0;
}

// Runs the store-wide search. Any failure, including no certificates found, is logged and reported
// as 0.
int gatherEveryCsp(const char* alg, vcore_array** list) {
  const int rc = ptq_acx_getCSPSignCert(nullptr, alg, list);
  if (rc < 0) ptq_acx_logError("find CSP certs failed %d, find continue", rc);
  return 0;
}

// Skipped unless alg is empty or RSA, because ptq_acx_getP11SignCert offers only RSA certificates.
int gatherEveryPkcs11(const char* alg, vcore_array** list) {
  if (!algEmpty(alg) && !algIs(alg, "RSA")) return 0;
  char paths[kPtqAcxMaxProviders][kPtqAcxProviderSlot] = {};
  gatherListedProviders(alg, "PKCS11", ptq_acx_getPkcs11ProvidersByWow, paths, list);
  return 0;
}

}  // namespace ptq_acx

// Nothing gathered is detected by *list still being null, since appendEntry creates the array only
// on the first append. On success it returns the result of ptq_acx_signcert_removeDuplicates.
int ptq_acx_getAllSignCerts(const char* alg, vcore_array** list) {
  if (list == nullptr) return PTQ_ACX_ERR_ARG;
  ptq_acx::gatherEveryKind(alg, list);
  if (*list == nullptr) return PTQ_ACX_ERR_NOT_FOUND;
  return ptq_acx_signcert_removeDuplicates(*list);
}
