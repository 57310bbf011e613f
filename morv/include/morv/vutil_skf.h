// SKF token modules (GM/T 0016): modules loaded once by path and kept for the process, the
// walk over devices, applications and containers that collects their certificates, the
// user-PIN check and signing with a container's key.
//
// One implementation serves the server and the plug-in: the certificate kind and the output
// size are arguments, and the inline forms below pass what the server fixes (kind 1, an
// output of 1024 bytes).
//
// Results: 0, a count or a length on success, a negative code on failure (vcore_errors.h,
// vutil_errors.h). Diagnostics go to the library's channel (vcore_diag.h); no PIN is ever
// written there. All functions are called from one thread at a time.
#pragma once

#include "platform/skf.h"
#include "morv/vcore_array.h"

// Module ids start here and go up by one per successful load; never reused in a process.
inline constexpr int kVutilSkfFirstModuleId = 1000;
inline constexpr int kVutilSkfPathSize = 256;
inline constexpr int kVutilSkfNameSize = 256;
inline constexpr int kVutilSkfPinSize = 64;
inline constexpr int kVutilSkfCertSize = 4096;
// The server's output size for signatures.
inline constexpr int kVutilSkfSignatureSize = 1024;

// Certificate kinds of the search: both certificates of a container (signature first),
// the signature certificate, the encryption certificate. Any other kind exports nothing.
inline constexpr int kVutilSkfKindBoth = 0;
inline constexpr int kVutilSkfKindSign = 1;
inline constexpr int kVutilSkfKindEncrypt = 2;

// vutil_skf_entry::usage
inline constexpr int kVutilSkfUsageEncrypt = 0;
inline constexpr int kVutilSkfUsageSign = 1;

// A module's entry points, looked up by name in this order (the position is the number the
// load failure names). The first 31 are required; the library calls the first 17.
// SKF_CloseHandle is looked up as well and used when the module has it: the hash handle of a
// signature is released through it.
struct vutil_skf_funcs {
  decltype(&::SKF_EnumDev) SKF_EnumDev;                    // 1
  decltype(&::SKF_EnumApplication) SKF_EnumApplication;    // 2
  decltype(&::SKF_ConnectDev) SKF_ConnectDev;              // 3
  decltype(&::SKF_DisConnectDev) SKF_DisConnectDev;        // 4
  decltype(&::SKF_CloseApplication) SKF_CloseApplication;  // 5
  decltype(&::SKF_CloseContainer) SKF_CloseContainer;      // 6
  decltype(&::SKF_GetContainerType) SKF_GetContainerType;  // 7
  decltype(&::SKF_OpenContainer) SKF_OpenContainer;        // 8
  decltype(&::SKF_EnumContainer) SKF_EnumContainer;        // 9
  decltype(&::SKF_OpenApplication) SKF_OpenApplication;    // 10
  decltype(&::SKF_ExportCertificate) SKF_ExportCertificate;  // 11
  decltype(&::SKF_ECCSignData) SKF_ECCSignData;            // 12
  decltype(&::SKF_RSASignData) SKF_RSASignData;            // 13
  decltype(&::SKF_Digest) SKF_Digest;                      // 14
  decltype(&::SKF_DigestInit) SKF_DigestInit;              // 15
  decltype(&::SKF_ExportPublicKey) SKF_ExportPublicKey;    // 16
  decltype(&::SKF_VerifyPIN) SKF_VerifyPIN;                // 17
  decltype(&::SKF_EnumFiles) SKF_EnumFiles;                // 18
  decltype(&::SKF_DeleteFile) SKF_DeleteFile;              // 19
  decltype(&::SKF_ReadFile) SKF_ReadFile;                  // 20
  decltype(&::SKF_WriteFile) SKF_WriteFile;                // 21
  decltype(&::SKF_CreateFile) SKF_CreateFile;              // 22
  decltype(&::SKF_GetFileInfo) SKF_GetFileInfo;            // 23
  decltype(&::SKF_GetDevInfo) SKF_GetDevInfo;              // 24
  decltype(&::SKF_ChangePIN) SKF_ChangePIN;                // 25
  decltype(&::SKF_UnblockPIN) SKF_UnblockPIN;              // 26
  decltype(&::SKF_ImportSessionKey) SKF_ImportSessionKey;  // 27
  decltype(&::SKF_DecryptInit) SKF_DecryptInit;            // 28
  decltype(&::SKF_Decrypt) SKF_Decrypt;                    // 29
  decltype(&::SKF_DecryptUpdate) SKF_DecryptUpdate;        // 30
  decltype(&::SKF_DecryptFinal) SKF_DecryptFinal;          // 31
  decltype(&::SKF_CloseHandle) SKF_CloseHandle;            // optional; null when absent
};

