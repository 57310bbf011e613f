// Base64 encode and decode of the library against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same random data, in the same run, with the shared ratio lines.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ratio_reporter.h"
#include "morv/vcore_codec.h"

namespace {

// Sizes run from 64 bytes to 1 MiB. Each size is registered for all four benchmarks and paired by
// size in main.
constexpr int64_t kSizes[] = {64, 256, 4096, 65536, 1 << 20};

// Seeding by length gives the same data for a given size in every benchmark and on every run.
std::vector<unsigned char> randomData(size_t len) {
  std::mt19937 gen(static_cast<uint32_t>(len));
  std::vector<unsigned char> data(len);
  for (auto& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

// The decode input for both sides. The buffer holds four characters per three bytes, rounded up,
// plus one for the zero EVP_EncodeBlock writes, and is then cut to the returned length. E.g. 64
// bytes give 88 characters.
std::string encodedText(const std::vector<unsigned char>& data) {
  std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

void encodeVcore(benchmark::State& state) {
  const auto data = randomData(static_cast<size_t>(state.range(0)));
  // The output is sized once, outside the loop, so the timed part does not allocate.
  std::vector<char> out((data.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vcore_base64_encode(data.data(), static_cast<int>(data.size()), out.data(),
                                                 static_cast<int>(out.size())));
    // ClobberMemory makes the written output count as used, so the compiler cannot drop the work.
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
  // Text from EVP_EncodeBlock is padded to a multiple of four, so size / 4 * 3 holds everything
  // decoded.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vcore_base64_decode(text.data(), static_cast<int>(text.size()), out.data(),
                                                 static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  // Decode is credited with the raw data size, not the longer text, so its throughput compares
  // directly with encode.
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

// Registers one run per entry of kSizes, with the size as the argument.
void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(encodeVcore)->Apply(sizes);
BENCHMARK(encodeOpenSsl)->Apply(sizes);
BENCHMARK(decodeVcore)->Apply(sizes);
BENCHMARK(decodeOpenSsl)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  // Pair names are the registered names with /<size>, e.g. encodeVcore/64 against
  // encodeOpenSsl/64, so the reporter can find both runs and print one ratio per size.
  bench::addSizedPairs(pairs, "Base64 encode", "encodeVcore", "encodeOpenSsl", kSizes);
  bench::addSizedPairs(pairs, "Base64 decode", "decodeVcore", "decodeOpenSsl", kSizes);
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
