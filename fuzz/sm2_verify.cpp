// SM2 signature forms on arbitrary bytes: the DER test, DER decoding, raw halves in both
// orders and the conversions, against one fixed key and message representative.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_sm2_key.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_sign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static EVP_PKEY* key = fuzz::fixedKey();
  static const unsigned char e[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> given(data, data + size);
  std::vector<uint8_t> sig = given;
  const int len = static_cast<int>(size);
  (void)vopl_sm2_verify_byDigest_evp(key, e, 32, sig.data(), len);
  const int derResult = vopl_sm2_verify_opl_byDigest_evp(key, e, 32, sig.data(), len);
  (void)vopl_sm2_verify_raw_byDigest_evp(key, e, 32, sig.data(), len);
  (void)vopl_sm2_verifyData(key, nullptr, 0, sig.data(), len, sig.data(), len);
  if (sig != given) __builtin_trap();  // verification never moves the caller's bytes
  unsigned char raw[64];
  unsigned char der[kVoplSm2MaxDerSigLen];
  const bool decodes = vopl_sm2sig_derToRaw(sig.data(), len, raw, 64) == 64;
  // DER is read only in its one minimal encoding: what decodes round-trips to its own
  // bytes, and what verifies as DER decodes.
  if (decodes && (vopl_sm2sig_rawToDer(raw, der, sizeof der) != len || std::memcmp(der, sig.data(), size) != 0))
    __builtin_trap();
  if (derResult == 0 && !decodes) __builtin_trap();
  if (size >= 64) (void)vopl_sm2sig_rawToDer(sig.data(), der, sizeof der);
  return 0;
}
