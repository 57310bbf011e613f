// The thread that runs methods: complete requests in arrival order, one at a time, so that
// the signing state is touched by one thread at a time (the event loop answers a state
// method itself only while this thread is idle, see idle()). It answers each with the
// whole response text, and wakes the event loop through an eventfd when an answer needs
// it. A job may bring its connection's transport along: the answer then goes out from here
// as far as the socket takes it at once, so that a short answer does not wait for the
// event loop's next turn; whatever is left, and the transport, go back to the event loop
// with the answer. A job whose client has closed its end by the time the job's turn comes
// is answered with nothing and its method does not run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.h"
#include "transport/response_writer.h"

// The longest any wait of the server's threads lasts before it looks at the stop flag.
inline constexpr int kStopWaitMs = 100;

struct MethodJob {
  uint64_t connection = 0;
  std::string request;  // head and body, spent by the form parser
  bool tls = false;
  ResponseCors cors;
  // Handed over by the event loop, which does not touch the connection until the answer.
  std::optional<Transport> transport;
  // As the request arrived: every byte received for it, and whether its body came in chunks
  // (the TLS form's lines name both).
  size_t received = 0;
  bool chunked = false;
};

struct MethodAnswer {
  uint64_t connection = 0;
  std::string response;  // "" when the connection is closed without one
  size_t sent = 0;       // bytes of response already sent from the worker
  // The job's transport while the answer still has to go out (or be refused); empty when
  // the worker sent it all and closed the connection, or the connection failed.
  std::optional<Transport> transport;
  // The job's request buffer, emptied, for the event loop to keep for a later request.
  std::string spentRequest;
  // A TLS request that does not parse ends with a close_notify and no response.
  bool closeNotify = false;
  bool finished() const { return !transport.has_value(); }
};

// Runs the request's method and makes the whole response ("" to close without one). On
// the method thread, or on the event loop for a state method while the worker is idle.
MethodAnswer answerRequest(MethodJob& job);

class MethodWorker {
 public:
  // wakeFd: an eventfd written after every answer the event loop must send or refuse (one
  // sent whole waits in takeAnswers for the loop's next turn); stop ends the thread within
  // kStopWaitMs of being set (after the method that runs, if any); nowMs: the listener's
  // clock, on which kept buffers go back after a quiet while.
  MethodWorker(std::atomic<int>* stop, int wakeFd, std::function<int64_t()> nowMs);
  ~MethodWorker();
  MethodWorker(const MethodWorker&) = delete;
  MethodWorker& operator=(const MethodWorker&) = delete;

  void submit(MethodJob job);
  std::vector<MethodAnswer> takeAnswers();
  void join();
  // No job waits and none runs. Only the event loop submits, so an idle worker stays idle
  // until its next submit, and everything its last method did is visible to the caller.
  bool idle();

 private:
  void run();
  static void sendAtOnce(MethodAnswer& answer);

  std::atomic<int>* stop_;
  int wakeFd_;
  std::function<int64_t()> nowMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MethodJob> jobs_;
  bool running_ = false;
  std::vector<MethodAnswer> answers_;
  std::thread thread_;
};
