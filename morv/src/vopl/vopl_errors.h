// Result codes of the vopl module (-150xxx to -152xxx), written once here; the enum and
// the look-up are generated from the table. Keep the rows in numeric order.
#pragma once

// Each row is X(name, code, text), and each user defines X to take the columns it needs, so a row
// added here reaches both the enum below and vopl_error_text. The codes are negative so a caller
// can tell them from the non-negative lengths that calls such as vopl_rsa_encrypt or
// vopl_evp_digest_final return on success.
#define VOPL_ERROR_TABLE(X)                                                                   \
  X(VOPL_ERR_KEY_TYPE, -150007, "key or certificate of another algorithm")                    \
  X(VOPL_ERR_UNSUPPORTED_ALG, -150050, "algorithm, OID or key type not supported")            \
  X(VOPL_ERR_SHA1, -150061, "SHA-1 digest failed")                                            \
  X(VOPL_ERR_SHA256, -150062, "SHA-256 digest failed")                                        \
  X(VOPL_ERR_MD5, -150063, "MD5 digest failed")                                               \
  X(VOPL_ERR_SHA384, -150068, "SHA-384 digest failed")                                        \
  X(VOPL_ERR_SHA512, -150069, "SHA-512 digest failed")                                        \
  X(VOPL_ERR_SYMC_OUT_TOO_SMALL, -152301, "output capacity too small for the last block")     \
  X(VOPL_ERR_SYMC_NO_CIPHER, -152302, "algorithm id without a cipher")                        \
  X(VOPL_ERR_SYMC_PADDING_MODE, -152303, "unknown padding mode")                              \
  X(VOPL_ERR_SYMC_INIT, -152310, "the cipher refused its key or IV")                          \
  X(VOPL_ERR_SYMC_UPDATE, -152311, "the cipher update failed")                                \
  X(VOPL_ERR_SYMC_FINAL, -152312, "bad padding or last block (wrong key or data)")            \
  X(VOPL_ERR_SYMC_NEW, -152313, "no cipher context could be made")                            \
  X(VOPL_ERR_SYMC_PARTIAL_BLOCK, -152320, "data left that do not fill a whole block")         \
  X(VOPL_ERR_DIGEST_KID, -152401, "no digest for the algorithm id")                           \
  X(VOPL_ERR_DIGEST_NID, -152402, "no OpenSSL digest for the NID")                            \
  X(VOPL_ERR_DIGEST_INIT, -152404, "digest initialisation failed")                            \
  X(VOPL_ERR_DIGEST_UPDATE, -152405, "digest update failed")                                  \
  X(VOPL_ERR_DIGEST_FINAL, -152406, "digest finalisation failed")                             \
  X(VOPL_ERR_DIGEST_OUT_SMALL, -152407, "output capacity below the digest length")

// The enum has int as its underlying type, so each name compares directly with the int results the
// vopl functions return.
enum VoplError : int {
// Turns one row into an enumerator with its fixed value, for example VOPL_ERR_SHA1 = -150061, and
// drops the text column.
#define VOPL_ERROR_ENUM(name, code, text) name = code,
  // Expands every row in table order. The macro is undefined right after so the name is free for
  // other expansions.
  VOPL_ERROR_TABLE(VOPL_ERROR_ENUM)
#undef VOPL_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vopl_error_text(int code);
