// The server's listener as it runs in the program, for an outside load generator:
// `listener_bench http|https` serves on a free loopback port (HTTPS with a fresh RSA-2048
// credential installed as the installer would), prints "port <n>" and serves until its
// standard input closes. bench/run_all.sh drives it with wrk beside nginx.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "transport/listener.h"
#include "platform/registry.h"
#include "self_signed.h"
#include "vopl/ossl_owners.h"

namespace {

// The PKCS#12 password, used when the file is created and stored beside the credential.
constexpr char kPassword[] = "bench";

// Four characters per three bytes, rounded up, plus one for the zero EVP_EncodeBlock writes. The
// text is then cut to the length it returns.
std::string base64Of(const unsigned char* der, int length) {
  std::string text(static_cast<size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length)));
  return text;
}

// A self-signed credential for 127.0.0.1 as Base64 of its PKCS#12; empty on failure.
std::string makeCredential() {
  const vopl::PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return {};
  const vopl::X509Ptr cert = bench::selfSigned(key.get(), "127.0.0.1", 1);
  if (!cert) return {};
  // Zeros for the algorithm, iteration and key-type arguments leave OpenSSL's defaults in place.
  PKCS12* p12 = PKCS12_create(kPassword, "bench", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  if (p12 == nullptr) return {};
  unsigned char* der = nullptr;
  // i2d_PKCS12 allocates the DER and returns its length. A length that is not positive leaves the
  // text empty.
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  const std::string text = length > 0 ? base64Of(der, length) : std::string();
  // Runs on both paths, and OPENSSL_free accepts a null pointer.
  OPENSSL_free(der);
  return text;
}

// Stores the credential and its password as REG_SZ values. Returns false if the credential could
// not be made, if the key could not be opened, or if either value could not be set.
bool installCredential() {
  const std::string credential = makeCredential();
  HKEY key = nullptr;
  if (credential.empty() || RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMO_II\\LocalSignServer", 0, nullptr, 0,
                                            KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const auto set = [&](const char16_t* name, const std::string& value) {
    // Each byte is widened to one UTF-16 unit, which suits the ASCII Base64 text and password. The
    // size passed includes the terminating zero.
    const std::u16string wide(value.begin(), value.end());
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  };
  const bool ok = set(u"TlsCredential", credential) && set(u"TlsCredentialPassword", kPassword);
  RegCloseKey(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, http or https, is accepted; anything else prints usage and returns 2.
  const bool tls = argc == 2 && std::strcmp(argv[1], "https") == 0;
  if (argc != 2 || (!tls && std::strcmp(argv[1], "http") != 0)) {
    std::fprintf(stderr, "usage: listener_bench http|https\n");
    return 2;
  }
  // The platform root points at a fresh temporary folder before the credential is installed or the
  // listener starts, and the folder is removed at exit.
  char folder[] = "/tmp/velmo-listener-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("VELMO_PLATFORM_ROOT", folder, 1);
  if (tls && !installCredential()) {
    std::fprintf(stderr, "listener_bench: the TLS credential could not be installed\n");
    return 1;
  }
  std::atomic<int> stop{0};
  std::promise<uint16_t> listening;
  ListenerConfig config;
  config.tls = tls;
  // Port 0 takes any free port, and the one actually bound comes back through onListening.
  config.ports = {0};
  config.stop = &stop;
  // The promise carries the port from the listener thread to main, which blocks on it before
  // printing.
  config.onListening = [&](uint16_t port) { listening.set_value(port); };
  std::thread worker([&] { runListener(config); });
  std::printf("port %u\n", static_cast<unsigned>(listening.get_future().get()));
  std::fflush(stdout);
  // Serves until standard input reaches end of file or a read fails. The bytes read are discarded.
  char drain[256];
  while (::read(STDIN_FILENO, drain, sizeof drain) > 0) {
  }
  // The stop flag is handed to the listener through config.stop. The join waits for the thread to
  // end before the folder is removed.
  stop.store(1);
  worker.join();
  const std::string remove = std::string("rm -rf ") + folder;
  (void)std::system(remove.c_str());
  return 0;
}
