// SM4-CBC encryption and decryption: the library's own SM4 (through vopl_symc) against
// OpenSSL's EVP_sm4_cbc on the same data in the same run, with the shared ratio lines.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "ratio_reporter.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_symcipher.h"

namespace {

// Every size is a multiple of SM4's 16-byte block, so each update consumes and outputs the whole
// buffer; key and IV are one block each.
constexpr int64_t kSizes[] = {64, 4096, 1 << 20};
const std::vector<unsigned char> kKey(16, 0x5a);
const std::vector<unsigned char> kIv(16, 0xa5);

std::vector<unsigned char> benchData(size_t len) {
  std::vector<unsigned char> data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

// The context is made once, before the loop, so every round continues the same CBC chain instead
// of restarting it. OpenSSL's side does the same.
void ours(benchmark::State& state, int enc) {
  const auto in = benchData(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  const vopl::SymcCtxPtr ctx(vopl_symc_new(313, kKey.data(), kIv.data(), enc));
  if (!ctx || vopl_symc_setPadding(ctx.get(), 2) != 0) {
    state.SkipWithError("vopl_symc_new failed");
    return;
  }
  for (auto _ : state) {
    const int n = vopl_symc_update(ctx.get(), in.data(), static_cast<int>(in.size()), out.data(),
                                   static_cast<int>(out.size()));
    // Any output count other than the whole input marks the run as failed.
    if (n != static_cast<int>(in.size())) state.SkipWithError("update failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes per second comes from iterations × size; for example, 1000 rounds of 4096 bytes give 4
  // 096 000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void openssl(benchmark::State& state, int enc) {
  const auto in = benchData(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding is switched off so an update returns every block. With padding on, decryption would
  // hold back the last block: 64 bytes in would give 48 out.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, kKey.data(), kIv.data(), enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    state.SkipWithError("EVP_CipherInit_ex failed");
    return;
  }
  for (auto _ : state) {
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
      state.SkipWithError("EVP_CipherUpdate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OursSm4CbcEncrypt(benchmark::State& s) { ours(s, 1); }
void BM_OpenSslSm4CbcEncrypt(benchmark::State& s) { openssl(s, 1); }
void BM_OursSm4CbcDecrypt(benchmark::State& s) { ours(s, 0); }
void BM_OpenSslSm4CbcDecrypt(benchmark::State& s) { openssl(s, 0); }

// Gives each benchmark the same kSizes that addSizedPairs uses in main, so the names of the sized
// runs line up.
void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_OursSm4CbcEncrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslSm4CbcEncrypt)->Apply(sizes);
BENCHMARK(BM_OursSm4CbcDecrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslSm4CbcDecrypt)->Apply(sizes);


}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  bench::addSizedPairs(pairs, "SM4-CBC encrypt", "BM_OursSm4CbcEncrypt", "BM_OpenSslSm4CbcEncrypt", kSizes);
  bench::addSizedPairs(pairs, "SM4-CBC decrypt", "BM_OursSm4CbcDecrypt", "BM_OpenSslSm4CbcDecrypt", kSizes);
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
