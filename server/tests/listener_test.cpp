// The real listener on loopback, judged by curl, openssl s_client and a strict JSON parser.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "listener.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;

class Server {
 public:
  explicit Server(bool tls, int idleMs = 5000, const std::function<void(ListenerConfig&)>& adjust = nullptr) {
    config_.tls = tls;
    config_.ports = {0};
    config_.idleMs = idleMs;
    config_.stop = &stop_;
    if (adjust) adjust(config_);
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    config_.onListening = [&listening](uint16_t port) { listening.set_value(port); };
    worker_ = std::thread([this] { result_ = runListener(config_); });
    if (ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready) port_ = ready.get();
  }
  ~Server() {
    stop_.store(1);
    worker_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  ListenerConfig config_;
  std::atomic<int> stop_{0};
  std::thread worker_;
  ListenerResult result_;
  uint16_t port_ = 0;
};

// Every body must parse with a strict JSON parser.
void expectJson(const std::string& body) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "body.json", body);
  const auto r = runCommand("python3 -m json.tool " + (dir / "body.json").string() + " >/dev/null");
  EXPECT_EQ(0, r.exitCode) << body << "\n" << r.output;
}

std::string curl(const std::string& args) { return runCommand("curl -sS --max-time 20 " + args).output; }

std::string install(const testing_support::TempDir& dir, const std::string& origins = "") {
  const auto r = runCommand(std::string(VELMO_SERVER_INSTALL) + origins + " --root-out " + (dir / "root.pem").string());
  EXPECT_EQ(0, r.exitCode) << r.output;
  return (dir / "root.pem").string();
}

int rawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  return fd;
}

