/*
 * Tests the platform's Windows-style MultiByteToWideChar, WideCharToMultiByte and GetACP against
 * tables of expected return values, last-error codes and converted text. Each table-driven test
 * fills the output with a sentinel and sets the last error to a marker before the call. It then
 * checks the result, the error (expected only when the result is 0), the written prefix, and that
 * nothing past that prefix changed. The ANSI code page tests choose a locale through
 * platform_testing::AnsiCodePageLocale and read GetACP while that object is alive. Tests that need
 * the GBK locale skip when it is missing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform_testing/codepage.h"
#include "support/pkcs11_fixture.h"

namespace {

// Output buffers are filled with these sentinels so a write past the reported result shows up as a
// changed unit.
constexpr char16_t kWideSentinel = 0xAAAA;
constexpr char kNarrowSentinel = '\x5A';
// Stored as the last error before each call; on success it must still be there, so the functions
// may not clear or set the error when they succeed.
constexpr DWORD kUntouched = 0xDEADBEEF;

struct ToWideCase {
  const char* why;
  UINT codePage;
  DWORD flags;
  std::string source;  // bytes; passed as null when sourceMissing
  // -1 makes the function read up to and including the terminator; -2 and below are invalid.
  int sourceLength;
  int outSize;         // 0: measure; the output is null when outMissing
  // Expected return value: the number of units needed when measuring, the number written
  // otherwise, and 0 on failure.
  int result;
  DWORD error;         // last error after a failure
  // Expected contents of the first result units of the output; empty when measuring or failing.
  std::u16string converted;
  bool sourceMissing = false;
  bool outMissing = false;
};

// Cases run with CP_UTF8 unless noted; the invalid-input rows show that flags 0 replaces bad bytes
// with U+FFFD, while MB_ERR_INVALID_CHARS refuses the whole text, even when only measuring.
const ToWideCase kToWide[] = {
    {"measure leaves the terminator out", CP_UTF8, 0, "abc", 3, 0, 3, 0, u""},
    {"length -1 counts the terminator", CP_UTF8, 0, "abc", -1, 0, 4, 0, u""},
    {"exact room", CP_UTF8, 0, "abc", 3, 3, 3, 0, u"abc"},
    {"length -1 converts the terminator", CP_UTF8, 0, "abc", -1, 4, 4, 0, std::u16string(u"abc\0", 4)},
    {"embedded zero is data", CP_UTF8, 0, std::string("a\0b", 3), 3, 8, 3, 0, std::u16string(u"a\0b", 3)},
    {"two-byte and three-byte forms", CP_UTF8, 0, "\xC3\xA9\xE4\xB8\xAD", 5, 8, 2, 0, u"\u00E9\u4E2D"},
    {"outside the BMP gives a surrogate pair", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 8, 2, 0, u"\U0001F600"},
    {"invalid byte is replaced, not refused", CP_UTF8, 0, "a\xFF" "b", 3, 8, 3, 0, u"a\uFFFDb"},
    {"cut-off sequence gives one replacement", CP_UTF8, 0, "\xE4\xB8", 2, 8, 1, 0, u"\uFFFD"},
    {"encoded surrogate is ill-formed", CP_UTF8, 0, "\xED\xA0\x80", 3, 8, 3, 0, u"\uFFFD\uFFFD\uFFFD"},
    {"overlong form is ill-formed", CP_UTF8, 0, "\xC0\xAF", 2, 8, 2, 0, u"\uFFFD\uFFFD"},
    {"output one unit short", CP_UTF8, 0, "abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, u""},
    {"terminator does not fit", CP_UTF8, 0, "abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, u""},
    {"empty source", CP_UTF8, 0, "", 0, 8, 0, ERROR_INVALID_PARAMETER, u""},
    {"source length below -1", CP_UTF8, 0, "abc", -2, 8, 0, ERROR_INVALID_PARAMETER, u""},
    {"negative output size", CP_UTF8, 0, "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, u""},
    {"missing source", CP_UTF8, 0, "", 3, 8, 0, ERROR_INVALID_PARAMETER, u"", true},
    {"missing output with a size", CP_UTF8, 0, "abc", 3, 8, 0, ERROR_INVALID_PARAMETER, u"", false, true},
    {"other flags are not served", CP_UTF8, 0x4, "abc", 3, 8, 0, ERROR_CALL_NOT_IMPLEMENTED, u""},
    {"another code page", 1252, 0, "abc", 3, 8, 0, ERROR_CALL_NOT_IMPLEMENTED, u""},
    {"strict: valid text converts", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xE4\xB8\xAD", 4, 8, 2, 0, u"a\u4E2D"},
    {"strict: U+FFFD written out is a character", CP_UTF8, MB_ERR_INVALID_CHARS, "\xEF\xBF\xBD", 3, 8, 1, 0,
     u"\uFFFD"},
    {"strict: invalid byte is refused", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", 3, 8, 0,
     ERROR_NO_UNICODE_TRANSLATION, u""},
    {"strict: refused when only measuring", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, 0, 0,
     ERROR_NO_UNICODE_TRANSLATION, u""},
    {"strict: cut-off sequence", CP_UTF8, MB_ERR_INVALID_CHARS, "\xE4\xB8", 2, 8, 0, ERROR_NO_UNICODE_TRANSLATION,
     u""},
    {"strict: encoded surrogate", CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", 3, 8, 0,
     ERROR_NO_UNICODE_TRANSLATION, u""},
    {"strict: overlong form", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, 8, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
};

TEST(MultiByteToWideChar, BehavesAsWindowsWithFlagsZero) {
  for (const auto& c : kToWide) {
    SCOPED_TRACE(c.why);
    // Sixteen units, twice the largest outSize in the table, so the tail beyond the requested size
    // is always checked for sentinels.
    std::vector<char16_t> out(16, kWideSentinel);
    SetLastError(kUntouched);
    // When outMissing is set, a null output is paired with a nonzero size, which must be rejected
    // rather than treated as measuring.
    const int result = MultiByteToWideChar(c.codePage, c.flags, c.sourceMissing ? nullptr : c.source.data(),
                                           c.sourceLength, c.outMissing ? nullptr : out.data(), c.outSize);
    EXPECT_EQ(c.result, result);
    // Because SetLastError ran just before the call, this proves the error is left alone on
    // success and set exactly to the table's code on failure.
    EXPECT_EQ(c.result == 0 ? c.error : kUntouched, GetLastError());
    // Measuring or failing counts as writing nothing: for "abc" with outSize 0 the result is 3,
    // but written is 0 and all 16 units must stay sentinel; with length -1 and outSize 4 the
    // result is 4 and the terminator is compared too.
    const size_t written = c.outSize > 0 && result > 0 ? static_cast<size_t>(result) : 0;
    EXPECT_EQ(c.converted, std::u16string(out.data(), written));
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(kWideSentinel, out[i]) << "unit " << i;
  }
}

struct ToNarrowCase {
  const char* why;
  UINT codePage;
  DWORD flags;
  std::u16string source;
  int sourceLength;
  int outSize;
  int result;
  DWORD error;
  std::string converted;
  // Passes "?" as the default character and a flag pointer; with CP_UTF8 that combination must be
  // refused.
  bool withDefaultChar = false;
};

// The lone-surrogate rows expect UTF-8 U+FFFD in place of the bad unit, so "a", a high surrogate
// and "b" take 5 bytes.
const ToNarrowCase kToNarrow[] = {
    {"measure leaves the terminator out", CP_UTF8, 0, u"abc", 3, 0, 3, 0, ""},
    {"length -1 counts the terminator", CP_UTF8, 0, u"abc", -1, 0, 4, 0, ""},
    {"length -1 converts the terminator", CP_UTF8, 0, u"abc", -1, 4, 4, 0, std::string("abc\0", 4)},
    {"three-byte form", CP_UTF8, 0, u"\u4E2D", 1, 8, 3, 0, "\xE4\xB8\xAD"},
    {"surrogate pair gives one four-byte form", CP_UTF8, 0, u"\U0001F600", 2, 8, 4, 0, "\xF0\x9F\x98\x80"},
    {"lone high surrogate is replaced", CP_UTF8, 0, u"a\xD800" u"b", 3, 8, 5, 0, "a\xEF\xBF\xBD" "b"},
    {"lone low surrogate is replaced", CP_UTF8, 0, u"\xDC00", 1, 8, 3, 0, "\xEF\xBF\xBD"},
    {"output one byte short", CP_UTF8, 0, u"\u4E2D", 1, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
    {"empty source", CP_UTF8, 0, u"", 0, 8, 0, ERROR_INVALID_PARAMETER, ""},
    {"source length below -1", CP_UTF8, 0, u"abc", -5, 8, 0, ERROR_INVALID_PARAMETER, ""},
    {"default character with UTF-8", CP_UTF8, 0, u"abc", 3, 8, 0, ERROR_INVALID_PARAMETER, "", true},
    {"flags are not served", CP_UTF8, 0x400, u"abc", 3, 8, 0, ERROR_CALL_NOT_IMPLEMENTED, ""},
    {"another code page", 437, 0, u"abc", 3, 8, 0, ERROR_CALL_NOT_IMPLEMENTED, ""},
};

TEST(WideCharToMultiByte, BehavesAsWindowsWithFlagsZero) {
  for (const auto& c : kToNarrow) {
    SCOPED_TRACE(c.why);
    std::vector<char> out(16, kNarrowSentinel);
    BOOL usedDefault = FALSE;
    SetLastError(kUntouched);
    // The source is never null here; null pointers and a negative output size are covered by the
    // next test.
    const int result = WideCharToMultiByte(c.codePage, c.flags, c.source.data(), c.sourceLength, out.data(),
                                           c.outSize, c.withDefaultChar ? "?" : nullptr,
                                           c.withDefaultChar ? &usedDefault : nullptr);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.result == 0 ? c.error : kUntouched, GetLastError());
    const size_t written = c.outSize > 0 && result > 0 ? static_cast<size_t>(result) : 0;
    EXPECT_EQ(c.converted, std::string(out.data(), written));
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(kNarrowSentinel, out[i]) << "byte " << i;
  }
}

// Three calls, each resetting the marker first so each error code is checked for that call alone.
TEST(WideCharToMultiByte, MissingArgumentsAreInvalidParameters) {
  char out[8];
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, out, 8, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, nullptr, 8, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, out, -1, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Measures with a null output first, then converts into a string of exactly that size; EXPECT_EQ
// checks that both calls agree.
std::u16string acpToWide(const std::string& bytes) {
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(n, MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n));
  return out;
}

// Same measure-then-convert pattern as acpToWide, in the other direction.
std::string wideToAcp(const std::u16string& text) {
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(n, WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                                   nullptr, nullptr));
  return out;
}

TEST(AnsiCodePage, FollowsTheLocaleNamedByTheEnvironment) {
  // The value is copied at once because later setenv calls may change the storage getenv returned.
  const char* previous = std::getenv("LC_ALL");
  const std::string saved = previous ? previous : "";
  setenv("LC_ALL", "zh_CN.GBK", 1);
  {
    // Each locale object sits in its own block so it is gone before LC_ALL is changed again.
    platform_testing::AnsiCodePageLocale fromEnvironment("");
    if (!fromEnvironment.available()) GTEST_SKIP() << "locale zh_CN.GBK is not installed";
    EXPECT_EQ(936u, GetACP());
  }
  setenv("LC_ALL", "C", 1);
  {
    platform_testing::AnsiCodePageLocale fromEnvironment("");
    ASSERT_TRUE(fromEnvironment.available());
    // With LC_ALL set to C, GetACP must report UTF-8, not a single-byte code page.
    EXPECT_EQ(CP_UTF8, GetACP()) << "the plain C locale counts as UTF-8";
  }
  // Puts LC_ALL back as it was, removing it when it had not been set.
  if (previous) setenv("LC_ALL", saved.c_str(), 1); else unsetenv("LC_ALL");
}

// The end of a chosen locale kept its code page where the environment named a locale that
// is not installed, so a later case converted as GBK.
TEST(AnsiCodePage, AfterAChosenLocaleAnUninstalledOneInTheEnvironmentReadsAsUtf8) {
  const testing_support::ScopedEnv lcAll("LC_ALL", "xx_NOWHERE.UTF-8");
  {
    platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
    ASSERT_TRUE(gbk.available());
    EXPECT_EQ(936u, GetACP());
  }
  // Once gbk goes out of scope, GetACP must return to UTF-8 even though LC_ALL still names a
  // locale the system lacks.
  EXPECT_EQ(CP_UTF8, GetACP());
}

TEST(AnsiCodePage, Utf8LocaleConvertsAsUtf8) {
  platform_testing::AnsiCodePageLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.available());
  EXPECT_EQ(CP_UTF8, GetACP());
  EXPECT_EQ(u"\u4E2D\u6587", acpToWide("\xE4\xB8\xAD\xE6\x96\x87"));
  // A lone 0xD6 is not valid UTF-8 under this locale, so it becomes U+FFFD instead of being read
  // as a GBK lead byte.
  EXPECT_EQ(u"a\uFFFD", acpToWide("a\xD6"));
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87", wideToAcp(u"\u4E2D\u6587"));
}

TEST(AnsiCodePage, GbkLocaleConvertsAsCodePage936) {
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  if (!gbk.available()) GTEST_SKIP() << "locale zh_CN.GBK is not installed";
  EXPECT_EQ(936u, GetACP());
  struct Case { const char* why; std::string gbk; std::u16string wide; };
  const Case decode[] = {
      {"two double-byte characters", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
      {"ASCII passes through", "abc", u"abc"},
      {"0x80 is the euro sign in 936", "\x80", u"\u20AC"},
      {"lead byte cut off at the end", "a\x81", u"a\uFFFD"},
      {"lead byte before a byte that cannot trail", "\x81\x20z", u"\uFFFD z"},
      {"0xFF starts no character", "\xFF" "b", u"\uFFFDb"},
  };
  // Each text is decoded twice: leniently through acpToWide, then strictly into an 8-unit buffer.
  for (const auto& c : decode) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.wide, acpToWide(c.gbk));
    // With MB_ERR_INVALID_CHARS a text that needed a replacement is refused.
    char16_t out[8] = {};
    SetLastError(kUntouched);
    const int strict = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c.gbk.data(), static_cast<int>(c.gbk.size()),
                                           out, 8);
    const bool replaced = c.wide.find(u'\uFFFD') != std::u16string::npos;
    // The strict call fails only when the lenient decoding needed U+FFFD; for example, "a\x81"
    // decodes to "a" plus U+FFFD, so the strict call returns 0 with ERROR_NO_UNICODE_TRANSLATION,
    // while "abc" returns 3 and leaves the marker.
    EXPECT_EQ(replaced ? 0 : static_cast<int>(c.wide.size()), strict);
    EXPECT_EQ(replaced ? ERROR_NO_UNICODE_TRANSLATION : kUntouched, GetLastError());
  }
  // Characters with no GBK form become '?', one per UTF-16 unit, so a surrogate pair outside the
  // BMP yields two question marks.
  const Case encode[] = {
      {"two double-byte characters", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
      {"Thai has no GBK form", "a?b", u"a\u0E01b"},
      {"lone surrogate", "?", u"\xD800"},
      {"each unit of a pair outside GBK", "??", u"\U0001F600"},
  };
  for (const auto& c : encode) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.gbk, wideToAcp(c.wide));
  }
  // CP_UTF8 stays UTF-8 whatever the locale.
  char out[8] = {};
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u4E2D", 1, out, 8, nullptr, nullptr));
  // out was zeroed and only 3 of its 8 bytes were written, so std::string(out) stops at the fourth
  // byte.
  EXPECT_EQ("\xE4\xB8\xAD", std::string(out));
}

TEST(AnsiCodePage, GbkTooSmallOutputWritesNothing) {
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  if (!gbk.available()) GTEST_SKIP() << "locale zh_CN.GBK is not installed";
  char out[4] = {'x', 'x', 'x', 'x'};
  SetLastError(kUntouched);
  // The two characters need 4 GBK bytes but only 3 are offered, so the call fails and, as the next
  // check shows, writes none of the bytes that would have fit.
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"\u4E2D\u6587", 2, out, 3, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(std::string(4, 'x'), std::string(out, 4));
  SetLastError(kUntouched);
  // Under CP_ACP, a default character is reported as not implemented, whereas with CP_UTF8 it is
  // an invalid parameter.
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"a", 1, out, 4, "?", nullptr));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
}

}  // namespace
