// The real listener on loopback, judged by curl, openssl s_client and a strict JSON parser.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.h"
#include "method_call.h"
#include "app/server_threads.h"
#include "methods/log_text.h"
#include "method_call.h"
#include "platform/dialog_host.h"
#include "setup/firefox_setup.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/test_support.h"

#if VELMO_ASAN
// The sanitizer runtime's (GCC ships no header for its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// The bytes the program holds: the sanitizer's count where the build has the sanitizer
// (VELMO_ASAN, set by the build), else glibc's, its arenas' blocks in use and its mapped ones.
size_t heldBytes() {
#if VELMO_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

using testing_support::runCommand;
using testing_support::runOk;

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
    listenerThread_ = std::thread([this] { result_ = runListener(config_); });
    if (ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready) port_ = ready.get();
  }
  ~Server() {
    stop_.store(1);
    listenerThread_.join();
  }
  uint16_t port() const { return port_; }
  // Sets the stop flag without waiting for the listener to end.
  void stop() { stop_.store(1); }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  ListenerConfig config_;
  std::atomic<int> stop_{0};
  std::thread listenerThread_;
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

// receiveBuffer: a SO_RCVBUF to set before connecting (0 keeps the default), so that a
// large answer cannot go out at once.
int rawConnect(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  return fd;
}

