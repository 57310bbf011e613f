// Result codes of the vopl module (-150xxx to -152xxx), written once here; the enum and
// the look-up are generated from the table. Keep the rows in numeric order.
#pragma once

// Each row is X(name, code, text), and the caller passes a three-argument macro as X to pick the
// parts it needs. Codes group by area: -1500xx to -1503xx general, RSA and attribute errors,
// -1504xx SM2, -1511xx to -1513xx PKCS#7, -1521xx PKCS#12, -1523xx symmetric ciphers, -1524xx
// digests, -1527xx PKCS#8. Each name becomes an enumerator, so it must be unique. The shared codes
// -10002 and -10003 used across these headers have no row, so vopl_error_text gives nullptr for
// them.
#define VOPL_ERROR_TABLE(X)                                                                  \
  X(VOPL_ERR_CERT_TIME, -150004, "certificate validity time does not parse")                 \
  X(VOPL_ERR_KEY_TYPE, -150007, "key or certificate of another algorithm")                   \
  X(VOPL_ERR_SIG_LENGTH, -150044, "signature length is not the key size")                    \
  X(VOPL_ERR_ATTRS_DECODE, -150048, "a signed attribute does not decode")                 \
  X(VOPL_ERR_ATTRS_ENCODE, -150049, "a signed attribute does not re-encode")              \
  X(VOPL_ERR_UNSUPPORTED_ALG, -150050, "algorithm, OID or key type not supported")           \
  X(VOPL_ERR_KEY_UNSUPPORTED, -150052, "key type not supported by the operation")            \
  X(VOPL_ERR_SHA1, -150061, "SHA-1 digest failed")                                           \
  X(VOPL_ERR_SHA256, -150062, "SHA-256 digest failed")                                       \
  X(VOPL_ERR_MD5, -150063, "MD5 digest failed")                                              \
  X(VOPL_ERR_DIGEST_MISMATCH, -150064, "digest or DigestInfo not of the digest id")          \
  X(VOPL_ERR_P7_DIGEST_ALG, -150065, "digest algorithm differs from the expected set")       \
  X(VOPL_ERR_P7_SIGNATURE_ALG, -150066, "signature algorithm differs from the expected set") \
  X(VOPL_ERR_SHA384, -150068, "SHA-384 digest failed")                                       \
  X(VOPL_ERR_SHA512, -150069, "SHA-512 digest failed")                                       \
  X(VOPL_ERR_KEY_USAGE, -150102, "keyUsage missing or undecodable")                          \
  X(VOPL_ERR_ATTR_DECODE, -150126, "attribute or its value does not decode")                 \
  X(VOPL_ERR_ATTR_NO_TYPE, -150127, "attribute without a type")                              \
  X(VOPL_ERR_ATTR_VALUE, -150128, "attribute value cannot be taken")                         \
  X(VOPL_ERR_ATTR_EMPTY, -150129, "attribute with an empty value set")                       \
  X(VOPL_ERR_CERT_NO_KEY, -150203, "no usable public key in the certificate")                \
  X(VOPL_ERR_RSA_SIGN, -150301, "RSA signing failed")                                        \
  X(VOPL_ERR_SIG_MISMATCH, -150302, "signature does not match")                              \
  X(VOPL_ERR_RSA_PUBLIC_DECRYPT, -150303, "signature does not decrypt with the key")         \
  X(VOPL_ERR_RSA_SIZE, -150304, "output below or input above the key size")                  \
  X(VOPL_ERR_RSA_ENCRYPT, -150305, "RSA encryption failed")                                  \
  X(VOPL_ERR_RSA_DECRYPT, -150306, "RSA decryption failed")                                  \
  X(VOPL_ERR_SM2_PARAM, -150401, "SM2 curve parameter text could not be converted")          \
  X(VOPL_ERR_SM2_BN, -150402, "SM2 big-number failure, or p is not prime")                   \
  X(VOPL_ERR_SM2_CURVE, -150403, "SM2 curve or point failure, or not a curve point")         \
  X(VOPL_ERR_SM2_KEY_PAIR, -150405, "certificate and private key do not form a pair")        \
  X(VOPL_ERR_SM2_NO_PUBKEY, -150406, "key has no usable public point")                       \
  X(VOPL_ERR_SM2_SIGN, -150408, "SM2 signing failed")                                        \
  X(VOPL_ERR_SM2_SIG_DER, -150409, "SM2 signature does not decode as DER")                   \
  X(VOPL_ERR_SM2_SIG_RANGE, -150410, "SM2 r or s out of range, or r + s = 0 mod n")          \
  X(VOPL_ERR_SM2_SIG_BAD, -150412, "SM2 signature does not verify")                          \
  X(VOPL_ERR_SM2_SIG_SHORT, -150414, "raw SM2 signature shorter than 64 bytes")              \
  X(VOPL_ERR_SM2_NONCE, -150415, "no SM2 nonce could be drawn")                              \
  X(VOPL_ERR_SM2_CIPHER_POINT, -150416, "C1 not a curve point, or key stream all zero")      \
  X(VOPL_ERR_SM2_CIPHER_HASH, -150417, "C3 does not match: wrong key or damaged data")       \
  X(VOPL_ERR_P7_STRUCTURE, -151101, "not a SignedData, content type differs, or an OID, serial or certificate does not decode") \
  X(VOPL_ERR_P7_OBJECT, -151102, "an OpenSSL object for the SignedData cannot be made")  \
  X(VOPL_ERR_P7_ENCODE, -151103, "SignedData encoding failed")                            \
  X(VOPL_ERR_P7_CONTENT_DIFFERS, -151202, "supplied data differs from the embedded content") \
  X(VOPL_ERR_P7_CONTENT_MODE, -151203, "content present or missing against the mode or the digest flag") \
  X(VOPL_ERR_P7_NO_SIGNER_CERT, -151303, "no usable signer certificate")                 \
  X(VOPL_ERR_P7_DIGEST_LENGTH, -151316, "messageDigest length differs from the digest")   \
  X(VOPL_ERR_P7_DIGEST_VALUE, -151317, "messageDigest differs from the digest")          \
  X(VOPL_ERR_P7_NO_ATTRIBUTE, -151318, "signed attribute absent")                            \
  X(VOPL_ERR_P12_READ, -152103, "PKCS#12 MAC or password wrong, or a safe or bag cannot be read") \
  X(VOPL_ERR_SYMC_OUT_TOO_SMALL, -152301, "output capacity too small for the last block")    \
  X(VOPL_ERR_SYMC_NO_CIPHER, -152302, "algorithm id without a cipher")                       \
  X(VOPL_ERR_SYMC_PADDING_MODE, -152303, "unknown padding mode")                             \
  X(VOPL_ERR_SYMC_INIT, -152310, "the cipher refused its key or IV")                         \
  X(VOPL_ERR_SYMC_UPDATE, -152311, "the cipher update failed")                               \
  X(VOPL_ERR_SYMC_FINAL, -152312, "bad padding or last block (wrong key or data)")           \
  X(VOPL_ERR_SYMC_NEW, -152313, "no cipher context could be made")                           \
  X(VOPL_ERR_SYMC_PARTIAL_BLOCK, -152320, "data left that do not fill a whole block")        \
  X(VOPL_ERR_DIGEST_KID, -152401, "no digest for the algorithm id")                          \
  X(VOPL_ERR_DIGEST_NID, -152402, "no OpenSSL digest for the NID")                           \
  X(VOPL_ERR_DIGEST_INIT, -152404, "digest initialisation failed")                           \
  X(VOPL_ERR_DIGEST_UPDATE, -152405, "digest update failed")                                 \
  X(VOPL_ERR_DIGEST_FINAL, -152406, "digest finalisation failed")                            \
  X(VOPL_ERR_DIGEST_OUT_SMALL, -152407, "output capacity below the digest length")           \
  X(VOPL_ERR_P8_READ, -152701, "PKCS#8 key unreadable")                                      \
  X(VOPL_ERR_P8_PARAM, -152702, "PKCS#8 algorithm parameter not an OID")                     \
  X(VOPL_ERR_P8_NOT_SM2, -152703, "PKCS#8 key not EC on the SM2 curve")                      \
  X(VOPL_ERR_OID_TEXT, -152730, "OID not convertible to text")

// The underlying type is int, so an enumerator can be returned directly from the module's
// int-returning functions and compared with their results. For example, the -150007 that
// vopl_rsa_verifyDigest gives for a non-RSA key equals VOPL_ERR_KEY_TYPE.
enum VoplError : int {
// Each row expands to "name = code," and its text is dropped. The comma left after the last row is
// legal in an enum. The macro is undefined again right after use so that its name stays free for
// other expansions.
#define VOPL_ERROR_ENUM(name, code, text) name = code,
  // For the first row this expands to "VOPL_ERR_CERT_TIME = -150004,", and it does the same for
  // every later row. A row added to the table therefore appears here with no further edit.
  VOPL_ERROR_TABLE(VOPL_ERROR_ENUM)
#undef VOPL_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vopl_error_text(int code);
