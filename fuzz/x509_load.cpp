// The certificate reader and its queries on arbitrary bytes (DER, Base64 and PEM paths),
// and SM2 public keys taken from whatever certificate decodes. Inputs are not terminated.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "vopl/internal.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  static const int curve = vopl_sm2_init();
  if (curve != 0) __builtin_trap();
  // A heap copy of exactly size bytes lets the address checker see any read past the end.
  std::vector<uint8_t> exact(data, data + size);
  vopl::X509Ptr cert(vopl_x509cert_load(static_cast<int>(size), exact.data()));
  if (cert == nullptr) return 0;
  struct tm from {}, to {};
  (void)vopl_x509cert_getValidity(&from, cert.get(), &to);
  (void)vopl_x509cert_isTimeValid(cert.get(), 300);
  unsigned char usage[2];
  (void)vopl_x509cert_getKeyUsage(cert.get(), usage);
  (void)vopl_x509cert_isRsa(cert.get());
  if (vopl_x509cert_isSm2(cert.get())) vopl::PkeyPtr key(vopl_key_new_fromCert(cert.get()));
  return 0;
}
