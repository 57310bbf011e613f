// The failure lines the methods of both front ends write into the signing log, as the
// method list gives them: the method, what failed, and the line (its numbers: see the
// column). The verifiers and the PKCS#7 content readers write the method layer's own lines.
// Also the field methods' output sizes per front end.
#pragma once

#include <span>
#include <string_view>

#include "api/method_list.h"

namespace api {

enum class Failure {
  Body,          // the method's body or core operation; its code twice
  FromAll,       // the DN methods' selection among all certificates; the code twice
  Argument,      // an argument's conversion; the converter's code, then the method's code
  Result,        // the result text's conversion; the converter's code, then -1006
  Encode,        // the Base64 encoder; its code, then -1010
  ServerBody,    // the server's own line for Body, where it differs from the control's
};

struct MethodLine {
  std::string_view method;
  Failure failure;
  const char* line;
};

namespace detail {

// The list's names, so that a line keyed by a misspelt method does not compile.
enum class Method {
#define VYR_NAME(X, name, ...) name,
  VYR_METHODS(VYR_NAME, )
#undef VYR_NAME
};

constexpr std::string_view named(Method, std::string_view name) { return name; }

inline constexpr MethodLine kLines[] = {
#define VYR_LINE(method, failure, line) {named(Method::method, #method), Failure::failure, line},
    VYR_FAILURE_LINES(VYR_LINE)
#undef VYR_LINE
};

struct OutputSizes {
  std::string_view method;
  int control;
  int server;
};

inline constexpr OutputSizes kOutputSizes[] = {
#define VYR_SIZE(method, control, server) {named(Method::method, #method), control, server},
    VYR_OUTPUT_SIZES(VYR_SIZE)
#undef VYR_SIZE
};

}  // namespace detail

enum class FrontEnd { Control, Server };

// The front end's buffer for a field method's text, in bytes; naming a method the list gives
// no size does not compile.
consteval int outputSize(std::string_view method, FrontEnd frontEnd) {
  for (const detail::OutputSizes& row : detail::kOutputSizes)
    if (row.method == method) return frontEnd == FrontEnd::Control ? row.control : row.server;
  throw "the method list gives no output size for this method";
}

// The line of a method's failure, or null when that failure writes none.
const char* failureLine(std::string_view method, Failure failure);

// The same for a method and failure known when compiling; naming a line the list does not
// hold does not compile.
consteval const char* lineOf(std::string_view method, Failure failure) {
  for (const MethodLine& row : detail::kLines)
    if (row.method == method && row.failure == failure) return row.line;
  throw "the method list holds no such failure line";
}

// Every row (tests compare them with the texts the methods must write).
std::span<const MethodLine> methodLines();

}  // namespace api
