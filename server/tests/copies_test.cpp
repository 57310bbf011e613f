// How often a sign request's data is copied on its way in. A meter on the allocator sees
// each block the worker takes while it answers one Vyr_Sign of 1 MiB of data: the request
// itself arrives from the listener, so the only block of the data's size may be its decoded
// bytes, and against a request of three bytes the bytes allocated may grow by those decoded
// bytes alone. OpenSSL's command line judges that the data signed is the data sent. The same
// meter counts the blocks one signature takes, which every signature pays again.
//
// The meter is the sanitizer's allocator hooks where the build has the sanitizer (VELMO_ASAN,
// set by the build); elsewhere this program's own malloc family, which stands in front of
// glibc's and counts what passes through it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/posix.h"
#include "method_call.h"
#include "transport/method_worker.h"
#include "methods/server_results.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

namespace {

// The data signed: blocks of at least its size are recorded one by one (a copy of it, plain,
// escaped or as Base64, is never smaller); the rest only add to the total.
constexpr size_t kDataSize = 1 << 20;
constexpr size_t kLargeBlock = kDataSize;
constexpr size_t kMaxRecorded = 64;

std::atomic<bool> g_metering{false};
std::atomic<size_t> g_blocks{0};
std::atomic<size_t> g_totalBytes{0};
std::atomic<size_t> g_largeCount{0};
size_t g_largeSizes[kMaxRecorded];

void onMalloc(const volatile void*, size_t size) {
  if (!g_metering.load(std::memory_order_relaxed)) return;
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  g_totalBytes.fetch_add(size, std::memory_order_relaxed);
  if (size < kLargeBlock) return;
  const size_t at = g_largeCount.fetch_add(1, std::memory_order_relaxed);
  if (at < kMaxRecorded) g_largeSizes[at] = size;
}

}  // namespace

#if VELMO_ASAN
// The sanitizer runtime's (GCC ships no header for its allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void onFree(const volatile void*) {}
// Hooks add up: installed a second time, each block would be counted twice.
bool installMeter() {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return installed != 0;
}
}  // namespace
#else
// Every allocation of the program, C++'s operator new and the libraries' included, comes
// through these; the blocks are glibc's, and glibc's free takes them back.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void* malloc(size_t size) noexcept {
  void* block = __libc_malloc(size);
  if (block) onMalloc(block, size);
  return block;
}
void* calloc(size_t count, size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  if (block) onMalloc(block, count * size);
  return block;
}
void* realloc(void* old, size_t size) noexcept {
  void* block = __libc_realloc(old, size);
  if (block) onMalloc(block, size);
  return block;
}
}
namespace {
bool installMeter() { return true; }
}  // namespace
#endif

namespace {

std::string largeBlocks() {
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(g_largeCount, kMaxRecorded); ++i) out += std::to_string(g_largeSizes[i]) + " ";
  return out;
}

// The answer of one request from the worker, as the event loop receives it.
std::string answerThroughWorker(std::string request) {
  std::atomic<int> stop{0};
  const base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  MethodWorker worker(&stop, wake.get(), [] { return int64_t{0}; });
  worker.submit(MethodJob{1, std::move(request), false, {}, std::nullopt});
  pollfd ready{wake.get(), POLLIN, 0};
  EXPECT_EQ(1, poll(&ready, 1, 120000)) << "no answer";
  std::vector<MethodAnswer> answers = worker.takeAnswers();
  stop.store(1);
  worker.join();
  return answers.empty() ? std::string() : answers.front().response;
}

// A request of the body, as the listener hands it to the worker.
std::string requestOf(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The request of one Vyr_Sign of data.
std::string signRequest(const std::string& data, const std::string& algType = "RSA") {
  return requestOf("method=Vyr_Sign&algType=" + algType + "&oriData=" + method_call::urlBase64(data) + "&");
}

// The answer to a request and the bytes of every block allocated meanwhile.
std::string meteredAnswer(std::string request, size_t& allocated) {
  g_blocks = 0;
  g_totalBytes = 0;
  g_largeCount = 0;
  g_metering = true;
  std::string response = answerThroughWorker(std::move(request));
  g_metering = false;
  allocated = g_totalBytes;
  return response;
}

std::string jsonValue(const std::string& text, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  const size_t start = text.find(opening);
  if (start == std::string::npos) return {};
  const size_t from = start + opening.size();
  return text.substr(from, text.find('"', from) - from);
}

class RequestCopies : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    server_resetResults();
  }
  void TearDown() override {
    server_resetResults();
    CapiTest::TearDown();
  }
};

}  // namespace

