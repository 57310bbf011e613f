// The program's connections from outside: its peak memory for a large request, and its end
// while a client is half-way through a request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform_testing/capi.h"
#include "server_process.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;

const std::string kVersion = R"({"version":"3.0.26","err":"0"})";

// One request of 60 MiB once took the server's peak from 18 to 325 MB: the request was
// copied whole for the form, for each value and twice for a log line no log took.
TEST(ServerConnections, LargeRequestKeepsThePeakWithinThreeTimesItsSize) {
  testing_support::PlatformRoot root;
  constexpr long kRequestKb = 60 * 1024;
  const std::string file = (root / "body").string();
  testing_support::runOk("{ printf 'method=Vyr_GetVersion&pad='; head -c " + std::to_string(kRequestKb * 1024) +
                         " /dev/zero | tr '\\0' A; printf '&'; } > " + file);
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const long before = server.statusKb("VmHWM");
  EXPECT_EQ(kVersion, runCommand("curl -sS --max-time 60 --data-binary @" + file + " " + server.url("http")).output);
  const long peak = server.statusKb("VmHWM");
  // What the request added: the sanitizer build alone starts near the release program's
  // whole peak for this request, so its own start-up share is left out.
  EXPECT_LE(peak - before, 3 * kRequestKb) << "VmHWM " << before << " -> " << peak << " kB";
  server.stop();
}

// Minor page faults of the process so far (/proc/<pid>/stat, the tenth field).
long minorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: fields are counted after its closing one.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int skipped = 0; skipped < 7; ++skipped) rest >> field;  // state to flags
  long faults = -1;
  rest >> faults;
  return faults;
}

// Every 16 MiB request once took its receive and decode buffers fresh from the kernel, about
// 9,000 page faults a request and most of its CPU time: the buffers of a large request are
// now kept for the next one.
TEST(ServerConnections, RepeatedLargeRequestsReuseTheirBuffers) {
  testing_support::PlatformRoot root;
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  const std::string file = (root / "body").string();
  testing_support::runOk("{ printf 'method=Vyr_CreateHashData&oriData='; head -c 16777216 /dev/urandom | tr '\\0' '\\1' |"
                         " base64 -w0 | tr '+/=' '-_~'; printf '&'; } > " + file);
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string post = "curl -sS --max-time 60 -H 'Expect:' --data-binary @" + file + " " + server.url("http");
  // The first requests bring the buffers into memory.
  for (int i = 0; i < 2; ++i) ASSERT_NE(std::string::npos, runCommand(post).output.find("\"err\":\"0\""));
  constexpr int kRequests = 3;
  const long before = minorFaults(server.pid());
  for (int i = 0; i < kRequests; ++i) ASSERT_NE(std::string::npos, runCommand(post).output.find("\"err\":\"0\""));
  const long perRequest = (minorFaults(server.pid()) - before) / kRequests;
  // A 4 KiB page each of 16 MiB is 4,096 faults; what is left is the small allocations'.
  EXPECT_LT(perRequest, 500) << "minor page faults per request";
  server.stop();
}

// Exit and SIGTERM once waited up to half a minute for a slow client to finish its request.
// The bound leaves room for a busy machine and the sanitizer's exit, far below that wait.
TEST(ServerConnections, SigtermWithAHalfSentRequestEndsWithoutWaitingForIt) {
  testing_support::PlatformRoot root;
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const std::string half = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nmethod=";
  ASSERT_EQ(static_cast<ssize_t>(half.size()), send(fd, half.data(), half.size(), MSG_NOSIGNAL));
  // The server has taken the bytes once its socket's receive queue is empty again.
  ASSERT_TRUE(server_process::waitUntil(
      [&] { return server_process::unreadBytesOfHeldConnections(server.pid(), server.port()) == std::vector<unsigned long>{0}; },
      std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(server.pid(), SIGTERM));
  while (server.running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  server.stop();
  close(fd);
}

}  // namespace