// Sends the pieces with pauses between them, then reads until the server closes.
std::string rawExchange(uint16_t port, const std::vector<std::string>& pieces, bool closeWrite = false) {
  const int fd = rawConnect(port);
  for (const auto& p : pieces) {
    if (!p.empty()) EXPECT_EQ(static_cast<ssize_t>(p.size()), send(fd, p.data(), p.size(), MSG_NOSIGNAL));
    // Apart, so that the server gets each piece on its own.
    if (&p != &pieces.back()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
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


// The listener's clock in a test's hand: deadlines then pass when the test says so. Real
// time means nothing to such a listener, so its waits are cut to a few milliseconds and
// counted: a test learns from the count when the loop has turned.
struct FakeClock {
  std::atomic<int64_t> ms{1'000'000};
  std::atomic<uint64_t> waits{0};
  void install(ListenerConfig& config) {
    config.nowMs = [this] { return ms.load(); };
    config.waitForEvents = [this](pollfd* fds, nfds_t count, int timeoutMs) {
      waits.fetch_add(1);
      return poll(fds, count, std::min(timeoutMs, 5));
    };
  }
  void advance(int64_t by) { ms.fetch_add(by); }
  // Returns once a whole turn of the loop has run after the call: the loop began a wait
  // after it (so that wait saw what the test did before) and then began the next one.
  void letTheLoopTurn() {
    const uint64_t seen = waits.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waits.load() < seen + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(waits.load(), seen + 2) << "the listener's loop stood still";
  }
};

std::string postFor(const std::string& form) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

const std::string kVersionForm = "method=Vyr_GetVersion&";
const std::string kVersionBody = R"({"version":"3.0.26","err":"0"})";

// Reads until the server closes (or 20 s pass).
std::string readToEnd(int fd) {
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// True when the server has closed fd (an end of stream or a reset within 2 s).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A TLS client over a blocking socket that does not check the server's certificate.
// maxVersion 0: the newest; with TLS 1.2 the server has ended its handshake by the time the
// client has.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port, int receiveBuffer = 0, int maxVersion = 0) : fd_(rawConnect(port, receiveBuffer)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsClient() { close(fd_); }
  bool connected() const { return connected_; }
  // Sends text and reads the whole answer until the server closes.
  std::string exchange(const std::string& text) {
    if (SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return "";
    std::string out;
    char buf[16384];
    for (int n; (n = SSL_read(ssl_.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Sends text and reads nothing.
  bool sendText(const std::string& text) {
    return SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Nothing has arrived from the server, not even its close.
  bool quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  // True when the server has closed the connection (its close_notify, an end of stream or a
  // reset within 2 s) without sending any application data.
  bool closedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char byte;
    return SSL_read(ssl_.get(), &byte, 1) <= 0;
  }
  // Bytes straight onto the socket, past TLS; then waits until the server closes.
  void sendRawAndWait(const std::string& bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    readToEnd(fd_);
  }

 private:
  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  bool connected_ = false;
};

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

// An earlier listener read the list once at start: an origin added by the run command
// while the server ran still got 403 until a restart.
TEST(ListenerHttp, OriginsChangedWhileServingCountAtOnce) {
  testing_support::PlatformRoot root;
  install(root, " --origin https://bank.example");
  Server server(false);
  const std::string request = "-o /dev/null -w '%{http_code}' --data-binary 'method=Vyr_GetVersion&' ";
  const std::string late = "-H 'Origin: https://late.example' " + request + server.url();
  EXPECT_EQ("403", curl(late));
  const auto added = runCommand(std::string(VELMO_SERVER_INSTALL) + " --add-origin https://late.example");
  ASSERT_EQ(0, added.exitCode) << added.output;
  EXPECT_EQ("200", curl(late));
  EXPECT_EQ("200", curl("-H 'Origin: https://bank.example' " + request + server.url()));
  // A new installation's list replaces the old one: a removed origin is refused at once.
  install(root, " --origin https://late.example");
  EXPECT_EQ("403", curl("-H 'Origin: https://bank.example' " + request + server.url()));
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
  // Empty lines before the request line are skipped; an earlier listener dropped the request.
  EXPECT_EQ(ok, bodyOf(rawExchange(server.port(), {"\r\n\r\n" + head + "Content-Length: 22\r\n\r\n" + kVersionForm})));
  // Still serving.
  EXPECT_EQ(ok, curl("--data-binary 'method=Vyr_GetVersion&' " + server.url()));
}

// How much of the listener's clock a connection that sends nothing lives, the listener
// closing such connections after idleMs: still open 500 ms before that, closed at it.
int64_t silentConnectionLifetime(FakeClock& clock, uint16_t port, int idleMs) {
  const base::UniqueFd silent(rawConnect(port));
  clock.letTheLoopTurn();
  const int64_t start = clock.ms.load();
  clock.advance(idleMs - 500);
  clock.letTheLoopTurn();
  pollfd p{silent.get(), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 0)) << "dropped before its time";
  clock.advance(500);
  EXPECT_TRUE(closedByServer(silent.get()));
  return clock.ms.load() - start;
}

// An earlier listener let a silent connection hold the only worker for ever.
TEST(ListenerHttp, SilentConnectionIsDropped) {
  testing_support::PlatformRoot root;
  FakeClock clock;
  Server server(false, 1000, [&](ListenerConfig& c) { clock.install(c); });
  EXPECT_LT(silentConnectionLifetime(clock, server.port(), 1000), 4000);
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

// A TLS connection that completed its handshake and then sent nothing was kept for the idle
// limit of a minute. It goes once 6 s have passed since its handshake. The other limits stay
// at the idle limit: a handshake that never begins, a request of which part has come, and
// over plain HTTP a connection that sends nothing.
TEST(ListenerBothForms, SilentAfterItsHandshakeGoesAtSixSecondsElseAtTheIdleLimit) {
  testing_support::PlatformRoot root;
  install(root);
  constexpr int kIdleMs = 60000;
  const std::string part = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  enum class Opening { Connect, Handshake, HandshakeAndPartial, Partial };
  struct Row {
    const char* why;
    bool tls;
    Opening opening;
    int64_t livesMs;  // of the listener's clock: open 1 ms before, closed at it
  };
  const Row rows[] = {
      {"TLS: handshake done, nothing sent", true, Opening::Handshake, 6000},
      {"TLS: handshake done, part of a request", true, Opening::HandshakeAndPartial, kIdleMs},
      {"TLS: no handshake begun", true, Opening::Connect, kIdleMs},
      {"HTTP: nothing sent (the six seconds are the TLS form's)", false, Opening::Connect, kIdleMs},
      {"HTTP: part of a request", false, Opening::Partial, kIdleMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FakeClock clock;
    Server server(row.tls, kIdleMs, [&](ListenerConfig& c) { clock.install(c); });
    std::optional<TlsClient> tls;
    base::UniqueFd plain;
    if (row.opening == Opening::Handshake || row.opening == Opening::HandshakeAndPartial) {
      // With TLS 1.2 the server's handshake ends before the client's does.
      tls.emplace(server.port(), 0, TLS1_2_VERSION);
      ASSERT_TRUE(tls->connected());
      if (row.opening == Opening::HandshakeAndPartial) ASSERT_TRUE(tls->sendText(part));
    } else {
      plain.reset(rawConnect(server.port()));
      if (row.opening == Opening::Partial)
        ASSERT_EQ(static_cast<ssize_t>(part.size()), send(plain.get(), part.data(), part.size(), MSG_NOSIGNAL));
    }
    const auto quiet = [&] {
      pollfd p{plain.get(), POLLIN, 0};
      return tls ? tls->quiet() : poll(&p, 1, 0) == 0;
    };
    clock.letTheLoopTurn();
    clock.advance(row.livesMs - 1);
    clock.letTheLoopTurn();
    EXPECT_TRUE(quiet()) << "dropped before its time";
    clock.advance(1);
    EXPECT_TRUE(tls ? tls->closedByServer() : closedByServer(plain.get()));
  }
}

TEST(ListenerTls, NoCredentialNoStart) {
  testing_support::PlatformRoot root;
  EXPECT_EQ(0, IsServerCertValid());
  ListenerConfig config;
  config.ports = {0};
  const ListenerResult r = runListener(config);
  EXPECT_EQ("CertficateLoading fail,Unable to start service", r.message);
}

// Loopback is open to every account: another user's process once got signatures and the
// user's files. Its requests are refused whatever they carry, and nothing runs for them.
TEST(ListenerHttp, AnotherUsersPeerGets403AndNothingRuns) {
  testing_support::PlatformRoot root;
  const std::string log = (root / "sign.log").string();
  ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
  Server server(false);
  const std::string request = "-i --data-binary '" + kVersionForm + "' " + server.url();
  const auto other = runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS --max-time 20 " + request);
  EXPECT_EQ(0u, other.output.find("HTTP/1.1 403 Forbidden\r\n")) << other.output;
  EXPECT_EQ(std::string::npos, other.output.find("Access-Control")) << other.output;
  EXPECT_EQ(R"({"err":"403"})", bodyOf(other.output));
  EXPECT_EQ(std::string::npos, testing_support::readFile(log).find("CreateResponse"));
  // The server's own user is served as before.
  const std::string own = curl(request);
  EXPECT_EQ(0u, own.find("HTTP/1.1 200 OK\r\n")) << own;
  EXPECT_EQ(kVersionBody, bodyOf(own));
  EXPECT_NE(std::string::npos, testing_support::readFile(log).find("CreateResponse"));
  ptq_acx_log_reset();
}

// One worker once read one connection at a time: an idle connection held every page for
// seconds and a slow sender for half a minute.
TEST(ListenerHttp, IdleAndSlowConnectionsDoNotHoldARequest) {
  testing_support::PlatformRoot root;
  Server server(false, 60000);
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) held.push_back(rawConnect(server.port()));
  const std::string partial = postFor(kVersionForm).substr(0, 60);
  for (int i = 0; i < 5; ++i) {
    held.push_back(rawConnect(server.port()));
    ASSERT_EQ(static_cast<ssize_t>(partial.size()), send(held.back(), partial.data(), partial.size(), MSG_NOSIGNAL));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kVersionBody, curl("--data-binary '" + kVersionForm + "' " + server.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The slow senders are still served once they finish.
  const std::string rest = postFor(kVersionForm).substr(60);
  ASSERT_EQ(static_cast<ssize_t>(rest.size()), send(held.back(), rest.data(), rest.size(), MSG_NOSIGNAL));
  EXPECT_EQ(kVersionBody, bodyOf(readToEnd(held.back())));
  for (const int fd : held) close(fd);
}

TEST(ListenerHttp, AtTheCapTheOldestIdleConnectionIsClosed) {
  testing_support::PlatformRoot root;
  FakeClock clock;
  Server server(false, 60000, [&](ListenerConfig& c) {
    c.maxConnections = 3;
    clock.install(c);
  });
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(rawConnect(server.port()));
    clock.advance(1000);
    clock.letTheLoopTurn();
  }
  // The second-oldest made progress since, so the first is the one that goes.
  const std::string head = "POST / HTTP/1.1\r\n";
  ASSERT_EQ(static_cast<ssize_t>(head.size()), send(idle[1], head.data(), head.size(), MSG_NOSIGNAL));
  clock.letTheLoopTurn();
  const int fresh = rawConnect(server.port());
  EXPECT_TRUE(closedByServer(idle[0]));
  const std::string request = postFor(kVersionForm);
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fresh, request.data(), request.size(), MSG_NOSIGNAL));
  EXPECT_EQ(kVersionBody, bodyOf(readToEnd(fresh)));
  const std::string rest = request.substr(head.size());
  ASSERT_EQ(static_cast<ssize_t>(rest.size()), send(idle[1], rest.data(), rest.size(), MSG_NOSIGNAL));
  EXPECT_EQ(kVersionBody, bodyOf(readToEnd(idle[1])));
  for (const int fd : idle) close(fd);
  close(fresh);
}

// Runs body as uid 65534 in a child process, whose one-line result report() returns; the
// child lives until the object ends.
class OtherUser {
 public:
  template <class Body>
  explicit OtherUser(Body body) {
    int toParent[2], toChild[2];
    EXPECT_EQ(0, pipe(toParent));
    EXPECT_EQ(0, pipe(toChild));
    child_ = fork();
    if (child_ == 0) {
      // The server's sockets stay the server's: a copy held here would keep them open.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != toParent[1] && fd != toChild[0]) close(fd);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const std::string report = body() + "\n";
      (void)!write(toParent[1], report.data(), report.size());
      char byte;
      (void)!read(toChild[0], &byte, 1);
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    fromChild_.reset(toParent[0]);
    hold_.reset(toChild[1]);
  }
  ~OtherUser() {
    hold_.reset();
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  // The child's report, without its line end.
  std::string report() {
    std::string out;
    char c;
    while (read(fromChild_.get(), &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }

 private:
  pid_t child_ = -1;
  base::UniqueFd fromChild_;
  base::UniqueFd hold_;
};

const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n";

// What the server sends on a connection before it closes, waiting at most 30 s (a busy
// machine); "timeout" when it neither sends nor closes by then.
std::string receiveUntilClosed(int fd) {
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timeout";
    return out;
  }
}

// Another user's connection was read to its end (a 63 MiB body reserved and all) before its
// 403, and over TLS took a handshake first. It is judged at accept, before any byte: the
// 403 comes before the client has sent anything, and TLS gets no handshake at all.
TEST(ListenerAnotherUser, IsAnsweredAtAcceptBeforeAnyByte) {
  testing_support::PlatformRoot root;
  install(root);
  struct Row {
    const char* why;
    bool tls;
    const char* answer;
  };
  const Row rows[] = {
      {"plain HTTP: the 403 at once", false, "403"},
      {"TLS: closed, no handshake", true, "closed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Server server(r.tls, 60000);
    OtherUser other([&] {
      const int fd = rawConnect(server.port());
      const std::string got = receiveUntilClosed(fd);
      close(fd);
      return std::string(got.empty() ? "closed" : got.starts_with(kForbidden) ? "403" : got);
    });
    EXPECT_EQ(r.answer, other.report());
  }
}

// At the cap the connection idle longest was closed whoever owned it: another user's flood
// pushed out the user's own connections. Another user's connections take no slot.
TEST(ListenerAnotherUser, FloodTakesNoSlotOfTheOwnUser) {
  testing_support::PlatformRoot root;
  FakeClock clock;
  Server server(false, 60000, [&](ListenerConfig& c) {
    c.maxConnections = 4;
    clock.install(c);
  });
  const base::UniqueFd own(rawConnect(server.port()));
  clock.letTheLoopTurn();
  clock.advance(10'000);
  OtherUser flood([&] {
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) {
      fds.push_back(rawConnect(server.port()));
      const std::string head = "POST / HTTP/1.1\r\n";
      (void)!send(fds.back(), head.data(), head.size(), MSG_NOSIGNAL);
    }
    int refused = 0;
    for (const int fd : fds) refused += receiveUntilClosed(fd).starts_with(kForbidden) ? 1 : 0;
    return std::to_string(refused);
  });
  EXPECT_EQ("12", flood.report());
  const std::string request = postFor(kVersionForm);
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(own.get(), request.data(), request.size(), MSG_NOSIGNAL));
  EXPECT_EQ(kVersionBody, bodyOf(readToEnd(own.get())));
}

// wrk at 256 connections (Connection: close) saw thousands of read errors a round: the
// server closed connections of the user's own that were sending or waiting at a cap of 128.
TEST(ListenerHttp, TwoHundredFiftySixConnectionsAreAllServed) {
  testing_support::PlatformRoot root;
  Server server(false);
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 256; ++i) clients.emplace_back(rawConnect(server.port()));
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(kVersionForm.size()) + "\r\n\r\n" + kVersionForm;
  for (const auto& fd : clients)
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL));
  int answered = 0;
  for (const auto& fd : clients) answered += bodyOf(readToEnd(fd.get())) == kVersionBody ? 1 : 0;
  EXPECT_EQ(256, answered);
  clients.clear();
  // wrk judges a second of the same load: no socket errors, every answer a 200.
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "post.lua", "wrk.method = 'POST'\nwrk.body = '" + kVersionForm +
                                                   "'\nwrk.headers['Connection'] = 'close'\n");
  const std::string out = runOk("wrk -t2 -c256 -d1s -s " + (dir / "post.lua").string() + " " + server.url());
  EXPECT_EQ(std::string::npos, out.find("Socket errors")) << out;
  EXPECT_EQ(std::string::npos, out.find("Non-2xx")) << out;
  EXPECT_NE(std::string::npos, out.find("requests in")) << out;
}

// The Base64 (URL-safe) of a PKCS#7 signed-data made by OpenSSL over 8 MiB of text, whose
// content Vyr_P7_GetOriData hands back: an answer larger than any socket's buffers.
std::string bigSignedData(const std::string& d) {
  runOk("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=signer -days 2 -keyout " + d + "key.pem -out " + d +
        "cert.pem");
  // The content is text: the method hands it out up to its first zero byte.
  runOk("head -c 6291456 /dev/urandom | base64 -w0 > " + d + "data.bin");
  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + d + "data.bin -signer " + d + "cert.pem -inkey " + d +
        "key.pem -out " + d + "p7.der");
  std::string p7 = runOk("base64 -w0 " + d + "p7.der");
  for (char& c : p7) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return p7;
}

// Deadlines once ran from the accept: a response that a client took slowly was cut after
// 30 s under a Content-Length that promised more. Here the client takes its 8 MiB answer
// while the listener's clock runs minutes on, never 30 s without progress.
TEST(ListenerHttp, ResponseTakenSlowlyOverMinutesArrivesWhole) {
  testing_support::PlatformRoot root;
  const std::string p7 = bigSignedData(root.path().string() + "/");
  FakeClock clock;
  Server server(false, 60000, [&](ListenerConfig& c) { clock.install(c); });

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const std::string request = postFor("method=Vyr_P7_GetOriData&p7Data=" + p7 + "&");
  ASSERT_TRUE(base::writeAll(fd, request));
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    response.append(buf, static_cast<size_t>(n));
    clock.advance(n / 100);  // 10 ms of the listener's clock per KiB taken: minutes in all
  }
  close(fd);
  EXPECT_GT(clock.ms.load() - 1'000'000, 60'000);
  const size_t length = response.find("Content-Length:");
  ASSERT_NE(std::string::npos, length) << response.substr(0, 300);
  EXPECT_EQ(std::stoul(response.substr(length + 15)), bodyOf(response).size());
  EXPECT_EQ(0u, bodyOf(response).find("{\"p7oriData\":\""));
  EXPECT_GT(bodyOf(response).size(), size_t{8} << 20) << bodyOf(response).substr(0, 300);
}

// After the stop the last answers had 500 ms of the real clock, whatever clock the listener
// was given. With the listener's clock standing still, an answer that a client takes slowly
// after the stop arrives whole.
TEST(ListenerHttp, LastAnswersAfterTheStopRunOnTheListenersClock) {
  testing_support::PlatformRoot root;
  const std::string p7 = bigSignedData(root.path().string() + "/");
  FakeClock clock;
  Server server(false, 60000, [&](ListenerConfig& c) { clock.install(c); });
  const base::UniqueFd fd(rawConnect(server.port(), 4096));
  ASSERT_TRUE(base::writeAll(fd.get(), postFor("method=Vyr_P7_GetOriData&p7Data=" + p7 + "&")));
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000)) << "no answer began";
  server.stop();
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
    response.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // seconds in all: a slow reader
  }
  const size_t length = response.find("Content-Length:");
  ASSERT_NE(std::string::npos, length) << response.substr(0, 300);
  EXPECT_EQ(std::stoul(response.substr(length + 15)), bodyOf(response).size());
  EXPECT_GT(bodyOf(response).size(), size_t{8} << 20);
}

// A large request's receive buffer (kept by the event loop) and its decoded data (kept by
// the method thread) go back once 30 s of the listener's clock pass without a request. The
// method thread reckoned its 30 s on the real clock whatever clock the listener had.
TEST(ListenerHttp, KeptBuffersGoBackAfterThirtyQuietSeconds) {
  testing_support::PlatformRoot root;
  FakeClock clock;
  Server server(false, 60000, [&](ListenerConfig& c) { clock.install(c); });
  const std::string data(8 << 20, 'A');
  const std::string request = postFor("method=Vyr_CreateHashDataEx&algType=1&oriData=" + method_call::urlBase64(data) + "&");
  const base::UniqueFd fd(rawConnect(server.port()));
  ASSERT_TRUE(base::writeAll(fd.get(), request));
  // Without a provider set up the digest fails; the data were decoded all the same.
  EXPECT_EQ(0u, readToEnd(fd.get()).find("HTTP/1.1 200 OK\r\n"));
  clock.letTheLoopTurn();
  const size_t held = heldBytes();
  clock.advance(30'000);
  // Both buffers at least: the request as it came and its decoded data.
  const size_t released = request.size() + data.size();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held - std::min(held, heldBytes()) < released &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(held - std::min(held, heldBytes()), released);
}

// A chunked body above 64 MiB was walked a second time with the default cap and answered
// -2036, though the installation allowed it (the same body by length was served).
TEST(ListenerHttp, ChunkedBodyUnderARaisedCapIsServed) {
  testing_support::PlatformRoot root;
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "MaxRequestBytes", "104857600");
  const std::string file = (root / "body").string();
  runOk("{ printf '" + kVersionForm + "pad='; head -c 73400320 /dev/zero | tr '\\0' A; printf '&'; } > " + file);
  Server server(false);
  EXPECT_EQ(kVersionBody, curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + server.url()));
  EXPECT_EQ(kVersionBody, curl("--data-binary @" + file + " " + server.url()));
}

// curl asks "Expect: 100-continue" before a body over 1 MiB and waits a second for the answer.
TEST(ListenerHttp, ExpectContinueIsAnsweredAtOnce) {
  testing_support::PlatformRoot root;
  const std::string file = (root / "body").string();
  runOk("{ printf '" + kVersionForm + "pad='; head -c 2097152 /dev/zero | tr '\\0' A; printf '&'; } > " + file);
  Server server(false);
  const std::string out = curl("-w '\\n%{time_total}' --data-binary @" + file + " " + server.url());
  const size_t line = out.rfind('\n');
  ASSERT_NE(std::string::npos, line) << out;
  EXPECT_EQ(kVersionBody, out.substr(0, line));
  EXPECT_LT(std::stod(out.substr(line + 1)), 0.9) << out;
}

// An earlier reader refused a trailer line after the last chunk and a size line of more than
// seven digits, closing without an answer.
TEST(ListenerBothForms, ChunkedBodiesWithTrailersOrLongSizeLinesAreAnswered) {
  testing_support::PlatformRoot root;
  install(root);
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* why;
    std::string request;
  } cases[] = {
      {"trailer lines", head + "16\r\n" + kVersionForm + "\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n"},
      {"a size line of 12 digits", head + "000000000016\r\n" + kVersionForm + "\r\n0\r\n\r\n"},
      {"31 characters in each size line",
       head + std::string(29, '0') + "16\r\n" + kVersionForm + "\r\n" + std::string(31, '0') + "\r\n\r\n"},
  };
  for (const bool tls : {false, true}) {
    Server server(tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS: " : "HTTP: ") + c.why);
      const std::string response = tls ? TlsClient(server.port()).exchange(c.request) : rawExchange(server.port(), {c.request});
      EXPECT_EQ(kVersionBody, bodyOf(response));
    }
  }
}

