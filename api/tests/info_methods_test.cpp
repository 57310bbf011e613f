// The argument-less getters' run steps.
#include <gtest/gtest.h>

#include "api/info_methods.h"
#include "platform/win32.h"

// Checks the argument-less getters: runGetLastError hands back the stored error once and then
// zero, runGetCspLastError reads the system's error without clearing it, and version and UUID come
// straight from FrontEndFacts.
TEST(InfoMethods, LastErrorIsTakenAndTheSystemsIsLeft) {
  int lastError = -3011;
  SetLastError(5);
  EXPECT_EQ(-3011, api::runGetLastError({}, lastError));
  EXPECT_EQ(0, lastError);
  EXPECT_EQ(0, api::runGetLastError({}, lastError)) << "a second call finds it taken";
  EXPECT_EQ(5u, api::runGetCspLastError({}));
  EXPECT_EQ(5u, GetLastError()) << "reading the system's last error does not change it";
}

TEST(InfoMethods, FactsAreTheFrontEndsOwn) {
  const api::FrontEndFacts facts{"3.0.26", "{1D3E}"};
  EXPECT_EQ("3.0.26", api::runGetVersion({}, facts));
  EXPECT_EQ("{1D3E}", api::runGetUuid({}, facts));
}
