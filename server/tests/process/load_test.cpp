// A load run against the server program: signing with the one RSA certificate of the user's
// store, its memory and open descriptors stay flat. A fixed number of requests rather than a
// fixed time: a leak of a kilobyte per request shows as 20 MB over the measured run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing/capi.h"
#include "server_process.h"
#include "sign_client.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

namespace {

using testing_support::runCommand;

constexpr int kWarmUpRequests = 1000;
constexpr int kMeasuredRequests = 20000;
constexpr int kClients = 2;

// One POST over its own connection, as a page's fetch makes it; the whole answer.
std::string post(uint16_t port, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// requests POSTs of body from kClients clients at once; the number of answers that were
// not a 200 whose JSON says "err":"0".
int load(uint16_t port, const std::string& body, int requests) {
  std::atomic<int> next{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < requests) {
        const std::string answer = post(port, body);
        if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || answer.find(R"("err":"0")") == std::string::npos) ++bad;
      }
    });
  }
  for (auto& client : clients) client.join();
  return bad.load();
}

struct Sample {
  long rssKb;
  long fds;
};

Sample sample(const server_process::Process& server) {
  // The last connection has finished, so the worker is idle.
  EXPECT_TRUE(server_process::waitUntil(
      [&] { return server_process::unreadBytesOfHeldConnections(server.pid(), server.port()).empty(); },
      std::chrono::seconds(60)));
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

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, load(server.port(), body, kWarmUpRequests));
  const Sample warm = sample(server);
  EXPECT_EQ(0, load(server.port(), body, kMeasuredRequests));
  const Sample end = sample(server);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const std::string report = std::to_string(kWarmUpRequests + kMeasuredRequests) + " signatures in " +
                             std::to_string(seconds) + " s";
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
