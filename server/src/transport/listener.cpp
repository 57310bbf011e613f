#include "transport/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "transport/transport.h"
#include "methods/form_fields.h"
#include "base/owners.h"
#include "base/posix.h"
#include "install_data.h"
#include "methods/log_text.h"
#include "transport/method_worker.h"
#include "transport/peer_uid.h"
#include "transport/request_policy.h"
#include "transport/request_reader.h"
#include "transport/response_writer.h"
#include "morv/vnet_sock.h"
#include "morv/vopl_def.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"

std::atomic<int> g_stopServer{0};

namespace {

using SslCtxPtr = base::COwned<SSL_CTX, &SSL_CTX_free>;
using NodePtr = base::COwned<vcore_datanode, &vcore_datanode_free>;

// Room for a burst of a page's or a load generator's connections while the loop is busy.
constexpr int kListenBacklog = 511;
// How long the answers of the last requests may take to go out after the stop.
constexpr int64_t kLastAnswersMs = 500;
// New connections taken per turn of the loop, so that a flood cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// TLS handshake steps per turn, after every ready request has been served: a full handshake
// costs a private-key signature (about a millisecond), and a request must not wait behind a
// row of them.
constexpr int kHandshakesPerTurn = 1;
// Descriptors kept free of connections: the log, token modules, files a method opens.
constexpr size_t kReservedDescriptors = 64;
// A connection that has sent nothing for this long may give way to a new one at the cap;
// one that is sending its request or waiting for its answer never does.
constexpr int64_t kQuietBeforeEvictionMs = 1000;
// Connections of other users whose 403 is out, held only until their peer closes (so that
// closing on their unread request does not reset the answer away) and for this long at most.
constexpr size_t kMaxRefused = 64;
constexpr int64_t kRefusedLingerMs = 1000;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The largest request the event loop answers itself (a state method's request is a few
// hundred bytes; the cap bounds what the loop spends parsing it).
constexpr size_t kLoopRequestMax = 16 << 10;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string optionsBody() {
  NodePtr body(vcore_datanode_new());
  server_buildOptionsBody(body.get());
  return server_chainText(body.get());
}

enum class ConnState { Handshake, Reading, Waiting, Sending, Closed };

struct Connection {
  Connection(uint64_t id, Transport t, RequestLimits limits, int64_t now)
      : id(id), transport(std::move(t)), assembler(limits), lastProgress(now) {}
  uint64_t id;
  Transport transport;
  ConnState state = ConnState::Reading;
  std::string bytes;  // the request as it arrives, then the response
  RequestAssembler assembler;
  size_t sent = 0;
  bool continueDue = false;
  size_t continueSent = 0;
  int64_t lastProgress;
  // TLS: when the handshake ended; a silent connection is dropped by the clock from there.
  std::optional<int64_t> handshakeEnded;
  bool reading() const { return state == ConnState::Handshake || state == ConnState::Reading; }
  bool sentNothing() const { return reading() && bytes.empty() && !continueDue; }
  bool silentAfterHandshake() const { return state == ConnState::Reading && handshakeEnded && bytes.empty(); }
};

// A large request's buffer is kept for the next large request of the user's own
// connections: a fresh one of many MiB costs a page fault per 4 KiB, more than the bytes'
// own copy. It goes back to the kernel once no request has used it for a while.
constexpr int64_t kKeptRoomQuietMs = 30'000;
// A request takes the kept buffer only once it holds this much: short ones never do.
constexpr size_t kKeptRoomFrom = 256 << 10;

// Another user's connection: answered at accept, then only drained into a scratch buffer.
struct Refused {
  base::UniqueFd fd;
  int64_t since;
};

// As many connections as the descriptor limit leaves room for.
size_t connectionCapFromLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const size_t descriptors = static_cast<size_t>(limit.rlim_cur);
  const size_t kept = kReservedDescriptors + kMaxRefused;
  return descriptors > kept + 16 ? descriptors - kept : 16;
}

class Server {
 public:
  explicit Server(const ListenerConfig& config) : config_(config) {}
  ListenerResult run();

