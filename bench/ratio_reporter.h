// The reporter and main() that every benchmark program pitting the library against OpenSSL
// shares. After the usual console table it prints one line per declared pair: our throughput
// as a ratio to OpenSSL's from the same run, that is OpenSSL's time per operation over ours
// (above 1: ours is faster), e.g. "SM3 16384 B: ours/OpenSSL throughput 1.02". With
// repetitions each side stands by its median, and the line adds the spread: the lowest and
// highest ratio of the rounds paired in order (run them with
// --benchmark_enable_random_interleaving=true so that a round of each side runs close in
// time to its pair); without, each side stands by its single run. Times are CPU times unless
// a benchmark runs on real time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatioPair {
  std::string label;    // operation and size, e.g. "SM3 16384 B"
  std::string ours;     // benchmark name with its arguments, e.g. "BM_Sm3Ours/16384"
  std::string openssl;  // the OpenSSL counterpart, e.g. "BM_Sm3OpenSsl/16384"
};

// One pair per size: "<operation> <size> B", "<ours>/<size>", "<openssl>/<size>".
inline void addSizedPairs(std::vector<RatioPair>& pairs, const std::string& operation, const std::string& ours,
                          const std::string& openssl, std::span<const int64_t> sizes) {
  for (const int64_t n : sizes) {
    const std::string size = std::to_string(n);
    pairs.push_back({operation + " " + size + " B", ours + "/" + size, openssl + "/" + size});
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const double seconds = timeOf(run) / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // Each repetition also arrives on its own; only the median may speak for repeated runs.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") secondsPerOp_[keyOf(run)] = seconds;
        continue;
      }
      if (run.repetitions <= 1) secondsPerOp_[keyOf(run)] = seconds;
      else rounds_[keyOf(run)].push_back(seconds);
    }
  }

  void printRatios() const {
    bool headed = false;
    for (const auto& pair : pairs_) {
      const auto ours = secondsPerOp_.find(pair.ours);
      const auto theirs = secondsPerOp_.find(pair.openssl);
      const bool haveOurs = ours != secondsPerOp_.end() && ours->second > 0;
      const bool haveTheirs = theirs != secondsPerOp_.end() && theirs->second > 0;
      if (!haveOurs && !haveTheirs) continue;  // filtered out with --benchmark_filter
      if (!headed) std::printf("\nours/OpenSSL throughput = OpenSSL time / our time (above 1: ours is faster)\n");
      headed = true;
      if (haveOurs && haveTheirs)
        std::printf("%s: ours/OpenSSL throughput %.2f%s\n", pair.label.c_str(), theirs->second / ours->second,
                    spreadOf(pair).c_str());
      else
        std::printf("%s: ours/OpenSSL throughput not measured (%s side missing)\n", pair.label.c_str(),
                    haveOurs ? "OpenSSL" : "our");
    }
  }

 private:
  // Run settings such as "repeats:7" or "min_time:0.2" join the run name; a pair names only the
  // benchmark and its arguments.
  static std::string keyOf(const Run& run) {
    return run.run_name.args.empty() ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
  }

  // The thread's CPU time, which other programs on a busy machine do not inflate, unless the
  // benchmark asked for real time (one that waits on another thread or process).
  static double timeOf(const Run& run) {
    return run.run_name.time_type == "real_time" ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
  }

  // " (rounds: lowest-highest of n)" over the rounds paired in order; empty for single runs.
  std::string spreadOf(const RatioPair& pair) const {
    const auto ours = rounds_.find(pair.ours);
    const auto theirs = rounds_.find(pair.openssl);
    if (ours == rounds_.end() || theirs == rounds_.end()) return {};
    const size_t n = std::min(ours->second.size(), theirs->second.size());
    double low = 0, high = 0;
    for (size_t i = 0; i < n; ++i) {
      if (ours->second[i] <= 0) return {};
      const double ratio = theirs->second[i] / ours->second[i];
      low = i == 0 ? ratio : std::min(low, ratio);
      high = i == 0 ? ratio : std::max(high, ratio);
    }
    char text[64];
    std::snprintf(text, sizeof text, " (rounds: %.2f-%.2f of %zu)", low, high, n);
    return n > 1 ? text : std::string();
  }

  std::vector<RatioPair> pairs_;
  std::map<std::string, double> secondsPerOp_;
  std::map<std::string, std::vector<double>> rounds_;  // each repetition's time, in run order
};

// The whole of each program's main().
inline int runWithRatios(int argc, char** argv, std::vector<RatioPair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
