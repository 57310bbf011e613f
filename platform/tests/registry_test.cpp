/*
 * Tests the emulated Windows registry, which keeps each hive as a text file in a `registry/`
 * folder under the test's `PlatformRoot`. The tests check four things: values round-trip through
 * that file, key and value names match regardless of case, the 32-bit view of `HKLM\SOFTWARE` lies
 * under `WOW6432Node`, and failures come back as Windows codes. Later tests damage, cut short, or
 * give away the ownership and write permissions of hive files and folders. For each, they expect
 * `ERROR_BADDB` or `ERROR_ACCESS_DENIED`, a `FileProblem` naming the file, and the file left byte
 * for byte as it was. The helpers `setValue`, `getValue` and `subkeys` wrap the open, act, close
 * sequence so that a test checks a single status. The last tests drive the parser `readHiveText`
 * directly, check where the data folder lies without `HOME`, and fork several processes that write
 * one hive at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reg_hive.h"
#include "platform/data_folder.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

using testing_support::PlatformRoot;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Builds `REG_SZ` data: each UTF-16 unit is stored low byte first, then a two-byte zero terminator
// is added. So u"ab" becomes {'a',0,'b',0,0,0}, and an empty string becomes {0,0}.
std::vector<BYTE> sz(const std::u16string& text) {
  std::vector<BYTE> data;
  for (char16_t u : text) {
    data.push_back(static_cast<BYTE>(u & 0xFF));
    data.push_back(static_cast<BYTE>(u >> 8));
  }
  data.insert(data.end(), {0, 0});
  return data;
}

// Creates or opens the key and sets one value, returning the first failing status so a caller sees
// which step failed. Once opened, the key is always closed, which keeps `openHandleCount` at zero
// for the tests that check it.
LSTATUS setValue(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
                 const std::vector<BYTE>& data, REGSAM view = 0) {
  HKEY key;
  // `view` is ORed into the access mask; 0 leaves the default view, which this registry treats as
  // `KEY_WOW64_32KEY`.
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return status;
}

// Reads in two steps: a query with a null buffer learns only the type and byte size, then the
// buffer is sized to that and read.
LSTATUS getValue(HKEY root, const std::u16string& path, const std::u16string& name, DWORD& type,
                 std::vector<BYTE>& data, REGSAM view = 0) {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key);
  if (status != ERROR_SUCCESS) return status;
  DWORD size = 0;
  status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    // Filling with 0xEE makes any byte the second query fails to write show up as a mismatch,
    // instead of a zero that might match the expected data.
    data.assign(size, 0xEE);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  return status;
}

// Lists subkey names by index until `RegEnumKeyExW` returns anything but success, normally
// `ERROR_NO_MORE_ITEMS`. A key that cannot be opened gives an empty list rather than a failure.
std::vector<std::u16string> subkeys(HKEY root, const std::u16string& path, REGSAM view = 0) {
  std::vector<std::u16string> names;
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return names;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // Reset each round because the call overwrites `units` with the name's length without its
    // terminator, which is then used to build the string. A name longer than the buffer ends the
    // loop like any other error.
    DWORD units = 256;
    if (RegEnumKeyExW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, units);
  }
  RegCloseKey(key);
  return names;
}

// Builds deep key paths for the depth-limit cases; `repeat("\\a", 3)` gives `\a\a\a`.
std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

// Stores one value of each awkward kind, then checks the file's framing (header line followed by a
// comment, the bare root key section, the closing "; end of hive" line) and reads every value back
// both by parsing the text and through the API.
TEST(Registry, ValuesSurviveTheHiveFile) {
  PlatformRoot root;
  std::vector<BYTE> longBinary(300);
  // `i * 7` truncated to a byte gives 300 varied bytes, enough that the writer must wrap the hex
  // over several lines.
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<BYTE>(i * 7);
  // `REG_SZ` data without a terminating zero must come back exactly as stored, with nothing added.
  const std::vector<BYTE> noTerminator = {'a', 0, 'b', 0};
  struct Case {
    const char* why;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"text with quotes, backslashes and CJK", u"Path", REG_SZ, sz(u"C:\\log\\\"q\"\u7B7E\u540D/")},
      {"default value", u"", REG_SZ, sz(u"default")},
      {"empty text", u"Empty", REG_SZ, sz(u"")},
      {"line break in a text", u"Lines", REG_SZ, sz(u"a\r\nb")},
      {"text without terminator", u"Raw", REG_SZ, noTerminator},
      {"dword", u"Type", REG_DWORD, {0x18, 0, 0, 0x80}},
      {"binary wrapped over lines", u"Blob", REG_BINARY, longBinary},
      {"empty binary", u"Nothing", REG_BINARY, {}},
      {"name with quote and equals", u"a\"=b", REG_DWORD, {1, 2, 3, 4}},
  };
  for (const auto& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"SOFTWARE\\Test", c.name, c.type, c.data)) << c.why;

  const std::string text = readFile(root / "registry/HKEY_CURRENT_USER.reg");
  EXPECT_EQ(0u, text.find("Windows Registry Editor Version 5.00\n; "));
  EXPECT_NE(std::string::npos, text.find("\n\n[HKEY_CURRENT_USER]\n"));
  EXPECT_TRUE(text.ends_with("\n; end of hive\n")) << text;
  EXPECT_NE(std::string::npos, text.find("[HKEY_CURRENT_USER\\SOFTWARE\\Test]\n"));
  // The DWORD bytes {0x18,0,0,0x80} are little-endian, so the file must show 80000018 as eight
  // unsigned hex digits.
  EXPECT_NE(std::string::npos, text.find("\"Type\"=dword:80000018\n"));
  // A fresh parse of the file text, not the process's cached copy, must give every value.
  const auto parsed = platform::registry::readHiveText(text, "HKEY_CURRENT_USER");
  ASSERT_TRUE(parsed);
  // The path is given in other spellings than it was written in, so lookups in the parsed tree
  // must also ignore case.
  const auto* key = platform::registry::findKey(*parsed, {u"software", u"TEST"});
  ASSERT_NE(nullptr, key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto* v = key->value(c.name);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.type, v->type);
    EXPECT_EQ(c.data, v->data);
    DWORD type = 0;
    std::vector<BYTE> data;
    // The API must agree byte for byte with the fresh parse.
    ASSERT_EQ(ERROR_SUCCESS, getValue(HKEY_CURRENT_USER, u"SOFTWARE\\Test", c.name, type, data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);
  }
  struct stat st;
  ASSERT_EQ(0, stat((root / "registry/HKEY_CURRENT_USER.reg").c_str(), &st));
  // Only the owner may read or write the hive file.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Every handle the helpers opened has been closed again.
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

// Writes and reads one value through differently cased paths and names, then checks what spelling
// the file keeps.
TEST(Registry, NamesCompareWithoutCase) {
  PlatformRoot root;
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"Software\\Velmo_II\\Log", u"SignLogPath", REG_SZ, sz(u"/a/")));
  DWORD type;
  std::vector<BYTE> data;
  ASSERT_EQ(ERROR_SUCCESS, getValue(HKEY_CURRENT_USER, u"SOFTWARE\\VELMO_II\\LOG", u"signlogpath", type, data));
  EXPECT_EQ(sz(u"/a/"), data);
  // Setting through another spelling changes the one value and keeps the first spellings.
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"software\\velmo_ii\\log", u"SIGNLOGPATH", REG_SZ, sz(u"/b/")));
  ASSERT_EQ(ERROR_SUCCESS, getValue(HKEY_CURRENT_USER, u"SOFTWARE\\VELMO_II\\LOG", u"SignLogPath", type, data));
  EXPECT_EQ(sz(u"/b/"), data);
  // A single subkey, spelled as first created, shows the second spelling reused the key rather
  // than adding one.
  EXPECT_EQ(std::vector<std::u16string>{u"Velmo_II"}, subkeys(HKEY_CURRENT_USER, u"SOFTWARE"));
  const std::string text = readFile(root / "registry/HKEY_CURRENT_USER.reg");
  // The file keeps the first spellings of the key and value name but holds the new data.
  EXPECT_NE(std::string::npos, text.find("[HKEY_CURRENT_USER\\Software\\Velmo_II\\Log]\n\"SignLogPath\"=\"/b/\"\n"));
}

TEST(Registry, SubkeysEnumerateInCaseInsensitiveOrder) {
  PlatformRoot root;
  // Created in an order unlike the expected one, so the listing must be sorted rather than kept in
  // insertion order.
  for (const auto* name : {u"beta", u"_under", u"Alpha", u"gamma", u"ALPHA2", u"Zeta", u"\u00e9t\u00e9"}) {
    ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_LOCAL_MACHINE, std::u16string(u"SOFTWARE\\P\\") + name, u"v", REG_DWORD, {1, 0, 0, 0}));
  }
  // Windows orders by the upper-cased names: "_" (0x5F) after "Z", "É" (0xC9) after both.
  const std::vector<std::u16string> expected = {u"Alpha", u"ALPHA2", u"beta", u"gamma", u"Zeta", u"_under", u"\u00e9t\u00e9"};
  EXPECT_EQ(expected, subkeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P"));

  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", 0, KEY_READ, &key));
  WCHAR name[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  DWORD units = 5;  // "Alpha" needs 6 with its terminator
  // On `ERROR_MORE_DATA` nothing is copied, so the buffer keeps its 'x' fill.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u'x', name[0]);
  units = 8;
  // Seven subkeys take indexes 0 to 6; index 7 is past the end.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(key, 7, name, &units, nullptr, nullptr, nullptr, nullptr));
  RegCloseKey(key);
}

TEST(Registry, ThirtyTwoBitViewOfSoftwareLiesUnderWow6432Node) {
  PlatformRoot root;
  DWORD type;
  std::vector<BYTE> data;
  const std::vector<BYTE> one = {1, 0, 0, 0};
  // Without a view flag the write goes to the 32-bit view.
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmo_P7Format", u"useQ7", REG_DWORD, one));
  // No view flag and KEY_WOW64_32KEY are the same view.
  EXPECT_EQ(ERROR_SUCCESS, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmo_P7Format", u"useQ7", type, data, KEY_WOW64_32KEY));
  // The 64-bit view at the same path finds nothing, because the 32-bit data sits under
  // `SOFTWARE\WOW6432Node`.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmo_P7Format", u"useQ7", type, data, KEY_WOW64_64KEY));
  EXPECT_EQ(ERROR_SUCCESS, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Velmo_P7Format", u"useQ7", type, data, KEY_WOW64_64KEY));
  // A path naming `WOW6432Node` outright still resolves in the default view.
  EXPECT_EQ(ERROR_SUCCESS, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Velmo_P7Format", u"useQ7", type, data));
  // The 32-bit view lists the key directly under `SOFTWARE`, while the 64-bit view shows only
  // `WOW6432Node`.
  EXPECT_EQ(std::vector<std::u16string>{u"Velmo_P7Format"}, subkeys(HKEY_LOCAL_MACHINE, u"SOFTWARE"));
  EXPECT_EQ(std::vector<std::u16string>{u"WOW6432Node"}, subkeys(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_WOW64_64KEY));

  // A 64-bit value is not seen by the 32-bit view.
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only64", u"v", REG_DWORD, one, KEY_WOW64_64KEY));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only64", u"v", type, data));

  // Shared by both views: HKCU\SOFTWARE, HKLM outside SOFTWARE and the certificate stores.
  const struct {
    HKEY root;
    const char16_t* path;
  } shared[] = {
      {HKEY_CURRENT_USER, u"SOFTWARE\\VELMO_II\\Log"},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup"},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates"},
  };
  // Each shared path written through the 32-bit view must be readable at the same path through the
  // 64-bit view.
  for (const auto& s : shared) {
    SCOPED_TRACE(platform::unicode::utf16ToUtf8(s.path));
    ASSERT_EQ(ERROR_SUCCESS, setValue(s.root, s.path, u"v", REG_DWORD, one, KEY_WOW64_32KEY));
    EXPECT_EQ(ERROR_SUCCESS, getValue(s.root, s.path, u"v", type, data, KEY_WOW64_64KEY));
  }

  // A handle to the 32-bit SOFTWARE key opens its subkeys in the same view.
  HKEY software, sub;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software));
  // The relative open finds the 32-bit key in lower case, so the handle carries its view and names
  // still ignore case.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(software, u"velmo_p7format", 0, KEY_READ, &sub));
  RegCloseKey(sub);
  RegCloseKey(software);
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

TEST(Registry, FailuresReportTheWindowsCode) {
  PlatformRoot root;
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"K\\Child", u"v", REG_SZ, sz(u"abc")));
  HKEY readOnly;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"K\\Child", 0, KEY_READ, &readOnly));

  // Preset to a non-null value so the test can see that a failed open writes null into it.
  HKEY out = reinterpret_cast<HKEY>(uintptr_t{1});
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"K\\Missing", 0, KEY_READ, &out));
  EXPECT_EQ(nullptr, out);
  // The failing call also leaves its code as the thread's last error.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // A doubled backslash or a leading one makes an empty path part, which is refused as a bad path.
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_CURRENT_USER, u"K\\\\Child", 0, KEY_READ, &out));
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_CURRENT_USER, u"\\K", 0, KEY_READ, &out));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(HKEY_CURRENT_USER, u"K", 0, KEY_READ, nullptr));
  // A handle value the registry never gave out.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t{0x1234}), u"K", 0, KEY_READ, &out));
  // No key is made deeper than a hive file may hold.
  std::u16string deep = u"K";
  // "K" plus 512 "\a" parts is 513 levels and is refused. `substr(2)` drops "K\", leaving 512
  // levels, the deepest allowed, which succeeds.
  for (int i = 1; i < 513; ++i) deep += u"\\a";
  EXPECT_EQ(ERROR_INVALID_PARAMETER, setValue(HKEY_CURRENT_USER, deep, u"v", REG_DWORD, {1, 0, 0, 0}));
  EXPECT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, deep.substr(2), u"v", REG_DWORD, {1, 0, 0, 0}));

  // A buffer too small reports the size and leaves the buffer alone.
  BYTE small[4] = {9, 9, 9, 9};
  DWORD size = sizeof small, type = 0;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(readOnly, u"v", nullptr, &type, small, &size));
  // "abc" with its terminator is four UTF-16 units, so 8 bytes.
  EXPECT_EQ(8u, size);
  EXPECT_EQ(9, small[0]);
  size = sizeof small;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(readOnly, u"missing", nullptr, &type, small, &size));
  // Passing a buffer without a size pointer is refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(readOnly, u"v", nullptr, &type, small, nullptr));

  const BYTE data[4] = {};
  // A handle opened with `KEY_READ` cannot set values.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(readOnly, u"v", 0, REG_DWORD, data, 4));
  // A value type this registry does not implement is refused with its own code.
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, RegSetValueExW(HKEY_CURRENT_USER, u"v", 0, 7, data, 4));
  // The hive file is line-based, and a value name holding a line break is refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(HKEY_CURRENT_USER, u"a\nb", 0, REG_DWORD, data, 4));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u"K"));  // still has a subkey
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_CURRENT_USER, u"K\\Nope"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(HKEY_CURRENT_USER, u"nope"));

  // A deleted key's open handle reports it.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"k\\child"));
  size = sizeof small;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(readOnly, u"v", nullptr, &type, small, &size));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(readOnly));
  // Once closed, the same handle value is no longer valid.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(readOnly));
  // Closing a predefined root key succeeds and does not change the handle count.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

TEST(Registry, DamagedHiveFileIsRefused) {
  PlatformRoot root;
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"K", u"v", REG_DWORD, {1, 0, 0, 0}));
  // "dword:1" has too few digits, which the parser refuses as a short dword, so the hive no longer
  // reads.
  writeFile(root / "registry/HKEY_CURRENT_USER.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"v\"=dword:1\n");
  HKEY key;
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyExW(HKEY_CURRENT_USER, u"K", 0, KEY_READ, &key));
  // A write is refused too, rather than allowed to replace the damaged file.
  EXPECT_EQ(ERROR_BADDB, setValue(HKEY_CURRENT_USER, u"K", u"v", REG_DWORD, {2, 0, 0, 0}));
}

namespace {

// The hive file of HKCU with two keys, as the registry wrote it.
std::string twoKeyHive(const PlatformRoot& root) {
  // Two 40-byte binary values in separate keys give wrapped hex lines and a boundary between keys
  // to cut at. `EXPECT` is used because gtest `ASSERT` macros need a function returning void.
  EXPECT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"First", u"Blob", REG_BINARY, std::vector<BYTE>(40, 0xAB)));
  EXPECT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"Second", u"Blob", REG_BINARY, std::vector<BYTE>(40, 0xCD)));
  return readFile(root / "registry/HKEY_CURRENT_USER.reg");
}

// `damage` turns the whole file text into the damaged text; `told` must appear in the recorded
// problem's message.
struct DamageCase {
  const char* why;
  std::string (*damage)(const std::string& whole);
  const char* told;  // what the problem says
};

}  // namespace

// A damaged hive once read as an empty store, and one cut off between its keys as a smaller
// one that the next write saved as good. Each is refused by name, and never written.
TEST(Registry, AHiveThatDoesNotReadWholeIsRefusedByName) {
  // Each case damages a freshly written two-key hive, then checks that reads and writes both fail
  // and that the file and the data-folder check report it.
  const DamageCase cases[] = {
      {"one bad hex digit in a value",
       [](const std::string& w) {
         std::string t = w;
         // `find("=hex:") + 5` is the first hex digit, so +6 replaces the second digit of the
         // first byte's pair.
         t[t.find("=hex:") + 6] = 'g';
         return t;
       },
       "hex data is not pairs of hex digits"},
      {"no header line", [](const std::string& w) { return w.substr(w.find('\n') + 1); }, "does not begin with"},
      {"zero bytes", [](const std::string&) { return std::string(); }, "it is empty (0 bytes)"},
      {"cut off in the middle of a value",
       [](const std::string& w) { return w.substr(0, w.rfind("=hex:") + 20); }, "it is cut off"},
      {"cut off at the end of a wrapped line", [](const std::string& w) { return w.substr(0, w.rfind("\\\n") + 2); },
       "it is cut off"},
      {"cut off between its two keys", [](const std::string& w) { return w.substr(0, w.find("[HKEY_CURRENT_USER\\Second]")); },
       "it is cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh root per case, so no hive or problem carries over between cases.
    PlatformRoot root;
    const auto file = root / "registry/HKEY_CURRENT_USER.reg";
    const std::string damaged = c.damage(twoKeyHive(root));
    writeFile(file, damaged);
    HKEY key;
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyExW(HKEY_CURRENT_USER, u"First", 0, KEY_READ, &key));
    const auto problem = platform::lastFileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(platform::FileProblem::Kind::Damaged, problem->kind);
    EXPECT_EQ(file, problem->path);
    EXPECT_NE(std::string::npos, problem->what.find(c.told)) << problem->what;
    // The write fails and the damaged bytes are left exactly as they were.
    EXPECT_EQ(ERROR_BADDB, setValue(HKEY_CURRENT_USER, u"Third", u"v", REG_DWORD, {1, 0, 0, 0}));
    EXPECT_EQ(damaged, readFile(file));
    // `checkDataFolder` reports exactly this one problem, with the same message `lastFileProblem`
    // gave.
    const auto checked = platform::checkDataFolder();
    ASSERT_EQ(1u, checked.size());
    EXPECT_EQ(problem->what, checked[0].what);
  }
}

// A hive cut inside its first lines (its header, or the notice after it) read as an empty
// registry, and the next write put a fresh hive in its place. A copy cut at any length is
// refused as cut off, naming the file, and is never written over.
TEST(Registry, AHiveCutAtAnyLengthIsRefusedAsCutOffAndNeverWrittenOver) {
  PlatformRoot root;
  const auto file = root / "registry/HKEY_CURRENT_USER.reg";
  const std::string whole = twoKeyHive(root);
  ASSERT_GT(whole.size(), 200u);
  // Every prefix from 0 bytes up to one byte short of the whole file, including cuts inside the
  // header and the notice line.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
    const std::string cut = whole.substr(0, length);
    writeFile(file, cut);
    HKEY key;
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyExW(HKEY_CURRENT_USER, u"First", 0, KEY_READ, &key));
    const auto problem = platform::lastFileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(file, problem->path);
    // `find` returning 0 means the message begins with "it is cut off".
    EXPECT_EQ(0u, problem->what.find("it is cut off")) << problem->what;
    EXPECT_EQ(ERROR_BADDB, setValue(HKEY_CURRENT_USER, u"Third", u"v", REG_DWORD, {1, 0, 0, 0}));
    ASSERT_EQ(cut, readFile(file));
  }
  // The whole text opens again, so the refusals came from each cut and not from state left by
  // earlier ones.
  writeFile(file, whole);
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"First", 0, KEY_READ, &key));
  RegCloseKey(key);
}

namespace {

// `owner` and `mode` are applied to `path`; `fix` must appear in the problem's fix followed by
// that path.
struct TrustCase {
  const char* why;
  const char* path;  // below the data folder; "" for the data folder itself
  uid_t owner;
  mode_t mode;
  const char* fix;   // what the problem tells to run
};

}  // namespace

// Another account that could write the data folder once planted its own machine hive, and
// the user's programs loaded the module it named. The registry reads and writes nothing where
// another account owns a folder or hive or may write it.
TEST(Registry, NothingIsReadOrWrittenWhereAnotherAccountCouldHavePutIt) {
  constexpr uid_t kOther = 65534;
  const TrustCase cases[] = {
      {"the data folder belongs to another account", "", kOther, 0700, "chown -R root "},
      {"every account may write the data folder", "", 0, 0777, "chmod 700 "},
      {"the group may write registry/", "registry", 0, 0770, "chmod 700 "},
      {"the hive belongs to another account", "registry/HKEY_LOCAL_MACHINE.reg", kOther, 0600, "chown root "},
      {"every account may write the hive", "registry/HKEY_LOCAL_MACHINE.reg", 0, 0666, "chmod 600 "},
  };
  // Each case writes a machine hive, makes one folder or file untrusted, and expects reads and
  // writes refused with the hive unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Planted", u"P11ImagePath", REG_SZ, sz(u"/x.so")));
    const auto hive = root / "registry/HKEY_LOCAL_MACHINE.reg";
    const std::string before = readFile(hive);
    // An empty path means the data folder itself.
    const auto spoiled = std::string(c.path).empty() ? root.path() : root / c.path;
    // Giving a file to another owner needs root privileges, which the assertion requires.
    ASSERT_EQ(0, ::chown(spoiled.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, ::chmod(spoiled.c_str(), c.mode));
    DWORD type;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_ACCESS_DENIED, getValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Planted", u"P11ImagePath", type, data));
    const auto problem = platform::lastFileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(platform::FileProblem::Kind::Untrusted, problem->kind);
    EXPECT_EQ(spoiled, problem->path);
    // For example, "chmod 700 " followed by the full path of the folder that was spoiled.
    EXPECT_NE(std::string::npos, problem->fix.find(c.fix + spoiled.string())) << problem->fix;
    EXPECT_EQ(ERROR_ACCESS_DENIED, setValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Planted", u"Other", REG_SZ, sz(u"x")));
    EXPECT_EQ(before, readFile(hive));
    const auto checked = platform::checkDataFolder();
    ASSERT_FALSE(checked.empty());
    // The first reported problem names the spoiled path.
    EXPECT_EQ(spoiled, checked[0].path);
    ::chown(spoiled.c_str(), 0, 0);  // so that the folder can be removed
  }
}

// A hive of root's own, or one only its owner may write, is trusted as before.
TEST(Registry, FilesOfTheUserOrRootOnlyTheyMayWriteAreTrusted) {
  // Ownership by root, or by the running account, with write permission for the owner alone is
  // accepted even when others may read.
  PlatformRoot root;
  ASSERT_EQ(ERROR_SUCCESS, setValue(HKEY_CURRENT_USER, u"K", u"v", REG_DWORD, {1, 0, 0, 0}));
  // 0755 and 0644 let others read and traverse but not write.
  ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
  ASSERT_EQ(0, ::chmod((root / "registry/HKEY_CURRENT_USER.reg").c_str(), 0644));
  DWORD type;
  std::vector<BYTE> data;
  EXPECT_EQ(ERROR_SUCCESS, getValue(HKEY_CURRENT_USER, u"K", u"v", type, data));
  // No problem is reported for these permissions.
  EXPECT_TRUE(platform::checkDataFolder().empty());
}

// Without HOME the data folder was made under /tmp, where any account can make it first.
TEST(DataFolder, WithoutHomeItLiesInTheHomeThePasswordDatabaseNames) {
  // With the root override and `HOME` both unset, the folder must come from the effective user's
  // password-database entry.
  const testing_support::ScopedEnv noRoot("VELMO_PLATFORM_ROOT", std::nullopt);
  const testing_support::ScopedEnv noHome("HOME", std::nullopt);
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(std::filesystem::path(entry->pw_dir) / ".local/share/velmo-platform", platform::dataFolder());
}

TEST(RegistryText, ReadsExportFilesAndRefusesMalformedOnes) {
  // An export-style header with CR LF line ends, which carries no closing line to check.
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  // What our writer puts first: files without it (older ones, exports of regedit) have no end
  // line to check.
  const std::string whole = "Windows Registry Editor Version 5.00\n"
                            "; Written whole: a copy without the closing line \"; end of hive\" was cut off.\n\n";
  // `ok` tells whether `readHiveText` must return a hive or null.
  struct Case {
    const char* why;
    std::string text;
    bool ok;
  } cases[] = {
      {"CR LF, comment and wrapped hex", header + "; note\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,02,\\\r\n  03\r\n", true},
      {"byte order mark", "\xEF\xBB\xBF" + header + "[HKEY_CURRENT_USER\\A]\n@=\"x\"\n", true},
      {"escaped quote and backslash", header + "[HKEY_CURRENT_USER\\A]\n\"b\\\"c\"=\"d\\\\\"\n", true},
      {"typed hex", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex(4):01,00,00,00\n", true},
      {"no header", "[HKEY_CURRENT_USER\\A]\n", false},
      {"other hive", header + "[HKEY_LOCAL_MACHINE\\A]\n", false},
      {"hive name only as a prefix", header + "[HKEY_CURRENT_USERX\\A]\n", false},
      {"empty key name", header + "[HKEY_CURRENT_USER\\A\\\\B]\n", false},
      {"value before any key", header + "\"b\"=dword:00000001\n", false},
      {"short dword", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=dword:001\n", false},
      {"dword with a tail", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=dword:00000001x\n", false},
      {"odd hex digit", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:0\n", false},
      {"trailing comma", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,\n", false},
      {"unterminated text", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=\"abc\n", false},
      {"unknown escape", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=\"a\\n\"\n", false},
      {"deletion line", header + "[-HKEY_CURRENT_USER\\A]\n", false},
      {"continuation at the end of the file", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,\\", false},
      {"our own file whole", whole + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01\n\n; end of hive\n", true},
      {"our own file with CR LF and blank lines after its end", whole + "[HKEY_CURRENT_USER\\A]\r\n; end of hive\r\n\r\n", true},
      {"our own file cut off after a whole line", whole + "[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01\n", false},
      {"our own file cut off inside its closing line", whole + "[HKEY_CURRENT_USER\\A]\n; end of h", false},
      {"an export that ends without a line break", header + "[HKEY_CURRENT_USER\\A]\n\"b\"=dword:00000001", false},
      {"an export cut right after its header line", "Windows Registry Editor Version 5.00\r\n", false},
      {"an export cut after the blank line below its header", header, false},
      {"text after the closing line", whole + "[HKEY_CURRENT_USER\\A]\n; end of hive\n[HKEY_CURRENT_USER\\B]\n", false},
      {"512 levels, the deepest Windows allows", header + "[HKEY_CURRENT_USER" + repeat("\\a", 512) + "]\n", true},
      {"513 levels", header + "[HKEY_CURRENT_USER" + repeat("\\a", 513) + "]\n", false},
      {"deep enough to run the stack out", header + "[HKEY_CURRENT_USER" + repeat("\\a", 200000) + "]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto hive = platform::registry::readHiveText(c.text, "HKEY_CURRENT_USER");
    EXPECT_EQ(c.ok, hive != nullptr);
  }
  // The first case is parsed again to check that the hex continued across the wrapped line joins
  // to {1,2,3}, with the key and value found under other spellings.
  const auto wrapped = platform::registry::readHiveText(cases[0].text, "HKEY_CURRENT_USER");
  ASSERT_TRUE(wrapped);
  const auto* a = platform::registry::findKey(*wrapped, {u"a"});
  ASSERT_NE(nullptr, a);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), a->value(u"B")->data);
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  PlatformRoot root;
  // 6 processes × 15 values gives 90 values, spread by `i % 3` over three subkeys so that writers
  // contend for the same keys.
  constexpr int kProcesses = 6, kValuesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child's assertions would not reach the parent, so it only counts failures.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        const std::u16string name = platform::unicode::utf8ToUtf16("p" + std::to_string(p) + "_" + std::to_string(i));
        const std::u16string path = platform::unicode::utf8ToUtf16("SOFTWARE\\Shared\\Sub" + std::to_string(i % 3));
        // A distinct value per writer and index; for example, p=2, i=7 gives 2007.
        const DWORD n = static_cast<DWORD>(p * 1000 + i);
        if (setValue(HKEY_LOCAL_MACHINE, path, name, REG_DWORD,
                     {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)}) != ERROR_SUCCESS)
          ++failures;
      }
      // The failure count becomes the exit status. `_exit` skips the exit handlers and the test
      // framework's teardown that the child inherited.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child that crashed or was killed is a failure even without a status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  // Every value from every process must be present, so no write replaced the hive with a copy that
  // missed another process's values.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValuesEach; ++i) {
      const std::u16string name = platform::unicode::utf8ToUtf16("p" + std::to_string(p) + "_" + std::to_string(i));
      const std::u16string path = platform::unicode::utf8ToUtf16("SOFTWARE\\Shared\\Sub" + std::to_string(i % 3));
      DWORD type;
      std::vector<BYTE> data;
      ASSERT_EQ(ERROR_SUCCESS, getValue(HKEY_LOCAL_MACHINE, path, name, type, data)) << p << " " << i;
      const DWORD n = static_cast<DWORD>(p * 1000 + i);
      EXPECT_EQ((std::vector<BYTE>{BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)}), data);
    }
  }
  // No temporary file is left behind.
  const auto listing = testing_support::runCommand("ls " + (root / "registry").string());
  // The lock file is expected to stay; any other name, such as a leftover temporary file, fails
  // the check.
  EXPECT_EQ("HKEY_LOCAL_MACHINE.lock\nHKEY_LOCAL_MACHINE.reg\n", listing.output);
}
