// Vyr_Sign with the one RSA-2048 certificate of the user's MY store, over plain HTTP with a
// fresh connection per request, against OpenSSL signing with the same key in process (what
// `openssl speed rsa2048` measures). Both sides are timed in CPU time of the whole process
// (our client, event loop and worker threads; OpenSSL's one thread), so that a core shared
// with other programs does not weigh on one side only. The ratio line gives our signatures
// per CPU second over OpenSSL's (goal: at least 0.5); the counters give the allocations and
// bytes allocated per request, counted at malloc by this program.
// After the table, large requests on the same path: Vyr_Sign of 1 MiB and of 16 MiB of data,
// the process's CPU time and minor page faults per body byte, their 16 MiB / 1 MiB ratio
// (linear handling keeps it near 1), and the bytes live at the peak of a request above the
// idle server's, as a multiple of its body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allocation_meter.h"
#include "transport/listener.h"
#include "platform/capi_admin.h"
#include "platform/wincrypt.h"
#include "platform_testing/capi.h"
#include "ratio_reporter.h"
#include "self_signed.h"
#include "vopl/ossl_owners.h"

namespace {

constexpr char kProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char16_t kProviderW[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char16_t kContainerW[] = u"page";
const std::string kData = "a page's text to sign";

using X509Ptr = vopl::X509Ptr;
using PkeyPtr = vopl::PkeyPtr;

struct Fixture {
  std::string root;
  PkeyPtr key;
  X509Ptr cert;
  uint16_t port = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T, int (*I2d)(const T*, unsigned char**)>
std::vector<uint8_t> derOf(const T* object) {
  const int n = I2d(object, nullptr);
  std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = der.data();
  I2d(object, &p);
  return der;
}

int i2dPkcs8(const EVP_PKEY* key, unsigned char** out) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return n;
}

// The key in a container of the provider and its certificate in MY, linked to it.
bool installCertificate(Fixture& f) {
  const auto der = derOf<X509, i2d_X509>(f.cert.get());
  if (platform::capi::writeKeyContainer(kProviderW, kContainerW, AT_KEYEXCHANGE,
                                        derOf<EVP_PKEY, i2dPkcs8>(f.key.get()), der) != ERROR_SUCCESS)
    return false;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (store == nullptr) return false;
  PCCERT_CONTEXT added = nullptr;
  bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_USE_EXISTING, &added) != FALSE;
  if (ok) {
    std::u16string provider(kProviderW), container(kContainerW);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = PROV_RSA_AES;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
    CertFreeCertificateContext(added);
  }
  CertCloseStore(store, 0);
  return ok;
}

std::atomic<int> gStop{0};
std::thread gListener;

bool setUp() {
  Fixture& f = fixture();
  char folder[] = "/tmp/velmo-sign-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  f.root = folder;
  setenv("VELMO_PLATFORM_ROOT", folder, 1);
  f.key.reset(EVP_RSA_gen(2048));
  if (!f.key) return false;
  f.cert = bench::selfSigned(f.key.get(), "Page signer", 0x7C01);
  if (!f.cert) return false;
  if (!platform_testing::registerSoftwareCsps() || !installCertificate(f)) return false;
  std::promise<uint16_t> listening;
  ListenerConfig config;
  config.tls = false;
  config.ports = {0};
  config.stop = &gStop;
  config.onListening = [&](uint16_t port) { listening.set_value(port); };
  gListener = std::thread([config] { runListener(config); });
  f.port = listening.get_future().get();
  return true;
}

void tearDown() {
  gStop.store(1);
  if (gListener.joinable()) gListener.join();
  const std::string command = "rm -rf " + fixture().root;
  if (fixture().root.rfind("/tmp/velmo-sign-bench-", 0) == 0) (void)std::system(command.c_str());
}

std::string urlBase64(const std::string& bytes) {
  std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return text;
}

std::string requestOf(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One request, whole, on a fresh connection, Connection: close; the whole answer.
std::string send(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    for (ssize_t n = 0; sent < request.size(); sent += static_cast<size_t>(n))
      if ((n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL)) <= 0) break;
    if (sent == request.size()) {
      char buffer[16384];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string post(uint16_t port, const std::string& body) { return send(port, requestOf(body)); }

std::string signBody(const std::string& data) { return "method=Vyr_Sign&algType=RSA&oriData=" + urlBase64(data) + "&"; }

void BM_VyrSignOverHttp(benchmark::State& state) {
  const std::string body = signBody(kData);
  const std::string first = post(fixture().port, body);
  if (first.find("signData") == std::string::npos) {
    state.SkipWithError(("no signature in the answer: " + first.substr(0, 300)).c_str());
    return;
  }
  const uint64_t allocationsBefore = allocation_meter::allocations.load();
  const uint64_t bytesBefore = allocation_meter::allocatedBytes.load();
  for (auto _ : state) {
    if (post(fixture().port, body).find("signData") == std::string::npos) state.SkipWithError("no signature");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/sign"] = static_cast<double>(allocation_meter::allocations.load() - allocationsBefore) / n;
  state.counters["bytes/sign"] = static_cast<double>(allocation_meter::allocatedBytes.load() - bytesBefore) / n;
}

void BM_OpenSslRsa2048Sign(benchmark::State& state) {
  EVP_PKEY* key = fixture().key.get();
  unsigned char digest[32];
  unsigned int digestLength = 0;
  EVP_Digest(kData.data(), kData.size(), digest, &digestLength, EVP_sha256(), nullptr);
  std::vector<unsigned char> signature(256);
  for (auto _ : state) {
    vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = signature.size();
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest, digestLength) != 1)
      state.SkipWithError("EVP_PKEY_sign failed");
  }
}

struct LargeSign {
  double cpuNsPerByte = 0;      // the process's, median of the rounds
  double faultsPerMiB = 0;      // minor page faults, median of the rounds
  double peakPerBodyByte = -1;  // bytes live at the peak above the idle server's
};

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// rounds Vyr_Sign requests of mib MiB of data each; the first is measured for its peak only.
LargeSign measureLargeSign(size_t mib, int rounds) {
  std::string data(mib << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string request = requestOf(signBody(data));
  const size_t bodyBytes = request.size() - request.find("\r\n\r\n") - 4;
  LargeSign result;
  const int64_t idle = allocation_meter::restartPeak();
  if (send(fixture().port, request).find("signData") == std::string::npos) return result;
  result.peakPerBodyByte = static_cast<double>(allocation_meter::peakSince(idle)) / static_cast<double>(bodyBytes);
  std::vector<double> cpu, faults;
  for (int i = 0; i < rounds; ++i) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    if (send(fixture().port, request).find("signData") == std::string::npos) return LargeSign{};
    getrusage(RUSAGE_SELF, &after);
    cpu.push_back((cpuSeconds(after) - cpuSeconds(before)) * 1e9 / static_cast<double>(bodyBytes));
    faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt) * static_cast<double>(1 << 20) /
                     static_cast<double>(bodyBytes));
  }
  result.cpuNsPerByte = medianOf(cpu);
  result.faultsPerMiB = medianOf(faults);
  return result;
}

