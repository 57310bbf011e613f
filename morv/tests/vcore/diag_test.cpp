/*
 * Checks the library's diagnostic output through a DiagnosticsRecorder, which installs a log
 * callback and collects each message it receives as one line. Every diagnostic gets a "(source
 * line)" prefix, is cut to a fixed length, and has its text arguments escaped so that a value
 * cannot start a line of its own, while numeric conversions must match vsnprintf exactly.
 * Win32-style errors are logged as the last error code followed by the failing call's name. With
 * no callback installed, messages are dropped rather than queued. Further tests cover
 * vcore_str_format's unbounded result, the error-code table, the zero-filling allocator, and the
 * exit on exhausted memory that both vcore_malloc and the C++ new-handler reach.
 */
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_support.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"

using testing_support::DiagnosticsRecorder;

TEST(Diagnostics, DroppedWithoutCallback) {
  DiagnosticsRecorder recorder;
  // The recorder's own callback, kept so that it can be put back after the stretch with no
  // callback.
  const vcore_log_callback recording = vcore_log_getCallback();
  // From here on, the printf and the Win32 error below have nowhere to go.
  vcore_log_setCallback(nullptr);
  vcore_log_printf("vcore_misc_win", 31, "dropped");
  // SetLastError supplies the code that vcore_log_win32Error reads, so this call would produce a
  // line if any callback were set.
  SetLastError(87);
  vcore_log_win32Error("MultiByteToWideChar", "vcore_misc_win", 40);
  // Neither reaches a callback installed afterwards, nor one installed before.
  vcore_log_setCallback(recording);
  // Only this line reaches the recorder, which shows that the two earlier messages were not held
  // back for later delivery.
  vcore_log_printf("vcore_misc_win", 32, "kept");
  EXPECT_EQ(std::vector<std::string>{"(vcore_misc_win 32)kept"}, recorder.lines());
}

// The prefix is the source and the line number in parentheses, with no space before the message:
// ("vcore_misc_win", 31, "x") gives "(vcore_misc_win 31)x".
TEST(Diagnostics, PrefixesSourceAndLine) {
  DiagnosticsRecorder recorder;
  vcore_log_printf("vcore_misc_win", 31, "x");
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ("(vcore_misc_win 31)x", recorder.lines()[0]);
}

// The delivered line, prefix included, is 8190 characters, so of the 10000 m's only 8185 follow
// the five-character "(f 1)".
TEST(Diagnostics, LongMessageIsCutTo8190Characters) {
  DiagnosticsRecorder recorder;
  const std::string message(10000, 'm');
  vcore_log_printf("f", 1, "%s", message.c_str());
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ(8190u, recorder.lines()[0].size());
  EXPECT_EQ(0u, recorder.lines()[0].find("(f 1)mmm"));
}