 private:
  // The TLS form logs the message with a "." unless the step has a line of its own.
  ListenerResult fail(const char* text, const char* logLine = nullptr) {
    if (config_.tls) {
      if (logLine) ptq_acx_logInfo("%s", logLine);
      else ptq_acx_logInfo("%s.", text);
    }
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
  void refuse(base::UniqueFd fd);
  void drainRefused(const std::vector<pollfd>& fds);
  bool roomForOneMore(bool evict);
  void step(Connection& c);
  void readSome(Connection& c);
  void drop(Connection& c, bool peerEnded);
  void submit(Connection& c, ResponseCors cors);
  void prepareForBody(Connection& c);
  void sendContinue(Connection& c);
  void dispatch(Connection& c);
  bool answerOnLoop(Connection& c, ResponseCors& cors);
  void startSending(Connection& c, std::string response, size_t sent = 0);
  void sendSome(Connection& c);
  void takeAnswers();
  void keepReceiveRoom(std::string spent);
  void growIntoKeptRoom(Connection& c);
  void releaseQuietRoom();
  void closeExpired();
  int pollTimeoutMs() const;
  void close(Connection& c) { c.state = ConnState::Closed; }
  short eventsOf(const Connection& c) const;

  const ListenerConfig& config_;
  InstallData install_;
  CredentialPtr store_;
  SslCtxPtr ctx_;
  base::UniqueFd listen_;
  base::UniqueFd wake_;
  uint16_t port_ = 0;
  sockaddr_storage localAddress_{};  // every accepted connection's own end
  PeerUidLookup peerUid_;
  uint64_t nextId_ = 1;
  size_t maxConnections_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::deque<Refused> refused_;
  std::unique_ptr<MethodWorker> worker_;
  std::string keptRoom_;  // empty; its capacity is the kept buffer
  int64_t keptRoomUsedMs_ = 0;
};

ListenerResult Server::setUpTls() {
  ptq_acx_logInfo("start,");
  vopl_def_init();
  store_ = openCredential(install_);
  if (!store_ || !store_->key) return fail("CertficateLoading fail,Unable to start service");
  if (vnet_sock_startup() != 0) return fail("WSAStartup fail,Unable to start service");
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) return fail("SSL_CTX fail,Unable to start service", "SSL_CTX fail,Unable to start servicee.");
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
  maxConnections_ = config_.maxConnections != 0 ? config_.maxConnections : connectionCapFromLimit();
  if (config_.onListening) config_.onListening(port_);
  worker_ = std::make_unique<MethodWorker>(config_.stop, wake_.get(), config_.nowMs);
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
    drainRefused(fds);
    if (fds[0].revents != 0) acceptNew();
    closeExpired();
    releaseQuietRoom();
    std::erase_if(connections_, [](const auto& c) { return c->state == ConnState::Closed; });
  }
}

