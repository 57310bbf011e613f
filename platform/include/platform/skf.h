// The smart-token interface of GM/T 0016-2012 (SKF), written from the standard's published
// declarations: types, result codes, algorithm ids, blob structures and the functions a
// module exports. On this platform ULONG and BOOL are 32-bit and handles are pointers; the
// functions use the default calling convention. A module is reached by path at run time,
// so the functions are declared here only to give their pointer types one spelling.
#pragma once

#include "platform/win32.h"

using DEVHANDLE = HANDLE;
using HAPPLICATION = HANDLE;
using HCONTAINER = HANDLE;

// --- result codes ---------------------------------------------------------------------------
constexpr ULONG SAR_OK = 0x00000000;
// Every failure code has the high part 0x0A000000 with a low part counting up from 1, and success
// is exactly 0, so callers test a result against SAR_OK rather than against a range.
constexpr ULONG SAR_FAIL = 0x0A000001;
constexpr ULONG SAR_UNKNOWNERR = 0x0A000002;
constexpr ULONG SAR_NOTSUPPORTYETERR = 0x0A000003;
constexpr ULONG SAR_FILEERR = 0x0A000004;
constexpr ULONG SAR_INVALIDHANDLEERR = 0x0A000005;
constexpr ULONG SAR_INVALIDPARAMERR = 0x0A000006;
constexpr ULONG SAR_READFILEERR = 0x0A000007;
constexpr ULONG SAR_WRITEFILEERR = 0x0A000008;
constexpr ULONG SAR_NAMELENERR = 0x0A000009;
constexpr ULONG SAR_KEYUSAGEERR = 0x0A00000A;
constexpr ULONG SAR_MODULUSLENERR = 0x0A00000B;
constexpr ULONG SAR_NOTINITIALIZEERR = 0x0A00000C;
constexpr ULONG SAR_OBJERR = 0x0A00000D;
constexpr ULONG SAR_MEMORYERR = 0x0A00000E;
constexpr ULONG SAR_TIMEOUTERR = 0x0A00000F;
constexpr ULONG SAR_INDATALENERR = 0x0A000010;
constexpr ULONG SAR_INDATAERR = 0x0A000011;
constexpr ULONG SAR_GENRANDERR = 0x0A000012;
constexpr ULONG SAR_HASHOBJERR = 0x0A000013;
constexpr ULONG SAR_HASHERR = 0x0A000014;
constexpr ULONG SAR_GENRSAKEYERR = 0x0A000015;
constexpr ULONG SAR_RSAMODULUSLENERR = 0x0A000016;
constexpr ULONG SAR_CSPIMPRTPUBKEYERR = 0x0A000017;
constexpr ULONG SAR_RSAENCERR = 0x0A000018;
constexpr ULONG SAR_RSADECERR = 0x0A000019;
constexpr ULONG SAR_HASHNOTEQUALERR = 0x0A00001A;
constexpr ULONG SAR_KEYNOTFOUNTERR = 0x0A00001B;
constexpr ULONG SAR_CERTNOTFOUNTERR = 0x0A00001C;
constexpr ULONG SAR_NOTEXPORTERR = 0x0A00001D;
constexpr ULONG SAR_DECRYPTPADERR = 0x0A00001E;
constexpr ULONG SAR_MACLENERR = 0x0A00001F;
constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;
constexpr ULONG SAR_KEYINFOTYPEERR = 0x0A000021;
constexpr ULONG SAR_NOT_EVENTERR = 0x0A000022;
constexpr ULONG SAR_DEVICE_REMOVED = 0x0A000023;
constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
constexpr ULONG SAR_PIN_INVALID = 0x0A000026;
constexpr ULONG SAR_PIN_LEN_RANGE = 0x0A000027;
constexpr ULONG SAR_USER_ALREADY_LOGGED_IN = 0x0A000028;
constexpr ULONG SAR_USER_PIN_NOT_INITIALIZED = 0x0A000029;
constexpr ULONG SAR_USER_TYPE_INVALID = 0x0A00002A;
constexpr ULONG SAR_APPLICATION_NAME_INVALID = 0x0A00002B;
constexpr ULONG SAR_APPLICATION_EXISTS = 0x0A00002C;
constexpr ULONG SAR_USER_NOT_LOGGED_IN = 0x0A00002D;
constexpr ULONG SAR_APPLICATION_NOT_EXISTS = 0x0A00002E;
constexpr ULONG SAR_FILE_ALREADY_EXIST = 0x0A00002F;
constexpr ULONG SAR_NO_ROOM = 0x0A000030;
constexpr ULONG SAR_FILE_NOT_EXIST = 0x0A000031;
constexpr ULONG SAR_REACH_MAX_CONTAINER_COUNT = 0x0A000032;