// A loaded module, one per distinct path; owned by the module list.
struct vutil_skf_module {
  int id;
  char path[kVutilSkfPathSize];  // as given, at most 255 bytes
  HMODULE hModule;
  vutil_skf_funcs funcs;
};

// One certificate of one container. Closed (all three handles null) when the search makes
// it; the PIN check or a signature opens it and leaves it open after a success, so that
// later signatures reuse the handles; any failure of those and the final release close it.
struct vutil_skf_entry {
  int moduleId;
  char pin[kVutilSkfPinSize];  // user PIN, zero-terminated; empty when found; wiped on release
  char devName[kVutilSkfNameSize];
  char appName[kVutilSkfNameSize];
  char conName[kVutilSkfNameSize];
  DEVHANDLE hDev;
  HAPPLICATION hApp;
  HCONTAINER hCon;
  unsigned char cert[kVutilSkfCertSize];  // DER
  int certLen;
  int usage;    // kVutilSkfUsageSign or kVutilSkfUsageEncrypt
  int conType;  // SKF_CONTAINER_RSA or SKF_CONTAINER_ECC
  int refCount;  // further holders; 0 when made
};

// --- modules --------------------------------------------------------------------------------

// Loads the module at path (ANSI) and looks up its entry points; the same path (exact
// comparison) loaded before gives its id again, and nothing is called in the module.
// -10002 path missing, empty or longer than 255 bytes; -160131 the library does not load;
// -160132 an entry point is missing ("get func (No.%d) addr failed ", library freed).
int vutil_skf_load(const char* path);
// Frees every module in load order and empties the list; 0. Entries still held then fail
// with -160133; the id counter goes on.
int vutil_skf_unloadAll();
// The loaded module with this id or path, or null. Borrowed until vutil_skf_unloadAll.
vutil_skf_module* vutil_skf_module_findById(int moduleId);
vutil_skf_module* vutil_skf_module_findByPath(const char* path);

// --- certificate search ---------------------------------------------------------------------
// Entries are appended to *entries, created (owning, vutil_skf_entry_free) when null; the
// result is the number appended. Every device, application and container the search opens
// is closed again before it returns; one that fails is logged and skipped.

// Every present device of the module. -10002 entries missing; -160133 unknown id; -160141
// the device list cannot be read.
int vutil_skf_findAllCerts(int moduleId, int kind, vcore_array** entries);
// One open device. -10002 module, name or entries missing; -160142 the application list
// cannot be read.
int vutil_skf_findDevCerts(DEVHANDLE hDev, const vutil_skf_module* module, const char* devName, int kind,
                           vcore_array** entries);
// One open application. -10002 module, a name or entries missing; -160143 the container
// list cannot be read.
int vutil_skf_findAppCerts(const vutil_skf_module* module, const char* devName, const char* appName,
                           HAPPLICATION hApp, int kind, vcore_array** entries);

// The server's forms: signature certificates only.
inline int vutil_skf_findAllCerts(int moduleId, vcore_array** entries) {
  return vutil_skf_findAllCerts(moduleId, kVutilSkfKindSign, entries);
}
inline int vutil_skf_findDevCerts(DEVHANDLE hDev, const vutil_skf_module* module, const char* devName,
                                  vcore_array** entries) {
  return vutil_skf_findDevCerts(hDev, module, devName, kVutilSkfKindSign, entries);
}
inline int vutil_skf_findAppCerts(const vutil_skf_module* module, const char* devName, const char* appName,
                                  HAPPLICATION hApp, vcore_array** entries) {
  return vutil_skf_findAppCerts(module, devName, appName, hApp, kVutilSkfKindSign, entries);
}

