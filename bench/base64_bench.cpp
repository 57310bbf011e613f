// Base64 encode and decode of the library against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same random data, in the same run. After the usual table, one
// line per size gives the library's time as a multiple of OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "vcore/vcore_codec.h"

namespace {

std::vector<unsigned char> randomData(size_t len) {
  std::mt19937 gen(static_cast<uint32_t>(len));
  std::vector<unsigned char> data(len);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

std::string encodedText(const std::vector<unsigned char>& data) {
  std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

void encodeVcore(benchmark::State& state) {
  const auto data = randomData(static_cast<size_t>(state.range(0)));
  std::vector<char> out((data.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vcore_base64_encode(data.data(), static_cast<int>(data.size()), out.data(),
                                                 static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void encodeOpenSsl(benchmark::State& state) {
  const auto data = randomData(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out((data.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void decodeVcore(benchmark::State& state) {
  const std::string text = encodedText(randomData(static_cast<size_t>(state.range(0))));
  std::vector<unsigned char> out(text.size() / 4 * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vcore_base64_decode(text.data(), static_cast<int>(text.size()), out.data(),
                                                 static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void decodeOpenSsl(benchmark::State& state) {
  const std::string text = encodedText(randomData(static_cast<size_t>(state.range(0))));
  std::vector<unsigned char> out(text.size() / 4 * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define SIZES RangeMultiplier(16)->Range(64, 1 << 20)
BENCHMARK(encodeVcore)->SIZES;
BENCHMARK(encodeOpenSsl)->SIZES;
BENCHMARK(decodeVcore)->SIZES;
BENCHMARK(decodeOpenSsl)->SIZES;

// Keeps each run's time per iteration so that the ratios can follow the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
  }

  void printRatios() const {
    std::printf("\nlibrary time / OpenSSL time (below 1: the library is faster)\n");
    for (const char* op : {"encode", "decode"}) {
      for (const auto& [name, ours] : times_) {
        const std::string prefix = std::string(op) + "Vcore/";
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string size = name.substr(prefix.size());
        const std::string theirName = std::string(op) + "OpenSsl/" + size;
        for (const auto& [other, theirs] : times_)
          if (other == theirName && theirs > 0)
            std::printf("  %s %8s bytes: %.2f\n", op, size.c_str(), ours / theirs);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;  // in run order
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
