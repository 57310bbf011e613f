// The library's SM3 against OpenSSL's over the same buffers, with the shared ratio lines per
// size. Like with like: both through EVP Init/Update/Final (ours as the record that
// vopl_evp_sm3 hands out); then our direct sm3_hash call against OpenSSL's one-shot
// EVP_Digest, the shortest road each library offers, labelled as such.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "ratio_reporter.h"
#include "morv/sm3.h"
#include "morv/vopl_evp_digest.h"
#include "vopl/ossl_owners.h"

namespace {

constexpr int64_t kSizes[] = {64, 1024, 16 * 1024, 1024 * 1024};

std::vector<uint8_t> makeBuffer(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void evpRounds(benchmark::State& state, const EVP_MD* md) {
  const auto data = makeBuffer(static_cast<size_t>(state.range(0)));
  const vopl::MdCtxPtr ctx(EVP_MD_CTX_new());
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sm3EvpOurs(benchmark::State& state) { evpRounds(state, vopl_evp_sm3()); }

void BM_Sm3EvpOpenSsl(benchmark::State& state) {
  const vopl::MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));  // fetched once, as a caller would
  evpRounds(state, md.get());
}

void BM_Sm3DirectOurs(benchmark::State& state) {
  const auto data = makeBuffer(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    sm3_hash(data.data(), static_cast<int>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sm3OneShotOpenSsl(benchmark::State& state) {
  const auto data = makeBuffer(static_cast<size_t>(state.range(0)));
  const vopl::MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md.get(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ours and OpenSSL's alternate size by size, so that a change in the machine's load
// between runs weighs on both sides of a ratio alike.
bool registerBenchmarks() {
  for (int64_t n : kSizes) {
    // Repetitions come from the command line (bench/run_all.sh asks for medians of rounds).
    for (auto* b : {benchmark::RegisterBenchmark("BM_Sm3EvpOurs", BM_Sm3EvpOurs),
                    benchmark::RegisterBenchmark("BM_Sm3EvpOpenSsl", BM_Sm3EvpOpenSsl),
                    benchmark::RegisterBenchmark("BM_Sm3DirectOurs", BM_Sm3DirectOurs),
                    benchmark::RegisterBenchmark("BM_Sm3OneShotOpenSsl", BM_Sm3OneShotOpenSsl)}) {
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
  bench::addSizedPairs(pairs, "SM3 EVP Init/Update/Final both", "BM_Sm3EvpOurs", "BM_Sm3EvpOpenSsl", kSizes);
  bench::addSizedPairs(pairs, "SM3 sm3_hash / EVP_Digest one-shot", "BM_Sm3DirectOurs", "BM_Sm3OneShotOpenSsl",
                       kSizes);
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
