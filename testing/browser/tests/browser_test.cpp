// The bank page in Debian's Chromium against the server program on its real ports: the page
// comes from a public-looking HTTPS origin, so its calls to 127.0.0.1 need the loopback-network
// permission a user grants at Chromium's prompt; the server serves only allowed origins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "browser_session.h"
#include "support/test_support.h"
#include "x_session.h"

namespace {

using browser_check::BrowserSession;
using browser_check::DriveOptions;
using browser_check::kBankHost;
using browser_check::kOtherHost;

class Browser : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(session_.start()); }

  // The server program still answers a local program once the browser is gone.
  void expectStillServing() {
    const auto r = testing_support::runCommand("curl -sS --max-time 20 --cacert " + session_.rootPem() +
                                               " --data-binary 'method=Vyr_GetVersion&' " + session_.server().url("https"));
    EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", r.output);
  }

  testing_support::PlatformRoot root_;
  BrowserSession session_{root_};
};

TEST_F(Browser, PageReadsTheVersionOncePermissionIsGranted) {
  DriveOptions o;
  o.grantedHosts = {kBankHost};
  o.buttons = {"version"};
  auto view = session_.drive(o)["version"];
  EXPECT_EQ("done Vyr_GetVersion", view["status"]);
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", view["answer"]);
  EXPECT_EQ("3.0.26", view["versionText"]);
  EXPECT_EQ("0", view["err"]);
  EXPECT_EQ("200", view["serverHttp"]);
  session_.server().stop();
}

// The user refuses at the prompt: Chromium never sends the call, and the page says so.
TEST_F(Browser, RefusedPermissionBlocksTheCall) {
  DriveOptions o;
  o.refusedHosts = {kBankHost};
  o.buttons = {"version"};
  auto view = session_.drive(o)["version"];
  EXPECT_EQ(0u, view["status"].rfind("blocked", 0)) << view["status"];
  EXPECT_EQ("LocalNetworkAccessPermissionDenied", view["failed"]);
  EXPECT_EQ("", view["serverHttp"]) << "no answer may reach the page";
  EXPECT_EQ("", view["answer"]);
  expectStillServing();
  session_.server().stop();
}

// Another site with the permission granted all the same: the server refuses its origin with
// 403 and no CORS header, so the page learns nothing.
TEST_F(Browser, OriginNotAllowedGets403AndNoResult) {
  DriveOptions o;
  o.host = kOtherHost;
  o.grantedHosts = {kOtherHost};
  o.buttons = {"version"};
  auto view = session_.drive(o)["version"];
  EXPECT_EQ("403", view["serverHttp"]);
  EXPECT_EQ("MissingAllowOriginHeader", view["failed"]);
  EXPECT_EQ(0u, view["status"].rfind("blocked", 0)) << view["status"];
  EXPECT_EQ("", view["answer"]);
  EXPECT_EQ("", view["versionText"]);
  expectStillServing();
  session_.server().stop();
}

// The user takes a few seconds at Chromium's local-network prompt before pressing Allow.
// Chromium has opened its connection to the server before it asks and sends the call on it
// once allowed; the server keeps a connection that has sent nothing for 6 s from its
// handshake, so an Allow within them gets the answer.
TEST_F(Browser, PermissionAllowedAfterThreeSecondsGetsTheAnswer) {
  DriveOptions o;
  o.buttons = {"version"};
  o.waitMs = 30000;
  auto driver = session_.startDrive(o);
  const std::string window = x_session::waitForWindow("Online banking: sign a transfer - Chromium", 60);
  ASSERT_NE("", window);
  // The driver presses the button as soon as the page has loaded; the prompt then waits.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // "Allow" of the prompt under the address bar, in the driver's fixed window size.
  x_session::xdotool("mousemove --window " + window + " 385 241 click 1");
  auto view = session_.finishDrive(std::move(driver))["version"];
  EXPECT_EQ("done Vyr_GetVersion", view["status"]) << view["failed"];
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", view["answer"]);
  EXPECT_EQ("200", view["serverHttp"]);
  session_.server().stop();
}

}  // namespace
