// SM4-CBC encryption and decryption: the library's own SM4 (through vopl_symc) against
// OpenSSL's EVP_sm4_cbc on the same data in the same run; prints the time ratio per case.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vopl/ossl_owners.h"
#include "vopl/vopl_symcipher.h"

namespace {

const std::vector<unsigned char> kKey(16, 0x5a);
const std::vector<unsigned char> kIv(16, 0xa5);

std::vector<unsigned char> benchData(size_t len) {
  std::vector<unsigned char> data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

void ours(benchmark::State& state, int enc) {
  const auto in = benchData(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  vopl_symc_ctx* ctx = vopl_symc_new(313, kKey.data(), kIv.data(), enc);
  if (ctx == nullptr || vopl_symc_setPadding(ctx, 2) != 0) {
    state.SkipWithError("vopl_symc_new failed");
    vopl_symc_free(ctx);
    return;
  }
  for (auto _ : state) {
    const int n = vopl_symc_update(ctx, in.data(), static_cast<int>(in.size()), out.data(),
                                   static_cast<int>(out.size()));
    if (n != static_cast<int>(in.size())) state.SkipWithError("update failed");
    benchmark::DoNotOptimize(out.data());
  }
  vopl_symc_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void openssl(benchmark::State& state, int enc) {
  const auto in = benchData(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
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

BENCHMARK(BM_OursSm4CbcEncrypt)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OpenSslSm4CbcEncrypt)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OursSm4CbcDecrypt)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OpenSslSm4CbcDecrypt)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Keeps each run's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    for (const char* op : {"Encrypt", "Decrypt"}) {
      for (const char* size : {"64", "4096", "1048576"}) {
        const std::string tail = std::string("Sm4Cbc") + op + "/" + size;
        const auto o = times_.find("BM_Ours" + tail);
        const auto s = times_.find("BM_OpenSsl" + tail);
        if (o == times_.end() || s == times_.end() || s->second <= 0) continue;
        std::printf("SM4-CBC %s %s bytes: ours / OpenSSL time = %.2f\n", op, size,
                    o->second / s->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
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
