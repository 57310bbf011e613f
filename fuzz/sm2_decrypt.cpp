// SM2 decryption on arbitrary bytes, in both ciphertext forms, against one fixed key; and
// the ASN.1 reader on its own. What the reader gives back lies inside its input's bounds,
// and decryption never writes past the caller's capacity.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_sm2_key.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_encrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  static EVP_PKEY* key = fuzz::fixedKey();
  const std::vector<uint8_t> given(data, data + size);
  const int len = static_cast<int>(size);

  // Exactly the capacity asked for, so that a write past it is caught by the sanitizer.
  const int need = vopl_sm2_decrypt(key, given.data(), len, nullptr, 0);
  if (need >= 0) {
    std::vector<uint8_t> out(static_cast<size_t>(need));
    const int got = vopl_sm2_decrypt(key, given.data(), len, out.data(), need);
    if (got > need) __builtin_trap();
  }
  unsigned char* bytes = nullptr;
  const int n = vopl_sm2_cipherFromDer(given.data(), len, &bytes);
  if (n >= 0) {
    if (n < 65 || n > len + 65) __builtin_trap();
    vcore_free(bytes);
  } else if (bytes != nullptr) {
    __builtin_trap();  // a failed read hands nothing over
  }
  return 0;
}