void reportLargeSigns(int rounds) {
  const LargeSign one = measureLargeSign(1, rounds);
  const LargeSign sixteen = measureLargeSign(16, rounds);
  if (one.peakPerBodyByte < 0 || sixteen.peakPerBodyByte < 0) {
    std::printf("Vyr_Sign of large data: no signature in the answer\n");
    return;
  }
  for (const auto& [mib, m] : {std::pair{1, one}, std::pair{16, sixteen}})
    std::printf("Vyr_Sign %d MiB data over HTTP: %.2f ns process CPU and %.0f page faults per MiB of body, "
                "peak memory %.2f x the body\n",
                mib, m.cpuNsPerByte, m.faultsPerMiB, m.peakPerBodyByte);
  std::printf("Vyr_Sign 16 MiB / 1 MiB CPU per body byte ratio %.2f (medians of %d rounds)\n",
              sixteen.cpuNsPerByte / one.cpuNsPerByte, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) {
    std::fprintf(stderr, "sign_bench: the certificate could not be installed (%s)\n", kProvider);
    tearDown();
    return 1;
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_VyrSignOverHttp", BM_VyrSignOverHttp),
                  benchmark::RegisterBenchmark("BM_OpenSslRsa2048Sign", BM_OpenSslRsa2048Sign)})
    b->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
  std::vector<bench::RatioPair> pairs{{"Vyr_Sign over HTTP / RSA-2048 sign", "BM_VyrSignOverHttp",
                                       "BM_OpenSslRsa2048Sign"}};
  const int rc = bench::runWithRatios(argc, argv, std::move(pairs));
  const char* rounds = std::getenv("VELMO_BENCH_ROUNDS");
  reportLargeSigns(std::max(1, std::atoi(rounds ? rounds : "5")));
  tearDown();
  return rc;
}
