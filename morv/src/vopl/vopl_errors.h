// Result codes of the vopl module (-150xxx to -152xxx), written once here; the enum and
// the look-up are generated from the table. Keep the rows in numeric order.
#pragma once

#define VOPL_ERROR_TABLE(X) \
  X(VOPL_ERR_PLACEHOLDER_UNUSED, -152999, "unused")

enum VoplError : int {
#define VOPL_ERROR_ENUM(name, code, text) name = code,
  VOPL_ERROR_TABLE(VOPL_ERROR_ENUM)
#undef VOPL_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vopl_error_text(int code);