// Connections are stepped in the order they came; those in a TLS handshake go last, and only
// kHandshakesPerTurn of them: the others are still ready at the next poll.
void Server::stepReady(const std::vector<pollfd>& fds) {
  const auto ready = [&](size_t i) { return fds[i + 2].revents != 0; };
  const size_t polled = std::min(connections_.size(), fds.size() - 2);
  for (size_t i = 0; i < polled; ++i)
    if (ready(i) && connections_[i]->state != ConnState::Handshake) step(*connections_[i]);
  int handshakes = 0;
  for (size_t i = 0; i < polled && handshakes < kHandshakesPerTurn; ++i) {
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
  const int64_t until = config_.nowMs() + kLastAnswersMs;
  std::vector<pollfd> fds;
  for (;;) {
    std::erase_if(connections_, [](const auto& c) { return c->state == ConnState::Closed; });
    if (connections_.empty() || config_.nowMs() >= until) return;
    fds.clear();
    for (const auto& c : connections_) fds.push_back({c->transport.fd(), c->transport.waitEvents(), 0});
    if (config_.waitForEvents(fds.data(), fds.size(), kStopWaitMs) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) sendSome(*connections_[i]);
  }
}

// fds: the listening socket (not polled while no connection can be taken), the worker's
// wake-up, one entry per connection in order (a connection that waits for the worker is
// not polled: fd -1), then the refused connections in order.
void Server::pollOnce(std::vector<pollfd>& fds) {
  fds.clear();
  fds.push_back({roomForOneMore(false) ? listen_.get() : -1, POLLIN, 0});
  fds.push_back({wake_.get(), POLLIN, 0});
  for (const auto& c : connections_) {
    const short events = eventsOf(*c);
    fds.push_back({events != 0 ? c->transport.fd() : -1, events, 0});
  }
  for (const Refused& r : refused_) fds.push_back({r.fd.get(), POLLIN, 0});
  if (config_.waitForEvents(fds.data(), fds.size(), pollTimeoutMs()) < 0) {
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

void Server::acceptNew() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    if (!roomForOneMore(true)) return;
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

// Below the cap there is room; at it, the connection that has sent nothing for longest
// (and for a while) gives way when evict is set. Connections closed this turn still count.
bool Server::roomForOneMore(bool evict) {
  const auto open = [](const auto& c) { return c->state != ConnState::Closed; };
  if (static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), open)) < maxConnections_) return true;
  const int64_t now = config_.nowMs();
  Connection* quietest = nullptr;
  for (const auto& c : connections_)
    if (c->sentNothing() && now - c->lastProgress >= kQuietBeforeEvictionMs &&
        (!quietest || c->lastProgress < quietest->lastProgress))
      quietest = c.get();
  if (!quietest) return false;
  if (evict) close(*quietest);
  return true;
}

// Another user's connection is judged before any byte of it is read or a handshake made: it
// takes no slot, no buffer and no turn of the worker. Over plain HTTP it gets its 403 at once.
void Server::refuse(base::UniqueFd fd) {
  ptq_acx_logInfo("forbidden: a peer of another user,");
  if (config_.tls) return;
  const std::string answer = server_writeResponse(403, "{\"err\":\"403\"}", ResponseCors{false, false, {}, false}, false);
  (void)!send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd.get(), SHUT_WR);
  if (refused_.size() >= kMaxRefused) refused_.pop_front();
  refused_.push_back({std::move(fd), config_.nowMs()});
}

void Server::drainRefused(const std::vector<pollfd>& fds) {
  const size_t first = fds.size() - std::min(refused_.size(), fds.size() - 2);
  const int64_t now = config_.nowMs();
  for (size_t i = first; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    Refused& r = refused_[i - first];
    char scratch[4096];
    const ssize_t got = recv(r.fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) r.fd.reset();
  }
  std::erase_if(refused_, [now](const Refused& r) { return !r.fd.valid() || now - r.since >= kRefusedLingerMs; });
}

