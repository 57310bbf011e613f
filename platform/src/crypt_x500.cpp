// CertNameToStrW in CryptoAPI's X.500 form.
#include <string>
#include <string_view>

#include "capi_call.h"
#include "crypt_der.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"

namespace platform::capi {
namespace {

// Pairs an attribute's dotted object identifier with the key name written before its value.
struct X500Key {
  std::string_view oid;
  std::u16string_view key;
};

// CryptoAPI's key names; other attributes are written "OID." and their dotted id.
constexpr X500Key kKeys[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.7", u"L"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"2.5.4.6", u"C"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.12", u"T"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
};

// ASN.1 universal tags of the string types valueText decodes. Any other tag is written in hex.
enum : uint8_t {
  kOctetString = 0x04,
  kUtf8String = 0x0C,
  kNumericString = 0x12,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kIa5String = 0x16,
  kVisibleString = 0x1A,
  kUniversalString = 0x1C,
  kBmpString = 0x1E,
};

std::u16string keyOf(const std::string& oid) {
  for (const auto& k : kKeys)
    if (k.oid == oid) return std::u16string(k.key);
  return u"OID." + unicode::utf8ToUtf16(oid);
}

// A "#" followed by two upper-case digits per byte: {0x04, 0x01} gives "#0401".
std::u16string hexOf(Bytes bytes) {
  static const char16_t* digits = u"0123456789ABCDEF";
  std::u16string out = u"#";
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each byte becomes the code unit of the same value, so 0xE9 becomes U+00E9.
std::u16string latin1(Bytes bytes) { return std::u16string(bytes.begin(), bytes.end()); }

// Lead bytes 0xC0, 0xC1 and above 0xF4 are refused outright. Too-short three- and four-byte forms,
// surrogates and values above U+10FFFF are refused once decoded.
bool validUtf8(Bytes bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = bytes[i];
    size_t extra;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF)
      extra = 1, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
      extra = 2, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
      extra = 3, cp = b & 0x07;
    else
      return false;
    // The lead byte needs extra more bytes after it. A three-byte lead with only one byte after it
    // fails here.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool bigEndianUnits(Bytes bytes, size_t width, std::u16string& out) {
  // A length that is not a whole number of units fails, and formatName then reports the name as
  // bad.
  if (bytes.size() % width != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += width) {
    uint32_t cp = 0;
    for (size_t k = 0; k < width; ++k) cp = cp << 8 | bytes[i + k];
    if (width == 2) {
      out += static_cast<char16_t>(cp);
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += u'\uFFFD';
    } else if (cp >= 0x10000) {
      // Above U+FFFF a surrogate pair is built: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return true;
}

// The value as text; isText false for a value written in hex.
bool valueText(const NameAttribute& a, std::u16string& out, bool& isText) {
  isText = true;
  switch (a.tag) {
    case kUtf8String:
      out = unicode::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(a.contents.data()), a.contents.size()));
      return true;
    case kNumericString:
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
      out = latin1(a.contents);
      return true;
    case kT61String:
      // CryptoAPI reads a T61String as UTF-8 when it is valid UTF-8, else as 8-bit text.
      out = validUtf8(a.contents) ? unicode::utf8ToUtf16(std::string_view(
                                        reinterpret_cast<const char*>(a.contents.data()), a.contents.size()))
                                  : latin1(a.contents);
      return true;
    case kBmpString:
      return bigEndianUnits(a.contents, 2, out);
    case kUniversalString:
      return bigEndianUnits(a.contents, 4, out);
    case kOctetString:
      isText = false;
      out = hexOf(a.contents);
      return true;
    // An unknown type is written as its whole DER element, tag and length included, while an OCTET
    // STRING shows only its contents.
    default:
      isText = false;
      out = hexOf(a.element);
      return true;
  }
}

bool needsQuotes(std::u16string_view v) {
  // An empty value, a space at either end, or any separator, quote, '#', ';' or line break means
  // the value must be quoted.
  if (v.empty() || v.front() == u' ' || v.back() == u' ') return true;
  return v.find_first_of(u",+=\"<>#;\r\n") != std::u16string_view::npos;
}

std::u16string quoted(std::u16string_view v) {
  std::u16string out = u"\"";
  for (char16_t c : v) {
    out += c;
    // A quote inside the value is doubled, so a"b becomes "a""b".
    if (c == u'"') out += u'"';
  }
  return out + u"\"";
}

bool formatName(Bytes name, std::u16string& out) {
  std::vector<Rdn> rdns;
  if (!readName(name, rdns)) return false;
  std::u16string text;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i > 0) text += u", ";
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      if (j > 0) text += u" + ";
      std::u16string value;
      bool isText;
      if (!valueText(rdns[i][j], value, isText)) return false;
      // RDNs are joined by ", " and the values within one RDN by " + ". Values written in hex are
      // never quoted.
      text += keyOf(rdns[i][j].oid) + u"=" + (isText && needsQuotes(value) ? quoted(value) : value);
    }
  }
  out = std::move(text);
  return true;
}

DWORD writeText(std::u16string_view text, LPWSTR psz, DWORD csz) {
  // Without a buffer, the size needed is returned, terminator included.
  if (psz == nullptr || csz == 0) return static_cast<DWORD>(text.size() + 1);
  // Text that does not fit is cut. Five units into csz 3 copy two units, and 3 is returned.
  const size_t n = std::min<size_t>(text.size(), csz - 1);
  text.copy(psz, n);
  psz[n] = 0;
  return static_cast<DWORD>(n + 1);
}

}  // namespace
}  // namespace platform::capi

using namespace platform::capi;

DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
  ApiCall call("CertNameToStrW");
  DWORD error = ERROR_SUCCESS;
  std::u16string text;
  if (call.injected())
    error = GetLastError();
  else if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pName == nullptr)
    error = E_INVALIDARG;
  else if (dwStrType != CERT_X500_NAME_STR)
    error = ERROR_CALL_NOT_IMPLEMENTED;
  else if (!formatName(Bytes(pName->pbData, pName->pbData ? pName->cbData : 0), text))
    error = CRYPT_E_ASN1_BADTAG;
  if (error != ERROR_SUCCESS) {
    call.fail(error);
    // Every failure still writes an empty string when there is room, and returns 1.
    return writeText(u"", psz, csz);
  }
  return writeText(text, psz, csz);
}
