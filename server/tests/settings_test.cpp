// Reset, hash setting and hash methods in process: the edge cases of their keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "method_call.h"
#include "platform_testing/capi.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "methods/server_results.h"
#include "support/test_support.h"

namespace {

using method_call::call;
using method_call::urlBase64;

// Software CSPs are registered and the answer fields reset before each case; afterwards Vyr_Init
// and a hash reset leave the next test with the default setting.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    server_resetResults();
  }
  void TearDown() override {
    call("Vyr_Init");
    ptq_acx_signHashAlg_reset();
  }
  testing_support::PlatformRoot root;
};

// Each row sets a hash by name, calls the method and checks both the body and the stored setting;
// e.g. SHA256 gives 103, then algType=6 answers -2035 and 103 stays.
TEST_F(Settings, HashSettingEdgeCases) {
  const struct {
    const char* why;
    const char* before;  // hash name set first
    std::string method, form, body;
    int setting;
  } cases[] = {
      {"an index without digits reads as 0, SHA-1", "SHA256", "Vyr_SetAlgType", "algType=abc&", R"({"err":"0"})", 102},
      {"index 5 is SM3", "SHA1", "Vyr_SetAlgType", "algType=5&", R"({"err":"0"})", 110},
      {"index 6 names nothing and keeps the setting", "SHA256", "Vyr_SetAlgType", "algType=6&", R"({"err":"-2035"})",
       103},
      {"a missing index", "SHA256", "Vyr_SetAlgType", "", R"({"err":"-1001"})", 103},
      {"names ignore case", "SHA1", "Vyr_SetSignHash", "algType=sha512&", R"({"err":"0"})", 104},
      {"an unknown name keeps the setting", "SHA384", "Vyr_SetSignHash", "algType=SHA999&", R"({"err":"-2035"})",
       105},
      {"InitEx without a name is SHA-1", "SHA256", "Vyr_InitEx", "", R"({"err":"0"})", 102},
      {"InitEx with a known name", "SHA256", "Vyr_InitEx", "algType=SM3&", R"({"err":"0"})", 110},
      {"InitEx with an unknown name keeps the setting", "SHA256", "Vyr_InitEx", "algType=SHA999&", R"({"err":"0"})",
       103},
      {"Clean keeps the setting", "SHA512", "Vyr_Clean", "", R"({"err":"0"})", 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A positive result means the name was known; ASSERT ends the loop when the starting setting
    // could not be made.
    ASSERT_GT(ptq_acx_setSignHashAlg(c.before), 0);
    EXPECT_EQ(c.body, call(c.method, c.form));
    EXPECT_EQ(c.setting, ptq_acx_getSignHashAlg());
  }
}

// Vyr_Init empties the answer fields and error code but leaves the file path.
TEST_F(Settings, InitClearsTheFieldsButNotTheFilePath) {
  std::strcpy(g_certDn, "dn");
  std::strcpy(g_certSn, "sn");
  std::strcpy(g_hashData, "hash");
  std::strcpy(g_certData, "cert");
  std::strcpy(g_validTo, "2030-1-1 0:0:0");
  std::strcpy(g_filePath, "/kept");
  g_lastError = -3011;
  EXPECT_EQ(R"({"err":"0"})", call("Vyr_Init"));
  for (const char* field : {g_certDn, g_certSn, g_hashData, g_certData, g_validTo}) EXPECT_STREQ("", field);
  EXPECT_STREQ("/kept", g_filePath);
  EXPECT_EQ(0, g_lastError);
}

// For Vyr_CreateHashDataEx the index is mapped before the data are decoded, so algType=9 with bad
// data gives -2035, not -1011.
TEST_F(Settings, HashKeysAreCheckedInOrder) {
  const struct {
    const char* why;
    std::string method, form, body;
  } cases[] = {
      {"the index is mapped before the data are decoded", "Vyr_CreateHashDataEx", "algType=9&oriData=%%%&",
       R"({"err":"-2035"})"},
      {"data that are not Base64", "Vyr_CreateHashDataEx", "algType=1&oriData=%%%&", R"({"err":"-1011"})"},
      {"a missing algType", "Vyr_CreateHashDataEx", "oriData=YWJj&", R"({"err":"-1001"})"},
      {"an empty path", "Vyr_CreatHash", "filePath=&", R"({"err":"-1001"})"},
      {"a file that is not there", "Vyr_CreatHash", "filePath=" + urlBase64("/no/such/file") + "&",
       R"({"err":"-1013"})"},
      {"CreatHashEx needs its name too", "Vyr_CreatHashEx", "filePath=" + urlBase64("/etc/hostname") + "&",
       R"({"err":"-1001"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.body, call(c.method, c.form));
  }
}

// The hashData answer of a digest given in hex.
std::string hashAnswer(const char* hex) {
  // Hex digest to bytes, then URL-safe Base64, in the JSON form the hash methods answer with.
  const auto digest = testing_support::fromHex(hex);
  return R"({"hashData":")" + urlBase64(std::string(digest.begin(), digest.end())) + R"(","err":"0"})";
}

// The Ex calls use their own algorithm (SM3, then index 1 giving the SHA-256 digest) while plain
// CreatHash still uses the stored SHA-1, and the setting stays 102.
TEST_F(Settings, ExMethodsUseTheirAlgorithmForOneCallOnly) {
  testing_support::writeFile(root / "a.txt", "abc");
  const std::string path = urlBase64((root / "a.txt").string());
  // The published digests of "abc".
  EXPECT_EQ(hashAnswer("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
            call("Vyr_CreatHashEx", "filePath=" + path + "&algType=SM3&"));
  EXPECT_EQ(hashAnswer("a9993e364706816aba3e25717850c26c9cd0d89d"), call("Vyr_CreatHash", "filePath=" + path + "&"));
  EXPECT_EQ(hashAnswer("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            call("Vyr_CreateHashDataEx", "algType=1&oriData=" + urlBase64("abc") + "&"));
  EXPECT_EQ(102, ptq_acx_getSignHashAlg());
}

}  // namespace
