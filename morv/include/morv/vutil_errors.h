// Result codes of the vutil module (-160xxx), written once here; the enum and the look-up
// are generated from the table. Keep the rows in numeric order.
#pragma once

// Each row hands the caller's macro X three arguments (an enumerator name, its negative code and a
// one-line text), so every expansion of this one list stays in step with the others. Down the
// table the codes grow in magnitude (-160131, -160132, … -160189) and skip unused numbers, such as
// -160136 to -160140. A new row appears in every expansion with no other edit, and its code must
// not repeat another row's, since the enum below would then hold two names for one value.
#define VUTIL_ERROR_TABLE(X)                                                                   \
  X(VUTIL_ERR_SKF_LOAD, -160131, "the SKF module library does not load")                       \
  X(VUTIL_ERR_SKF_ENTRY_POINT, -160132, "an SKF entry point is missing")                       \
  X(VUTIL_ERR_SKF_MODULE_ID, -160133, "no loaded SKF module has this id")                      \
  X(VUTIL_ERR_SKF_ENTRY, -160134, "invalid SKF entry")                                         \
  X(VUTIL_ERR_SKF_CONTAINER_TYPE, -160135, "SKF container type other than RSA and ECC")        \
  X(VUTIL_ERR_SKF_ENUM_DEV, -160141, "SKF_EnumDev failed or its list is unusable")             \
  X(VUTIL_ERR_SKF_ENUM_APP, -160142, "SKF_EnumApplication failed or its list is unusable")     \
  X(VUTIL_ERR_SKF_ENUM_CONTAINER, -160143, "SKF_EnumContainer failed or its list is unusable") \
  X(VUTIL_ERR_SKF_CONNECT_DEV, -160144, "SKF_ConnectDev failed")                               \
  X(VUTIL_ERR_SKF_OPEN_APP, -160145, "SKF_OpenApplication failed")                             \
  X(VUTIL_ERR_SKF_OPEN_CONTAINER, -160146, "SKF_OpenContainer failed")                         \
  X(VUTIL_ERR_SKF_DIGEST_INIT, -160147, "SKF_DigestInit failed")                               \
  X(VUTIL_ERR_SKF_DIGEST, -160148, "SKF_Digest failed or gave a digest of the wrong length")   \
  X(VUTIL_ERR_SKF_EXPORT_PUBLIC_KEY, -160149, "SKF_ExportPublicKey failed or its blob is unusable") \
  X(VUTIL_ERR_SKF_SIGN, -160150, "SKF_RSASignData or SKF_ECCSignData failed or its signature is unusable") \
  X(VUTIL_ERR_SKF_PIN_WRONG, -160151, "SKF_VerifyPIN refused the PIN")                         \
  X(VUTIL_ERR_SKF_PIN_LOCKED, -160153, "SKF_VerifyPIN reported the PIN locked")                \
  X(VUTIL_ERR_SKF_NOT_LOGGED_IN, -160157, "signing reported the user not logged in")          \
  X(VUTIL_ERR_P11_LOAD, -160171, "PKCS#11 module library does not load")                       \
  X(VUTIL_ERR_P11_ENTRY_POINT, -160172, "PKCS#11 module lacks a required entry point")         \
  X(VUTIL_ERR_P11_NO_MODULE, -160173, "no loaded PKCS#11 module has the id")                   \
  X(VUTIL_ERR_P11_NO_SIGN_FUNCS, -160174, "PKCS#11 module lacks C_SignInit or C_Sign")         \
  X(VUTIL_ERR_P11_NO_KEY, -160175, "no signing private key with the certificate's CKA_ID")     \
  X(VUTIL_ERR_P11_KEY_TYPE, -160176, "certificate key is neither RSA nor SM2")                 \
  X(VUTIL_ERR_P11_SM2, -160177, "SM2 certificate: not signed through PKCS#11")                 \
  X(VUTIL_ERR_P11_INITIALIZE, -160180, "C_Initialize failed")                                  \
  X(VUTIL_ERR_P11_SLOT_LIST, -160182, "C_GetSlotList failed or gave an unusable count")        \
  X(VUTIL_ERR_P11_FIND_KEY, -160183, "C_FindObjectsInit for the private key failed")           \
  X(VUTIL_ERR_P11_OPEN_SESSION, -160186, "C_OpenSession failed")                               \
  X(VUTIL_ERR_P11_LOGIN, -160187, "C_Login failed")                                            \
  X(VUTIL_ERR_P11_SIGN_INIT, -160188, "C_SignInit failed")                                     \
  X(VUTIL_ERR_P11_SIGN, -160189, "C_Sign failed or the signature does not fit the output")

// The underlying type is fixed at int so that the negative codes fit and the enumerators can be
// returned directly from functions that answer int. For example, VUTIL_ERR_SKF_LOAD compares equal
// to -160131.
enum VutilError : int {
// Turns one row into "name = code," and drops the text. The comma after the last row is legal
// inside an enum. The macro is undefined straight after its use so that its name does not leak
// into files that include this header.
#define VUTIL_ERROR_ENUM(name, code, text) name = code,
  // Expands the table here into one enumerator per row, 32 in all: 18 SKF codes and 14 PKCS#11
  // codes.
  VUTIL_ERROR_TABLE(VUTIL_ERROR_ENUM)
#undef VUTIL_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vutil_error_text(int code);
