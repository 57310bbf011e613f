// PKCS#11 token modules loaded at run time by path: each distinct path is loaded and
// initialised once and gets an id (2000, 2001, ... for the life of the process); the
// signing certificates of every present token are listed as entries; data or a digest is
// signed on the token with the private key that shares the certificate's CKA_ID, after a
// log-in with the PIN stored in the entry. Every session is closed on every path.
//
// The module list is process-wide and unprotected: call these functions from one thread
// at a time (each module is initialised with C_Initialize(NULL), which promises that).
// Diagnostics go to the library's log; no PIN is ever logged.
#pragma once

#include "platform/win32.h"
#include "morv/vcore_array.h"
#include "morv/vutil_cryptoki.h"

// The module's entry points, looked up by name in this order; the first twelve are
// required. An optional one the module lacks stays null.
struct vutil_pkcs11_funcs {
  CK_C_Initialize C_Initialize;
  CK_C_Finalize C_Finalize;
  CK_C_GetSlotList C_GetSlotList;
  CK_C_GetSlotInfo C_GetSlotInfo;
  CK_C_GetTokenInfo C_GetTokenInfo;
  CK_C_OpenSession C_OpenSession;
  CK_C_CloseSession C_CloseSession;
  CK_C_Login C_Login;
  CK_C_FindObjectsInit C_FindObjectsInit;
  CK_C_FindObjects C_FindObjects;
  CK_C_FindObjectsFinal C_FindObjectsFinal;
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_Logout C_Logout;
  CK_C_CreateObject C_CreateObject;
  CK_C_DestroyObject C_DestroyObject;
  CK_C_DigestInit C_DigestInit;
  CK_C_OneShot C_Digest;
  CK_C_Update C_DigestUpdate;
  CK_C_Final C_DigestFinal;
  CK_C_OperationInit C_SignInit;
  CK_C_OneShot C_Sign;
  CK_C_Update C_SignUpdate;
  CK_C_Final C_SignFinal;
  CK_C_OperationInit C_EncryptInit;
  CK_C_OneShot C_Encrypt;
  CK_C_EncryptUpdate C_EncryptUpdate;
  CK_C_Final C_EncryptFinal;
  CK_C_OperationInit C_DecryptInit;
  CK_C_OneShot C_Decrypt;
  CK_C_EncryptUpdate C_DecryptUpdate;
  CK_C_Final C_DecryptFinal;
};

// A loaded module; owned by the module list.
struct vutil_pkcs11_module {
  int id;
  char path[256];  // as loaded, zero-terminated
  HMODULE hModule;
  vutil_pkcs11_funcs funcs;
};

// One certificate found on a token. The entry owns id and cert (each followed by a zero
// byte). refCount counts further holders: 0 when created; a holder that keeps the entry
// beyond its array raises it.
struct vutil_pkcs11_entry {
  int moduleId;
  CK_SLOT_ID slotId;
  char pin[64];  // user PIN, zero-terminated; empty when found, written by the caller before signing
  BYTE* id;      // CKA_ID of the certificate object
  int idLen;
  BYTE* cert;    // CKA_VALUE: the certificate in DER
  int certLen;
  int refCount;
};

// Loads the module at path (ANSI code page) once: a path already loaded gives its id
// without a second C_Initialize. Returns the id (2000 or above), or -10002 path missing,
// empty or longer than 255 bytes; -10014 the file does not open for reading (also for a
// loaded module whose file has gone); -160171 the library does not load; -160172 one of
// the twelve required entry points is missing; -160180 C_Initialize answered other than
// CKR_OK or CKR_CRYPTOKI_ALREADY_INITIALIZED. A failed load leaves nothing behind.
int vutil_pkcs11_load(const char* path);

// Finalises (C_Finalize(NULL)) and frees every module in load order and empties the list;
// ids are not reused afterwards, and entries still held give -160173. Returns 0. Not part
// of the plug-in's use: it keeps its modules until the process ends.
int vutil_pkcs11_unloadAll();

