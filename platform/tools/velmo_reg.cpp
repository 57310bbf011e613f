// Sets, reads and lists values of the registry stand-in, for installation and test set-up.
//
//   velmo_reg [--64] set  <HKLM|HKCU>\<key> <name|@> sz|dword|binary <value>
//   velmo_reg [--64] get  <HKLM|HKCU>\<key> <name|@>
//   velmo_reg [--64] keys <HKLM|HKCU>\<key>
//   velmo_reg [--64] delete <HKLM|HKCU>\<key> [<name|@>]
//
// delete with a name removes that value; without one it removes the key with every key
// below it (unregistering a module is deleting its key).
// dword takes a decimal or 0x-prefixed number, binary takes hex digits. Without --64 the
// 32-bit view is used, as the signing programs do.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_folder.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace {

using platform::unicode::utf16ToUtf8;
using platform::unicode::utf8ToUtf16;

// Shared by usage, which writes to stderr, and help, which writes to stdout, so the two never
// disagree.
constexpr char kUsage[] =
    "usage: velmo_reg [--64] set <HKLM|HKCU>\\<key> <name|@> sz|dword|binary <value>\n"
    "       velmo_reg [--64] get <HKLM|HKCU>\\<key> <name|@>\n"
    "       velmo_reg [--64] keys <HKLM|HKCU>\\<key>\n"
    "       velmo_reg [--64] delete <HKLM|HKCU>\\<key> [<name|@>]\n";

// Exit code 2 marks a malformed command line, kept apart from 1, which fail returns when an
// operation fails.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::puts(
      "\n"
      "Reads and writes the registry that the signing programs read: two text files in the\n"
      "Windows registry export format under registry/ in $VELMO_PLATFORM_ROOT (default\n"
      "~/.local/share/velmo-platform). Without --64 it uses the 32-bit view of\n"
      "HKLM\\SOFTWARE, as the signing programs do; @ names a key's default value. A binary\n"
      "value is given and printed as hexadecimal.");
  return 0;
}

// With no backslash, head is the whole argument and the path is empty, meaning the root itself.
// "HKCU\Software\X" gives HKEY_CURRENT_USER and u"Software\X", while "HKLM" alone gives an empty
// path.
bool splitRoot(std::string_view full, HKEY& root, std::u16string& path) {
  const size_t cut = full.find('\\');
  const std::string_view head = full.substr(0, cut);
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") root = HKEY_LOCAL_MACHINE;
  else if (head == "HKCU" || head == "HKEY_CURRENT_USER") root = HKEY_CURRENT_USER;
  else return false;
  path = cut == std::string_view::npos ? u"" : utf8ToUtf16(full.substr(cut + 1));
  return true;
}

// A file problem recorded by the platform is reported before the status, since it says more than
// the status code. Every branch returns 1.
int fail(const char* what, LSTATUS status) {
  if (const auto problem = platform::lastFileProblem()) {
    std::fprintf(stderr, "velmo_reg: %s failed: %s\n", what, platform::describeEscaped(*problem).c_str());
    return 1;
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "velmo_reg: %s: no such key or value\n", what);
    return 1;
  }
  std::fprintf(stderr, "velmo_reg: %s failed with error %d\n", what, static_cast<int>(status));
  return 1;
}

// Nothing is read or written where another account could have put the registry, nor in a
// hive that does not read whole.
bool refusesTheDataFolder() {
  // Every problem is printed, not only the first, and any one of them is enough to refuse.
  const auto problems = platform::checkDataFolder();
  for (const auto& problem : problems) std::fprintf(stderr, "velmo_reg: %s\n", platform::describeEscaped(problem).c_str());
  return !problems.empty();
}

// Returns -1 for anything that is not a hex digit, which parseData treats as a bad value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to data, so the caller passes an empty vector. It returns false for an unknown type or a
// bad value, which main answers with usage.
bool parseData(std::string_view type, const char* text, DWORD& regType, std::vector<BYTE>& data) {
  if (type == "sz") {
    regType = REG_SZ;
    // Each UTF-16 unit is stored low byte first: "ab" becomes 61 00 62 00, and then the
    // terminator.
    for (char16_t u : utf8ToUtf16(text)) {
      data.push_back(static_cast<BYTE>(u & 0xFF));
      data.push_back(static_cast<BYTE>(u >> 8));
    }
    data.insert(data.end(), {0, 0});
    return true;
  }
  if (type == "dword") {
    regType = REG_DWORD;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16, "10" as 10, and a leading 0 as octal.
    const unsigned long long n = std::strtoull(text, &end, 0);
    // Rejects an out-of-range or empty number, trailing characters, anything above 32 bits, and a
    // leading minus, which strtoull would otherwise wrap into a huge value.
    if (errno != 0 || end == text || *end != '\0' || n > 0xFFFFFFFFull || text[0] == '-') return false;
    // Little-endian: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(n >> (8 * i)));
    return true;
  }
  if (type == "binary") {
    regType = REG_BINARY;
    const std::string_view hex(text);
    // Two digits per byte, so "0aFF" gives 0a ff. An odd count is refused, and an empty string
    // gives empty data.
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) return false;
      data.push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return true;
  }
  return false;
}

