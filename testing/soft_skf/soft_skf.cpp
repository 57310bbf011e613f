// A software SKF token module for tests: the GM/T 0016 functions the library calls, over the
// content of a configuration file, with OpenSSL doing the cryptography.
//
// Environment:
//   VELMO_SOFT_SKF_CONFIG            the configuration file (token_config.h); read at the
//                                    first call and again when the variable names another file
//   VELMO_SOFT_SKF_CALLS             a file to which every call appends one line: the function's
//                                    name, the object's name and the call's details (never a PIN)
//   VELMO_SOFT_SKF_FAULT_<SKF name>  "<code>" or "<code>@<object name>": the function answers
//                                    the code (before the configuration's [faults])
//   VELMO_SOFT_SKF_SIG_SHAPE         the shape of SM2 signatures (token_crypto.h)
//   VELMO_SOFT_SKF_RSA_SIG_LEN       "<n>": SKF_RSASignData reports n bytes, a signature cut
//                                    short (only the first n bytes are written; n of 0 too)
//
// Log-in state belongs to an open application handle: SKF_VerifyPIN sets it, and signing
// with a container of that application needs it. Functions the library never calls answer
// SAR_NOTSUPPORTYETERR. soft_skf_openHandles() tells tests how many handles are open.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/skf.h"
#include "soft_skf/token_config.h"
#include "soft_skf/token_crypto.h"