// --- entries --------------------------------------------------------------------------------

// 0 when the entry can be used; -160134 missing, module id 0 or below, no certificate (or a
// length outside the field), or an empty or unterminated name; -160135 container type
// other than RSA and ECC.
int vutil_skf_entry_check(const vutil_skf_entry* entry);
// Connects the device, opens the application and the container; 0 at once when all three
// are open. The check's code; -160133 unknown module; -160144, -160145, -160146 for the
// step that failed, after which every handle is closed again.
int vutil_skf_entry_open(vutil_skf_entry* entry);
// Closes container, application and device, those that are open, in that order; their
// failures are only logged; every handle ends null. 0, the check's code or -160133.
int vutil_skf_entry_close(vutil_skf_entry* entry);
// Releases one holder: a refCount above 0 goes down by one; otherwise the entry is closed,
// its PIN wiped and the record freed. A missing entry is ignored. Takes void* so that it
// serves as an array's element free callback.
void vutil_skf_entry_free(void* entry);

// --- PIN and signing ------------------------------------------------------------------------

// Presents the entry's PIN (USER_TYPE) on its application, opening the entry first. 0, the
// entry staying open. -10002 entry missing or PIN empty or unterminated; -160133; the open's
// codes; -160151 PIN refused, -160153 PIN locked (the entry is then closed, and the token's
// retry count is stored in *retryCount when given).
int vutil_skf_verifyPin(vutil_skf_entry* entry, int* retryCount);

// Signs on the token; the signature is written to out and its length is the result.
// hashFlag 0: data is the message, digested with id 101-105 for RSA (the token computes
// 102 SHA-1 and 103 SHA-256, the host the others) and for ECC by the token with SM3 over Z
// of the container's signature key and the default signer id "1234567812345678", the id not
// consulted. hashFlag 1: data is the caller's digest (RSA: of id 101-105, of that digest's
// length; ECC: at most 32 bytes).
// RSA signs the DER DigestInfo of the digest (PKCS#1 v1.5, as OpenSSL verifies it) and the
// output is the token's big-endian value, exactly as long as the certificate's modulus (any
// other length the token reports, none included, is -160150); ECC gives the minimal DER
// SEQUENCE of r and s.
// A non-empty pin is presented first. The entry is opened (its failure returned as is) and
// stays open after a success; any later failure closes it.
// -10002 bad argument (data, length, output, output size, hash flag, a digest id the path
// cannot sign, a hash of the wrong length or longer than allowed); -10003 the signature does
// not fit outSize; -160133 to -160135; the open's codes; -160147 to -160151, -160153, -160157.
int vutil_skf_signCore(const char* pin, vutil_skf_entry* entry, const unsigned char* data, int len, int hashFlag,
                       int kid, unsigned char* out, int outSize);
// The entry check, then signCore with the entry's PIN and hash flag 0 (sign) or 1 (signHash).
int vutil_skf_sign(vutil_skf_entry* entry, const unsigned char* data, int len, int kid, unsigned char* out,
                   int outSize);
int vutil_skf_signHash(vutil_skf_entry* entry, const unsigned char* digest, int len, int kid, unsigned char* out,
                       int outSize);

// The server's forms: an output of kVutilSkfSignatureSize bytes.
inline int vutil_skf_signCore(const char* pin, vutil_skf_entry* entry, const unsigned char* data, int len,
                              int hashFlag, int kid, unsigned char* out) {
  return vutil_skf_signCore(pin, entry, data, len, hashFlag, kid, out, kVutilSkfSignatureSize);
}
inline int vutil_skf_sign(vutil_skf_entry* entry, const unsigned char* data, int len, int kid, unsigned char* out) {
  return vutil_skf_sign(entry, data, len, kid, out, kVutilSkfSignatureSize);
}
inline int vutil_skf_signHash(vutil_skf_entry* entry, const unsigned char* digest, int len, int kid,
                              unsigned char* out) {
  return vutil_skf_signHash(entry, digest, len, kid, out, kVutilSkfSignatureSize);
}