void printValue(DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_SZ) {
    std::u16string text;
    // Pairs are read low byte first and stop at the first zero unit. A trailing odd byte is
    // dropped.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      const char16_t u = static_cast<char16_t>(data[i] | data[i + 1] << 8);
      if (u == 0) break;
      text += u;
    }
    std::printf("%s\n", utf16ToUtf8(text).c_str());
  } else if (type == REG_DWORD && data.size() == 4) {
    // data[3] is widened to unsigned before the shift, because shifting an int promoted from a
    // byte of 0x80 or more by 24 would overflow. A DWORD of any other size is printed as hex.
    std::printf("%u\n", data[0] | data[1] << 8 | data[2] << 16 | unsigned{data[3]} << 24);
  } else {
    for (BYTE b : data) std::printf("%02x", b);
    std::printf("\n");
  }
}

// "@" is the default value, whose name is empty, so a value literally named "@" cannot be
// addressed.
std::u16string valueName(const char* arg) { return std::strcmp(arg, "@") == 0 ? u"" : utf8ToUtf16(arg); }

// The key's subkeys first: the registry deletes only a key without subkeys.
LSTATUS deleteTree(HKEY parent, const std::u16string& path, REGSAM view) {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | view, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> children;
  WCHAR name[256];
  // units is reset on each pass because the call overwrites it with the name's length. Enumeration
  // ends at the first non-success, including the end of the list.
  for (DWORD i = 0;; ++i) {
    DWORD units = 256;
    if (RegEnumKeyExW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, units);
  }
  // The names are gathered and the key is closed before anything is deleted, so deleting children
  // does not shift the enumeration indices.
  RegCloseKey(key);
  for (const std::u16string& child : children) {
    // Recursion reopens each child through its full path from parent, and the first failure stops
    // the whole delete.
    status = deleteTree(parent, path + u"\\" + child, view);
    if (status != ERROR_SUCCESS) return status;
  }
  return RegDeleteKeyExW(parent, path.c_str(), view, 0);
}

int deleteValue(HKEY root, const std::u16string& path, const std::u16string& name, REGSAM view) {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE | view, &key);
  if (status != ERROR_SUCCESS) return fail("RegOpenKeyExW", status);
  status = RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : fail("RegDeleteValueW", status);
}

}  // namespace

// Arguments are checked in this order: help, the optional --64 (only as the first argument), the
// command, and the root key. The data folder is checked after that, before any registry call.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return help();
  int arg = 1;
  REGSAM view = KEY_WOW64_32KEY;
  if (arg < argc && std::strcmp(argv[arg], "--64") == 0) {
    view = KEY_WOW64_64KEY;
    ++arg;
  }
  if (argc - arg < 2) return usage();
  const std::string_view command = argv[arg];
  HKEY root;
  std::u16string path;
  if (!splitRoot(argv[arg + 1], root, path)) return usage();
  if (refusesTheDataFolder()) return 1;

  if (command == "set" && argc - arg == 5) {
    DWORD type;
    std::vector<BYTE> data;
    // A bad type or value is a usage error (exit 2), not a failed operation.
    if (!parseData(argv[arg + 3], argv[arg + 4], type, data)) return usage();
    const std::u16string name = valueName(argv[arg + 2]);
    HKEY key;
    // Creates the key if it is missing and opens it if it exists.
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return fail("RegCreateKeyExW", status);
    status = RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : fail("RegSetValueExW", status);
  }
  if (command == "get" && argc - arg == 3) {
    const std::u16string name = valueName(argv[arg + 2]);
    HKEY key;
    LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS) return fail("RegOpenKeyExW", status);
    DWORD type = 0, size = 0;
    // The first query passes no buffer, only to learn the size.
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (status == ERROR_SUCCESS) status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return fail("RegQueryValueExW", status);
    // The second query may report fewer bytes than the first, so the data is cut to what was
    // actually read.
    data.resize(size);
    printValue(type, data);
    return 0;
  }
  if (command == "delete" && argc - arg == 3) return deleteValue(root, path, valueName(argv[arg + 2]), view);
  if (command == "delete" && argc - arg == 2) {
    // Refuses to delete a whole root such as "HKLM" given alone.
    if (path.empty()) return usage();
    const LSTATUS status = deleteTree(root, path, view);
    return status == ERROR_SUCCESS ? 0 : fail("RegDeleteKeyExW", status);
  }
  // Lists only direct subkeys, one per line. A key without subkeys prints nothing and still
  // succeeds.
  if (command == "keys" && argc - arg == 2) {
    HKEY key;
    const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS) return fail("RegOpenKeyExW", status);
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
      DWORD units = 256;
      if (RegEnumKeyExW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::printf("%s\n", utf16ToUtf8(std::u16string_view(name, units)).c_str());
    }
    RegCloseKey(key);
    return 0;
  }
  return usage();
}
