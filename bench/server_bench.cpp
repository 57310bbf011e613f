// The server's request path. In process: completing a request whose form body is 1 MiB and
// one of 10 MiB, arriving in 16 KiB reads, and answering it as the method thread does (form
// read as views, method run, response written); the lines after the table give the time
// ratio 10 MiB / 1 MiB (linear completion keeps it near 10; the goal is at most 12), the
// same ratio of the reads alone (what no parser can go below on this machine), and the
// resident memory each adds at its peak as a multiple of its size (the goal is at most 3).
// Over HTTP: requests per second and p99 latency of Vyr_GetVersion from wrk against the
// real listener on loopback, for VELMO_BENCH_WRK_SECONDS (default 10; skipped without wrk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allocation_meter.h"
#include "transport/listener.h"
#include "transport/method_worker.h"
#include "transport/request_reader.h"

namespace {

std::string makeRequest(size_t bodySize) {
  std::string body = "method=Vyr_GetVersion&data=";
  body.append(bodySize - body.size() - 1, 'A');
  body += '&';
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr size_t kRead = 16 << 10;

// One request as the server takes it: received in 16 KiB reads, completed, then handed to
// the method thread's answer (form read as views, method run, response written). False when
// it did not complete or was not answered.
bool completeAndParse(const std::string& request) {
  std::string received;
  RequestAssembler assembler;
  ReadStep step = ReadStep::NeedMore;
  for (size_t at = 0; at < request.size() && step == ReadStep::NeedMore; at += kRead) {
    received.append(request, at, std::min(kRead, request.size() - at));
    step = assembler.step(received, ReadEvent::Data);
  }
  if (step != ReadStep::Done) return false;
  MethodJob job{0, std::move(received), false, {}, std::nullopt};
  return !answerRequest(job).response.empty();
}

void BM_CompleteAndParse(benchmark::State& state) {
  const std::string request = makeRequest(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state)
    if (!completeAndParse(request)) state.SkipWithError("not complete");
}
BENCHMARK(BM_CompleteAndParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The floor under the line above: the same reads into one buffer of the request's size, with
// no completion, parsing or answer, as the socket's copy costs on this machine.
void BM_ReceiveOnly(benchmark::State& state) {
  const std::string request = makeRequest(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string received;
    received.reserve(request.size());
    for (size_t at = 0; at < request.size(); at += kRead) received.append(request, at, std::min(kRead, request.size() - at));
    benchmark::DoNotOptimize(received.data());
  }
}
BENCHMARK(BM_ReceiveOnly)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The bytes one request of size bytes holds at its peak, beyond what was allocated before
// it, as a multiple of its size.
double peakMemoryRatio(size_t size) {
  const std::string request = makeRequest(size);
  const int64_t start = allocation_meter::restartPeak();
  if (!completeAndParse(request)) return -1;
  return static_cast<double>(allocation_meter::peakSince(start)) / static_cast<double>(size);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// After the table: the 10 MiB / 1 MiB ratios of the CPU times, then the peak memory lines.
class SizeRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        rounds_[r.run_name.function_name][r.run_name.args].push_back(r.GetAdjustedCPUTime());
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printRatio("complete and parse", rounds_["BM_CompleteAndParse"], "; goal <= 12");
    printRatio("receive only (the floor)", rounds_["BM_ReceiveOnly"], "");
    for (const int mib : {1, 10}) {
      const double peak = peakMemoryRatio(static_cast<size_t>(mib) << 20);
      if (peak >= 0) std::printf("complete and parse %d MiB: peak memory %.2f x the request (goal <= 3)\n", mib, peak);
    }
  }

 private:
  using Rounds = std::map<std::string, std::vector<double>>;  // each round's CPU time by size in MiB

  // The 10 MiB / 1 MiB ratio of the CPU times: the medians of the rounds, and the lowest and
  // highest ratio of the rounds paired in order.
  static void printRatio(const char* what, Rounds& bySize, const char* goal) {
    const std::vector<double>& one = bySize["1"];
    const std::vector<double>& ten = bySize["10"];
    if (one.empty() || ten.empty()) return;
    double low = 0, high = 0;
    const size_t n = std::min(one.size(), ten.size());
    for (size_t i = 0; i < n; ++i) {
      const double r = ten[i] / one[i];
      low = i == 0 ? r : std::min(low, r);
      high = i == 0 ? r : std::max(high, r);
    }
    std::printf("%s 10 MiB / 1 MiB CPU time ratio %.2f (rounds: %.2f-%.2f of %zu%s)\n", what,
                median(ten) / median(one), low, high, n, goal);
  }

  std::map<std::string, Rounds> rounds_;  // by benchmark
};

void runWrk() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not installed: the HTTP load run is skipped\n");
    return;
  }
  const char* seconds = std::getenv("VELMO_BENCH_WRK_SECONDS");
  ListenerConfig config;
  config.tls = false;
  config.ports = {0};
  std::atomic<int> stop{0};
  config.stop = &stop;
  std::promise<uint16_t> listening;
  config.onListening = [&](uint16_t port) { listening.set_value(port); };
  std::thread worker([&] { runListener(config); });
  const uint16_t port = listening.get_future().get();
  const std::string script = "/tmp/velmo_bench_wrk.lua";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs("wrk.method = \"POST\"\nwrk.body = \"method=Vyr_GetVersion&\"\n", f);
    std::fclose(f);
  }
  const std::string command = "wrk -t1 -c1 --latency -d" + std::string(seconds ? seconds : "10") + "s -s " + script +
                              " http://127.0.0.1:" + std::to_string(port) + "/ | grep -E 'Requests/sec|99%'";
  std::printf("Vyr_GetVersion over HTTP (one connection at a time, as the server serves):\n");
  std::fflush(stdout);
  (void)std::system(command.c_str());
  stop.store(1);
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SizeRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  runWrk();
  return 0;
}
