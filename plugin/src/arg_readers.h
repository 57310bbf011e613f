// The plug-in's argument readers: a BSTR as ANSI text or as UTF-8 data, as the methods take
// them, and the hash index of the methods that take one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oleauto.h"

namespace plugin {

// A text argument that its method reads as UTF-8: the BSTR of a COM call, or the bytes of a
// page script's string, which reach the method as they are (the marshaller has checked that
// they are UTF-8), without a round trip through UTF-16.
class Utf8Arg {
 public:
  // The interface's methods hand their BSTR on as it is.
  Utf8Arg(BSTR text) : bstr_(text) {}  // NOLINT(google-explicit-constructor)
  // bytes null: no text (a script's null or a missing argument).
  static Utf8Arg ofBytes(const char* bytes, size_t length) {
    Utf8Arg arg(nullptr);
    arg.isBytes_ = true;
    if (bytes != nullptr) arg.bytes_ = std::string_view(bytes, length);
    return arg;
  }

  bool isBytes() const { return isBytes_; }
  BSTR bstr() const { return bstr_; }
  // The script's bytes; nothing for no text.
  const std::optional<std::string_view>& bytes() const { return bytes_; }

 private:
  BSTR bstr_ = nullptr;
  bool isBytes_ = false;
  std::optional<std::string_view> bytes_;
};

// The BSTR up to its first zero unit in the ANSI code page (characters it lacks become its
// default character); nothing for a null BSTR. An empty text is a text.
std::optional<std::string> ansiText(BSTR text);
// The same, with a null BSTR read as empty: for arguments where missing and empty mean one thing.
std::string ansiOrEmpty(BSTR text);

// The text up to its first zero character as UTF-8 bytes; nothing for a missing or empty
// text or a failed conversion, with the converter's code in *code.
std::optional<std::string> utf8Data(const Utf8Arg& text, int* code);
// Every character of the text (by its length, zero characters included) as UTF-8 bytes: the
// data that is signed, hashed or verified. Nothing for a missing or empty text or a failed
// conversion, with the converter's code in *code.
std::optional<std::vector<unsigned char>> utf8Bytes(const Utf8Arg& text, int* code);

// The hash name of a method's index: 0 "SHA1", 1 "SHA256", 2 "MD5", 3 "SHA384", 4 "SHA512",
// 5 "SM3"; null for any other.
const char* hashNameOfIndex(LONG index);

}  // namespace plugin
