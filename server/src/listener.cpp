#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/err.h>

#include "app/server_cleanup.h"
#include "base/owners.h"
#include "base/posix.h"
#include "install_data.h"
#include "log_text.h"
#include "morv/vcore_array.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_mem.h"
#include "morv/vnet_errors.h"
#include "morv/vnet_httpresp.h"
#include "morv/vnet_sock.h"
#include "morv/vnet_sockserver.h"
#include "morv/vopl_def.h"
#include "morv/vopl_pkcs12.h"
#include "morv/vopl_x509.h"
#include "platform/winuser.h"
#include "ptq_acx/ptq_acx_log.h"
#include "server_errors.h"
#include "server_form.h"
#include "server_results.h"
#include "setup/firefox_setup.h"

std::atomic<int> g_stopServer{0};

namespace {

using SslCtxPtr = base::COwned<SSL_CTX, &SSL_CTX_free>;
using SslPtr = base::COwned<SSL, &SSL_free>;
using StorePtr = base::COwned<vopl_store, &vopl_store_free>;
using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using NodePtr = base::COwned<vcore_datanode, &vcore_datanode_free>;
using MapPtr = base::COwned<vcore_map, &vcore_map_free>;
using RespPtr = base::COwned<vnet_httpresp, &vnet_httpresp_free>;

// The worker wakes this often to test the stop flag and the deadlines.
constexpr int kPollSliceMs = 100;
// MB_ICONEXCLAMATION
constexpr UINT kIconExclamation = MB_ICONWARNING;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StorePtr openCredential(const InstallData& data) {
  if (data.credential.empty()) return nullptr;
  P12Ptr p12(vopl_p12_loadCredential(data.credential.c_str(), 0));
  if (!p12) return nullptr;
  StorePtr store(vopl_store_newFromP12(p12.get(), reinterpret_cast<const char*>(data.password.data())));
  if (!store || !store->pCert || !store->key) return nullptr;
  return store;
}

// Waits until fd is ready for events, the deadline passes or the stop flag is set; true
// when ready.
bool waitFor(int fd, short events, int64_t deadline, const ListenerConfig& config) {
  for (;;) {
    const int64_t left = deadline - config.nowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool hostAllowed(const RequestAssembler& request, uint16_t port) {
  if (!request.hasHost()) return false;
  std::string_view host = request.host();
  const std::string portSuffix = ":" + std::to_string(port);
  if (host.ends_with(portSuffix)) host.remove_suffix(portSuffix.size());
  return host == "127.0.0.1" || (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0);
}

bool originAllowed(const RequestAssembler& request, const std::vector<std::string>& origins) {
  if (!request.hasOrigin()) return true;
  for (const auto& o : origins)
    if (o == request.origin()) return true;
  return false;
}

std::string chainText(vcore_datanode* node) {
  std::string out(static_cast<size_t>(vcore_datanode_length(node)), '\0');
  if (!out.empty()) vcore_datanode_getData(node, out.data(), static_cast<int>(out.size()));
  return out;
}

// Firefox trusts the root store only with its enterprise-roots setting: a profile that lacks
// it is repaired silently when the TLS listener starts.
void repairFirefoxAtStart() {
  const int state = VyrFileConfigCheck();
  ptq_acx_logInfo("VyrFileConfigCheck:%d,", state);
  if (state == FIREFOX_PREF_MISSING) FirefoxPrefsRepairAll();
}

class Server {
 public:
  explicit Server(const ListenerConfig& config) : config_(config) {}
  ListenerResult run();

 private:
  ListenerResult fail(const char* text) {
    if (config_.tls) ptq_acx_logInfo("%s.", text);
    return {1, text};
  }
  ListenerResult setUpTls();
  void serve(base::UniqueFd conn);
  bool handshake(SSL* ssl, int fd, int64_t deadline);
  // 1 complete, 0 dropped.
  bool readRequest(int fd, SSL* ssl, RequestAssembler& assembler, int64_t accepted, int64_t handshakeDone);
  void respond(int fd, SSL* ssl, const RequestAssembler& assembler, int64_t accepted);
  bool sendAll(int fd, SSL* ssl, const std::string& text, int64_t deadline);
  void endCycle();

  const ListenerConfig& config_;
  InstallData install_;
  StorePtr store_;
  SslCtxPtr ctx_;
  base::UniqueFd listen_;
  uint16_t port_ = 0;
  NodePtr request_{vcore_datanode_new()};
  NodePtr body_{vcore_datanode_new()};
  NodePtr head_{vcore_datanode_new()};
  MapPtr fields_{vcore_map_new(vcore_free)};
};

ListenerResult Server::setUpTls() {
  ptq_acx_logInfo("start,");
  vopl_def_init();
  store_ = openCredential(install_);
  if (!store_) return fail("CertficateLoading fail,Unable to start service");
  if (vnet_sock_startup() != 0) return fail("WSAStartup fail,Unable to start service");
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) return fail("SSL_CTX fail,Unable to start service");
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(ctx_.get(), store_->pCert) <= 0)
    return fail("Certificate of configuration fail,Unable to start service");
  if (SSL_CTX_use_PrivateKey(ctx_.get(), store_->key) <= 0)
    return fail("key of configuration fail,Unable to start service");
  if (SSL_CTX_check_private_key(ctx_.get()) <= 0) return fail("Check key fail,Unable to start service");
  SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT");
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
  return {};
}

ListenerResult Server::run() {
  install_ = readInstallData();
  server_setInstallationId(install_.installationId.c_str());
  if (config_.tls) {
    if (ListenerResult r = setUpTls(); r.status != 0) return r;
  } else {
    vopl_def_init();
    if (vnet_sock_startup() != 0) return fail("WSAStartup fail,Unable to start service");
  }
  listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.valid()) return fail("socket fail,Unable to start service");
  if (config_.tls) ptq_acx_logInfo("listen_sd:%d,", listen_.get());
  // A restart within seconds must get its port back.
  const int on = 1;
  setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = false;
  for (const uint16_t port : config_.ports) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bound = true;
      break;
    }
  }
  if (!bound) return fail("bind fail,Unable to start service");
  if (listen(listen_.get(), 5) != 0) return fail("listen fail,Unable to start service");
  if (config_.tls) repairFirefoxAtStart();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (config_.onListening) config_.onListening(port_);

  while (config_.stop->load() == 0) {
    pollfd p{listen_.get(), POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    base::UniqueFd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (config_.stop->load() != 0) break;
    if (!conn.valid()) {
      if (config_.tls) ptq_acx_logInfo("sd <= 0,");
      continue;
    }
    serve(std::move(conn));
    endCycle();
  }
  return {};
}

