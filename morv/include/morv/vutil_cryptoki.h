// The part of the Cryptoki (PKCS#11 v2.x) interface that the token modules are called
// through, declared for the Linux ABI: CK_ULONG is unsigned long (8 bytes on LP64), no
// structure packing, plain C calling convention. Values are those of the PKCS#11 standard.
#pragma once

extern "C" {

using CK_BYTE = unsigned char;
using CK_BBOOL = unsigned char;
using CK_UTF8CHAR = unsigned char;
using CK_ULONG = unsigned long;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;

struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  void* pValue;
  CK_ULONG ulValueLen;
};

struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  void* pParameter;
  CK_ULONG ulParameterLen;
};

// Never filled by this library; declared for the entry points' types only.
struct CK_SLOT_INFO;
struct CK_TOKEN_INFO;

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, void*);

using CK_C_Initialize = CK_RV (*)(void* initArgs);
using CK_C_Finalize = CK_RV (*)(void* reserved);
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count);
using CK_C_GetSlotInfo = CK_RV (*)(CK_SLOT_ID, CK_SLOT_INFO*);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_TOKEN_INFO*);
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID, CK_FLAGS, void* application, CK_NOTIFY,
                                   CK_SESSION_HANDLE* session);
using CK_C_CloseSession = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG pinLen);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE* templ, CK_ULONG count);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                   CK_ULONG* count);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_GetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* templ,
                                         CK_ULONG count);
using CK_C_CreateObject = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE* templ, CK_ULONG count,
                                    CK_OBJECT_HANDLE* object);
using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
// Init (mechanism, key), one-shot (in, inLen, out, outLen), update (part, partLen) and
// final (out, outLen) share their shapes across digest, sign, encrypt and decrypt.
using CK_C_DigestInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*);
using CK_C_OperationInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE key);
using CK_C_OneShot = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                               CK_ULONG* outLen);
using CK_C_Update = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE* part, CK_ULONG partLen);
using CK_C_Final = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE* out, CK_ULONG* outLen);
using CK_C_EncryptUpdate = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                     CK_ULONG* outLen);

}  // extern "C"

constexpr CK_BBOOL CK_FALSE = 0;
constexpr CK_BBOOL CK_TRUE = 1;
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;

constexpr CK_RV CKR_OK = 0x000;
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;

constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;

constexpr CK_USER_TYPE CKU_USER = 1;

constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;

constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x000;
constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x001;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x011;
constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;

constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x001;
constexpr CK_MECHANISM_TYPE CKM_MD5_RSA_PKCS = 0x005;
constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS = 0x006;
constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x040;
constexpr CK_MECHANISM_TYPE CKM_SHA384_RSA_PKCS = 0x041;
constexpr CK_MECHANISM_TYPE CKM_SHA512_RSA_PKCS = 0x042;