void Server::admit(base::UniqueFd fd, const sockaddr_storage& peer) {
  if (!peerUid_.isOwnUser(peer, localAddress_)) {
    // Another user's connection gets no cycle of its own, so none of its opening steps.
    if (config_.tls) ptq_acx_logInfo("sd:%d,", fd.get());
    refuse(std::move(fd));
    return;
  }
  Transport::SslPtr ssl;
  if (config_.tls) {
    if (config_.checkBrowserConfig && ptq_acx_logIsOpen())
      ptq_acx_logInfo("VyrFileConfigCheck:%d,", config_.checkBrowserConfig());
    ssl.reset(SSL_new(ctx_.get()));
    if (!ssl) {
      ptq_acx_logInfo("SSL_new failed,");
      return;
    }
    ptq_acx_logInfo("listen_sd:%d,", listen_.get());
    ptq_acx_logInfo("sd:%d,", fd.get());
  }
  auto c = std::make_unique<Connection>(nextId_++, Transport(std::move(fd), std::move(ssl)),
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
        c.handshakeEnded = c.lastProgress;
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

// Over TLS the read rule that completed a request writes its line (an OPTIONS request is
// complete by its first word, before these rules).
void logCompleted(const Connection& c) {
  if (!c.transport.tls() || c.assembler.isOptions()) return;
  if (c.assembler.hasContentLength()) ptq_acx_logInfo("strlen(contentLen)>0,");
  else if (c.assembler.chunked()) ptq_acx_logInfo("VyrDisposeChunkedData,");
}

// What one read may add: up to the end of a body of known length (so that the buffer never
// grows past it), else one byte over the cap, which is enough to refuse.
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
    growIntoKeptRoom(c);
    ReadEvent event = ReadEvent::Data;
    const IoResult got = c.transport.read(c.bytes, static_cast<size_t>(roomFor(c, install_.maxRequest)));
    switch (got) {
      case IoResult::Progress: c.lastProgress = config_.nowMs(); break;
      case IoResult::Wait: event = ReadEvent::NoData; break;
      case IoResult::Closed: event = ReadEvent::Closed; break;
      case IoResult::Failed: drop(c, true); return;
    }
    switch (c.assembler.step(c.bytes, event)) {
      case ReadStep::Done:
        logCompleted(c);
        dispatch(c);
        return;
      case ReadStep::Bad: drop(c, event == ReadEvent::Closed); return;
      case ReadStep::NeedMore: break;
    }
    if (c.assembler.headComplete()) prepareForBody(c);
    if (got != IoResult::Progress) return;
  }
}

// A connection dropped by the read rules gets no response. Over TLS one that sent nothing at
// all ends as an empty request does: its lines, then a close_notify.
void Server::drop(Connection& c, bool peerEnded) {
  if (c.transport.tls() && c.state == ConnState::Reading && c.bytes.empty()) {
    if (peerEnded) ptq_acx_logInfo("vcore_datanode_length(recvNode)=0,");
    ptq_acx_logInfo("recvNode length:0,");
    ptq_acx_logInfo("vcore_datanode_length(recvNode)<=0,SSL_shutdown,");
    c.transport.shutdown();
  }
  close(c);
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
  // Only the user's own connections are read at all.
  switch (server_judgeRequest(request, c.bytes, c.transport.tls(), true, policy)) {
    case Verdict::Drop:
      // The TLS form logs such a request and its failed parse: the method thread writes
      // those lines, as it does for every request, and ends the connection.
      if (c.transport.tls() && ptq_acx_logIsOpen()) {
        submit(c, std::move(cors));
        return;
      }
      c.transport.shutdown();
      close(c);
      return;
    case Verdict::Forbidden:
      ptq_acx_logInfo("forbidden: Host %s, Origin %s", server_escapeForLog(request.host()).c_str(),
                      server_escapeForLog(request.origin()).c_str());
      cors.allowed = false;
      startSending(c, server_writeResponse(403, "{\"err\":\"403\"}", cors, c.transport.tls()));
      return;
    case Verdict::Preflight:
      cors.preflight = true;
      startSending(c, server_writeAnswer(optionsBody(), cors, true));
      return;
    case Verdict::Serve:
      if (answerOnLoop(c, cors)) return;
      submit(c, std::move(cors));
      return;
  }
}

