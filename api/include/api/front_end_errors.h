// Result codes of the front ends' request handling (server and plug-in), written once here;
// the enum and the look-up are generated from the table. Codes the signing core already
// names are not repeated: the front ends use the core's name under their own alias below.
#pragma once

#include "ptq_acx/ptq_acx_errors.h"

#define API_FRONT_END_ERROR_TABLE(X)                                                        \
  X(PTQ_ERR_NO_CHOICE, -1005, "the certificate chooser closed without a choice")            \
  X(PTQ_ERR_PATH_CONVERT, -1008, "a path does not convert to the system's code page")       \
  X(PTQ_ERR_BASE64_DECODE, -1011, "a value is not valid URL-safe Base64")                   \
  X(PTQ_ERR_REQ_NOT_POST, -1051, "the request is not a POST")                               \
  X(PTQ_ERR_REQ_NO_HEADER_END, -1052, "the request head has no end")                        \
  X(PTQ_ERR_REQ_READ, -1053, "nothing to read from the connection yet")                     \
  X(PTQ_ERR_SERVER_CRED, -1054, "the server's TLS credential does not open")                \
  X(PTQ_ERR_BAD_OID, -1055, "oidName is not an accepted attribute name")                    \
  X(PTQ_ERR_FILE_DIALOG, -1056, "no file was chosen in the file-open dialog")               \
  X(PTQ_ERR_FIELD_TOO_LONG, -1057, "a result is longer than its answer field")              \
  X(PTQ_ERR_UNKNOWN_METHOD, -2036, "method is missing or names no method")                  \
  X(PTQ_ERR_HASH_KEY_MISMATCH, -3030, "the hash algorithm does not fit the key (SM3 with SM2 keys only)") \
  X(PTQ_ERR_TO_BSTR, -1006, "a result text does not convert to a string of the caller")     \
  X(PTQ_ERR_TO_UTF8, -1009, "a data argument is missing, empty or does not convert to UTF-8") \
  X(PTQ_ERR_PAGE_REFUSED, -4010, "the calling page is not on the allow-list of page origins") \
  X(PTQ_ERR_NESTED_CALL, -4011, "a selecting or signing call arrived while another ran")

enum FrontEndError : int {
#define API_FRONT_END_ERROR_ENUM(name, code, text) name = code,
  API_FRONT_END_ERROR_TABLE(API_FRONT_END_ERROR_ENUM)
#undef API_FRONT_END_ERROR_ENUM
  // The core's codes under the names the front ends use.
  PTQ_ERR_BAD_ARG = PTQ_ACX_ERR_ARG,
  PTQ_ERR_BASE64_ENCODE = PTQ_ACX_ERR_BASE64,
};

// The meaning of a code of this table, or nullptr for any other number (the core's codes
// have theirs in ptq_acx_error_text).
const char* api_front_end_error_text(int code);
