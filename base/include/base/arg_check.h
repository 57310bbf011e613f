// The argument checks of a C entry point, in one vocabulary:
//
//   if (!ArgCheck(report, __func__).notNull(ctx, "ctx").positive(len, "len")) return kBadArg;
//
// Checks run in order; the first that fails is reported once, as "<operation> arg <name>
// is ..." from the caller's source file and line, and the rest are skipped. An entry point
// whose contract answers a bad argument with its code alone checks through
// ArgCheck::silent(), so that the missing report reads as meant.
#pragma once

namespace base {

// printf-like: the caller's source file name (without folders) and line, then the format
// and its arguments.
using ArgReporter = void (*)(const char* sourceFile, int line, const char* format, ...);

// The rejections and their texts, each followed by the operation's and the parameter's names.
enum class ArgFault {
  kNull,         // "%s arg %s is NULL"
  kNotPositive,  // "%s arg %s is <= 0"
  kNegative,     // "%s arg %s is < 0"
  kNullOrEmpty,  // "%s arg %s is NULL or length 0"
};

class ArgCheck {
 public:
  // The defaults take the caller's place (as __FILE__ and __LINE__ would there); builtins,
  // because the clang of the fuzz build has no std::source_location.
  ArgCheck(ArgReporter report, const char* operation, const char* sourcePath = __builtin_FILE(),
           int line = __builtin_LINE())
      : report_(report), operation_(operation), sourcePath_(sourcePath), line_(line) {}

  // Checks that report nothing.
  [[nodiscard]] static ArgCheck silent() { return ArgCheck(nullptr, nullptr, nullptr, 0); }

  template <class T>
  ArgCheck& notNull(const T* p, const char* name = nullptr) {
    return require(p != nullptr, ArgFault::kNull, name);
  }
  ArgCheck& positive(long long value, const char* name = nullptr) {
    return require(value > 0, ArgFault::kNotPositive, name);
  }
  ArgCheck& notNegative(long long value, const char* name = nullptr) {
    return require(value >= 0, ArgFault::kNegative, name);
  }
  // A text that is given and not empty.
  ArgCheck& notEmpty(const char* text, const char* name = nullptr) {
    return require(text != nullptr && text[0] != '\0', ArgFault::kNullOrEmpty, name);
  }
  // A buffer that is given and holds at least one element.
  template <class T>
  ArgCheck& notEmpty(const T* p, long long len, const char* name = nullptr) {
    return require(p != nullptr && len > 0, ArgFault::kNullOrEmpty, name);
  }
  // "%s arg %s is < %d" with the minimum.
  ArgCheck& atLeast(long long value, int minimum, const char* name = nullptr);
  // Any other condition, rejected with the fault's text.
  ArgCheck& require(bool ok, ArgFault fault, const char* name = nullptr);

  // True while every check so far has passed.
  explicit operator bool() const { return passed_; }

 private:
  // Marks the checks failed; true when the failure is to be reported.
  [[nodiscard]] bool fail();
  // The source file's name without its folders, as __FILE_NAME__ gives it.
  const char* sourceFile() const;

  ArgReporter report_;
  const char* operation_;
  const char* sourcePath_;
  int line_;
  bool passed_ = true;
};

}  // namespace base