// An earlier reader cut a request without a length off at its blank line: the form was lost
// and the answer was {"err":"-2036"}.
TEST(ListenerBothForms, BodyWithoutALengthIsRead) {
  testing_support::PlatformRoot root;
  install(root);
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kVersionForm;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "HTTP");
    Server server(tls);
    const std::string response = tls ? TlsClient(server.port()).exchange(request) : rawExchange(server.port(), {request});
    EXPECT_EQ(kVersionBody, bodyOf(response));
  }
}

// The signing log's texts in order, without their headers; a method's own lines (between
// CreateResponse's method and end lines) and the numbers that differ from run to run are
// left out.
std::vector<std::string> servingLines(const std::string& log) {
  std::vector<std::string> texts = testing_support::logEntries(log);
  std::vector<std::string> out;
  bool inMethod = false;
  for (std::string& t : texts) {
    if (t.starts_with("----------CreateResponse end")) inMethod = false;
    if (inMethod) continue;
    if (t.starts_with("----------CreateResponse method=")) inMethod = true;
    t = std::regex_replace(t, std::regex(R"(^(listen_sd|sd|createHeader):\d+,$)"), "$1:#,");
    t = std::regex_replace(t, std::regex(R"(^(\(ptqctl 1154\)SSL_read failed 1) \(error:.*\)$)"), "$1 (#)");
    out.push_back(t);
  }
  return out;
}

