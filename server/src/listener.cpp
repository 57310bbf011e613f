#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/err.h>

#include "app/server_cleanup.h"
#include "connection.h"
#include "form_fields.h"
#include "base/owners.h"
#include "base/posix.h"
#include "install_data.h"
#include "log_text.h"
#include "method_worker.h"
#include "peer_uid.h"
#include "request_policy.h"
#include "request_reader.h"
#include "response_writer.h"
#include "morv/vcore_diag.h"
#include "morv/vnet_sock.h"
#include "morv/vopl_def.h"
#include "morv/vopl_pkcs12.h"
#include "morv/vopl_x509.h"
#include "platform/winuser.h"
#include "ptq_acx/ptq_acx_log.h"
#include "server_errors.h"
#include "server_form.h"
#include "setup/firefox_setup.h"

std::atomic<int> g_stopServer{0};

namespace {

using SslCtxPtr = base::COwned<SSL_CTX, &SSL_CTX_free>;
using StorePtr = base::COwned<vopl_store, &vopl_store_free>;
using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using NodePtr = base::COwned<vcore_datanode, &vcore_datanode_free>;

// The event loop wakes this often to test the stop flag and the deadlines.
constexpr int kPollSliceMs = 100;
constexpr int kListenBacklog = 128;
// How long the answers of the last requests may take to go out after the stop.
constexpr int64_t kLastAnswersMs = 500;
// New connections taken per turn of the loop, so that a flood cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// TLS handshake steps per turn, after every ready request has been served: a full handshake
// costs a private-key signature (about a millisecond), and a request must not wait behind a
// row of them.
constexpr int kHandshakesPerTurn = 1;
// Connections waiting for the worker or sending, beyond those being read.
constexpr size_t kMaxBusyConnections = 128;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The largest request the event loop answers itself (a state method's request is a few
// hundred bytes; the cap bounds what the loop spends parsing it).
constexpr size_t kLoopRequestMax = 16 << 10;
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

// Firefox trusts the root store only with its enterprise-roots setting: a profile that lacks
// it is repaired silently when the TLS listener starts.
void repairFirefoxAtStart() {
  const int state = VyrFileConfigCheck();
  ptq_acx_logInfo("VyrFileConfigCheck:%d,", state);
  if (state == FIREFOX_PREF_MISSING) FirefoxPrefsRepairAll();
}

std::string optionsBody() {
  NodePtr body(vcore_datanode_new());
  server_buildOptionsBody(body.get());
  return server_chainText(body.get());
}

enum class ConnState { Handshake, Reading, Waiting, Sending, Closed };

struct Connection {
  Connection(uint64_t id, Transport t, bool own, RequestLimits limits, int64_t now)
      : id(id), transport(std::move(t)), ownUser(own), assembler(limits), lastProgress(now) {}
  uint64_t id;
  Transport transport;
  bool ownUser;
  ConnState state = ConnState::Reading;
  std::string bytes;  // the request as it arrives, then the response
  RequestAssembler assembler;
  size_t sent = 0;
  bool continueDue = false;
  size_t continueSent = 0;
  int64_t lastProgress;
  bool reading() const { return state == ConnState::Handshake || state == ConnState::Reading; }
};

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
  ListenerResult listenOnLoopback();
  void serve();
  void sendLastAnswers();
  void pollOnce(std::vector<pollfd>& fds);
  void stepReady(const std::vector<pollfd>& fds);
  void acceptNew();
  void admit(base::UniqueFd fd, const sockaddr_storage& peer);
  void makeRoomForOneMore();
  void step(Connection& c);
  void readSome(Connection& c);
  void prepareForBody(Connection& c);
  void sendContinue(Connection& c);
  void dispatch(Connection& c);
  bool answerOnLoop(Connection& c, ResponseCors& cors);
  void startSending(Connection& c, std::string response, size_t sent = 0);
  void sendSome(Connection& c);
  void takeAnswers();
  void closeExpired();
  void close(Connection& c) { c.state = ConnState::Closed; }
  short eventsOf(const Connection& c) const;
  size_t count(bool reading) const;

  const ListenerConfig& config_;
  InstallData install_;
  StorePtr store_;
  SslCtxPtr ctx_;
  base::UniqueFd listen_;
  base::UniqueFd wake_;
  uint16_t port_ = 0;
  sockaddr_storage localAddress_{};  // every accepted connection's own end
  PeerUidLookup peerUid_;
  uint64_t nextId_ = 1;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::unique_ptr<MethodWorker> worker_;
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
  // A write the worker began may be repeated by the event loop from the same bytes, moved.
  // The credential holds no chain to send: without NO_AUTO_CHAIN every handshake would try to
  // build one from the context's (empty) store.
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  return {};
}

ListenerResult Server::listenOnLoopback() {
  listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  if (listen(listen_.get(), kListenBacklog) != 0) return fail("listen fail,Unable to start service");
  socklen_t len = sizeof localAddress_;
  getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&localAddress_), &len);
  port_ = ntohs(reinterpret_cast<const sockaddr_in&>(localAddress_).sin_port);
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
  if (ListenerResult r = listenOnLoopback(); r.status != 0) return r;
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return fail("socket fail,Unable to start service");
  if (config_.tls) repairFirefoxAtStart();
  if (config_.onListening) config_.onListening(port_);
  worker_ = std::make_unique<MethodWorker>(config_.stop, wake_.get());
  serve();
  // The worker ends its method (an open dialog is cancelled by whoever set the flag), and
  // that request's answer still goes out.
  worker_->join();
  sendLastAnswers();
  return {};
}