// Appends an entry for every certificate object on every token of the module whose key
// type passes keyType (below 1: any; 201 RSA or 210 SM2: only that type) and whose
// vasn1_cert_getUsage class equals usageClass. *entries is created at the first append
// (owning, with vutil_pkcs11_entry_free) when null. Returns the number appended, or -10002
// entries missing; -160173 no such module; -160182 the slot list cannot be read or holds
// more than 256 slots (*entries untouched). A slot or object that fails, or whose attribute
// lengths are implausible, is logged and skipped; a listing stops after 1024 entries.
int vutil_pkcs11_findAllCerts(int moduleId, int keyType, int usageClass, vcore_array** entries);
// The server's form: signing certificates only (usage class 1).
inline int vutil_pkcs11_findAllCerts(int moduleId, int keyType, vcore_array** entries) {
  return vutil_pkcs11_findAllCerts(moduleId, keyType, 1, entries);
}

// Signs with the entry's RSA key on its token: hashFlag 0 signs the message data with
// CKM_<digest>_RSA_PKCS; hashFlag 1 takes data as the digest of digestKid and signs its DER
// DigestInfo with CKM_RSA_PKCS, so both give the same PKCS#1 v1.5 signature. digestKid is
// 101 MD5, 102 SHA-1, 103 SHA-256, 105 SHA-384 or 104 SHA-512. The signature (big-endian,
// as the token writes it) goes to out; returns its length.
// -10002 entry, data or out missing, len or outSize below 1, hashFlag neither 0 nor 1,
//        digestKid not one of the five, or a digest whose length is not digestKid's;
// -160173 the entry's module is not loaded; -160174 the module lacks C_SignInit or C_Sign;
// -160176 / -160177 the certificate's key is not RSA (or unreadable) / is SM2; -160186 C_OpenSession,
// -160187 C_Login (a wrong PIN), -160183 the key search, -160188 C_SignInit failed;
// -160175 no private key with the certificate's CKA_ID and CKA_SIGN true; -160189 C_Sign
// failed (CKR_BUFFER_TOO_SMALL when the signature does not fit outSize), reported more
// than outSize bytes, or reported any length but the modulus' (none included). The argument, module, certificate and digest checks come before any
// session, so they cost no log-in. After the argument checks a failure leaves out zeroed
// over outSize.
int vutil_pkcs11_sign(const vutil_pkcs11_entry* entry, const unsigned char* data, int len, int hashFlag,
                      int digestKid, unsigned char* out, int outSize);
// The server's form: a 1024-byte out.
inline int vutil_pkcs11_sign(const vutil_pkcs11_entry* entry, const unsigned char* data, int len,
                             int hashFlag, int digestKid, unsigned char* out) {
  return vutil_pkcs11_sign(entry, data, len, hashFlag, digestKid, out, 1024);
}
// vutil_pkcs11_sign with hashFlag 0 (data is the message) and 1 (digest is its digest).
int vutil_pkcs11_signData(const vutil_pkcs11_entry* entry, const unsigned char* data, int len,
                          int digestKid, unsigned char* out, int outSize);
int vutil_pkcs11_signHash(const vutil_pkcs11_entry* entry, const unsigned char* digest, int len,
                          int digestKid, unsigned char* out, int outSize);

// Releases one holder: a missing entry is ignored; refCount above 0 is lowered by one;
// otherwise the PIN is wiped and the buffers and the entry are released.
void vutil_pkcs11_entry_free(vutil_pkcs11_entry* entry);

// The loaded module with the id, or with exactly this path (as loaded); null when none.
// Owned by the module list until vutil_pkcs11_unloadAll.
vutil_pkcs11_module* vutil_pkcs11_module_findById(int id);
vutil_pkcs11_module* vutil_pkcs11_module_findByPath(const char* path);