// Sends the pieces with pauses, then reads until the server closes.
std::string rawExchange(uint16_t port, const std::vector<std::string>& pieces, bool closeWrite = false) {
  const int fd = rawConnect(port);
  for (const auto& p : pieces) {
    if (!p.empty()) EXPECT_EQ(static_cast<ssize_t>(p.size()), send(fd, p.data(), p.size(), MSG_NOSIGNAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (closeWrite) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string bodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(ListenerHttp, CurlGetsTheVersion) {
  testing_support::PlatformRoot root;
  Server server(false);
  ASSERT_NE(0, server.port());
  const std::string body = curl("--data-binary 'method=Vyr_GetVersion&' " + server.url());
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", body);
  expectJson(body);
  const std::string head = curl("-i --data-binary 'method=Vyr_GetVersion&' " + server.url());
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=UTF-8\r\n"
                          "Cache-Control:no-cache, must-revalidate\r\nConnection:close\r\n"
                          "Access-Control-Allow-Origin:*\r\nContent-Length:30\r\n\r\n"))
      << head;
  // A GET and an OPTIONS over plain HTTP get no response.
  EXPECT_NE(0, runCommand("curl -sS --max-time 10 " + server.url()).exitCode);
  EXPECT_NE(0, runCommand("curl -sS --max-time 10 -X OPTIONS " + server.url()).exitCode);
}

// An earlier listener answered every origin with "*" and ran the method.
TEST(ListenerHttp, OriginsAndHosts) {
  testing_support::PlatformRoot root;
  install(root, " --origin https://bank.example");
  const std::string log = (root / "sign.log").string();
  ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
  Server server(false);
  const std::string data = "--data-binary 'method=Vyr_GetVersion&' ";
  std::string r = curl("-i -H 'Origin: https://evil.example' " + data + server.url());
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_EQ(std::string::npos, r.find("Access-Control"));
  expectJson(bodyOf(r));
  EXPECT_EQ(std::string::npos, testing_support::readFile(log).find("CreateResponse"));
  r = curl("-i -H 'Host: attacker.example' " + data + server.url());
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  r = curl("-i -H 'Origin: https://bank.example' " + data + server.url());
  EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Origin:https://bank.example\r\nVary:Origin\r\n")) << r;
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", bodyOf(r));
  r = curl("-i -H 'Host: localhost:" + std::to_string(server.port()) + "' " + data + server.url());
  EXPECT_EQ(0u, r.find("HTTP/1.1 200 OK")) << r;
  ptq_acx_log_reset();
}

TEST(ListenerHttp, RawSocketsAndHostileSizes) {
  testing_support::PlatformRoot root;
  Server server(false);
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string ok = R"({"version":"3.0.26","err":"0"})";
  EXPECT_EQ(ok, bodyOf(rawExchange(server.port(), {"POST / HT", "TP/1.1\r\nHost: 127.0.0.1\r\nContent-Len",
                                                   "gth: 22\r\n\r\nmethod=Vyr_", "GetVersion&"})));
  EXPECT_EQ(R"({"err":"-2036"})", bodyOf(rawExchange(server.port(), {head + "Content-Length: 0\r\n\r\n"})));
  // A body longer than its length is used up to the length.
  EXPECT_EQ(ok, bodyOf(rawExchange(server.port(), {head + "Content-Length: 22\r\n\r\nmethod=Vyr_GetVersion&junk"})));
  EXPECT_EQ("", rawExchange(server.port(), {head + "Content-Length: 100\r\n\r\nmethod="}, true));
  EXPECT_EQ("", rawExchange(server.port(), {head + "Content-Length: 99999999999999999999999\r\n\r\n"}));
  EXPECT_EQ("", rawExchange(server.port(), {head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(31, 'f') + "\r\n"}));
  EXPECT_EQ("", rawExchange(server.port(), {"GET / HTTP/1.1\r\n\r\n"}));
  // Still serving.
  EXPECT_EQ(ok, curl("--data-binary 'method=Vyr_GetVersion&' " + server.url()));
}

// An earlier listener let a silent connection hold the only worker for ever.
TEST(ListenerHttp, SilentConnectionIsDropped) {
  testing_support::PlatformRoot root;
  Server server(false, 1000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", rawExchange(server.port(), {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", curl("--data-binary 'method=Vyr_GetVersion&' " + server.url()));
}

TEST(ListenerHttp, SecondPortWhenTheFirstIsTaken) {
  testing_support::PlatformRoot root;
  Server first(false);
  ListenerConfig config;
  config.tls = false;
  config.ports = {first.port(), 0};
  std::atomic<int> stop{0};
  config.stop = &stop;
  std::promise<uint16_t> listening;
  config.onListening = [&](uint16_t port) { listening.set_value(port); };
  std::thread worker([&] { runListener(config); });
  const uint16_t port = listening.get_future().get();
  EXPECT_NE(first.port(), port);
  stop.store(1);
  worker.join();
  config.ports = {first.port()};
  config.onListening = nullptr;
  const ListenerResult r = runListener(config);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("bind fail,Unable to start service", r.message);
}

TEST(ListenerTls, CurlAndOpensslJudge) {
  testing_support::PlatformRoot root;
  const std::string ca = install(root);
  ASSERT_EQ(1, IsServerCertValid());
  Server server(true);
  ASSERT_NE(0, server.port());
  const std::string tls = "--cacert " + ca + " ";
  std::string body = curl(tls + "--data-binary 'method=Vyr_GetVersion&' " + server.url("https"));
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", body);
  std::string r = curl(tls + "-i -X OPTIONS " + server.url("https"));
  EXPECT_NE(std::string::npos,
            r.find("Access-Control-Allow-Origin:*\r\nAccess-Control-Allow-Private-Network:true\r\n"
                   "Access-Control-Max-Age:86400\r\n")) << r;
  EXPECT_EQ(R"({"err":"0"})", bodyOf(r));
  body = curl(tls + "-H 'Transfer-Encoding: chunked' --data-binary 'method=Vyr_GetVersion&' " + server.url("https"));
  EXPECT_EQ(R"({"version":"3.0.26","err":"0"})", body);
  expectJson(body);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto s = runCommand(std::string("echo | timeout 20 openssl s_client ") + version + " -CAfile " + ca +
                              " -verify_return_error -connect 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(std::string::npos, s.output.find("Verify return code: 0 (ok)")) << s.output;
    EXPECT_NE(std::string::npos, s.output.find("CN = 127.0.0.1")) << s.output;
  }
}

TEST(ListenerTls, SilentConnectionIsDroppedAfterFiveSeconds) {
  testing_support::PlatformRoot root;
  install(root);
  Server server(true, 5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", rawExchange(server.port(), {}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(ListenerTls, NoCredentialNoStart) {
  testing_support::PlatformRoot root;
  EXPECT_EQ(0, IsServerCertValid());
  ListenerConfig config;
  config.ports = {0};
  const ListenerResult r = runListener(config);
  EXPECT_EQ("CertficateLoading fail,Unable to start service", r.message);
}

}  // namespace