// The transport goes with the job (the worker sends the answer) and comes back with the
// answer while any of it is left to send.
void Server::submit(Connection& c, ResponseCors cors) {
  c.state = ConnState::Waiting;
  const RequestAssembler& request = c.assembler;
  worker_->submit(MethodJob{c.id, std::exchange(c.bytes, {}), c.transport.tls(), std::move(cors),
                            std::move(c.transport), request.receivedLength(), request.chunked()});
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
  const size_t received = c.assembler.receivedLength();
  MethodJob job{c.id, std::exchange(c.bytes, {}), c.transport.tls(), std::move(cors), std::nullopt, received,
                c.assembler.chunked()};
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

// Bounded by the request cap, which no receive buffer outgrows.
void Server::keepReceiveRoom(std::string spent) {
  if (spent.capacity() <= keptRoom_.capacity() || spent.capacity() > install_.maxRequest + 1) return;
  spent.clear();
  keptRoom_.swap(spent);
  keptRoomUsedMs_ = config_.nowMs();
}

void Server::releaseQuietRoom() {
  if (keptRoom_.capacity() > 0 && config_.nowMs() - keptRoomUsedMs_ >= kKeptRoomQuietMs) std::string().swap(keptRoom_);
}

// The kept buffer replaces a large request's own before that has to grow into new memory.
void Server::growIntoKeptRoom(Connection& c) {
  if (c.bytes.size() < kKeptRoomFrom || keptRoom_.capacity() <= c.bytes.capacity()) return;
  keptRoom_.assign(c.bytes);
  c.bytes.swap(keptRoom_);
  std::string().swap(keptRoom_);
  keptRoomUsedMs_ = config_.nowMs();
}

void Server::takeAnswers() {
  for (MethodAnswer& a : worker_->takeAnswers()) {
    keepReceiveRoom(std::move(a.spentRequest));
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

// Until the nearest deadline (a connection's quiet time, a refused connection's linger, the
// moment a connection that sent nothing may give way at the cap), and no longer than the
// stop flag allows. Passed deadlines are acted on in the same turn, so none stays behind
// to make the poll spin.
int Server::pollTimeoutMs() const {
  const int64_t now = config_.nowMs();
  const bool atCap = connections_.size() >= maxConnections_;
  int64_t nearest = now + kStopWaitMs;
  for (const auto& c : connections_) {
    if (c->reading()) nearest = std::min(nearest, c->lastProgress + config_.idleMs);
    if (c->silentAfterHandshake()) nearest = std::min(nearest, *c->handshakeEnded + config_.silentAfterHandshakeMs);
    if (c->state == ConnState::Sending) nearest = std::min(nearest, c->lastProgress + config_.sendIdleMs);
    // Past that moment the listener is polled again: no deadline is left to wait for.
    const int64_t givesWay = c->lastProgress + kQuietBeforeEvictionMs;
    if (atCap && c->sentNothing() && givesWay > now) nearest = std::min(nearest, givesWay);
  }
  for (const Refused& r : refused_) nearest = std::min(nearest, r.since + kRefusedLingerMs);
  return static_cast<int>(std::clamp<int64_t>(nearest - now, 0, kStopWaitMs));
}

// Deadlines run from each connection's last progress, never from its accept; only a TLS
// connection that has sent nothing since its handshake counts from the handshake.
void Server::closeExpired() {
  const int64_t now = config_.nowMs();
  for (const auto& c : connections_) {
    const int64_t quiet = now - c->lastProgress;
    if (c->silentAfterHandshake() && now - *c->handshakeEnded >= config_.silentAfterHandshakeMs) {
      drop(*c, false);
    } else if (c->reading() && quiet >= config_.idleMs) {
      if (c->state == ConnState::Handshake) ptq_acx_logInfo("SSL_accept failed,");
      drop(*c, false);
    } else if (c->state == ConnState::Sending && quiet >= config_.sendIdleMs) {
      close(*c);
    }
  }
}

}  // namespace

ListenerResult runListener(const ListenerConfig& config) {
  ListenerConfig withClock = config;
  if (!withClock.nowMs) withClock.nowMs = steadyMs;
  if (!withClock.waitForEvents) withClock.waitForEvents = ::poll;
  if (!withClock.stop) withClock.stop = &g_stopServer;
  Server server(withClock);
  return server.run();
}

int SslReadAll(SSL* ssl, vcore_datanode* request) {
  if (!ssl || !request) return PTQ_ERR_BAD_ARG;
  return readTlsPass(ssl, SIZE_MAX, [request](const char* bytes, size_t length) {
    vcore_datanode_append(request, bytes, static_cast<int>(length));
  });
}