void Server::serve() {
  std::vector<pollfd> fds;
  while (config_.stop->load() == 0) {
    pollOnce(fds);
    if (config_.stop->load() != 0) break;
    takeAnswers();
    stepReady(fds);
    if (fds[0].revents != 0) acceptNew();
    closeExpired();
    std::erase_if(connections_, [](const auto& c) { return c->state == ConnState::Closed; });
  }
}

// Connections are stepped in the order they came; those in a TLS handshake go last, and only
// kHandshakesPerTurn of them: the others are still ready at the next poll.
void Server::stepReady(const std::vector<pollfd>& fds) {
  const auto ready = [&](size_t i) { return fds[i + 2].revents != 0; };
  for (size_t i = 0; i + 2 < fds.size(); ++i)
    if (ready(i) && connections_[i]->state != ConnState::Handshake) step(*connections_[i]);
  int handshakes = 0;
  for (size_t i = 0; i + 2 < fds.size() && handshakes < kHandshakesPerTurn; ++i) {
    if (!ready(i) || connections_[i]->state != ConnState::Handshake) continue;
    step(*connections_[i]);
    ++handshakes;
  }
}

// After the stop: answers the worker made still go out, for a short while at most; nothing
// else is read or accepted.
void Server::sendLastAnswers() {
  takeAnswers();
  for (const auto& c : connections_)
    if (c->state != ConnState::Sending) close(*c);
  const int64_t until = steadyMs() + kLastAnswersMs;
  std::vector<pollfd> fds;
  for (;;) {
    std::erase_if(connections_, [](const auto& c) { return c->state == ConnState::Closed; });
    if (connections_.empty() || steadyMs() >= until) return;
    fds.clear();
    for (const auto& c : connections_) fds.push_back({c->transport.fd(), c->transport.waitEvents(), 0});
    if (poll(fds.data(), fds.size(), kPollSliceMs) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) sendSome(*connections_[i]);
  }
}

// fds: the listening socket, the worker's wake-up, then one entry per connection in order
// (a connection that waits for the worker is not polled: fd -1).
void Server::pollOnce(std::vector<pollfd>& fds) {
  fds.clear();
  fds.push_back({listen_.get(), POLLIN, 0});
  fds.push_back({wake_.get(), POLLIN, 0});
  for (const auto& c : connections_) {
    const short events = eventsOf(*c);
    fds.push_back({events != 0 ? c->transport.fd() : -1, events, 0});
  }
  if (poll(fds.data(), fds.size(), kPollSliceMs) < 0) {
    for (auto& p : fds) p.revents = 0;
    return;
  }
  if (fds[1].revents != 0) {
    uint64_t count = 0;
    (void)!read(wake_.get(), &count, sizeof count);
  }
}

short Server::eventsOf(const Connection& c) const {
  switch (c.state) {
    case ConnState::Handshake: return c.transport.waitEvents();
    case ConnState::Reading: return static_cast<short>((c.transport.tls() ? c.transport.waitEvents() : POLLIN) |
                                                       (c.continueDue ? POLLOUT : 0));
    case ConnState::Sending: return c.transport.waitEvents();
    case ConnState::Waiting:
    case ConnState::Closed: return 0;
  }
  return 0;
}

