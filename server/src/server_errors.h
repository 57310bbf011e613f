// Result codes of the server's request handling, shared with the signing core's range;
// written once here with their meaning (the API reference lists every row).
#pragma once

#define SERVER_ERROR_TABLE(X)                                                                  \
  X(PTQ_ERR_BAD_ARG, -1001, "a required key is missing or empty")                             \
  X(PTQ_ERR_NO_CHOICE, -1005, "the certificate chooser closed without a choice")              \
  X(PTQ_ERR_PATH_CONVERT, -1008, "a path does not convert to the system's code page")         \
  X(PTQ_ERR_BASE64_ENCODE, -1010, "a result could not be encoded as URL-safe Base64")         \
  X(PTQ_ERR_BASE64_DECODE, -1011, "a value is not valid URL-safe Base64")                     \
  X(PTQ_ERR_REQ_NOT_POST, -1051, "the request is not a POST")                                 \
  X(PTQ_ERR_REQ_NO_HEADER_END, -1052, "the request head has no end")                          \
  X(PTQ_ERR_REQ_READ, -1053, "nothing to read from the connection yet")                       \
  X(PTQ_ERR_SERVER_CRED, -1054, "the server's TLS credential does not open")                  \
  X(PTQ_ERR_BAD_OID, -1055, "oidName is not an accepted attribute name")                      \
  X(PTQ_ERR_FILE_DIALOG, -1056, "no file was chosen in the file-open dialog")                 \
  X(PTQ_ERR_FIELD_TOO_LONG, -1057, "a result is longer than its answer field")                \
  X(PTQ_ERR_UNKNOWN_METHOD, -2036, "method is missing or names no method")                    \
  X(PTQ_ERR_HASH_KEY_MISMATCH, -3030, "the hash algorithm does not fit the key (SM3 with SM2 keys only)")

enum ServerError : int {
#define SERVER_ERROR_ENUM(name, code, text) name = code,
  SERVER_ERROR_TABLE(SERVER_ERROR_ENUM)
#undef SERVER_ERROR_ENUM
};
