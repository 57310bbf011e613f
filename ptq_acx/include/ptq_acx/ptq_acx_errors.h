// Result codes of the signing core (-1001 to -4003), written once here; the enum and the
// look-up are generated from the table. Keep the rows in numeric order.
#pragma once

// Each row hands name, code and text to the expanding macro X, so every expansion sees all three
// and a new code needs only one row here. Rows are joined by trailing backslashes, so each added
// row but the last must end in one, and no comment may sit between rows.
#define PTQ_ACX_ERROR_TABLE(X)                                                          \
  X(PTQ_ACX_ERR_ARG, -1001, "argument missing or empty")                                 \
  X(PTQ_ACX_ERR_CAPACITY, -1003, "more entries than the output holds")                   \
  X(PTQ_ACX_ERR_NO_CERTS, -1004, "no certificate could be listed")                       \
  X(PTQ_ACX_ERR_SIGN, -1007, "signing failed")                                           \
  X(PTQ_ACX_ERR_BASE64, -1010, "Base64 encoding failed")                                 \
  X(PTQ_ACX_ERR_HASH_FILE, -1013, "file missing, not a regular file, unreadable or empty") \
  X(PTQ_ACX_ERR_SIGNCTX, -1015, "CryptoAPI signing context not created")                 \
  X(PTQ_ACX_ERR_CERT_LOAD, -1016, "certificate text not loadable")                       \
  X(PTQ_ACX_ERR_SN_HEX, -1031, "serial number could not be written as hex")              \
  X(PTQ_ACX_ERR_P11_PATH, -1032, "P11ImagePath of a provider unreadable")                \
  X(PTQ_ACX_ERR_P11_LIST, -1033, "PKCS#11 provider list unreadable")                     \
  X(PTQ_ACX_ERR_SKF_PATH, -1034, "SKFImagePath of a provider unreadable")                \
  X(PTQ_ACX_ERR_SKF_LIST, -1035, "SKF provider list unreadable")                         \
  X(PTQ_ACX_ERR_HS_PATH, -1036, "the HS module path is unreadable")                      \
  X(PTQ_ACX_ERR_SIGN_LOG_PATH, -1038, "the registry value SignLogPath cannot be read")   \
  X(PTQ_ACX_ERR_STORE_SEARCH, -1039, "certificate-store or key-container search failed") \
  X(PTQ_ACX_ERR_PIN, -1040, "SKF PIN refused")                                           \
  X(PTQ_ACX_ERR_MODULE_LOAD, -1041, "SKF or PKCS#11 module could not be loaded")         \
  X(PTQ_ACX_ERR_SKF_CONTAINER, -1042, "the SKF container holds neither an RSA nor an SM2 key pair") \
  X(PTQ_ACX_ERR_P7_ENCODE, -2001, "PKCS#7 encoding failed")                              \
  X(PTQ_ACX_ERR_P7_CONTENT, -2003, "PKCS#7 content not extractable")                     \
  X(PTQ_ACX_ERR_P7_SIGN_CERT, -2004, "PKCS#7 signer certificate not extractable")        \
  X(PTQ_ACX_ERR_SUBJECT_RDN, -2008, "subject attribute absent, empty or unreadable")     \
  X(PTQ_ACX_ERR_CAPI_PROVIDER, -2009, "the private key could not be bound, or no CryptoAPI provider for the digest") \
  X(PTQ_ACX_ERR_CAPI_OBJECT, -2010, "CryptoAPI signing context without key or certificate, or digest object not created") \
  X(PTQ_ACX_ERR_CAPI_HASH, -2011, "CryptoAPI hashing or sign-hash failed")               \
  X(PTQ_ACX_ERR_DIGEST_VALUE, -2012, "digest value not readable")                        \
  X(PTQ_ACX_ERR_NOT_YET_VALID, -2025, "certificate not yet valid")                       \
  X(PTQ_ACX_ERR_EXPIRED, -2026, "certificate expired")                                   \
  X(PTQ_ACX_ERR_SUBJECT_DN, -2031, "subject DN not readable or longer than the output")  \
  X(PTQ_ACX_ERR_SN_READ, -2032, "serial number not readable")                            \
  X(PTQ_ACX_ERR_ALG_MISMATCH, -2034, "the key does not match the requested algorithm")   \
  X(PTQ_ACX_ERR_HASH_ALG, -2035, "hash algorithm not recognised (a name other than MD5, SHA1, SHA256, SHA512, SHA384, SM3, or an id other than 101-105 and 110)") \
  X(PTQ_ACX_ERR_SPLIT_COUNT, -3004, "names and values differ in number")                 \
  X(PTQ_ACX_ERR_LOG_CREATE, -3009, "the signing log could not be created")               \
  X(PTQ_ACX_ERR_NOT_FOUND, -3011, "no certificate matched")                              \
  X(PTQ_ACX_ERR_CERT_DATA, -3013, "the token's certificate data is not a certificate")   \
  X(PTQ_ACX_ERR_PROVIDER_TYPE, -3021, "provider type not CSP, SKF or PKCS11")            \
  X(PTQ_ACX_ERR_HASH_LEN, -3031, "hash length does not fit the digest")                  \
  X(PTQ_ACX_ERR_DN_VALUE, -3032, "DN attribute absent, empty or unterminated")           \
  X(PTQ_ACX_ERR_VERIFY_VALIDITY, -3612, "signer certificate outside its validity period") \
  X(PTQ_ACX_ERR_VERIFY_USAGE, -3613, "signer certificate's key usage does not allow signing") \
  X(PTQ_ACX_ERR_VERIFY_CERT, -3614, "certificate or signer certificate missing or not readable")

// The underlying type is fixed to int, so each enumerator equals the int its row gives
// (PTQ_ACX_ERR_ARG is -1001) and can be returned directly by the core's int-returning functions.
enum PtqAcxError : int {
// For each row this expansion keeps the name and the code and drops the text, giving "name =
// code,"; the comma after the last enumerator is legal in an enum.
#define PTQ_ACX_ERROR_ENUM(name, code, text) name = code,
  // After the #undef below the expansion macro no longer exists, so another expansion of the table
  // elsewhere can reuse the name without clashing.
  PTQ_ACX_ERROR_TABLE(PTQ_ACX_ERROR_ENUM)
#undef PTQ_ACX_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* ptq_acx_error_text(int code);