// Waits until the log's last text is last (the server writes a connection's lines on its own
// threads), then gives its lines.
std::vector<std::string> servingLinesEndingWith(const std::string& log, const std::string& last) {
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    lines = servingLines(std::filesystem::exists(log) ? testing_support::readFile(log) : "");
    if (!lines.empty() && lines.back() == last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return lines;
}

// With the signing log on, an earlier listener wrote only some of the TLS form's lines for a
// request: not what it received, how the body was built, the new-request mark, nor its
// lines for an empty or unparsable request, and its TLS reads logged no failure.
TEST(ListenerTls, SigningLogHasEachStepsLineInOrder) {
  testing_support::PlatformRoot root;
  install(root);
  // A profile that lacks the enterprise-roots setting, as the check answers it.
  Server server(true, 5000, [](ListenerConfig& c) { c.checkBrowserConfig = [] { return FIREFOX_PREF_MISSING; }; });
  const std::string post = postFor(kVersionForm);
  const std::string chunked = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string joined = chunked + kVersionForm;
  const std::string chunkedSent = chunked + "000000000016\r\n" + kVersionForm + "\r\n0\r\nX-Check: 1\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string options = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto received = [](const std::string& sent, const std::string& request) {
    return std::vector<std::string>{"recvNode length:" + std::to_string(sent.size()) + ",",
                                    "vcore_datanode_getSubData:" + std::to_string(request.size()) + ",",
                                    "recvData:" + server_escapeForLog(request)};
  };
  const auto answered = [](const std::string& response) {
    return std::vector<std::string>{"OPTIONS,", "------------new httpdata-------------------\n", "createHeader:#,",
                                    "senddata:" + server_escapeForLog(response) + ","};
  };
  const std::vector<std::string> versionBody = {
      "ParseReqContent_Ex:0,",
      "appendString jsondata:1,",
      "----------CreateResponse start-------------\n",
      "----------CreateResponse method=Vyr_GetVersion-------------\n",
      "----------CreateResponse end-------------\n",
      "CreateResponse:0,",
      "err:2,",
      "err,"};
  const std::vector<std::string> emptyRequest = {"recvNode length:0,", "vcore_datanode_length(recvNode)<=0,SSL_shutdown,"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all{"VyrFileConfigCheck:-4001,", "listen_sd:#,", "sd:#,", "SSL_accept,"};
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Row {
    const char* why;
    std::function<std::string(TlsClient&)> client;  // the response it got
    std::function<std::vector<std::string>(const std::string&)> lines;
  };
  const Row rows[] = {
      {"a request with a length", [&](TlsClient& c) { return c.exchange(post); },
       [&](const std::string& r) {
         return join({{"strlen(contentLen)>0,"}, received(post, post), versionBody, answered(r)});
       }},
      {"a chunked request with a trailer line",
       [&](TlsClient& c) { return c.exchange(chunkedSent); },
       [&](const std::string& r) {
         auto got = received(chunkedSent, joined);
         got.insert(got.begin() + 1, "VyrTrimChunkedData:1,");
         return join({{"VyrDisposeChunkedData,"}, got, versionBody, answered(r)});
       }},
      {"a preflight", [&](TlsClient& c) { return c.exchange(options); },
       [&](const std::string& r) { return join({answered(r)}); }},
      {"a request that is no POST", [&](TlsClient& c) { return c.exchange(get); },
       [&](const std::string&) {
         return join({received(get, get), {"ParseReqContent_Ex:-1051,", "ParseReqContent_Ex failed,SSL_shutdown,"}});
       }},
      {"a client that leaves without a byte", [](TlsClient&) { return std::string(); },
       [&](const std::string&) { return join({{"vcore_datanode_length(recvNode)=0,"}, emptyRequest}); }},
      {"bytes that are no TLS record",
       [](TlsClient& c) {
         c.sendRawAndWait("GET / \r\n\r\n");
         return std::string();
       },
       [&](const std::string&) {
         return join({{"(ptqctl 1154)SSL_read failed 1 (#)", "vcore_datanode_length(recvNode)=0,"}, emptyRequest});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    testing_support::TempDir dir;
    const std::string log = (dir / "sign.log").string();
    ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
    std::string response;
    {
      TlsClient client(server.port(), 0, TLS1_2_VERSION);
      ASSERT_TRUE(client.connected());
      response = row.client(client);
    }
    const std::vector<std::string> expected = row.lines(response);
    EXPECT_EQ(expected, servingLinesEndingWith(log, expected.back()));
    ptq_acx_unsetLog();
  }
  ptq_acx_log_reset();
}

// The plain form logged the request before its method ran, and the head's length of every
// answer (a 403 too), which is the TLS form's line. It logs the method's lines, then the
// request; a refused request only its refusal; a request that is no POST nothing.
TEST(ListenerHttp, SigningLogHasEachStepsLineInOrder) {
  testing_support::PlatformRoot root;
  install(root, " --origin https://bank.example");
  Server server(false);
  const std::string post = postFor(kVersionForm);
  const std::string fromBank = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://bank.example\r\nContent-Length: " +
                               std::to_string(kVersionForm.size()) + "\r\n\r\n" + kVersionForm;
  const std::string fromEvil = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: " +
                               std::to_string(kVersionForm.size()) + "\r\n\r\n" + kVersionForm;
  const std::vector<std::string> versionMethod = {"----------CreateResponse start-------------\n",
                                                  "----------CreateResponse method=Vyr_GetVersion-------------\n",
                                                  "----------CreateResponse end-------------\n"};
  const auto served = [&](const std::string& request) {
    std::vector<std::string> lines = versionMethod;
    lines.push_back("recvData:" + server_escapeForLog(request));
    return lines;
  };
  const auto exchange = [&](const std::string& request) { return rawExchange(server.port(), {request}); };
  struct Row {
    const char* why;
    std::function<std::string()> client;  // the response it got
    std::string status;                   // the response's first line ("" for none)
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"a request with a length", [&] { return exchange(post); }, "HTTP/1.1 200 OK", served(post)},
      {"a page on the list", [&] { return exchange(fromBank); }, "HTTP/1.1 200 OK", served(fromBank)},
      {"a page not on the list", [&] { return exchange(fromEvil); }, "HTTP/1.1 403 Forbidden",
       {"forbidden: Host 127.0.0.1, Origin https://evil.example"}},
      {"another user's program",
       [&] {
         return runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS -i --max-time 20 --data-binary '" +
                           kVersionForm + "' " + server.url())
             .output;
       },
       "HTTP/1.1 403 Forbidden", {"forbidden: a peer of another user,"}},
      {"a request that is no POST", [&] { return exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    testing_support::TempDir dir;
    const std::string log = (dir / "sign.log").string();
    ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
    const std::string response = row.client();
    EXPECT_EQ(row.status, response.substr(0, response.find("\r\n"))) << response;
    // Each line is written before the answer goes out, or the connection closes.
    EXPECT_EQ(row.lines, servingLines(std::filesystem::exists(log) ? testing_support::readFile(log) : ""));
    ptq_acx_unsetLog();
  }
  ptq_acx_log_reset();
}

// A file dialog that stays open until the test closes it, as a user may leave it.
class HeldFileDialog final : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel&) override { return IDCANCEL; }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override {
    opened_.set_value();
    closed_.wait_for(std::chrono::seconds(20));
    return std::nullopt;
  }
  void cancelOpenDialog() override {}
  bool waitUntilOpen() { return openedFuture_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  void close() { close_.set_value(); }

 private:
  std::promise<void> opened_;
  std::future<void> openedFuture_ = opened_.get_future();
  std::promise<void> close_;
  std::shared_future<void> closed_ = close_.get_future().share();
};

// Methods run one at a time: a method that only sets the signing state, which the event loop
// may answer itself, waits while another method holds a dialog open, then runs after it.
// A plain server whose method thread holds Vyr_GetFilePath's file dialog open while body
// runs; body closes the dialog (dialog.close()) once it has sent what must wait behind it.
void whileADialogIsOpen(const std::function<void(Server&, HeldFileDialog&)>& body) {
  auto owned = std::make_unique<HeldFileDialog>();
  HeldFileDialog& dialog = *owned;
  platform::setDialogHost(std::move(owned));
  {
    Server server(false);
    auto chooser = std::async(std::launch::async,
                              [&] { return rawExchange(server.port(), {postFor("method=Vyr_GetFilePath&")}); });
    ASSERT_TRUE(dialog.waitUntilOpen());
    body(server, dialog);
    EXPECT_NE(std::string::npos, chooser.get().find("\"err\""));
  }
  platform::setDialogHost(nullptr);
}

TEST(ListenerHttp, AStateMethodWaitsForTheMethodThatRuns) {
  testing_support::PlatformRoot root;
  const method_call::SigningStateScope signingState;
  whileADialogIsOpen([](Server& server, HeldFileDialog& dialog) {
    const base::UniqueFd fd(rawConnect(server.port()));
    const std::string setHash = postFor("method=Vyr_SetAlgType&algType=1&");
    ASSERT_EQ(static_cast<ssize_t>(setHash.size()), send(fd.get(), setHash.data(), setHash.size(), MSG_NOSIGNAL));
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 600)) << "answered while another method held its dialog open";
    dialog.close();
    EXPECT_EQ(R"({"err":"0"})", bodyOf(readToEnd(fd.get())));
  });
}

