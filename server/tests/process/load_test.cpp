// A load run against the server program: signing with the one RSA certificate of the user's
// store, its memory and open descriptors stay flat. A fixed number of requests rather than a
// fixed time: a leak of a kilobyte per request shows as 20 MB over the measured run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform_testing/capi.h"
#include "server_process.h"
#include "sign_client.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "vwcyt_fixture.h"

namespace {

using testing_support::runCommand;

constexpr int kWarmUpRequests = 2000;
constexpr int kMeasuredRequests = 20000;
constexpr int kThreads = 2;

// wrk posting body until `requests` answers came back (each thread stops at its share);
// every answer must be a 200 whose JSON says "err":"0". Returns wrk's report.
std::string load(const testing_support::TempDir& dir, const std::string& url, const std::string& body, int requests) {
  const std::string script = (dir / "post.lua").string();
  testing_support::writeFile(
      script, "wrk.method = \"POST\"\n"
              "wrk.body = \"" + body + "\"\n"
              "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n"
              "local threads = {}\n"
              "function setup(thread) table.insert(threads, thread) end\n"
              "local seen, bad = 0, 0\n"
              "function response(status, headers, text)\n"
              "  seen = seen + 1\n"
              "  if status ~= 200 or not string.find(text, '\"err\":\"0\"', 1, true) then bad = bad + 1 end\n"
              "  wrk.thread:set(\"bad\", bad)\n"
              "  if seen >= " + std::to_string(requests / kThreads) + " then wrk.thread:stop() end\n"
              "end\n"
              "function done()\n"
              "  local total = 0\n"
              "  for _, t in ipairs(threads) do total = total + (t:get(\"bad\") or 0) end\n"
              "  io.write(string.format(\"bad answers: %d\\n\", total))\n"
              "end\n");
  const auto r = runCommand("wrk -t" + std::to_string(kThreads) + " -c" + std::to_string(kThreads) +
                            " -d600s --timeout 30s -s " + script + " " + url);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("bad answers: 0")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Non-2xx")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Socket errors")) << r.output;
  return r.output;
}

struct Sample {
  long rssKb;
  long fds;
};

Sample sample(const server_process::Process& server) {
  // Let the last connection finish so that the worker is idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return {server.statusKb("VmRSS"), server.openDescriptors()};
}

TEST(ServerLoad, SigningKeepsMemoryAndDescriptorsFlat) {
  testing_support::PlatformRoot root;
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  testing_support::CertSpec spec;
  spec.serialHex = "7C02";
  spec.subject = "/C=CN/O=Velmo/CN=Load signer";
  const testing_support::PkiCert pki = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "load", AT_KEYEXCHANGE, pki);
  vwcyt_test::putIntoStore("MY", pki, vwcyt_test::kAesName, "load");
  const sign_client::DialogScript noDialog(root, "");
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before reuse, so
  // the resident size climbs for a long while without any leak; a small quarantine fills
  // during the warm-up. (Ignored by a build without the sanitizer.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  const testing_support::ScopedEnv quarantine(
      "ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string url = server.url("http");
  const std::string body =
      "method=Vyr_Sign&algType=RSA&oriData=" + sign_client::urlBase64("a page's text signed again and again") + "&";

  load(root, url, body, kWarmUpRequests);
  const Sample warm = sample(server);
  const std::string report = load(root, url, body, kMeasuredRequests);
  const Sample end = sample(server);
  ASSERT_GT(warm.rssKb, 0);
  // Every request must still be served correctly afterwards.
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})",
            runCommand("curl -sS --max-time 20 --data-binary 'method=Vyr_GetVersion&' " + url).output);
  // Tolerances: allocator slack only; a leak per request over this run is far larger.
  EXPECT_LE(end.rssKb, warm.rssKb + 4096) << "VmRSS " << warm.rssKb << " -> " << end.rssKb << " kB\n" << report;
  EXPECT_LE(end.fds, warm.fds + 2) << "descriptors " << warm.fds << " -> " << end.fds << "\n" << report;
  std::cout << "VmRSS " << warm.rssKb << " -> " << end.rssKb << " kB, descriptors " << warm.fds << " -> " << end.fds
            << "\n" << report;
  server.stop();
}

}  // namespace
