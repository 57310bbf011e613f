// The one thread that runs methods: complete requests in arrival order, one at a time, so
// that the signing state stays single-threaded. It answers each with the whole response
// text and wakes the event loop through an eventfd.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "response_writer.h"

struct MethodJob {
  uint64_t connection = 0;
  std::string request;  // head and body, spent by the form parser
  bool tls = false;
  ResponseCors cors;
};

struct MethodAnswer {
  uint64_t connection = 0;
  std::string response;  // "" when the connection is closed without one
};

class MethodWorker {
 public:
  // wakeFd: an eventfd written after every answer; stop ends the thread within 100 ms of
  // being set (after the method that runs, if any).
  MethodWorker(std::atomic<int>* stop, int wakeFd);
  ~MethodWorker();
  MethodWorker(const MethodWorker&) = delete;
  MethodWorker& operator=(const MethodWorker&) = delete;

  void submit(MethodJob job);
  std::vector<MethodAnswer> takeAnswers();
  void join();

 private:
  void run();
  MethodAnswer answer(MethodJob& job);

  std::atomic<int>* stop_;
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MethodJob> jobs_;
  std::vector<MethodAnswer> answers_;
  std::thread thread_;
};
