// The reset and hash-setting run steps on the core's settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/settings_methods.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"

namespace {

// Puts the core's global hash setting back after each test, so one test's setting cannot leak into
// the next.
class SettingsMethods : public ::testing::Test {
 protected:
  void TearDown() override { ptq_acx_signHashAlg_reset(); }
};

TEST_F(SettingsMethods, InitSetsTheNamedHashOrSha1) {
  const struct {
    const char* why;
    std::optional<std::string> name;
    int setting;
  } cases[] = {
      {"no name is SHA-1", std::nullopt, ptq_acx_hashAlg_name2kid("SHA1")},
      {"a known name wins", "SM3", ptq_acx_hashAlg_name2kid("SM3")},
      {"an unknown name keeps what was set before", "SHA999", ptq_acx_hashAlg_name2kid("SHA512")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from SHA512, so the unknown-name case can show the earlier value survives.
    ASSERT_GT(ptq_acx_setSignHashAlg("SHA512"), 0);
    // runInit with no name sets SHA-1, with a known name sets that hash, and with an unknown name
    // changes nothing.
    api::runInit({c.name});
    EXPECT_EQ(c.setting, ptq_acx_getSignHashAlg());
  }
}

TEST_F(SettingsMethods, SetSignHashKeepsTheSettingOnAnUnknownName) {
  ASSERT_GT(ptq_acx_setSignHashAlg("SHA384"), 0);
  // An unknown name is refused with PTQ_ACX_ERR_HASH_ALG, and the SHA384 setting stays.
  EXPECT_EQ(PTQ_ACX_ERR_HASH_ALG, api::runSetSignHash({"SHA999"}));
  EXPECT_EQ(ptq_acx_hashAlg_name2kid("SHA384"), ptq_acx_getSignHashAlg());
  // The lowercase "sm3" is accepted as SM3, so hash names match regardless of case.
  EXPECT_EQ(0, api::runSetSignHash({"sm3"}));
  EXPECT_EQ(ptq_acx_hashAlg_name2kid("SM3"), ptq_acx_getSignHashAlg());
}

}  // namespace
