#include "arg_readers.h"

#include "base/owners.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "platform/codepage.h"

namespace plugin {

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

std::optional<std::string> utf8Data(BSTR text, int* code) {
  char* converted = nullptr;
  const int rc = vcore_unicodeToUtf8(text, 0, &converted);
  const base::COwned<char, vcore_free> owner(converted);
  if (code != nullptr) *code = rc;
  if (rc <= 0 || converted == nullptr || converted[0] == '\0') return std::nullopt;
  return std::string(converted);
}

std::optional<std::string> utf8Bytes(BSTR text, int* code) {
  // The BSTR's own length: a page's text may hold U+0000, and its data is every unit of it.
  const UINT units = SysStringLen(text);
  // A BSTR's byte length is 32 bits, so its units fit an int.
  if (units == 0) return utf8Data(text, code);
  char* converted = nullptr;
  const int rc = vcore_unicodeToUtf8(text, static_cast<int>(units), &converted);
  const base::COwned<char, vcore_free> owner(converted);
  if (code != nullptr) *code = rc;
  if (rc <= 0 || converted == nullptr) return std::nullopt;
  return std::string(converted, static_cast<size_t>(rc));
}

const char* hashNameOfIndex(LONG index) {
  static const char* const kNames[] = {"SHA1", "SHA256", "MD5", "SHA384", "SHA512", "SM3"};
  return index >= 0 && index < 6 ? kNames[index] : nullptr;
}

}  // namespace plugin
