// The library's SM3 against OpenSSL's EVP_sm3 over the same buffers. After the usual table
// it prints, per size, our throughput as a ratio to OpenSSL's from the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vopl/sm3.h"

namespace {

constexpr int64_t kSizes[] = {64, 1024, 16 * 1024, 1024 * 1024};

std::vector<uint8_t> makeBuffer(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void BM_Sm3Ours(benchmark::State& state) {
  const auto data = makeBuffer(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    sm3_hash(data.data(), static_cast<int>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sm3OpenSsl(benchmark::State& state) {
  const auto data = makeBuffer(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);  // fetched once, as a caller would
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ours and OpenSSL's alternate size by size, so that a change in the machine's load
// between runs weighs on both sides of a ratio alike.
void registerBenchmarks() {
  for (int64_t n : kSizes) {
    // Medians of repeated runs: the machine is shared, and a median shrugs off a busy spell.
    for (auto* b : {benchmark::RegisterBenchmark("BM_Sm3Ours", BM_Sm3Ours),
                    benchmark::RegisterBenchmark("BM_Sm3OpenSsl", BM_Sm3OpenSsl)}) {
      b->Arg(n)->Repetitions(7)->ReportAggregatesOnly(true);
    }
  }
}

// Collects bytes per second per run name while the console reporter prints as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions the median stands for the size; a single run stands for itself.
      const bool use = run.run_type == Run::RT_Iteration ? run.repetitions <= 1
                                                         : run.aggregate_name == "median";
      const auto it = run.counters.find("bytes_per_second");
      if (use && it != run.counters.end()) rates_[run.run_name.function_name + "/" + run.run_name.args] = it->second.value;
    }
  }

  void printRatios() const {
    std::printf("\nSM3 throughput, ours / OpenSSL EVP_sm3 (same run):\n");
    for (int64_t n : kSizes) {
      const auto ours = rates_.find("BM_Sm3Ours/" + std::to_string(n));
      const auto theirs = rates_.find("BM_Sm3OpenSsl/" + std::to_string(n));
      if (ours == rates_.end() || theirs == rates_.end() || theirs->second <= 0) continue;
      std::printf("  %8lld B: %.3f  (ours %.1f MB/s, OpenSSL %.1f MB/s)\n",
                  static_cast<long long>(n), ours->second / theirs->second, ours->second / 1e6,
                  theirs->second / 1e6);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