void Server::endCycle() {
  vcore_datanode_reset(request_.get());
  vcore_datanode_reset(body_.get());
  vcore_datanode_reset(head_.get());
  vcore_map_clear(fields_.get());
  server_freeRequestResults();
}

bool Server::handshake(SSL* ssl, int fd, int64_t deadline) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl);
    if (rc > 0) return true;
    const int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return false;
    if (!waitFor(fd, events, deadline, config_)) return false;
  }
}

bool Server::readRequest(int fd, SSL* ssl, RequestAssembler& assembler, int64_t accepted, int64_t handshakeDone) {
  const int64_t firstByteDeadline = handshakeDone + config_.firstByteMs;
  const int64_t requestDeadline = accepted + config_.requestMs;
  for (;;) {
    int rc;
    if (ssl) {
      rc = SslReadAll(ssl, request_.get());
      if (rc == PTQ_ERR_REQ_READ) rc = VNET_ERR_WOULD_BLOCK;
    } else {
      const uint64_t have = static_cast<uint64_t>(vcore_datanode_length(request_.get()));
      // One byte over the cap is enough to refuse the request.
      const uint64_t room = install_.maxRequest + 1 - have;
      rc = vnet_sock_recvAll(fd, request_.get(), room > 0x40000000 ? 0x40000000 : static_cast<int>(room));
    }
    ReadEvent event = ReadEvent::Data;
    if (rc == 0 || (rc < 0 && rc != VNET_ERR_WOULD_BLOCK)) event = ReadEvent::Closed;
    else if (rc == VNET_ERR_WOULD_BLOCK) event = ReadEvent::NoData;
    switch (assembler.step(request_.get(), event)) {
      case ReadStep::Done: return true;
      case ReadStep::Bad: return false;
      case ReadStep::NeedMore: break;
    }
    const bool nothingYet = vcore_datanode_length(request_.get()) == 0;
    const int64_t deadline = nothingYet && firstByteDeadline < requestDeadline ? firstByteDeadline : requestDeadline;
    if (ssl && SSL_pending(ssl) > 0) continue;
    if (!waitFor(fd, POLLIN, deadline, config_)) {
      if (nothingYet && ssl) ptq_acx_logInfo("vcore_datanode_length(recvNode)=0,");
      return false;
    }
  }
}