size_t Server::count(bool reading) const {
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [reading](const auto& c) { return c->reading() == reading; }));
}

void Server::acceptNew() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    // The peer's address comes with the connection; the own end is the listening address.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    base::UniqueFd conn(
        accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && config_.tls) ptq_acx_logInfo("sd <= 0,");
      return;
    }
    admit(std::move(conn), peer);
  }
}

// At the cap the connection that has been idle longest gives way to the new one.
void Server::makeRoomForOneMore() {
  if (count(true) < config_.maxIdle) return;
  Connection* oldest = nullptr;
  for (const auto& c : connections_)
    if (c->reading() && (!oldest || c->lastProgress < oldest->lastProgress)) oldest = c.get();
  if (oldest) close(*oldest);
}

void Server::admit(base::UniqueFd fd, const sockaddr_storage& peer) {
  if (config_.tls) ptq_acx_logInfo("sd:%d,", fd.get());
  if (count(false) >= kMaxBusyConnections) return;
  const bool own = peerUid_.isOwnUser(peer, localAddress_);
  if (!own) ptq_acx_logInfo("forbidden: a peer of another user,");
  Transport::SslPtr ssl;
  if (config_.tls) {
    ssl.reset(SSL_new(ctx_.get()));
    if (!ssl) {
      ptq_acx_logInfo("SSL_new failed,");
      return;
    }
  }
  makeRoomForOneMore();
  auto c = std::make_unique<Connection>(nextId_++, Transport(std::move(fd), std::move(ssl)), own,
                                        RequestLimits{install_.maxRequest, 64 << 10}, config_.nowMs());
  connections_.push_back(std::move(c));
  // A plain request is read at once; a handshake waits for its turn after the requests.
  if (config_.tls) connections_.back()->state = ConnState::Handshake;
  else step(*connections_.back());
}

void Server::step(Connection& c) {
  if (c.state == ConnState::Handshake) {
    switch (c.transport.handshake()) {
      case IoResult::Progress:
        ptq_acx_logInfo("SSL_accept,");
        c.state = ConnState::Reading;
        c.lastProgress = config_.nowMs();
        break;
      case IoResult::Wait: return;
      case IoResult::Closed:
      case IoResult::Failed:
        ptq_acx_logInfo("SSL_accept failed,");
        close(c);
        return;
    }
  }
  if (c.state == ConnState::Reading) {
    if (c.continueDue) sendContinue(c);
    if (c.state == ConnState::Reading) readSome(c);
  }
  if (c.state == ConnState::Sending) sendSome(c);
}

// What one read may add: up to the end of a body of known length (so that the buffer
// reserved for it never grows), else one byte over the cap, which is enough to refuse.
uint64_t roomFor(const Connection& c, uint64_t maxRequest) {
  const RequestAssembler& a = c.assembler;
  if (a.headComplete() && a.hasContentLength()) {
    const uint64_t end = a.bodyStart() + a.contentLength();
    return end > c.bytes.size() ? end - c.bytes.size() : 1;
  }
  return maxRequest + 1 - c.bytes.size();
}

void Server::readSome(Connection& c) {
  for (;;) {
    ReadEvent event = ReadEvent::Data;
    const IoResult got = c.transport.read(c.bytes, static_cast<size_t>(roomFor(c, install_.maxRequest)));
    switch (got) {
      case IoResult::Progress: c.lastProgress = config_.nowMs(); break;
      case IoResult::Wait: event = ReadEvent::NoData; break;
      case IoResult::Closed: event = ReadEvent::Closed; break;
      case IoResult::Failed: close(c); return;
    }
    switch (c.assembler.step(c.bytes, event)) {
      case ReadStep::Done: dispatch(c); return;
      case ReadStep::Bad: close(c); return;
      case ReadStep::NeedMore: break;
    }
    if (c.assembler.headComplete()) prepareForBody(c);
    if (got != IoResult::Progress) return;
  }
}

void Server::prepareForBody(Connection& c) {
  if (c.assembler.expectsContinue() && c.continueSent == 0 && c.bytes.size() == c.assembler.bodyStart()) {
    // curl and others otherwise wait a second before they send the body.
    c.continueDue = true;
    sendContinue(c);
  }
}

void Server::sendContinue(Connection& c) {
  while (c.continueSent < kContinue.size()) {
    switch (c.transport.write(kContinue, c.continueSent)) {
      case IoResult::Progress: continue;
      case IoResult::Wait: return;
      case IoResult::Closed:
      case IoResult::Failed: close(c); return;
    }
  }
  c.continueDue = false;
}