TEST_F(RequestCopies, ASignRequestsDataIsCopiedOnlyIntoItsDecodedBytes) {
  ASSERT_TRUE(installMeter());
  const testing_support::PkiCert pki = vwcyt_test::addRsaStoreCert("5C01", "/CN=Copies", "copies");
  pki.writeFiles(root_.path(), "signer");
  // The server reads the decoded data as text up to a zero byte: none in these.
  std::vector<uint8_t> bytes = testing_support::randomBytes(kDataSize, 24);
  for (uint8_t& b : bytes) b |= b == 0 ? 1 : 0;
  const std::string data(bytes.begin(), bytes.end());
  testing_support::writeFile(root_ / "data.bin", data);
  size_t baseline = 0, allocated = 0;
  // The first signature sets up what later ones reuse.
  ASSERT_EQ("0", jsonValue(meteredAnswer(signRequest("abc"), baseline), "err"));
  ASSERT_EQ("0", jsonValue(meteredAnswer(signRequest("abc"), baseline), "err"));
  const std::string response = meteredAnswer(signRequest(data), allocated);

  ASSERT_EQ("0", jsonValue(response, "err")) << response.substr(0, 400);
  // The decoded bytes, with the decoder's one byte of room; no copy of the value, whole or
  // rewritten, no copy of the body, no escaped copy of the data for a log that is closed.
  EXPECT_EQ(1u, g_largeCount.load()) << "blocks of the data's size and more: " << largeBlocks();
  EXPECT_EQ(method_call::urlBase64(data).size() / 4 * 3 + 1, g_largeSizes[0]);
  EXPECT_LT(allocated, baseline + data.size() + data.size() / 2)
      << "a copy went to smaller blocks (" << baseline << " bytes for three bytes of data)";

  const std::string signature = method_call::fromUrlBase64(jsonValue(response, "signData"));
  testing_support::writeFile(root_ / "raw.sig", signature);
  testing_support::runOk("openssl dgst -sha1 -verify " + (root_ / "signer.pub.pem").string() + " -signature " +
                         (root_ / "raw.sig").string() + " " + (root_ / "data.bin").string());
}

// The comparison of a container's key with its certificate had OpenSSL's encoders write the
// key's public half out again at every signature: about 2,000 blocks a signature (3,700 for a
// container's certificate, whose key was written out twice) beside 500 to 700 for all the
// rest. The half is derived once per key file now, when the key is decoded.
TEST_F(RequestCopies, ASignatureDoesNotEncodeItsKeyAgain) {
  ASSERT_TRUE(installMeter());
  constexpr size_t kMaxBlocks = 1000;
  vwcyt_test::addRsaStoreCert("5C02", "/CN=Store signer", "store");
  testing_support::CertSpec spec;
  spec.serialHex = "5C03";
  spec.subject = "/CN=Container signer";
  spec.keyUsage = "critical,digitalSignature";
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "contained", AT_SIGNATURE,
                               testing_support::makeCert(testing_support::KeyKind::Sm2, spec));
  const std::string selectContainer =
      requestOf("method=Vyr_SelectCertByCspProvider&provName=" + method_call::urlBase64("Velmo SM2") + "&");
  const struct {
    const char* why;
    const char* algType;
    std::string select;  // the selection before each signature, when one is needed
  } kRoads[] = {
      {"a store certificate linked to its container (the benchmark's)", "RSA", ""},
      {"a container's certificate, bound through its own properties", "SM2", selectContainer},
  };
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.why);
    size_t blocks = 0;
    // The first signature decodes the key and sets up what later ones reuse.
    for (int i = 0; i < 3; ++i) {
      size_t allocated = 0;
      if (!road.select.empty()) ASSERT_EQ("0", jsonValue(answerThroughWorker(road.select), "err"));
      const std::string response = meteredAnswer(signRequest("abc", road.algType), allocated);
      ASSERT_EQ("0", jsonValue(response, "err")) << response.substr(0, 400);
      blocks = g_blocks;
    }
    EXPECT_LT(blocks, kMaxBlocks) << "blocks of one signature";
  }
}