bool Server::sendAll(int fd, SSL* ssl, const std::string& text, int64_t deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    const int left = static_cast<int>(text.size() - sent);
    if (ssl) {
      ERR_clear_error();
      // A write that wants to be repeated must be repeated with the same bytes.
      const int rc = SSL_write(ssl, text.data() + sent, left);
      if (rc > 0) {
        sent += static_cast<size_t>(rc);
        continue;
      }
      const int err = SSL_get_error(ssl, rc);
      const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : err == SSL_ERROR_WANT_READ ? POLLIN : 0;
      if (events == 0 || !waitFor(fd, events, deadline, config_)) return false;
      continue;
    }
    // Over plain HTTP a partial send continues from the first unsent byte; an error closes.
    const int rc = vnet_sockserver_sendAll(fd, text.data() + sent, left);
    if (rc > 0) {
      sent += static_cast<size_t>(rc);
      continue;
    }
    if (rc != VNET_ERR_WOULD_BLOCK || !waitFor(fd, POLLOUT, deadline, config_)) return false;
  }
  return true;
}

void Server::respond(int fd, SSL* ssl, const RequestAssembler& assembler, int64_t accepted) {
  const bool forbidden = !hostAllowed(assembler, port_) || !originAllowed(assembler, install_.origins);
  const bool options = ssl && assembler.isOptions();
  // Anything but a POST (or a TLS preflight) is closed without a response, whoever sent it.
  if (!options && !vcore_datanode_startsWith(request_.get(), "POST", 4)) return;
  vcore_datanode* body = body_.get();
  int status = 200;
  if (forbidden) {
    status = 403;
    vcore_datanode_appendString(body, "{\"err\":\"403\"}");
    ptq_acx_logInfo("forbidden: Host %s, Origin %s", server_escapeForLog(assembler.host()).c_str(),
                    server_escapeForLog(assembler.origin()).c_str());
  } else if (options) {
    server_buildOptionsBody(body);
    ptq_acx_logInfo("OPTIONS,");
  } else {
    const int parsed = ParseReqContent_Ex(request_.get(), fields_.get());
    if (ssl) ptq_acx_logInfo("ParseReqContent_Ex:%d,", parsed);
    if (parsed < 0) return;
    server_buildResponseBody(body, fields_.get());
    ptq_acx_logInfo("recvData:%s", server_escapeForLog(chainText(request_.get())).c_str());
  }

  RespPtr resp(vnet_httpresp_new());
  resp->status = status;
  vnet_httpresp_setContentType(resp.get());
  vnet_httpresp_addHeader(resp.get(), "Cache-Control", "no-cache, must-revalidate");
  vnet_httpresp_addHeader(resp.get(), "Connection", "close");
  if (!forbidden) {
    if (assembler.hasOrigin()) {
      vnet_httpresp_addHeader(resp.get(), "Access-Control-Allow-Origin", assembler.origin().c_str());
      vnet_httpresp_addHeader(resp.get(), "Vary", "Origin");
    } else {
      vnet_httpresp_addHeader(resp.get(), "Access-Control-Allow-Origin", "*");
    }
    if (options) {
      vnet_httpresp_addHeader(resp.get(), "Access-Control-Allow-Private-Network", "true");
      vnet_httpresp_addHeader(resp.get(), "Access-Control-Max-Age", "86400");
    }
  }
  const std::string bodyText = chainText(body);
  vnet_httpresp_setContentLength(resp.get(), static_cast<int>(bodyText.size()));
  const int headLength = vnet_httpresp_writeHead(resp.get(), head_.get());
  if (ssl) ptq_acx_logInfo("createHeader:%d,", headLength);
  if (headLength < 0) return;
  const std::string response = chainText(head_.get()) + bodyText;
  if (ssl) ptq_acx_logInfo("senddata:%s,", server_escapeForLog(response).c_str());
  if (!sendAll(fd, ssl, response, accepted + config_.requestMs)) return;
  if (ssl) SSL_shutdown(ssl);
}

