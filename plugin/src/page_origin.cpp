/*
 * Decides whether a page may use the control by reducing its URL to a normalised origin and
 * comparing it with the installation's allow-list. originOf picks the http or https scheme, cuts
 * the authority at the first /, ? or #, and has readAuthority lower-case it and drop the scheme's
 * default port. allowedOrigins reads and splits the registry value anew on every check, and
 * pageOriginAllowed compares the two case-insensitively.
 */
#include "page_origin.h"

#include <algorithm>

#include "morv/vcore_wreg.h"

namespace plugin {
namespace {

constexpr char kInstallKey[] = "SOFTWARE\\VELMO_II\\LocalSignServer";
constexpr char kValueOrigins[] = "AllowedOrigins";
// Upper bound of 65536 bytes on the value read; the buffer below gets one spare byte beyond it.
constexpr int kMaxOriginsValue = 64 << 10;
constexpr size_t kMaxUrlUnits = 8192;

char lowerAscii(char16_t c) { return static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c); }

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '[' || c == ']' ||
         c == ':';
}

// host[:port] in lower case, with a default port dropped; false when malformed.
bool readAuthority(std::u16string_view authority, std::string_view defaultPort, std::string& out) {
  if (authority.empty()) return false;
  std::string text;
  for (char16_t c : authority) {
    // Any unit beyond printable ASCII, including every non-ASCII one, rejects the authority before
    // it is narrowed to char.
    if (c > 0x7E) return false;
    const char lower = lowerAscii(c);
    if (!isHostChar(lower)) return false;
    text.push_back(lower);
  }
  // A port follows the last colon outside an IPv6 literal.
  const size_t bracket = text.rfind(']');
  const size_t colon = text.rfind(':');
  std::string host = text;
  std::string port;
  // A colon before the last closing bracket belongs to an IPv6 literal: in "[::1]:8080" the last ]
  // is at 4 and the last : at 5, so host is "[::1]" and port "8080"; in "[::1]" no port is split
  // off.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // At most five digits, so stoul cannot overflow; 65536 to 99999 are refused here.
    if (std::stoul(port) > 65535) return false;
  }
  // An unbracketed host may contain no [, ] or :, so "a:b:80" leaves host "a:b" and is refused.
  if (host.empty() || (host.front() != '[' && host.find_first_of("[]:") != std::string::npos)) return false;
  // With default port 443, "example.com:443" and "example.com" both give "example.com", while
  // "example.com:8443" keeps its port.
  out = port.empty() || port == defaultPort ? host : host + ":" + port;
  return true;
}

bool sameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace

std::optional<std::string> originOf(std::u16string_view url) {
  if (url.size() > kMaxUrlUnits) return std::nullopt;
  std::string scheme;
  std::string_view defaultPort;
  std::u16string_view rest;
  for (const auto& [name, port] : {std::pair{std::string_view("https"), std::string_view("443")},
                                   std::pair{std::string_view("http"), std::string_view("80")}}) {
    const size_t n = name.size();
    if (url.size() < n + 3 || url.substr(n, 3) != u"://") continue;
    std::string head;
    for (char16_t c : url.substr(0, n)) head.push_back(lowerAscii(c));
    if (head != name) continue;
    scheme = head;
    defaultPort = port;
    rest = url.substr(n + 3);
    break;
  }
  if (scheme.empty()) return std::nullopt;
  const size_t end = rest.find_first_of(u"/?#");
  const std::u16string_view authority = rest.substr(0, end);
  // User information before an @ is refused outright rather than stripped.
  if (authority.find(u'@') != std::u16string_view::npos) return std::nullopt;
  std::string hostPort;
  if (!readAuthority(authority, defaultPort, hostPort)) return std::nullopt;
  return scheme + "://" + hostPort;
}

std::vector<std::string> allowedOrigins() {
  std::vector<char> value(kMaxOriginsValue + 1);
  const int n = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, 1, kInstallKey, kValueOrigins, value.data(), kMaxOriginsValue);
  std::vector<std::string> origins;
  // No value or a failed read gives an empty list, so no page is allowed.
  if (n <= 0) return origins;
  const std::string_view text(value.data(), static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" \t,", at);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    // Runs of separators yield empty pieces, which are dropped: "a, b" gives two entries.
    if (stop > at) origins.emplace_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return origins;
}

bool pageOriginAllowed(BSTR url) {
  const auto origin = originOf(std::u16string_view(url ? url : u"", SysStringLen(url)));
  if (!origin) return false;
  const auto list = allowedOrigins();
  // Entries match only in originOf's form: an entry with a path, a trailing slash or the default
  // port written out never equals a computed origin.
  return std::any_of(list.begin(), list.end(), [&](const std::string& allowed) { return sameAscii(allowed, *origin); });
}

}  // namespace plugin
