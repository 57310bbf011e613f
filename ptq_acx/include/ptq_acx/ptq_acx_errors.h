// Result codes of the signing core (-1001 to -4003), written once here; the enum and the
// look-up are generated from the table. Keep the rows in numeric order.
#pragma once

#define PTQ_ACX_ERROR_TABLE(X) \
  X(PTQ_ACX_ERR_ARG, -1001, "argument missing or empty") \
  X(PTQ_ACX_ERR_HASH_BASE64, -1010, "the digest could not be written as Base64") \
  X(PTQ_ACX_ERR_HASH_FILE, -1013, "file missing, not a regular file, unreadable or empty") \
  X(PTQ_ACX_ERR_CERT_LOAD, -1016, "certificate text not loadable") \
  X(PTQ_ACX_ERR_SN_HEX, -1031, "serial number could not be written as hex") \
  X(PTQ_ACX_ERR_SIGN_LOG_PATH, -1038, "the registry value SignLogPath cannot be read") \
  X(PTQ_ACX_ERR_P7_CONTENT, -2003, "PKCS#7 content not extractable") \
  X(PTQ_ACX_ERR_P7_SIGN_CERT, -2004, "PKCS#7 signer certificate not extractable") \
  X(PTQ_ACX_ERR_SUBJECT_RDN, -2008, "subject attribute absent, empty or unreadable") \
  X(PTQ_ACX_ERR_DIGEST_PROVIDER, -2009, "no CryptoAPI provider for the digest") \
  X(PTQ_ACX_ERR_DIGEST_CREATE, -2010, "digest object not created") \
  X(PTQ_ACX_ERR_DIGEST_COMPUTE, -2011, "digest computation failed") \
  X(PTQ_ACX_ERR_DIGEST_VALUE, -2012, "digest value not readable") \
  X(PTQ_ACX_ERR_SUBJECT_DN, -2031, "subject DN not readable or longer than the output") \
  X(PTQ_ACX_ERR_SN_READ, -2032, "serial number not readable") \
  X(PTQ_ACX_ERR_HASH_NAME, -2035, "unknown hash-algorithm name") \
  X(PTQ_ACX_ERR_LOG_CREATE, -3009, "the signing log could not be created") \
  X(PTQ_ACX_ERR_VERIFY_VALIDITY, -3612, "signer certificate outside its validity period") \
  X(PTQ_ACX_ERR_VERIFY_USAGE, -3613, "signer certificate's key usage does not allow signing") \
  X(PTQ_ACX_ERR_VERIFY_CERT, -3614, "certificate or signer certificate missing or not readable")

enum PtqAcxError : int {
#define PTQ_ACX_ERROR_ENUM(name, code, text) name = code,
  PTQ_ACX_ERROR_TABLE(PTQ_ACX_ERROR_ENUM)
#undef PTQ_ACX_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* ptq_acx_error_text(int code);
