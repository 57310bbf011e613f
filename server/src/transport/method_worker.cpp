#include "transport/method_worker.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/owners.h"
#include "methods/log_text.h"
#include "methods/form_fields.h"
#include "methods/handler_args.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_log.h"
#include "transport/request_reader.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

using NodePtr = base::COwned<vcore_datanode, &vcore_datanode_free>;

constexpr auto kStopWait = std::chrono::milliseconds(kStopWaitMs);
// Kept decode room goes back to the kernel after this long without a job.
constexpr int64_t kKeptRoomQuietMs = 30'000;

// The client ended its side (a page that gave up, a timed-out caller): its request was
// whole, so nothing more was to come from it but its end. Its method must not run: a
// chooser would open for nobody and a setting change that nobody waits for.
bool clientHasGone(const Transport& transport) {
  pollfd p{transport.fd(), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The request text is escaped for the log only when a log will take it.
void logRequestText(const std::string& request) {
  if (ptq_acx_logIsOpen()) ptq_acx_logInfo("recvData:%s", server_escapeForLog(request).c_str());
}

// The TLS form's lines for a request as it arrived, before it is parsed.
void logReceived(const MethodJob& job) {
  ptq_acx_logInfo("recvNode length:%zu,", job.received);
  // The chunks were joined as they arrived.
  if (job.chunked) ptq_acx_logInfo("VyrTrimChunkedData:%d,", 1);
  ptq_acx_logInfo("vcore_datanode_getSubData:%zu,", job.request.size());
  logRequestText(job.request);
}

}  // namespace

MethodWorker::MethodWorker(std::atomic<int>* stop, int wakeFd, std::function<int64_t()> nowMs)
    : stop_(stop), wakeFd_(wakeFd), nowMs_(std::move(nowMs)), thread_([this] { run(); }) {}

MethodWorker::~MethodWorker() { join(); }

void MethodWorker::join() {
  if (!thread_.joinable()) return;
  wake_.notify_all();
  thread_.join();
}

void MethodWorker::submit(MethodJob job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool MethodWorker::idle() {
  const std::lock_guard lock(mutex_);
  return jobs_.empty() && !running_;
}

std::vector<MethodAnswer> MethodWorker::takeAnswers() {
  const std::lock_guard lock(mutex_);
  return std::exchange(answers_, {});
}

void MethodWorker::run() {
  int64_t lastJob = nowMs_();
  while (stop_->load() == 0) {
    MethodJob job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, kStopWait, [this] { return !jobs_.empty() || stop_->load() != 0; })) {
        if (nowMs_() - lastJob >= kKeptRoomQuietMs) handler::releaseDecodeRoom();
        continue;
      }
      if (jobs_.empty()) continue;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    lastJob = nowMs_();
    MethodAnswer done = job.transport && clientHasGone(*job.transport) ? MethodAnswer{job.connection, {}, 0, std::nullopt, {}}
                                                                       : answerRequest(job);
    job.request.clear();
    done.spentRequest = std::move(job.request);
    const bool sendsHere = job.transport.has_value();
    done.transport = std::move(job.transport);
    sendAtOnce(done);
    // An answer that went out whole from here leaves the event loop only a record to drop,
    // which its next turn does (it turns at least every kStopWaitMs): it is not woken for that.
    // An answer whose job brought no transport is the event loop's to send.
    const bool loopHasWork = !sendsHere || !done.finished();
    {
      const std::lock_guard lock(mutex_);
      answers_.push_back(std::move(done));
      running_ = false;
    }
    if (!loopHasWork) continue;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

// Sends what the socket takes now. All of it: the connection ends here (a TLS one with its
// close_notify) and the event loop only drops its record; a refusal ("" response) or a
// wait leaves the transport in the answer for the event loop, as does a job without one.
void MethodWorker::sendAtOnce(MethodAnswer& a) {
  if (!a.transport) return;
  if (a.response.empty()) {
    if (!a.closeNotify) return;
    a.transport->shutdown();
    a.transport.reset();
    return;
  }
  switch (a.transport->writeAll(a.response, a.sent)) {
    case IoResult::Progress: a.transport->shutdown(); break;
    case IoResult::Wait: return;
    case IoResult::Closed:
    case IoResult::Failed: break;
  }
  a.transport.reset();
  std::string().swap(a.response);
}

MethodAnswer answerRequest(MethodJob& job) {
  MethodAnswer out{job.connection, {}, 0, std::nullopt, {}};
  if (job.tls) logReceived(job);
  // The fields are views into the request, which stays until the body is built.
  FormFields fields;
  const int parsed = server_readForm(job.request, fields);
  if (job.tls) ptq_acx_logInfo("ParseReqContent_Ex:%d,", parsed);
  if (parsed < 0 && job.tls) {
    ptq_acx_logInfo("ParseReqContent_Ex failed,SSL_shutdown,");
    out.closeNotify = true;
  }
  if (parsed >= 0) {
    NodePtr body(vcore_datanode_new());
    server_buildResponseBody(body.get(), fields, job.tls);
    // The plain form logs the request only once its method has run.
    if (!job.tls) logRequestText(job.request);
    job.request.clear();
    const std::string bodyText = server_chainText(body.get());
    body.reset();
    out.response = server_writeAnswer(bodyText, job.cors, job.tls);
  }
  // Emptied, not freed: the caller may keep the buffer for a later request.
  job.request.clear();
  server_freeRequestResults();
  return out;
}