void Server::dispatch(Connection& c) {
  const RequestAssembler& request = c.assembler;
  // The list as it stands now: an origin the run command adds (or one taken off) counts for
  // the server that runs. Only a page's request consults it; the registry re-reads its file
  // only when the file changed.
  if (request.hasOrigin()) install_.origins = readAllowedOrigins();
  const RequestPolicy policy{port_, &install_.origins};
  ResponseCors cors{true, request.hasOrigin(), request.origin(), false};
  switch (server_judgeRequest(request, c.bytes, c.transport.tls(), c.ownUser, policy)) {
    case Verdict::Drop: close(c); return;
    case Verdict::Forbidden:
      ptq_acx_logInfo("forbidden: Host %s, Origin %s", server_escapeForLog(request.host()).c_str(),
                      server_escapeForLog(request.origin()).c_str());
      cors.allowed = false;
      startSending(c, server_writeResponse(403, "{\"err\":\"403\"}", cors));
      return;
    case Verdict::Preflight:
      ptq_acx_logInfo("OPTIONS,");
      cors.preflight = true;
      startSending(c, server_writeResponse(200, optionsBody(), cors));
      return;
    case Verdict::Serve:
      if (answerOnLoop(c, cors)) return;
      // The transport goes with the job (the worker sends the answer) and comes back
      // with the answer while any of it is left to send.
      c.state = ConnState::Waiting;
      worker_->submit(MethodJob{c.id, std::exchange(c.bytes, {}), c.transport.tls(), std::move(cors),
                                std::move(c.transport)});
      return;
  }
}

// A short request for a state method (the version, the last error, the hash settings) is
// answered here while the method thread is idle: handing it over would cost two thread
// wake-ups for a few microseconds of work, and no method runs beside it. With the signing
// log open everything goes to the worker, since the log takes its lines under a lock that
// other processes share.
bool Server::answerOnLoop(Connection& c, ResponseCors& cors) {
  if (c.bytes.size() > kLoopRequestMax || ptq_acx_logIsOpen() || !worker_->idle()) return false;
  FormFields fields;
  if (server_readForm(c.bytes, fields) != 0) return false;
  const std::optional<std::string_view> method = fields.field("method");
  if (!method || !server_methodRunsOnLoop(*method)) return false;
  MethodJob job{c.id, std::exchange(c.bytes, {}), c.transport.tls(), std::move(cors), std::nullopt};
  startSending(c, answerRequest(job).response);
  return true;
}

void Server::startSending(Connection& c, std::string response, size_t sent) {
  if (response.empty()) {
    close(c);
    return;
  }
  c.bytes = std::move(response);
  c.sent = sent;
  c.state = ConnState::Sending;
  c.lastProgress = config_.nowMs();
  sendSome(c);
}

void Server::sendSome(Connection& c) {
  while (c.sent < c.bytes.size()) {
    switch (c.transport.write(c.bytes, c.sent)) {
      case IoResult::Progress: c.lastProgress = config_.nowMs(); continue;
      case IoResult::Wait: return;
      case IoResult::Closed:
      case IoResult::Failed: close(c); return;
    }
  }
  c.transport.shutdown();
  close(c);
}

void Server::takeAnswers() {
  for (MethodAnswer& a : worker_->takeAnswers()) {
    for (const auto& c : connections_) {
      if (c->id != a.connection || c->state != ConnState::Waiting) continue;
      if (a.finished()) {
        close(*c);
        break;
      }
      c->transport = std::move(*a.transport);
      startSending(*c, std::move(a.response), a.sent);
      break;
    }
  }
}

// Deadlines run from each connection's last progress, never from its accept.
void Server::closeExpired() {
  const int64_t now = config_.nowMs();
  for (const auto& c : connections_) {
    const int64_t quiet = now - c->lastProgress;
    if (c->reading() && quiet >= config_.idleMs) {
      if (c->state == ConnState::Handshake) ptq_acx_logInfo("SSL_accept failed,");
      else if (c->bytes.empty() && config_.tls) ptq_acx_logInfo("vcore_datanode_length(recvNode)=0,");
      close(*c);
    } else if (c->state == ConnState::Sending && quiet >= config_.sendIdleMs) {
      close(*c);
    }
  }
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
