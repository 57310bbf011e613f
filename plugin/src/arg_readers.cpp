#include "arg_readers.h"

#include "base/owners.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "platform/codepage.h"

namespace plugin {
namespace {

std::optional<std::string> utf8OfWide(const WCHAR* text, int* code) {
  char* converted = nullptr;
  const int rc = vcore_unicodeToUtf8(text, 0, &converted);
  const base::COwned<char, vcore_free> owner(converted);
  if (code != nullptr) *code = rc;
  if (rc <= 0 || converted == nullptr || converted[0] == '\0') return std::nullopt;
  return std::string(converted);
}

// A script's text that is missing or empty: the converter's failure on the BSTR that the COM
// road would have made of it, so that both roads answer and log alike.
void refuseAsConverterDoes(const std::optional<std::string_view>& bytes, int* code) {
  static constexpr WCHAR kEmpty[] = u"";
  (void)utf8OfWide(bytes ? kEmpty : nullptr, code);
}

std::vector<unsigned char> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::optional<std::string> ansiText(BSTR text) {
  if (text == nullptr) return std::nullopt;
  if (text[0] == 0) return std::string();
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), needed, nullptr, nullptr) <= 0) return std::string();
  out.resize(static_cast<size_t>(needed) - 1);  // the terminator
  return out;
}

std::string ansiOrEmpty(BSTR text) { return ansiText(text).value_or(std::string()); }

std::optional<std::string> utf8Data(const Utf8Arg& text, int* code) {
  if (!text.isBytes()) return utf8OfWide(text.bstr(), code);
  const auto& bytes = text.bytes();
  // In UTF-8 a zero byte is U+0000 and nothing else.
  const std::string_view upToZero = bytes ? bytes->substr(0, bytes->find('\0')) : std::string_view();
  if (upToZero.empty()) {
    refuseAsConverterDoes(bytes, code);
    return std::nullopt;
  }
  if (code != nullptr) *code = static_cast<int>(upToZero.size());
  return std::string(upToZero);
}

std::optional<std::vector<unsigned char>> utf8Bytes(const Utf8Arg& text, int* code) {
  if (text.isBytes()) {
    const auto& bytes = text.bytes();
    if (!bytes || bytes->empty()) {
      refuseAsConverterDoes(bytes, code);
      return std::nullopt;
    }
    if (code != nullptr) *code = static_cast<int>(bytes->size());
    return bytesOf(*bytes);
  }
  // The BSTR's own length: a page's text may hold U+0000, and its data is every unit of it.
  const BSTR bstr = text.bstr();
  const UINT units = SysStringLen(bstr);
  if (units == 0) {
    auto data = utf8OfWide(bstr, code);
    if (!data) return std::nullopt;
    return bytesOf(*data);
  }
  // A BSTR's byte length is 32 bits, so its units fit an int.
  char* converted = nullptr;
  const int rc = vcore_unicodeToUtf8(bstr, static_cast<int>(units), &converted);
  const base::COwned<char, vcore_free> owner(converted);
  if (code != nullptr) *code = rc;
  if (rc <= 0 || converted == nullptr) return std::nullopt;
  return bytesOf(std::string_view(converted, static_cast<size_t>(rc)));
}

const char* hashNameOfIndex(LONG index) {
  static const char* const kNames[] = {"SHA1", "SHA256", "MD5", "SHA384", "SHA512", "SM3"};
  return index >= 0 && index < 6 ? kNames[index] : nullptr;
}

}  // namespace plugin