// --- algorithm ids, PIN types, container types ------------------------------------------------
constexpr ULONG SGD_SM3 = 0x00000001;
// The hash ids are distinct single bits (1, 2, 4), so a capability mask such as DEVINFO's
// AlgHashCap can hold several of them at once; callers pass one of them as ulAlgID to
// SKF_DigestInit.
constexpr ULONG SGD_SHA1 = 0x00000002;
constexpr ULONG SGD_SHA256 = 0x00000004;
constexpr ULONG SGD_RSA = 0x00010000;
constexpr ULONG SGD_SM2_1 = 0x00020100;

// Passed as ulPINType to SKF_VerifyPIN and SKF_ChangePIN; SKF_UnblockPIN needs no type, since it
// always takes the admin PIN and sets a new user PIN.
constexpr ULONG ADMIN_TYPE = 0;
constexpr ULONG USER_TYPE = 1;

// SKF_GetContainerType: 0 no key pair yet, 1 RSA, 2 ECC (SM2).
constexpr ULONG SKF_CONTAINER_EMPTY = 0;
// SKF_ECCSignData fills a fixed ECCSIGNATUREBLOB, while SKF_RSASignData writes a byte buffer and
// reports its length in *pulSignLen.
constexpr ULONG SKF_CONTAINER_RSA = 1;
constexpr ULONG SKF_CONTAINER_ECC = 2;

// --- structures -------------------------------------------------------------------------------
constexpr int MAX_RSA_MODULUS_LEN = 256;
constexpr int MAX_RSA_EXPONENT_LEN = 4;
// Measured in bits: each coordinate field is 512 / 8 = 64 bytes.
constexpr int ECC_MAX_XCOORDINATE_BITS_LEN = 512;
constexpr int ECC_MAX_YCOORDINATE_BITS_LEN = 512;
constexpr int MAX_IV_LEN = 32;

// The standard packs its structures on one-byte boundaries.
#pragma pack(push, 1)

struct VERSION {
  // Two bytes with no padding, so it sits inside DEVINFO with no gap.
  BYTE major;
  BYTE minor;
};

// With one-byte packing and 32-bit ULONG this is 2+64+64+32+32+2+2+8*4+64 = 294 bytes. The module
// fills it, so its layout must match byte for byte.
struct DEVINFO {
  VERSION Version;
  char Manufacturer[64];
  char Issuer[64];
  char Label[32];
  char SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
};

// 32 + 3*4 = 44 bytes.
struct FILEATTRIBUTE {
  char FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
};

// 44 bytes. IVLen says how many of the 32 IV bytes count.
struct BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
};

// Numbers are big-endian and right-aligned in their fields.
struct RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
};

// 4+64+64 = 132 bytes. A 256-bit coordinate occupies the last 32 bytes of its 64-byte field, and
// the leading 32 bytes are zero.
struct ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
};

// 128 bytes: r and s each right-aligned in a 64-byte field, like the public key's coordinates.
struct ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
};

#pragma pack(pop)

using PECCPUBLICKEYBLOB = ECCPUBLICKEYBLOB*;
using PECCSIGNATUREBLOB = ECCSIGNATUREBLOB*;

// --- functions --------------------------------------------------------------------------------
// Name lists (devices, applications, containers) are zero-terminated texts followed by an
// empty text; *pulSize is the list's size in bytes. A null buffer asks for the size.
extern "C" {
// Two names "A1" and "B2" make the list "A1\0B2\0\0", 7 bytes. The usual pattern is one call with
// a null buffer to learn *pulSize, then a call with a buffer of that size.
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
// Handles have matching closers: devices close with SKF_DisConnectDev, applications with
// SKF_CloseApplication, containers with SKF_CloseContainer; key and hash handles close with
// SKF_CloseHandle.
ULONG SKF_DisConnectDev(DEVHANDLE hDev);
ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount);
// The application handle must come from SKF_OpenApplication on a connected device.
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG SKF_CloseApplication(HAPPLICATION hApplication);
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights);
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen);
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);
ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
// The container handle comes from an open application and is the one every signing, export and
// session-key call takes.
ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG SKF_CloseContainer(HCONTAINER hContainer);
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
// The key handle written to *phKey is the one SKF_DecryptInit and the decrypt calls take; release
// it with SKF_CloseHandle.
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey);
// The parameter block is passed by value, so its 44 packed bytes are copied onto the call's
// arguments, and both sides must use the one-byte layout above.
ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
// Update and Final split a decryption over several calls on the same initialised key.
ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen);
ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
// Returns a hash handle in *phHash that SKF_Digest uses and SKF_CloseHandle releases.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                     ULONG ulIDLen, HANDLE* phHash);
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
// Used for the key and hash handles, which have no dedicated closer of their own.
ULONG SKF_CloseHandle(HANDLE hHandle);
}
