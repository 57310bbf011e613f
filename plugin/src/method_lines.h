// The failure lines the control's methods write into the signing log, in one table: the
// method, what failed, and the line (its numbers: see the column). The verifiers and the
// PKCS#7 content readers write the method layer's own lines.
#pragma once

#include <span>
#include <string_view>

namespace plugin {

enum class Failure {
  Body,          // the method's body or core operation; its code twice
  FromAll,       // the DN methods' selection among all certificates; the code twice
  Argument,      // an argument's conversion; the converter's code, then the method's code
  Result,        // the result text's conversion; the converter's code, then -1006
  Encode,        // the Base64 encoder; its code, then -1010
};

struct MethodLine {
  std::string_view method;
  Failure failure;
  const char* line;
};

// The line of a method's failure, or null when that failure writes none.
const char* failureLine(std::string_view method, Failure failure);

// Every row (tests compare them with the texts the methods must write).
std::span<const MethodLine> methodLines();

}  // namespace plugin
