/*
 * Tests the vcore registry readers against the registry that PlatformRoot sets up for each test.
 * They cover reading a string value into a caller's buffer in the process's narrow encoding,
 * size-only queries, the raw byte reader, choosing a view with a flag, and collecting subkey names
 * into a vcore_array. The short forms use a 256-byte buffer that holds at most 255 bytes plus a
 * terminator, while the longer overloads take a view flag and an explicit limit. Most tests end by
 * checking that openHandleCount is zero, so every path, failures included, must close the keys it
 * opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform_testing/codepage.h"
#include "platform/unicode.h"
#include "support/test_support.h"
#include "morv/vcore_array.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"

using testing_support::DiagnosticsRecorder;
using testing_support::PlatformRoot;

namespace {

// Creates the key path with write access plus an optional view flag such as KEY_WOW64_32KEY, then
// stores the text as REG_SZ. Each char16_t is split low byte first and two zero bytes end the
// data, so a 15-character string stores 32 bytes. A failed ASSERT here returns only from this
// helper, not from the test.
void setString(HKEY root, const char* path, const char* name, const std::u16string& text, REGSAM view = 0) {
  HKEY key;
  const std::u16string widePath = platform::unicode::utf8ToUtf16(path);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, widePath.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr));
  std::vector<BYTE> data;
  for (char16_t u : text) data.insert(data.end(), {static_cast<BYTE>(u & 0xFF), static_cast<BYTE>(u >> 8)});
  data.insert(data.end(), {0, 0});
  const std::u16string wideName = platform::unicode::utf8ToUtf16(name);
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, wideName.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())));
  RegCloseKey(key);
}

constexpr const char* kLogKey = "SOFTWARE\\VELMO_II\\Log";

}  // namespace

// Reading 255 characters fills the buffer exactly, with the terminator at index 255, and out[256]
// still being 'x' shows nothing past 256 bytes was written. Asking for "exact" finds "Exact", so
// value names match without regard to case.
TEST(RegistryValue, LengthLimitsAndFailures) {
  PlatformRoot root;
  DiagnosticsRecorder recorder;
  setString(HKEY_CURRENT_USER, kLogKey, "Exact", std::u16string(255, u'e'));
  setString(HKEY_CURRENT_USER, kLogKey, "TooLong", std::u16string(256, u't'));
  setString(HKEY_CURRENT_USER, kLogKey, "Empty", u"");
  setString(HKEY_CURRENT_USER, kLogKey, "Path", u"/var/log/velmo/");

  char out[256 + 8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(255, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "exact", out));
  EXPECT_EQ(std::string(255, 'e'), std::string(out));
  EXPECT_EQ('x', out[256]);  // the buffer's end was not passed

  // A 256-character value needs 257 bytes, one more than the buffer holds. An empty key path opens
  // the root itself, so that case fails at the read rather than the open. Every failure leaves an
  // empty string in out.
  struct Case {
    const char* why;
    const char* key;
    const char* value;
    int expected;
  } failures[] = {
      {"256 characters", kLogKey, "TooLong", VCORE_ERR_BUFFER_TOO_SMALL},
      {"missing key", "SOFTWARE\\VELMO_II\\Nope", "Path", VCORE_ERR_REG_OPEN},
      {"missing value", kLogKey, "Nope", VCORE_ERR_REG_READ},
      {"root holds no such value", "", "Path", VCORE_ERR_REG_READ},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.why);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(c.expected, vcore_wreg_getValue(HKEY_CURRENT_USER, c.key, c.value, out));
    EXPECT_EQ(std::string(), std::string(out));
  }
  // Shows that the failed read is logged with its Win32 error code and the failing API name.
  EXPECT_TRUE(recorder.contains("2, RegQueryValueEx"));

  // A null buffer turns the call into a size query, so the 15-character path reports 16, its
  // length plus the terminator. An empty value returns 0 and zero-fills all 256 bytes over the 'x'
  // fill.
  EXPECT_EQ(16, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Path", nullptr));  // length + 1
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(0, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Empty", out));
  EXPECT_EQ(std::string(256, '\0'), std::string(out, 256));
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

// The 255-byte limit is checked after conversion: each of these characters takes three UTF-8
// bytes, so 85 fit exactly and 100 (300 bytes) fail. On failure the first 256 bytes are zeroed,
// and the size query returns the converted length plus the terminator (301).
TEST(RegistryValue, ConvertedLengthIsCheckedAgainstTheBuffer) {
  PlatformRoot root;
  // 100 CJK characters are 300 bytes in UTF-8: the buffer of 256 bytes must not overflow.
  setString(HKEY_CURRENT_USER, kLogKey, "Wide", std::u16string(100, u'\u7B7E'));
  setString(HKEY_CURRENT_USER, kLogKey, "Fits", std::u16string(85, u'\u7B7E'));
  std::vector<char> out(256 + 64, 'x');
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Wide", out.data()));
  EXPECT_EQ(std::string(256, '\0'), std::string(out.data(), 256));
  EXPECT_EQ('x', out[256]);
  EXPECT_EQ(301, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Wide", nullptr));
  EXPECT_EQ(255, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Fits", out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), "\xE7\xAD\xBE", 3));

  // The plug-in's form with a smaller limit.
  std::vector<char> small(11, 'x');
  // With view flag 1 and a limit of 10, the 255-byte value does not fit, and the zero-fill covers
  // limit + 1 bytes (all 11 here), just as it covers 256 bytes for the default limit of 255.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_wreg_getValue(HKEY_CURRENT_USER, 1, kLogKey, "Fits", small.data(), 10));
  EXPECT_EQ(std::string(11, '\0'), std::string(small.data(), 11));
}

// Under a GBK ANSI code page each of these characters takes two bytes. 127 of them make 254 bytes
// and fit, while 128 make 256 and exceed the limit even though that is fewer than 255 characters.
TEST(RegistryValue, GbkBytesAreCountedNotCharacters) {
  PlatformRoot root;
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  if (!gbk.available()) GTEST_SKIP() << "zh_CN.GBK is not installed";
  // 128 characters are within 255 characters but take 256 bytes in GBK.
  setString(HKEY_CURRENT_USER, kLogKey, "Over", std::u16string(128, u'\u7B7E'));
  setString(HKEY_CURRENT_USER, kLogKey, "Under", std::u16string(127, u'\u7B7E'));
  std::vector<char> out(256 + 16, 'x');
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Over", out.data()));
  EXPECT_EQ('x', out[256]);
  EXPECT_EQ(254, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "Under", out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), "\xC7\xA9", 2));  // GBK for U+7B7E
}

// An empty or null key path reads from the root, and an empty or null value name reads the key's
// unnamed default value. The returned count excludes the terminator: 10 for "root value" and 13
// for "default value".
TEST(RegistryValue, EmptyNamesReadTheRootAndTheDefaultValue) {
  PlatformRoot root;
  setString(HKEY_CURRENT_USER, "", "AtRoot", u"root value");
  setString(HKEY_CURRENT_USER, kLogKey, "", u"default value");
  char out[256] = {};
  EXPECT_EQ(10, vcore_wreg_getValue(HKEY_CURRENT_USER, "", "AtRoot", out));
  EXPECT_STREQ("root value", out);
  EXPECT_EQ(10, vcore_wreg_getValue(HKEY_CURRENT_USER, nullptr, "AtRoot", out));
  EXPECT_EQ(13, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, "", out));
  EXPECT_STREQ("default value", out);
  EXPECT_EQ(13, vcore_wreg_getValue(HKEY_CURRENT_USER, kLogKey, nullptr, out));
}

// The value is written only with KEY_WOW64_32KEY. The short form finds it, while view flag 0 fails
// to open the key, so flag 1 and the short form read the view that was written.
TEST(RegistryValue, ViewFlagChoosesTheView) {
  PlatformRoot root;
  setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS", "SKFImagePath",
            u"/opt/hs/libskf.so", KEY_WOW64_32KEY);
  char out[256] = {};
  const char* key = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS";
  EXPECT_EQ(17, vcore_wreg_getValue(HKEY_LOCAL_MACHINE, key, "SKFImagePath", out));
  EXPECT_EQ(VCORE_ERR_REG_OPEN, vcore_wreg_getValue(HKEY_LOCAL_MACHINE, 0, key, "SKFImagePath", out, 255));

  // The raw reader: size in bytes first, then the bytes.
  const std::u16string wideKey = platform::unicode::utf8ToUtf16(key);
  // queryValue takes UTF-16 names and copies raw bytes. A null buffer returns the size, 36 (17
  // characters plus the terminator, two bytes each), and a 35-byte buffer is rejected. With 40
  // bytes the data is copied and the bytes after it are zeroed.
  EXPECT_EQ(36, vcore_wreg_queryValue(HKEY_LOCAL_MACHINE, 1, wideKey.c_str(), u"SKFImagePath", nullptr, 0));
  unsigned char raw[40];
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_wreg_queryValue(HKEY_LOCAL_MACHINE, 1, wideKey.c_str(), u"SKFImagePath", raw, 35));
  EXPECT_EQ(36, vcore_wreg_queryValue(HKEY_LOCAL_MACHINE, 1, wideKey.c_str(), u"SKFImagePath", raw, 40));
  EXPECT_EQ('/', raw[0]);
  EXPECT_EQ(0, raw[37]);  // zero-filled beyond the value
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

// The subkeys are created as softhsm, Beta, alpha but returned as alpha, Beta, softhsm, so names
// are sorted without regard to case. Each successful call appends to *names, which is why a second
// read through flag 1 brings the count to 6.
TEST(RegistryKeys, EnumeratesSubkeyNamesInOrder) {
  PlatformRoot root;
  const char* list = "SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider";
  for (const char* name : {"softhsm", "Beta", "alpha"})
    setString(HKEY_LOCAL_MACHINE, (std::string(list) + "\\" + name).c_str(), "P11ImagePath", u"/x.so");

  vcore_array* names = nullptr;
  ASSERT_EQ(3, vcore_wreg_getKeys(list, &names));
  ASSERT_EQ(3, vcore_array_count(names));
  EXPECT_STREQ("alpha", static_cast<char*>(vcore_array_get(names, 0)));
  EXPECT_STREQ("Beta", static_cast<char*>(vcore_array_get(names, 1)));
  EXPECT_STREQ("softhsm", static_cast<char*>(vcore_array_get(names, 2)));
  // Appends to an existing list; the 64-bit view has no such key.
  EXPECT_EQ(VCORE_ERR_REG_OPEN, vcore_wreg_getKeys(HKEY_LOCAL_MACHINE, 0, list, &names));
  ASSERT_EQ(3, vcore_wreg_getKeys(HKEY_LOCAL_MACHINE, 1, list, &names));
  EXPECT_EQ(6, vcore_array_count(names));
  vcore_array_free(names);

  // A null output pointer returns VCORE_ERR_ARG. A missing key returns VCORE_ERR_REG_OPEN and
  // leaves names null, so no array is allocated when the open fails.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_wreg_getKeys(list, nullptr));
  names = nullptr;
  EXPECT_EQ(VCORE_ERR_REG_OPEN, vcore_wreg_getKeys("SOFTWARE\\Nothing", &names));
  EXPECT_EQ(nullptr, names);
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}
