// Result codes of the vasn1 module (-210xxx), written once here; the enum and the look-up
// are generated from the table. Keep the rows in numeric order.
#pragma once

#define VASN1_ERROR_TABLE(X)                                                              \
  X(VASN1_ERR_NOT_CONSTRUCTED, -210002, "not a constructed element")                      \
  X(VASN1_ERR_LENGTH, -210003, "bad or oversized length, or an element runs past the input") \
  X(VASN1_ERR_CERT, -210011, "certificate text or structure not usable, or key type or usage not recognised") \
  X(VASN1_ERR_P7_BUILD, -210021, "no template for the digest, or the SignerInfo does not build")

enum Vasn1Error : int {
#define VASN1_ERROR_ENUM(name, code, text) name = code,
  VASN1_ERROR_TABLE(VASN1_ERROR_ENUM)
#undef VASN1_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vasn1_error_text(int code);