TEST(ListenerHttp, ListenBacklogHoldsABurst) {
  testing_support::PlatformRoot root;
  Server server(false);
  // For a listening socket ss shows the backlog as Send-Q.
  const std::string out = runOk("ss -ltnH 'sport = :" + std::to_string(server.port()) + "'");
  std::istringstream fields(out);
  std::string state, recvQ, sendQ;
  fields >> state >> recvQ >> sendQ;
  EXPECT_GE(std::stoi(sendQ), 128) << out;
}

// The worker sends an answer as far as the socket takes it and hands the rest, with the
// TLS connection, back to the event loop: the record it began must be finished from there
// and the answer arrive whole.
TEST(ListenerTls, AnswerLargerThanTheSocketBuffersArrivesWhole) {
  testing_support::PlatformRoot root;
  install(root);
  const std::string p7 = bigSignedData(root.path().string() + "/");
  Server server(true);
  TlsClient client(server.port(), 4096);
  ASSERT_TRUE(client.connected());
  const std::string response = client.exchange(postFor("method=Vyr_P7_GetOriData&p7Data=" + p7 + "&"));
  const size_t length = response.find("Content-Length:");
  ASSERT_NE(std::string::npos, length) << response.substr(0, 300);
  EXPECT_EQ(std::stoul(response.substr(length + 15)), bodyOf(response).size());
  EXPECT_EQ(0u, bodyOf(response).find("{\"p7oriData\":\""));
  EXPECT_GT(bodyOf(response).size(), size_t{8} << 20);
}

