// Certificate text to DER and the key-type and key-usage probes on arbitrary bytes: DER,
// Base64 ('M') and PEM paths alike. Inputs are not terminated, so the marker search must
// stay within the length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morv/vasn1_cert.h"
#include "morv/vcore_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  // A heap copy of exactly size bytes lets the address checker see any read past the end.
  std::vector<uint8_t> exact(data, data + size);
  const int len = static_cast<int>(size);
  unsigned char* der = nullptr;
  const int derLen = vasn1_cert_toDer(exact.data(), len, &der);
  if (derLen < 0 && der != nullptr) __builtin_trap();  // a failure leaves no buffer
  vcore_free(der);
  (void)vasn1_cert_getKeyType(exact.data(), len);
  (void)vasn1_cert_getUsage(exact.data(), len);
  return 0;
}