namespace {

std::string asPrintfMakesIt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Builds the reference text by passing the same format and arguments through vsnprintf into a
// zeroed 512-byte buffer; longer results would be truncated, and every case below fits.
std::string asPrintfMakesIt(const char* format, ...) {
  char text[512] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// Only text arguments are escaped: every other conversion reads as printf writes it.
#define EXPECT_AS_PRINTF(format, ...)                                              \
  do {                                                                             \
    DiagnosticsRecorder recorder;                                                  \
    vcore_log_printf("f", 1, format, __VA_ARGS__);                                 \
    ASSERT_EQ(1u, recorder.lines().size());                                        \
    EXPECT_EQ("(f 1)" + asPrintfMakesIt(format, __VA_ARGS__), recorder.lines()[0]); \
  } while (0)

// Covers the d, i, u, x, X and o conversions, the length modifiers hh, h, l, ll, z, j and t, the
// flags +, -, 0, space, # and ', widths and precisions taken from arguments, floating forms, %p,
// %c and %%.
TEST(Diagnostics, NumbersReadAsPrintfWritesThem) {
  EXPECT_AS_PRINTF("%d %i %u %x %X %o", -7, 42, 3000000000u, 255u, 0xBEEFu, 8u);
  EXPECT_AS_PRINTF("%s %8lX", "C_Sign", 0x101ul);
  EXPECT_AS_PRINTF("%8x|%-8x|%08x|%#x", 0x1Fu, 0x1Fu, 0x1Fu, 0x1Fu);
  EXPECT_AS_PRINTF("%zu %zd %lu %ld %llu %lld", size_t{1} << 40, ssize_t{-5}, 7ul, -7l, ~0ull, -1ll);
  // Each narrowing modifier must wrap as printf does: %hhd of 300 prints 44, %hd of 70000 prints
  // 4464, and %hhu of 257 prints 1.
  EXPECT_AS_PRINTF("%hhd %hd %hhu %jd %td %tu", 300, 70000, 257, intmax_t{-9}, ptrdiff_t{-3}, size_t{3});
  EXPECT_AS_PRINTF("%+05d %-5d| % d %'d", 42, 42, 42, 1234567);
  // Each star reads an int before the value: "%*.*d" with 8, 5 and 4 gives width 8 and precision
  // 5, printing "   00004".
  EXPECT_AS_PRINTF("%*d|%-*d|%.*d|%*.*d", 6, 1, 6, 2, 4, 3, 8, 5, 4);
  // A negative width taken from an argument means left alignment at width 6, so the 1 is followed
  // by five spaces before the bar.
  EXPECT_AS_PRINTF("%*d|", -6, 1);
  EXPECT_AS_PRINTF("%f %.2f %e %G %a %10.3Lf", 1.5, 2.345, 1e-9, 1e20, 0.5, 3.25L);
  // %p of a null pointer prints whatever glibc's vsnprintf prints, and the log must agree with it.
  EXPECT_AS_PRINTF("%p %c%c %d%%", static_cast<void*>(nullptr), 'o', 'k', 100);
}

// A value from outside cannot end a diagnostic's line and write a line of its own, while
// the line ends of the library's own format stay.
TEST(Diagnostics, TextArgumentsAreEscaped) {
  // Each case pairs a captureless lambda, converted to a plain function pointer, with the exact
  // line it must produce; why labels the case in failure traces. The expected lines show the
  // escapes: \n, \r and \t become backslash letters, a backslash is doubled, ESC, C1 controls and
  // bytes that are not valid UTF-8 become uppercase \xHH, and well-formed multibyte UTF-8 passes
  // through unchanged.
  const struct {
    const char* why;
    void (*log)();
    const char* expected;
  } cases[] = {
      {"an algorithm name with a forged line",
       [] { vcore_log_printf("f", 1, "%s unknown algorithm name %.64s", "vcore_alg_name2Kid", "ALL\n[1] [ERR] forged"); },
       "(f 1)vcore_alg_name2Kid unknown algorithm name ALL\\n[1] [ERR] forged"},
      {"a carriage return, a tab, an escape and a backslash",
       [] { vcore_log_printf("f", 1, "%s", "a\rb\tc\x1b[2Jd\\e"); }, "(f 1)a\\rb\\tc\\x1B[2Jd\\\\e"},
      {"the format's own line ends stay",
       [] { vcore_log_printf("f", 1, "\nOPENSSL ERROR: [%d] %s\n", 5, "bad\nthing"); },
       "(f 1)\nOPENSSL ERROR: [5] bad\\nthing\n"},
      {"a precision cuts the value before it is escaped",
       [] { vcore_log_printf("f", 1, "%.3s|%.*s", "a\nbcd", 2, "\n\nx"); }, "(f 1)a\\nb|\\n\\n"},
      {"a width pads the escaped value", [] { vcore_log_printf("f", 1, "%-6s|%5s|%*s", "a\r", "\t", 4, "x"); },
       "(f 1)a\\r   |   \\t|   x"},
      {"a character", [] { vcore_log_printf("f", 1, "[%c%c]", '\n', 'z'); }, "(f 1)[\\nz]"},
      {"a wide text", [] { vcore_log_printf("f", 1, "%ls", L"w\nx"); }, "(f 1)w\\nx"},
      {"C1 controls and bytes that are not UTF-8",
       [] { vcore_log_printf("f", 1, "%s|%c", "RSA\xC2\x9B" "2J\xFF\x9B\xED\xA0\x80", '\x9B'); },
       "(f 1)RSA\\xC2\\x9B2J\\xFF\\x9B\\xED\\xA0\\x80|\\x9B"},
      {"a Chinese name stays readable", [] { vcore_log_printf("f", 1, "name %s", "张三"); }, "(f 1)name 张三"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh recorder for each case, so that the single line checked belongs to this call alone.
    DiagnosticsRecorder recorder;
    c.log();
    ASSERT_EQ(1u, recorder.lines().size());
    EXPECT_EQ(c.expected, recorder.lines()[0]);
  }
}

// Escaping comes before the cut: 10000 line feeds become 20000 characters of backslash-n pairs, so
// the line fills the 8190-character limit, the 7 is lost, and no raw line feed is left.
TEST(Diagnostics, EscapedMessageIsCutTo8190Characters) {
  DiagnosticsRecorder recorder;
  const std::string breaks(10000, '\n');
  vcore_log_printf("f", 1, "%s%d", breaks.c_str(), 7);
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ(8190u, recorder.lines()[0].size());
  EXPECT_EQ(0u, recorder.lines()[0].find("(f 1)\\n\\n"));
  EXPECT_EQ(std::string::npos, recorder.lines()[0].find('\n'));
}

// A message cut at its limit in the middle of a character left bytes that are not UTF-8.
TEST(Diagnostics, ACutMessageKeepsWholeCharacters) {
  DiagnosticsRecorder recorder;
  std::string names;
  // In a UTF-8 source each 张 is three bytes, so 4000 of them make 12000 bytes.
  for (int i = 0; i < 4000; ++i) names += "张";
  vcore_log_printf("f", 1, "%s", names.c_str());
  ASSERT_EQ(1u, recorder.lines().size());
  const std::string& line = recorder.lines()[0];
  // After the five-byte prefix there is room for 8185 bytes, which is 2728 whole characters and
  // one byte to spare. The bounds allow the cut to drop up to two bytes so that the line ends on a
  // character boundary.
  EXPECT_LE(line.size(), 8190u);
  EXPECT_GE(line.size(), 8188u);
  EXPECT_TRUE(testing_support::isUtf8(line));
}

TEST(Diagnostics, Win32ErrorNamesCodeAndCall) {
  DiagnosticsRecorder recorder;
  SetLastError(87);
  vcore_log_win32Error("MultiByteToWideChar", "vcore_misc_win", 40);
  ASSERT_EQ(1u, recorder.lines().size());
  // The line is the prefix, a space, the code in decimal, a comma and a space, then the call's
  // name.
  EXPECT_EQ("(vcore_misc_win 40) 87, MultiByteToWideChar", recorder.lines()[0]);
  // The code is printed as a signed int: CryptoAPI's NTE_* codes read negative.
  SetLastError(0x80090008);
  vcore_log_win32Error("CryptCreateHash", "vcore_misc_win", 41);
  ASSERT_EQ(2u, recorder.lines().size());
  // 0x80090008 is 2148073480; taken as a signed 32-bit int it becomes 2148073480 − 2^32 =
  // −2146893816.
  EXPECT_EQ("(vcore_misc_win 41) -2146893816, CryptCreateHash", recorder.lines()[1]);
}

// The Win32 error line has a lower cap than vcore_log_printf: a 3000-character call name yields
// exactly 2046 characters.
TEST(Diagnostics, Win32ErrorIsCutTo2046Characters) {
  DiagnosticsRecorder recorder;
  const std::string call(3000, 'c');
  vcore_log_win32Error(call.c_str(), "f", 1);
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ(2046u, recorder.lines()[0].size());
}

TEST(Diagnostics, FormatReturnsTheWholeText) {
  // The lengths sit around the 2046 and 2047 boundary and far past it, showing that
  // vcore_str_format is not bound by the diagnostics' caps. The empty case checks that an empty
  // result still comes back as a string and not as null. Each result is freed with vcore_free.
  for (size_t length : {0u, 2046u, 2047u, 5000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'z');
    char* text = vcore_str_format("%s", body.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(body, text);
    vcore_free(text);
  }
}

TEST(ErrorTable, KnowsItsCodes) {
  EXPECT_STREQ("bad argument", vcore_error_text(VCORE_ERR_ARG));
  // Pins the numeric value of the constant as well as its name.
  EXPECT_EQ(-110004, VCORE_ERR_BASE64_CHAR);
  // For a code the table does not hold, vcore_error_text returns null rather than a generic text.
  EXPECT_EQ(nullptr, vcore_error_text(12345));
}

TEST(Memory, BlocksAreZeroed) {
  auto* block = static_cast<unsigned char*>(vcore_malloc(4096));
  // Every one of the 4096 bytes must be zero straight after allocation; vcore_free must also
  // accept null.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(0, block[i]);
  vcore_free(block);
  vcore_free(nullptr);
}

TEST(MemoryDeathTest, ExhaustionEndsWithCode111) {
  // EXPECT_EXIT runs the statement in a child process, so the exit ends only the child. A request
  // of 2^62 bytes is far beyond what a process can obtain.
  EXPECT_EXIT(vcore_malloc(static_cast<size_t>(1) << 62), ::testing::ExitedWithCode(111), "");
  // C++ allocation failures reach the same exit through the new-handler.
  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(nullptr, handler);
  EXPECT_EXIT(handler(), ::testing::ExitedWithCode(111), "");
}