// A request whose client had given up still ran once its turn came: a chooser opened for
// nobody, a setting changed that nobody waited for. Queued behind a method that holds its
// dialog open, a request whose client closed is dropped unrun; the next one runs.
TEST(ListenerHttp, AQueuedRequestWhoseClientLeftDoesNotRun) {
  testing_support::PlatformRoot root;
  const std::string log = (root / "sign.log").string();
  ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
  whileADialogIsOpen([](Server& server, HeldFileDialog& dialog) {
    {
      const base::UniqueFd gone(rawConnect(server.port()));
      const std::string setHash = postFor("method=Vyr_SetAlgType&algType=1&client=gone&");
      ASSERT_EQ(static_cast<ssize_t>(setHash.size()), send(gone.get(), setHash.data(), setHash.size(), MSG_NOSIGNAL));
    }
    const base::UniqueFd waiting(rawConnect(server.port()));
    const std::string version = postFor("method=Vyr_GetVersion&client=waiting&");
    ASSERT_EQ(static_cast<ssize_t>(version.size()), send(waiting.get(), version.data(), version.size(), MSG_NOSIGNAL));
    dialog.close();
    EXPECT_EQ(kVersionBody, bodyOf(readToEnd(waiting.get())));
  });
  const std::string written = testing_support::readFile(log);
  EXPECT_NE(std::string::npos, written.find("client=waiting")) << written;
  EXPECT_EQ(std::string::npos, written.find("client=gone")) << written;
  ptq_acx_log_reset();
}

