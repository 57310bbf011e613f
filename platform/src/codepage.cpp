#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "codepage_control.h"
#include "platform/unicode.h"

namespace {

constexpr UINT kCodePageGbk = 936;
constexpr char kGbkCharset[] = "GBK";
constexpr char kUtf16Charset[] = "UTF-16LE";

// 0 until the locale has been read.
std::atomic<UINT> gAnsiCodePage{0};

std::atomic<int> gFaultCallsBefore{0};
std::atomic<DWORD> gFaultError{ERROR_SUCCESS};

UINT codePageOfCharset(const char* charset) {
  if (charset == nullptr) return CP_UTF8;
  for (const char* gbk : {"GBK", "GB2312", "CP936"})
    if (strcasecmp(charset, gbk) == 0) return kCodePageGbk;
  return CP_UTF8;
}

// newlocale resolves LC_ALL, LC_CTYPE and LANG as setlocale would, but leaves the
// process's locale (and with it printf and the ctype functions) alone.
bool readCodePage(const char* localeName, UINT& out) {
  const locale_t locale = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  out = codePageOfCharset(nl_langinfo_l(CODESET, locale));
  freelocale(locale);
  return true;
}

UINT ansiCodePage() {
  UINT cp = gAnsiCodePage.load();
  if (cp != 0) return cp;
  if (!readCodePage("", cp)) cp = CP_UTF8;  // a locale that is named but not installed
  UINT expected = 0;
  gAnsiCodePage.compare_exchange_strong(expected, cp);
  return gAnsiCodePage.load();
}

bool takeInjectedFault(DWORD& error) {
  error = gFaultError.load();
  if (error == ERROR_SUCCESS) return false;
  if (gFaultCallsBefore.fetch_sub(1) > 0) return false;
  gFaultError.store(ERROR_SUCCESS);
  return true;
}

int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in, appending to out; at a sequence that iconv refuses, appends
  // replacement and skips `step` input bytes, because iconv itself never substitutes.
  // Answers how many sequences were replaced.
  size_t convert(std::string_view in, std::string_view replacement, size_t step, std::string& out) {
    size_t replaced = 0;
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char chunk[4096];
    while (inLeft > 0) {
      char* outPtr = chunk;
      size_t outLeft = sizeof chunk;
      const size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      const int err = errno;
      out.append(chunk, static_cast<size_t>(outPtr - chunk));
      if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
      // EILSEQ, or EINVAL for a sequence cut off at the end of the input.
      out.append(replacement);
      ++replaced;
      const size_t skip = inLeft < step ? inLeft : step;
      inPtr += skip;
      inLeft -= skip;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return replaced;
  }

 private:
  iconv_t cd_;
};

std::string toUtf16LeBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::u16string fromUtf16LeBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  return text;
}

// Windows replaces what a code page cannot express: U+FFFD towards UTF-16 for each byte
// that starts no valid character. wellFormed tells whether anything was replaced.
bool decodeAnsi(UINT cp, std::string_view in, std::u16string& out, bool& wellFormed) {
  if (cp == CP_UTF8) {
    wellFormed = platform::unicode::isWellFormedUtf8(in);
    out = platform::unicode::utf8ToUtf16(in);
    return true;
  }
  Iconv cd(kUtf16Charset, kGbkCharset);
  if (!cd.ok()) return false;
  std::string bytes;
  wellFormed = cd.convert(in, std::string_view("\xFD\xFF", 2), 1, bytes) == 0;
  out = fromUtf16LeBytes(bytes);
  return true;
}

// "?" for each UTF-16 unit the code page has no character for (a surrogate pair outside
// the code page gives two).
bool encodeAnsi(UINT cp, std::u16string_view in, std::string& out) {
  if (cp == CP_UTF8) {
    out = platform::unicode::utf16ToUtf8(in);
    return true;
  }
  Iconv cd(kGbkCharset, kUtf16Charset);
  if (!cd.ok()) return false;
  cd.convert(toUtf16LeBytes(in), "?", 2, out);
  return true;
}

bool isSupportedCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

UINT resolve(UINT codePage) { return codePage == CP_ACP ? ansiCodePage() : codePage; }

template <class Unit>
int deliver(const std::basic_string<Unit>& converted, Unit* out, int outSize) {
  if (converted.size() > static_cast<size_t>(INT_MAX)) return fail(ERROR_ARITHMETIC_OVERFLOW);
  const int needed = static_cast<int>(converted.size());
  if (outSize == 0) return needed;
  if (outSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, converted.data(), converted.size() * sizeof(Unit));
  return needed;
}

}  // namespace

namespace platform::codepage_control {

bool useLocale(const char* localeName) {
  if (localeName == nullptr) {
    // Read at the next call as a new process reads it (a locale that is not installed
    // counts as UTF-8), not kept from the locale chosen before.
    gAnsiCodePage.store(0);
    return true;
  }
  UINT cp = 0;
  if (!readCodePage(localeName, cp)) return false;
  gAnsiCodePage.store(cp);
  return true;
}

void failCall(int callsBefore, DWORD error) {
  gFaultCallsBefore.store(callsBefore);
  gFaultError.store(error);
}

}  // namespace platform::codepage_control

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte,
                        LPWSTR wide, int cchWide) {
  if (multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWide < 0 ||
      (wide == nullptr && cchWide != 0))
    return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0 || !isSupportedCodePage(codePage)) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  DWORD injected;
  if (takeInjectedFault(injected)) return fail(injected);
  const size_t length = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  std::u16string converted;
  bool wellFormed = true;
  if (!decodeAnsi(resolve(codePage), std::string_view(multiByte, length), converted, wellFormed))
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!wellFormed && (flags & MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
  return deliver(converted, wide, cchWide);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (wide == nullptr || cchWide == 0 || cchWide < -1 || cbMultiByte < 0 ||
      (multiByte == nullptr && cbMultiByte != 0))
    return fail(ERROR_INVALID_PARAMETER);
  const bool defaultArgs = defaultChar != nullptr || usedDefaultChar != nullptr;
  if (codePage == CP_UTF8 && defaultArgs) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0 || !isSupportedCodePage(codePage) || defaultArgs)
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
  DWORD injected;
  if (takeInjectedFault(injected)) return fail(injected);
  const size_t length = cchWide == -1 ? std::char_traits<char16_t>::length(wide) + 1
                                      : static_cast<size_t>(cchWide);
  std::string converted;
  if (!encodeAnsi(resolve(codePage), std::u16string_view(wide, length), converted))
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  return deliver(converted, multiByte, cbMultiByte);
}

UINT GetACP() { return ansiCodePage(); }