namespace soft_skf {

namespace {

// The device's index in config().devices; every handle kind stores indices into the loaded
// configuration.
struct DeviceHandle {
  size_t device;
};
// loggedIn belongs to this handle alone: another handle on the same application is not logged in,
// and closing this one ends the log-in.
struct ApplicationHandle {
  size_t device;
  size_t application;
  bool loggedIn = false;
};
// applicationHandle is the raw value of the handle the container was opened through; signing
// checks the log-in through it, so once that application handle is closed the container can no
// longer sign.
struct ContainerHandle {
  size_t device;
  size_t application;
  size_t container;
  uintptr_t applicationHandle;
};
// finished is set by the single SKF_Digest call; any later SKF_Digest on the same handle answers
// SAR_HASHOBJERR.
struct HashHandle {
  size_t device;
  MdCtxPtr ctx;
  bool finished = false;
};
using Object = std::variant<DeviceHandle, ApplicationHandle, ContainerHandle, HashHandle>;

// Bytes a hostile token claims beyond the buffer it was given.
constexpr ULONG kOversizeClaim = 4096;
// The size a size query reports when the configuration lists "announce" under oversize.
constexpr ULONG kAnnouncedHuge = 0x7FFFFFFF;
// SKF_ECCSignData accepts only data of this length and answers SAR_INDATALENERR for any other.
constexpr size_t kSm2DigestSize = 32;

// The module's whole state; handles maps each handle value to what it stands for.
struct Token {
  std::string configPath;
  Config config;
  std::map<uintptr_t, Object> handles;
  // Handles start at 0x10000 and step by 0x10, so none is zero; because the counter is never
  // reset, no value is handed out twice.
  uintptr_t nextHandle = 0x10000;
};

// Every call rereads VELMO_SOFT_SKF_CONFIG. When it names another path, all open handles are
// dropped before the new file is loaded, so old handles answer SAR_INVALIDHANDLEERR and the
// indices in live handles refer to the configuration in use. A failed load is printed to standard
// error and leaves a default Config.
Token& token() {
  static Token instance;
  const char* path = std::getenv("VELMO_SOFT_SKF_CONFIG");
  const std::string wanted = path != nullptr ? path : "";
  if (wanted != instance.configPath) {
    instance.configPath = wanted;
    instance.handles.clear();
    std::string error;
    if (!wanted.empty() && !loadConfig(wanted, instance.config, error)) {
      std::fprintf(stderr, "soft SKF token: %s\n", error.c_str());
      instance.config = Config{};
    }
  }
  return instance;
}

// Goes through token(), so reading the configuration can itself trigger a reload.
Config& config() { return token().config; }

// Two upper-case digits per byte: {0x0A, 0xFF} gives "0AFF".
std::string hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Opens and appends on each call, writing the function, the object and, only when present, the
// details; an empty object leaves two spaces, as in "SKF_EnumDev  size".
void record(const char* function, const std::string& object, const std::string& details) {
  const char* path = std::getenv("VELMO_SOFT_SKF_CALLS");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << function << ' ' << object << (details.empty() ? "" : " ") << details << '\n';
}

// Base 0 lets the text be decimal, 0x-prefixed hexadecimal or 0-prefixed octal; an empty text or
// any trailing character gives no code.
std::optional<ULONG> parseCode(const std::string& text) {
  char* end = nullptr;
  const unsigned long code = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return std::nullopt;
  return static_cast<ULONG>(code);
}

// The environment variable is checked first. A value without @ applies to every object, and one
// with @ only to the object named after it; a value that does not match falls through to the
// configuration's faults, where function@object is tried before the bare function name.
std::optional<ULONG> injectedFault(const char* function, const std::string& object) {
  if (const char* value = std::getenv((std::string("VELMO_SOFT_SKF_FAULT_") + function).c_str())) {
    const std::string text = value;
    const size_t at = text.find('@');
    if (at == std::string::npos || text.substr(at + 1) == object) return parseCode(text.substr(0, at));
  }
  const auto& faults = config().faults;
  for (const std::string& key : {std::string(function) + "@" + object, std::string(function)}) {
    if (auto found = faults.find(key); found != faults.end()) return found->second;
  }
  return std::nullopt;
}

// Records the call; an injected code is the answer when there is one.
std::optional<ULONG> enter(const char* function, const std::string& object, const std::string& details = "") {
  // Recording comes first so a faulted call still appears in the call log; the fault is answered
  // before any argument is checked, even for an unknown handle.
  record(function, object, details);
  return injectedFault(function, object);
}

// what is one of announce, lists, cert, pubkey, digest or signature; naming it in the
// configuration's oversize set makes that output lie.
bool oversize(const char* what) { return config().oversize.count(what) != 0; }

HANDLE addHandle(Object object) {
  Token& t = token();
  const uintptr_t value = t.nextHandle;
  t.nextHandle += 0x10;
  t.handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

template <class T>
T* lookUp(HANDLE handle) {
  auto& handles = token().handles;
  auto found = handles.find(reinterpret_cast<uintptr_t>(handle));
  // An unknown handle and a handle of another kind both give null, so for example a container
  // handle passed to a device function answers SAR_INVALIDHANDLEERR.
  return found == handles.end() ? nullptr : std::get_if<T>(&found->second);
}

template <class T>
bool closeHandle(HANDLE handle) {
  // Removes the entry only when it is of kind T; a handle of the wrong kind stays open.
  if (lookUp<T>(handle) == nullptr) return false;
  token().handles.erase(reinterpret_cast<uintptr_t>(handle));
  return true;
}

// No bounds checks: the indices come from indexOf when the handle was opened, and token() drops
// all handles whenever the configuration changes.
Device& deviceOf(size_t device) { return config().devices[device]; }
Application& applicationOf(size_t device, size_t application) { return deviceOf(device).applications[application]; }
Container& containerOf(const ContainerHandle& h) { return applicationOf(h.device, h.application).containers[h.container]; }

// The object name used in the call log and for @-matched faults; a hash handle reports its
// device's name, and an unknown handle gives "?".
std::string nameOf(HANDLE handle) {
  if (auto* d = lookUp<DeviceHandle>(handle)) return deviceOf(d->device).name;
  if (auto* a = lookUp<ApplicationHandle>(handle)) return applicationOf(a->device, a->application).name;
  if (auto* c = lookUp<ContainerHandle>(handle)) return containerOf(*c).name;
  if (auto* h = lookUp<HashHandle>(handle)) return deviceOf(h->device).name;
  return "?";
}

// The standard's output convention: a null buffer asks for the size; a small buffer gets
// SAR_BUFFER_TOO_SMALL and the size. A hostile token ("oversize") instead fills what fits
// and claims more than it was given.
ULONG deliver(const void* bytes, size_t size, void* out, ULONG* outLen, const char* what) {
  if (outLen == nullptr) return SAR_INVALIDPARAMERR;
  // With "announce", a size query reports 0x7FFFFFFF instead of the real size.
  if (out == nullptr) {
    *outLen = oversize("announce") ? kAnnouncedHuge : static_cast<ULONG>(size);
    return SAR_OK;
  }
  const ULONG given = *outLen;
  const bool lie = oversize(what);
  if (given < size && !lie) {
    *outLen = static_cast<ULONG>(size);
    return SAR_BUFFER_TOO_SMALL;
  }
  // Without a lie, given is at least size here, so all size bytes are copied.
  std::memcpy(out, bytes, std::min<size_t>(given, size));
  *outLen = lie ? given + kOversizeClaim : static_cast<ULONG>(size);
  return SAR_OK;
}

// Zero-terminated names and an empty name; a hostile token writes no terminator at all.
ULONG deliverNames(const std::vector<std::string>& names, LPSTR out, ULONG* outLen) {
  std::string list;
  for (const std::string& name : names) {
    if (config().unterminatedLists && !list.empty()) list += '\0';
    list += name;
    if (!config().unterminatedLists) list += '\0';
  }
  if (!config().unterminatedLists) list += '\0';
  return deliver(list.data(), list.size(), out, outLen, "lists");
}

template <class Items>
std::vector<std::string> namesOf(const Items& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

template <class Items>
std::optional<size_t> indexOf(const Items& items, const char* name) {
  if (name == nullptr) return std::nullopt;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].name == name) return i;
  return std::nullopt;
}

bool isLoggedIn(const ContainerHandle& container) {
  // An application handle that is already closed counts as not logged in.
  auto* application = lookUp<ApplicationHandle>(reinterpret_cast<HANDLE>(container.applicationHandle));
  return application != nullptr && application->loggedIn;
}

// The container's signing key when it may sign: SAR_OK, or why not.
ULONG signingKey(HCONTAINER hContainer, ULONG type, EVP_PKEY*& key) {
  // Checks run in this order: the handle, then the container type and signing key, then the
  // log-in. A container of the wrong type therefore answers SAR_KEYNOTFOUNTERR even when not
  // logged in.
  auto* container = lookUp<ContainerHandle>(hContainer);
  if (container == nullptr) return SAR_INVALIDHANDLEERR;
  const Container& c = containerOf(*container);
  if (c.type != type || c.signKey == nullptr) return SAR_KEYNOTFOUNTERR;
  if (!isLoggedIn(*container)) return SAR_USER_NOT_LOGGED_IN;
  key = c.signKey.get();
  return SAR_OK;
}

// Such calls are still recorded and still subject to injected faults, which are returned instead
// of SAR_NOTSUPPORTYETERR.
ULONG notSupported(const char* function) {
  if (auto rv = enter(function, "")) return *rv;
  return SAR_NOTSUPPORTYETERR;
}

}  // namespace

}  // namespace soft_skf