// docs/api.md's account of HTTP against the listener: the content type it names, a GET
// that gets no answer, and the body of a 403 for a page whose origin is not allowed.
TEST(ApiReference, HttpAnswersAreAsTheReferenceSays) {
  const std::string reference = testing_support::readFile(std::string(VELMO_SOURCE_DIR) + "/docs/api.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reference, m, std::regex("`Content-Type: ([^`]+)`"))) << "no content type named";
  const std::string contentType = m[1];
  ASSERT_TRUE(std::regex_search(reference, m, std::regex(R"(\| anything that does not begin with `POST` \(a `GET`[^|]*\| ([^|]*) \|)")))
      << "no row for a GET";
  EXPECT_EQ(0u, std::string(m[1]).find("none")) << m[1];
  ASSERT_TRUE(std::regex_search(reference, m, std::regex(R"(`Origin` is not on the installation's list[^|]*\| `403 Forbidden` with the body `([^`]+)`)")))
      << "no row for a foreign page";
  const std::string forbiddenBody = m[1];

  testing_support::PlatformRoot root;
  install(root, " --origin https://bank.example");
  Server server(false);
  const std::string served = curl("-i --data-binary '" + kVersionForm + "' " + server.url());
  EXPECT_NE(std::string::npos, served.find("\r\nContent-Type:" + contentType + "\r\n")) << served;
  EXPECT_EQ("", rawExchange(server.port(), {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}));
  const std::string foreign = curl("-i -H 'Origin: https://evil.example' --data-binary '" + kVersionForm + "' " + server.url());
  EXPECT_EQ(0u, foreign.find("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  EXPECT_EQ(forbiddenBody, bodyOf(foreign));
}

// docs/api.md's preflight rows: a browser's OPTIONS from an origin not on the list is
// refused as its POST would be; from an origin on the list it gets the CORS headers.
TEST(ApiReference, PreflightsAreJudgedByTheirOrigin) {
  const std::string reference = testing_support::readFile(std::string(VELMO_SOURCE_DIR) + "/docs/api.md");
  ASSERT_TRUE(std::regex_search(reference, std::regex(R"(\| `OPTIONS` over HTTPS[^|]*from an origin on the list \| `200`)")))
      << "no row for an allowed preflight";
  ASSERT_TRUE(std::regex_search(
      reference, std::regex(R"(\| a `POST`, or an `OPTIONS` over HTTPS, whose `Origin` is not on the installation's list[^|]*\| `403 Forbidden`)")))
      << "no row for a refused preflight";

  testing_support::PlatformRoot root;
  const std::string tls = "--cacert " + install(root, " --origin https://bank.example") + " -i -X OPTIONS ";
  Server server(true);
  ASSERT_NE(0, server.port());
  const std::string refused = curl(tls + "-H 'Origin: https://evil.example' " + server.url("https"));
  EXPECT_EQ(0u, refused.find("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(std::string::npos, refused.find("Access-Control")) << refused;
  const std::string allowed = curl(tls + "-H 'Origin: https://bank.example' " + server.url("https"));
  EXPECT_EQ(0u, allowed.find("HTTP/1.1 200 OK\r\n")) << allowed;
  EXPECT_NE(std::string::npos, allowed.find("Access-Control-Allow-Origin:https://bank.example\r\n")) << allowed;
}

}  // namespace
