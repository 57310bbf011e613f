// A load run against the server program: its memory and open descriptors stay flat.
// The run is 30 seconds (5 of warm-up, 25 measured) rather than a minute, to keep the gate
// short; a leak per request shows well within that many requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;

// wrk when installed, else a loop of curl; returns the tool's output.
std::string load(const testing_support::TempDir& dir, const std::string& url, int seconds) {
  if (runCommand("command -v wrk").exitCode == 0) {
    const std::string script = (dir / "post.lua").string();
    testing_support::writeFile(script,
                               "wrk.method = \"POST\"\n"
                               "wrk.body = \"method=Vyr_GetVersion&\"\n"
                               "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n");
    const auto r = runCommand("wrk -t2 -c4 -d" + std::to_string(seconds) + "s -s " + script + " " + url);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Non-2xx")) << r.output;
    return r.output;
  }
  const auto r = runCommand("end=$((SECONDS+" + std::to_string(seconds) +
                            ")); n=0; while [ $SECONDS -lt $end ]; do curl -sS -o /dev/null --max-time 10 "
                            "--data-binary 'method=Vyr_GetVersion&' " + url + " || exit 1; n=$((n+1)); done; echo $n requests");
  EXPECT_EQ(0, r.exitCode) << r.output;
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

TEST(ServerLoad, MemoryAndDescriptorsStayFlat) {
  testing_support::PlatformRoot root;
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before reuse, so
  // the resident size climbs for a long while without any leak; a small quarantine fills
  // during the warm-up. (Ignored by a build without the sanitizer.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8").c_str(), 1);
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string url = server.url("http");

  load(root, url, 5);
  const Sample warm = sample(server);
  const std::string report = load(root, url, 25);
  const Sample end = sample(server);
  ASSERT_GT(warm.rssKb, 0);
  // Every served request must still answer correctly afterwards.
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
