// Result codes of the signing core (-1001 to -4003), written once here; the enum and the
// look-up are generated from the table. Keep the rows in numeric order.
#pragma once

#define PTQ_ACX_ERROR_TABLE(X)                                                  \
  X(PTQ_ACX_ERR_SIGN_LOG_PATH, -1038, "the registry value SignLogPath cannot be read") \
  X(PTQ_ACX_ERR_LOG_CREATE, -3009, "the signing log could not be created")

enum PtqAcxError : int {
#define PTQ_ACX_ERROR_ENUM(name, code, text) name = code,
  PTQ_ACX_ERROR_TABLE(PTQ_ACX_ERROR_ENUM)
#undef PTQ_ACX_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* ptq_acx_error_text(int code);