using namespace soft_skf;

// Counts handles of every kind; like any call, it rereads the configuration variable and may drop
// all handles first.
extern "C" int soft_skf_openHandles() { return static_cast<int>(token().handles.size()); }

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  // The details tell a size query (null buffer) from a list request.
  if (auto rv = enter("SKF_EnumDev", "", szNameList == nullptr ? "size" : "list")) return *rv;
  std::vector<std::string> names;
  // With bPresent set only devices marked present are listed; otherwise all of them are.
  for (const Device& device : config().devices)
    if (!bPresent || device.present) names.push_back(device.name);
  return deliverNames(names, szNameList, pulSize);
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  // A null name is logged as empty and then matches no device.
  const std::string name = szName != nullptr ? szName : "";
  if (auto rv = enter("SKF_ConnectDev", name)) return *rv;
  const auto device = indexOf(config().devices, szName);
  if (phDev == nullptr) return SAR_INVALIDPARAMERR;
  // An unknown name and a device that is not present both answer SAR_DEVICE_REMOVED.
  if (!device || !deviceOf(*device).present) return SAR_DEVICE_REMOVED;
  *phDev = addHandle(DeviceHandle{*device});
  return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  if (auto rv = enter("SKF_DisConnectDev", nameOf(hDev))) return *rv;
  // Only the device handle goes; application, container and hash handles opened from it stay in
  // the map and keep counting in soft_skf_openHandles.
  return closeHandle<DeviceHandle>(hDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  if (auto rv = enter("SKF_EnumApplication", nameOf(hDev), szAppName == nullptr ? "size" : "list")) return *rv;
  auto* device = lookUp<DeviceHandle>(hDev);
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  return deliverNames(namesOf(deviceOf(device->device).applications), szAppName, pulSize);
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  // Logged under the requested application's name, not the device's.
  if (auto rv = enter("SKF_OpenApplication", szAppName != nullptr ? szAppName : "")) return *rv;
  auto* device = lookUp<DeviceHandle>(hDev);
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  if (phApplication == nullptr) return SAR_INVALIDPARAMERR;
  const auto application = indexOf(deviceOf(device->device).applications, szAppName);
  if (!application) return SAR_APPLICATION_NOT_EXISTS;
  *phApplication = addHandle(ApplicationHandle{device->device, *application});
  return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  if (auto rv = enter("SKF_CloseApplication", nameOf(hApplication))) return *rv;
  // Containers opened through this handle lose their log-in with it, because isLoggedIn looks the
  // handle up.
  return closeHandle<ApplicationHandle>(hApplication) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  if (auto rv = enter("SKF_EnumContainer", nameOf(hApplication), szContainerName == nullptr ? "size" : "list"))
    return *rv;
  auto* application = lookUp<ApplicationHandle>(hApplication);
  if (application == nullptr) return SAR_INVALIDHANDLEERR;
  return deliverNames(namesOf(applicationOf(application->device, application->application).containers),
                      szContainerName, pulSize);
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  if (auto rv = enter("SKF_OpenContainer", szContainerName != nullptr ? szContainerName : "")) return *rv;
  auto* application = lookUp<ApplicationHandle>(hApplication);
  if (application == nullptr) return SAR_INVALIDHANDLEERR;
  if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
  const auto container =
      indexOf(applicationOf(application->device, application->application).containers, szContainerName);
  // An unknown container name answers SAR_INVALIDPARAMERR, not a not-found code.
  if (!container) return SAR_INVALIDPARAMERR;
  *phContainer = addHandle(ContainerHandle{application->device, application->application, *container,
                                           reinterpret_cast<uintptr_t>(hApplication)});
  return SAR_OK;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  if (auto rv = enter("SKF_CloseContainer", nameOf(hContainer))) return *rv;
  return closeHandle<ContainerHandle>(hContainer) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  if (auto rv = enter("SKF_GetContainerType", nameOf(hContainer))) return *rv;
  auto* container = lookUp<ContainerHandle>(hContainer);
  if (container == nullptr) return SAR_INVALIDHANDLEERR;
  if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
  *pulContainerType = containerOf(*container).type;
  return SAR_OK;
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  if (auto rv = enter("SKF_ExportCertificate", nameOf(hContainer), bSignFlag ? "sign" : "encrypt")) return *rv;
  auto* container = lookUp<ContainerHandle>(hContainer);
  if (container == nullptr) return SAR_INVALIDHANDLEERR;
  // bSignFlag chooses the signing certificate, otherwise the encryption one; an empty certificate
  // counts as absent.
  const std::string& cert = bSignFlag ? containerOf(*container).signCert : containerOf(*container).encCert;
  if (cert.empty()) return SAR_CERTNOTFOUNTERR;
  return deliver(cert.data(), cert.size(), pbCert, pulCertLen, "cert");
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  if (auto rv = enter("SKF_ExportPublicKey", nameOf(hContainer), bSignFlag ? "sign" : "encrypt")) return *rv;
  auto* container = lookUp<ContainerHandle>(hContainer);
  if (container == nullptr) return SAR_INVALIDHANDLEERR;
  const Container& c = containerOf(*container);
  EVP_PKEY* key = bSignFlag ? c.signKey.get() : c.encKey.get();
  if (key == nullptr) return SAR_KEYNOTFOUNTERR;
  // ECC containers give an ECCPUBLICKEYBLOB and any other type an RSAPUBLICKEYBLOB; either is
  // delivered under the "pubkey" oversize setting.
  if (c.type == SKF_CONTAINER_ECC) {
    ECCPUBLICKEYBLOB blob;
    if (!eccPublicKeyBlob(key, blob)) return SAR_FAIL;
    return deliver(&blob, sizeof blob, pbBlob, pulBlobLen, "pubkey");
  }
  RSAPUBLICKEYBLOB blob;
  if (!rsaPublicKeyBlob(key, blob)) return SAR_FAIL;
  return deliver(&blob, sizeof blob, pbBlob, pulBlobLen, "pubkey");
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  // Only the PIN type is logged, never the PIN.
  if (auto rv = enter("SKF_VerifyPIN", nameOf(hApplication), "type=" + std::to_string(ulPINType))) return *rv;
  auto* handle = lookUp<ApplicationHandle>(hApplication);
  if (handle == nullptr) return SAR_INVALIDHANDLEERR;
  if (ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
  if (szPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
  Application& application = applicationOf(handle->device, handle->application);
  // A locked application refuses even the right PIN.
  if (application.locked) {
    *pulRetryCount = 0;
    return SAR_PIN_LOCKED;
  }
  // The retry count and the lock live in the configuration's Application, shared by all its
  // handles until the next reload; the log-in goes only to this handle. Starting from 3 retries
  // left, three wrong PINs report 2, 1 and 0, and the third locks; after that SKF_VerifyPIN
  // answers SAR_PIN_LOCKED with a count of 0.
  if (application.pin == szPIN) {
    application.retriesLeft = application.maxRetries;
    handle->loggedIn = true;
    return SAR_OK;
  }
  // The check keeps the count from going below zero.
  if (application.retriesLeft > 0) --application.retriesLeft;
  application.locked = application.retriesLeft == 0;
  *pulRetryCount = application.retriesLeft;
  return SAR_PIN_INCORRECT;
}

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                     HANDLE* phHash) {
  // A null ID is an empty ID, whatever ulIDLen says.
  const Bytes id = pucID != nullptr ? Bytes(pucID, pucID + ulIDLen) : Bytes();
  char alg[16];
  // The algorithm is written as eight upper-case hex digits, so 1 gives "00000001"; 16 bytes hold
  // that and the terminator.
  std::snprintf(alg, sizeof alg, "%08X", static_cast<unsigned>(ulAlgID));
  const std::string details = std::string("alg=") + alg + " pubkey=" + (pPubKey != nullptr ? "1" : "0") +
                              " id=" + std::string(id.begin(), id.end());
  if (auto rv = enter("SKF_DigestInit", nameOf(hDev), details)) return *rv;
  auto* device = lookUp<DeviceHandle>(hDev);
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  if (phHash == nullptr) return SAR_INVALIDPARAMERR;
  MdCtxPtr ctx = startDigest(ulAlgID, pPubKey, id);
  if (ctx == nullptr) return SAR_NOTSUPPORTYETERR;
  *phHash = addHandle(HashHandle{device->device, std::move(ctx)});
  return SAR_OK;
}

// One-shot: the data is hashed and finished in one call. A size query and a too-small buffer
// return before the context is touched, so the caller may retry on the same handle; only a
// completed digest marks it finished.
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  if (auto rv = enter("SKF_Digest", nameOf(hHash), "len=" + std::to_string(ulDataLen))) return *rv;
  auto* hash = lookUp<HashHandle>(hHash);
  if (hash == nullptr) return SAR_INVALIDHANDLEERR;
  if (hash->finished) return SAR_HASHOBJERR;
  if (pulHashLen == nullptr || (pbData == nullptr && ulDataLen > 0)) return SAR_INVALIDPARAMERR;
  const size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(hash->ctx.get()));
  if (pbHashData == nullptr) return deliver(nullptr, size, nullptr, pulHashLen, "digest");
  // With "digest" oversize, a small buffer passes on to deliver, which writes what fits and claims
  // 4096 bytes more.
  if (*pulHashLen < size && !oversize("digest")) {
    *pulHashLen = static_cast<ULONG>(size);
    return SAR_BUFFER_TOO_SMALL;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestUpdate(hash->ctx.get(), pbData, ulDataLen) != 1 ||
      EVP_DigestFinal_ex(hash->ctx.get(), digest, &length) != 1)
    return SAR_HASHERR;
  hash->finished = true;
  return deliver(digest, length, pbHashData, pulHashLen, "digest");
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
  if (auto rv = enter("SKF_CloseHandle", nameOf(hHandle))) return *rv;
  // Only hash handles close here; any other kind answers SAR_INVALIDHANDLEERR.
  return closeHandle<HashHandle>(hHandle) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  // The data to be signed is logged in hex.
  const std::string data = pbData != nullptr ? hex(pbData, ulDataLen) : "";
  if (auto rv = enter("SKF_RSASignData", nameOf(hContainer), "data=" + data)) return *rv;
  EVP_PKEY* key = nullptr;
  // The handle, the key and the log-in are checked before the arguments.
  if (const ULONG rv = signingKey(hContainer, SKF_CONTAINER_RSA, key)) return rv;
  if (pbData == nullptr || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
  // This size is what a size query reports and what the buffer check requires.
  const size_t size = rsaSize(key);
  if (pbSignature == nullptr) return deliver(nullptr, size, nullptr, pulSignLen, "signature");
  if (*pulSignLen < size && !oversize("signature")) {
    *pulSignLen = static_cast<ULONG>(size);
    return SAR_BUFFER_TOO_SMALL;
  }
  Bytes signature;
  if (!signRsa(key, Bytes(pbData, pbData + ulDataLen), signature)) return SAR_RSAENCERR;
  // VELMO_SOFT_SKF_RSA_SIG_LEN only shortens: with 0 the signature is empty and *pulSignLen
  // becomes 0, while a length at or above the real size changes nothing. The buffer check above
  // still used the full size.
  if (const char* cut = std::getenv("VELMO_SOFT_SKF_RSA_SIG_LEN")) {
    if (const auto length = parseCode(cut); length && *length < signature.size()) signature.resize(*length);
  }
  return deliver(signature.data(), signature.size(), pbSignature, pulSignLen, "signature");
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  const std::string data = pbData != nullptr ? hex(pbData, ulDataLen) : "";
  if (auto rv = enter("SKF_ECCSignData", nameOf(hContainer), "data=" + data)) return *rv;
  EVP_PKEY* key = nullptr;
  if (const ULONG rv = signingKey(hContainer, SKF_CONTAINER_ECC, key)) return rv;
  if (pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
  if (ulDataLen != kSm2DigestSize) return SAR_INDATALENERR;
  // An unset VELMO_SOFT_SKF_SIG_SHAPE passes an empty shape to signSm2.
  const char* shape = std::getenv("VELMO_SOFT_SKF_SIG_SHAPE");
  return signSm2(key, Bytes(pbData, pbData + ulDataLen), shape != nullptr ? shape : "", *pSignature) ? SAR_OK
                                                                                                      : SAR_FAIL;
}

// Present because the library requires them; the library never calls them.
ULONG SKF_GetDevInfo(DEVHANDLE, DEVINFO*) { return notSupported("SKF_GetDevInfo"); }
ULONG SKF_ChangePIN(HAPPLICATION, ULONG, LPSTR, LPSTR, ULONG*) { return notSupported("SKF_ChangePIN"); }
ULONG SKF_UnblockPIN(HAPPLICATION, LPSTR, LPSTR, ULONG*) { return notSupported("SKF_UnblockPIN"); }
ULONG SKF_CreateFile(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG) { return notSupported("SKF_CreateFile"); }
ULONG SKF_DeleteFile(HAPPLICATION, LPSTR) { return notSupported("SKF_DeleteFile"); }
ULONG SKF_EnumFiles(HAPPLICATION, LPSTR, ULONG*) { return notSupported("SKF_EnumFiles"); }
ULONG SKF_GetFileInfo(HAPPLICATION, LPSTR, FILEATTRIBUTE*) { return notSupported("SKF_GetFileInfo"); }
ULONG SKF_ReadFile(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*) { return notSupported("SKF_ReadFile"); }
ULONG SKF_WriteFile(HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG) { return notSupported("SKF_WriteFile"); }
ULONG SKF_ImportSessionKey(HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*) { return notSupported("SKF_ImportSessionKey"); }
ULONG SKF_DecryptInit(HANDLE, BLOCKCIPHERPARAM) { return notSupported("SKF_DecryptInit"); }
ULONG SKF_Decrypt(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return notSupported("SKF_Decrypt"); }
ULONG SKF_DecryptUpdate(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return notSupported("SKF_DecryptUpdate"); }
ULONG SKF_DecryptFinal(HANDLE, BYTE*, ULONG*) { return notSupported("SKF_DecryptFinal"); }
