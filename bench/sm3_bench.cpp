// The library's SM3 against OpenSSL's EVP_sm3 over the same buffers, with the shared ratio
// lines per size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "ratio_reporter.h"
#include "morv/sm3.h"
#include "vopl/ossl_owners.h"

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
  const vopl::MdCtxPtr ctx(EVP_MD_CTX_new());
  const vopl::MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));  // fetched once, as a caller would
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ours and OpenSSL's alternate size by size, so that a change in the machine's load
// between runs weighs on both sides of a ratio alike.
bool registerBenchmarks() {
  for (int64_t n : kSizes) {
    // Repetitions come from the command line (bench/run_all.sh asks for medians of rounds).
    for (auto* b : {benchmark::RegisterBenchmark("BM_Sm3Ours", BM_Sm3Ours),
                    benchmark::RegisterBenchmark("BM_Sm3OpenSsl", BM_Sm3OpenSsl)}) {
      b->Arg(n);
    }
  }
  return true;
}

// At load time, as BENCHMARK() registers, so that main() stays the shared one.
[[maybe_unused]] const bool kRegistered = registerBenchmarks();

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  bench::addSizedPairs(pairs, "SM3", "BM_Sm3Ours", "BM_Sm3OpenSsl", kSizes);
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
