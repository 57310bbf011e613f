// The PKCS#12 reader on arbitrary bytes with a fixed password: the whole parse (MAC first)
// and, so that mutated files reach the safes and bags at all, the bag walk without the MAC.
// Iteration counts are held low so that no input stalls the run on key derivation.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstddef>
#include <cstdint>

#include "vopl/ossl_owners.h"
#include "morv/vopl_pkcs12.h"
#include "vopl/internal.h"

namespace {

// The corpus files were written with this password.
constexpr char kPassword[] = "fuzz-pass";

// One read: a failure hands out nothing; what a success hands out is released here.
template <class Read>
void readOnce(Read read) {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  const int rc = read(&cert, &key);
  const vopl::X509Ptr ownedCert(cert);
  const vopl::PkeyPtr ownedKey(key);
  if (rc != 0 && (cert != nullptr || key != nullptr)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const unsigned char* p = data;
  vopl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
  if (!p12) {
    ERR_clear_error();
    return 0;
  }
  const vopl::P12Limits limits{.maxIterations = 4096};
  readOnce([&](X509** cert, EVP_PKEY** key) { return vopl::p12Parse(p12.get(), kPassword, limits, cert, key); });
  readOnce([&](X509** cert, EVP_PKEY** key) { return vopl::p12ReadBags(p12.get(), kPassword, limits, cert, key); });
  ERR_clear_error();
  return 0;
}
