// The core's own verifier run over what the core signed, after openssl has judged it: a
// signature openssl accepts must verify through dwq_vs_* as well. Each returns the verifier's
// result, so the caller's EXPECT_EQ(0, ...) names the scenario's line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morv/vcore_codec.h"
#include "morv/vopl_def.h"
#include "ptq_acx/ptq_acx_verify.h"

namespace core_recheck {

inline const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline int lengthOf(const std::string& s) { return static_cast<int>(s.size()); }

// A raw signature as the core returns it (Base64 text), checked over the data with the signer
// certificate in DER.
inline int raw(const std::string& data, const std::vector<uint8_t>& certDer, const char* sigBase64) {
  vopl_def_init();  // as the front ends' start does: the SM2 curve among others
  std::vector<uint8_t> sig(4096);
  const int n = vcore_base64_decode(sigBase64, 0, sig.data(), static_cast<int>(sig.size()));
  if (n <= 0) return n == 0 ? -1 : n;
  return dwq_vs_Verify(bytesOf(data), lengthOf(data), certDer.data(), static_cast<int>(certDer.size()), sig.data(), n);
}

// A SignedData as the core returns it (Base64 text, which the verifier takes as it is), attached
// (with the data it must carry) or detached (over the data).
inline int p7(const std::string& data, const char* p7Base64, bool detached) {
  vopl_def_init();
  const auto* p = reinterpret_cast<const unsigned char*>(p7Base64);
  const int len = static_cast<int>(std::char_traits<char>::length(p7Base64));
  return detached ? dwq_vs_pkcs7DetachVerify(bytesOf(data), lengthOf(data), p, len)
                  : dwq_vs_pkcs7Verify(bytesOf(data), lengthOf(data), p, len);
}

}  // namespace core_recheck
