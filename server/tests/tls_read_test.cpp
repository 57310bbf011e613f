// SslReadAll, the TLS form's read, against a real TLS peer on the other end of a socket pair:
// each row does one thing on the peer's side and checks the results of the reads after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/posix.h"
#include "methods/server_form.h"
#include "morv/vcore_datanode.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "transport/listener.h"

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using NodePtr = std::unique_ptr<vcore_datanode, decltype(&vcore_datanode_free)>;

// A handshaken pair: the server's end non-blocking, as the listener has it, the client's
// blocking.
class TlsPair {
 public:
  TlsPair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    serverFd_.reset(fds[0]);
    clientFd_.reset(fds[1]);
    const testing_support::PkiCert cert =
        testing_support::makeCert(testing_support::KeyKind::Rsa, {.subject = "/CN=127.0.0.1"});
    SSL_CTX_use_certificate(serverCtx_.get(), cert.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx_.get(), cert.key.get());
    SSL_CTX_set_options(serverCtx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    server_.reset(SSL_new(serverCtx_.get()));
    client_.reset(SSL_new(clientCtx_.get()));
    SSL_set_fd(server_.get(), serverFd_.get());
    SSL_set_fd(client_.get(), clientFd_.get());
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
    // Both ends non-blocking while they take turns in the handshake.
    for (const int fd : {serverFd_.get(), clientFd_.get()}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool serverDone = false, clientDone = false;
    for (int turn = 0; turn < 100 && !(serverDone && clientDone); ++turn) {
      if (!clientDone) clientDone = SSL_do_handshake(client_.get()) == 1;
      if (!serverDone) serverDone = SSL_do_handshake(server_.get()) == 1;
    }
    EXPECT_TRUE(serverDone && clientDone);
    // The client takes the session tickets that follow a TLS 1.3 handshake: a socket closed
    // on unread bytes is reset, not closed.
    char none;
    EXPECT_EQ(-1, SSL_read(client_.get(), &none, 1));
    fcntl(clientFd_.get(), F_SETFL, fcntl(clientFd_.get(), F_GETFL) & ~O_NONBLOCK);
  }
  SSL* server() { return server_.get(); }
  SSL* client() { return client_.get(); }
  int clientFd() { return clientFd_.get(); }
  void closeClient() { clientFd_.reset(); }

 private:
  base::UniqueFd serverFd_, clientFd_;
  CtxPtr serverCtx_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  CtxPtr clientCtx_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  SslPtr server_{nullptr, SSL_free};
  SslPtr client_{nullptr, SSL_free};
};

void sendAll(SSL* ssl, const std::string& text) {
  ASSERT_EQ(static_cast<int>(text.size()), SSL_write(ssl, text.data(), static_cast<int>(text.size())));
}

struct ReadCase {
  const char* why;
  std::function<void(TlsPair&)> peer;
  std::vector<int> results;  // of the reads that follow, in order
  std::string received;      // what the buffer holds after them
  const char* logLine;       // a line the signing log must hold, or null for none at all
};

TEST(SslReadAll, ResultsOfATlsRead) {
  const std::string big(40000, 'b');
  const ReadCase cases[] = {
      {"nothing waiting yet", [](TlsPair&) {}, {-1053}, "", nullptr},
      {"a short request, then nothing waiting", [](TlsPair& p) { sendAll(p.client(), "POST / HTTP/1.1\r\n"); },
       {17, -1053}, "POST / HTTP/1.1\r\n", nullptr},
      {"a write larger than one read: 16384-byte pieces", [&](TlsPair& p) { sendAll(p.client(), big); },
       {16384, 16384, 7232, -1053}, big, nullptr},
      {"the peer closes with close_notify", [](TlsPair& p) { SSL_shutdown(p.client()); }, {0}, "", nullptr},
      {"the peer closes its socket", [](TlsPair& p) { p.closeClient(); }, {0}, "", nullptr},
      {"bytes, then close_notify",
       [](TlsPair& p) {
         sendAll(p.client(), "abc");
         SSL_shutdown(p.client());
       },
       {3, 0}, "abc", nullptr},
      {"bytes that are no TLS record",
       [](TlsPair& p) { ASSERT_EQ(9, write(p.clientFd(), "GET / \r\n\r", 9)); },
       {-1}, "", R"(\[ERR\] \[[^\]]+\] \(ptqctl 1154\)SSL_read failed 1 \(error:[0-9A-F]+:.*\)\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::TempDir dir;
    const std::string log = (dir / "sign.log").string();
    ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
    TlsPair pair;
    c.peer(pair);
    NodePtr request(vcore_datanode_new(), vcore_datanode_free);
    std::vector<int> results;
    for (size_t i = 0; i < c.results.size(); ++i) results.push_back(SslReadAll(pair.server(), request.get()));
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.received, server_chainText(request.get()));
    const std::string written = std::filesystem::exists(log) ? testing_support::readFile(log) : "";
    if (c.logLine) EXPECT_TRUE(std::regex_search(written, std::regex(c.logLine))) << written;
    else EXPECT_EQ("", written);
    ptq_acx_log_reset();
  }
}

TEST(SslReadAll, MissingArguments) {
  TlsPair pair;
  NodePtr request(vcore_datanode_new(), vcore_datanode_free);
  EXPECT_EQ(-1001, SslReadAll(nullptr, request.get()));
  EXPECT_EQ(-1001, SslReadAll(pair.server(), nullptr));
}

}  // namespace
