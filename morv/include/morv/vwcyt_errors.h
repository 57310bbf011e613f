// Result codes of the vwcyt module (-260xxx), written once here; the enum and the look-up
// are generated from the table. Keep the rows in numeric order.
#pragma once

// Each row lists the enum name, the code's value and its message, and any three-argument macro can
// expand the whole table. A new code therefore needs only this one row. The enum below uses the
// first two columns, and vwcyt_error_text's look-up is built from the same table.
#define VWCYT_ERROR_TABLE(X)                                                                      \
  X(VWCYT_ERR_CREATE_HASH, -260003, "CryptCreateHash failed")                                     \
  X(VWCYT_ERR_HASH_DATA, -260004, "CryptHashData failed")                                         \
  X(VWCYT_ERR_GET_HASH_PARAM, -260005, "CryptGetHashParam failed")                                \
  X(VWCYT_ERR_SET_HASH_PARAM, -260006, "CryptSetHashParam failed")                                \
  X(VWCYT_ERR_HASH_LENGTH, -260007, "hash length differs from the algorithm's hash size")         \
  X(VWCYT_ERR_OPEN_CSP, -260016, "the CSP or the stored key container cannot be opened")          \
  X(VWCYT_ERR_ENUM_CONTAINERS, -260017, "container enumeration failed before its end")            \
  X(VWCYT_ERR_NO_USER_KEY, -260018, "the container has neither a signature nor an exchange key")  \
  X(VWCYT_ERR_SN_NO_INFO, -260021, "certificate without certificate information (serial)")        \
  X(VWCYT_ERR_DN_NO_INFO, -260022, "certificate without certificate information (name)")         \
  X(VWCYT_ERR_VALIDITY_TIME, -260023, "converting a validity time failed")                        \
  X(VWCYT_ERR_KEY_TYPE, -260026, "key algorithm neither RSA nor SM2")                             \
  X(VWCYT_ERR_NO_PROPERTY_ID, -260027, "no own property id left")                                 \
  X(VWCYT_ERR_SET_PROPERTY, -260028, "writing a context property failed")                         \
  X(VWCYT_ERR_GET_PROPERTY, -260029, "reading a context property failed")                         \
  X(VWCYT_ERR_EMPTY_NAME, -260031, "the name is empty")                                           \
  X(VWCYT_ERR_NAME_ZERO, -260032, "a value of the name holds a zero character")                    \
  X(VWCYT_ERR_NOT_YET_VALID, -260034, "certificate not yet valid")                                \
  X(VWCYT_ERR_EXPIRED, -260035, "certificate expired")                                            \
  X(VWCYT_ERR_ACQUIRE_CONTEXT, -260042, "no provider context could be acquired")                  \
  X(VWCYT_ERR_NO_PRIVATE_KEY, -260043, "no private key is linked to the certificate")             \
  X(VWCYT_ERR_PROVIDER_NAME, -260045, "reading the provider name failed")                         \
  X(VWCYT_ERR_CTX_UNBOUND, -260101, "signing context without certificate or provider")            \
  X(VWCYT_ERR_SIGN_HASH, -260102, "CryptSignHashW failed")

// The underlying type is int, the same as the results the module's functions return, so a result
// compares directly with these names.
enum VwcytError : int {
// Each row becomes "name = code," and the message column is dropped. The comma after the last
// enumerator is allowed in C++.
#define VWCYT_ERROR_ENUM(name, code, text) name = code,
  // Passing the helper macro to the table emits every enumerator in row order. The #undef that
  // follows frees the helper's name for later expansions.
  VWCYT_ERROR_TABLE(VWCYT_ERROR_ENUM)
#undef VWCYT_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vwcyt_error_text(int code);