void Server::serve(base::UniqueFd conn) {
  const int fd = conn.get();
  if (config_.tls) ptq_acx_logInfo("sd:%d,", fd);
  if (vnet_sock_setNonBlocking(fd) != 0) return;
  const int64_t accepted = config_.nowMs();
  SslPtr ssl;
  int64_t handshakeDone = accepted;
  if (config_.tls) {
    ssl.reset(SSL_new(ctx_.get()));
    if (!ssl) {
      ptq_acx_logInfo("SSL_new failed,");
      return;
    }
    SSL_set_fd(ssl.get(), fd);
    if (!handshake(ssl.get(), fd, accepted + config_.firstByteMs)) {
      ptq_acx_logInfo("SSL_accept failed,");
      return;
    }
    ptq_acx_logInfo("SSL_accept,");
    handshakeDone = config_.nowMs();
  }
  RequestAssembler assembler(RequestLimits{install_.maxRequest, 64 << 10});
  if (!readRequest(fd, ssl.get(), assembler, accepted, handshakeDone)) return;
  if (assembler.chunked()) {
    const int joined = VyrTrimChunkedData(request_.get());
    if (ssl) ptq_acx_logInfo("VyrTrimChunkedData:%d,", joined);
  } else if (assembler.requestLength() < vcore_datanode_length(request_.get())) {
    // Bytes past the declared length are not part of the request.
    std::string text = chainText(request_.get());
    text.resize(static_cast<size_t>(assembler.requestLength()));
    vcore_datanode_reset(request_.get());
    vcore_datanode_append(request_.get(), text.data(), static_cast<int>(text.size()));
  }
  respond(fd, ssl.get(), assembler, accepted);
}

// The worker's whole life: serve, report a start-up failure, release the signing state.
void runWorker(bool tls) {
  ListenerConfig config;
  config.tls = tls;
  config.onListening = [tls](uint16_t port) { reportListening(tls, port); };
  const ListenerResult result = runListener(config);
  if (result.status != 0) reportStartFailure(result);
  ServerCleanup();
}

}  // namespace

ListenerResult runListener(const ListenerConfig& config) {
  ListenerConfig withClock = config;
  if (!withClock.nowMs) withClock.nowMs = steadyMs;
  if (!withClock.stop) withClock.stop = &g_stopServer;
  Server server(withClock);
  return server.run();
}

int IsServerCertValid() {
  vopl_def_init();
  const InstallData data = readInstallData();
  StorePtr store = openCredential(data);
  return store && vopl_x509cert_isTimeValid(store->pCert, 0) == 1 ? 1 : 0;
}

int SslReadAll(SSL* ssl, vcore_datanode* request) {
  if (!ssl || !request) return PTQ_ERR_BAD_ARG;
  int total = 0;
  char buffer[16384];
  do {
    ERR_clear_error();
    const int rc = SSL_read(ssl, buffer, sizeof buffer);
    if (rc > 0) {
      vcore_datanode_append(request, buffer, rc);
      total += rc;
      continue;
    }
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return total > 0 ? total : 0;
    if (err == SSL_ERROR_WANT_READ) return total > 0 ? total : PTQ_ERR_REQ_READ;
    vcore_log_printf("ptqctl", 1154, "SSL_read failed %d (%s)", err, ERR_error_string(static_cast<unsigned long>(err), nullptr));
    return -1;
  } while (SSL_pending(ssl) > 0);
  return total;
}

void HttpServerThread() { runWorker(false); }
void HttpsServerThread() { runWorker(true); }

void reportListening(bool tls, uint16_t port) {
  std::printf("velmo_local_sign_server_hxpr: listening on %s://127.0.0.1:%u/\n", tls ? "https" : "http", unsigned{port});
  std::fflush(stdout);
}

void reportStartFailure(const ListenerResult& result) {
  // Also on standard error: the host may have no way to show a message box.
  std::fprintf(stderr, "ERROR: %s\n", result.message.c_str());
  MessageBoxA(nullptr, result.message.c_str(), "ERROR", kIconExclamation);
}
