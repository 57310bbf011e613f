// SM2 signing and verification: the library's against OpenSSL's own SM2 (EVP_PKEY of type
// SM2) with the same key, message and signer id, with the shared ratio lines.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "ratio_reporter.h"
#include "vopl/internal.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_sign.h"

namespace {

// One SM2 key held twice: OpenSSL's EVP_PKEY and the library's key built from it. Signatures are
// made once in the constructor, so the verify benchmarks check the same fixed signature every
// round. Our signatures are raw 64-byte buffers; OpenSSL's are DER, trimmed to their real length.
struct Fixture {
  vopl::PkeyPtr openssl;
  vopl::PkeyPtr ours;
  std::vector<unsigned char> msg = std::vector<unsigned char>(1024, 0x5A);
  std::vector<unsigned char> e = std::vector<unsigned char>(32, 0xA5);
  std::vector<unsigned char> ourRaw = std::vector<unsigned char>(64);
  std::vector<unsigned char> ourDigestRaw = std::vector<unsigned char>(64);
  std::vector<unsigned char> theirDer;
  std::vector<unsigned char> theirDigestDer;

  // Any failure aborts, so no benchmark runs against a missing key or signature. The order
  // matters: the library is initialised before the key is generated, and the library's key is
  // built from OpenSSL's.
  Fixture() {
    if (vopl_sm2_init() != 0) std::abort();
    openssl.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ours.reset(vopl_key_new_fromDecodedSm2(openssl.get()));
    if (!openssl || !ours) std::abort();
    // The call must report exactly 64 bytes written; any other return, including an error, aborts.
    if (vopl_sm2_signData(ours.get(), nullptr, 0, msg.data(), static_cast<int>(msg.size()), ourRaw.data(), 64) != 64)
      std::abort();
    if (vopl_sm2_sign_byDigest_raw(ours.get(), e.data(), 32, ourDigestRaw.data(), 64) != 64) std::abort();
    theirDer = opensslSign();
    theirDigestDer = opensslSignDigest();
  }

  // The signer id is set on the EVP_PKEY_CTX that EVP_DigestSignInit hands back. That context
  // belongs to the MD context, so it is not freed separately. The buffer starts at the maximum DER
  // length and is resized to what was written.
  std::vector<unsigned char> opensslSign() {
    vopl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    std::vector<unsigned char> sig(kVoplSm2MaxDerSigLen);
    size_t len = sig.size();
    if (EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, openssl.get()) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, kVoplSm2DefaultId, kVoplSm2DefaultIdLen) <= 0 ||
        EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
      std::abort();
    sig.resize(len);
    return sig;
  }

  // Returns false instead of aborting, so the caller decides; the verify benchmark aborts on
  // false.
  bool opensslVerify(const std::vector<unsigned char>& sig) {
    vopl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, openssl.get()) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, kVoplSm2DefaultId, kVoplSm2DefaultIdLen) > 0 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  }

  // Signs e as a ready-made digest, with no hashing and no signer id. This is the OpenSSL
  // counterpart of vopl_sm2_sign_byDigest_raw.
  std::vector<unsigned char> opensslSignDigest() {
    vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, openssl.get(), nullptr));
    std::vector<unsigned char> sig(kVoplSm2MaxDerSigLen);
    size_t len = sig.size();
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()) != 1)
      std::abort();
    sig.resize(len);
    return sig;
  }

  bool opensslVerifyDigest(const std::vector<unsigned char>& sig) {
    vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, openssl.get(), nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e.data(), e.size()) == 1;
  }
};

// Built on the first call. Each benchmark calls this before its timed loop, so key generation and
// the reference signatures are never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The result goes to DoNotOptimize so the call cannot be dropped; out is a 64-byte stack buffer
// that is rewritten each round.
void BM_SignData_Ours(benchmark::State& state) {
  auto& f = fixture();
  unsigned char out[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(vopl_sm2_signData(f.ours.get(), nullptr, 0, f.msg.data(), 1024, out, 64));
}
// Each round also creates an MD context and a vector, so that cost is counted on OpenSSL's side.
void BM_SignData_OpenSSL(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.opensslSign());
}
// Our verify returns 0 on success; any other value aborts the run.
void BM_VerifyData_Ours(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (vopl_sm2_verifyData(f.ours.get(), nullptr, 0, f.msg.data(), 1024, f.ourRaw.data(), 64) != 0) std::abort();
}
void BM_VerifyData_OpenSSL(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (!f.opensslVerify(f.theirDer)) std::abort();
}
void BM_SignDigest_Ours(benchmark::State& state) {
  auto& f = fixture();
  unsigned char out[64];
  for (auto _ : state) benchmark::DoNotOptimize(vopl_sm2_sign_byDigest_raw(f.ours.get(), f.e.data(), 32, out, 64));
}
void BM_SignDigest_OpenSSL(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.opensslSignDigest());
}
void BM_VerifyDigest_Ours(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (vopl_sm2_verify_byDigest_evp(f.ours.get(), f.e.data(), 32, f.ourDigestRaw.data(), 64) != 0) std::abort();
}
void BM_VerifyDigest_OpenSSL(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (!f.opensslVerifyDigest(f.theirDigestDer)) std::abort();
}

// Ours and OpenSSL's are registered in alternating pairs, matching the pairs listed in main.
BENCHMARK(BM_SignData_Ours);
BENCHMARK(BM_SignData_OpenSSL);
BENCHMARK(BM_VerifyData_Ours);
BENCHMARK(BM_VerifyData_OpenSSL);
BENCHMARK(BM_SignDigest_Ours);
BENCHMARK(BM_SignDigest_OpenSSL);
BENCHMARK(BM_VerifyDigest_Ours);
BENCHMARK(BM_VerifyDigest_OpenSSL);

}  // namespace

// The ratio pairs refer to benchmarks by their registered names, so renaming a function means
// renaming it here too.
int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv,
                              {{"SM2 sign data 1024 B", "BM_SignData_Ours", "BM_SignData_OpenSSL"},
                               {"SM2 verify data 1024 B", "BM_VerifyData_Ours", "BM_VerifyData_OpenSSL"},
                               {"SM2 sign digest 32 B", "BM_SignDigest_Ours", "BM_SignDigest_OpenSSL"},
                               {"SM2 verify digest 32 B", "BM_VerifyDigest_Ours", "BM_VerifyDigest_OpenSSL"}});
}
