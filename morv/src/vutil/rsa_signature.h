// The one length an RSA signature from a token may have. A token reports how many bytes it
// wrote; PKCS#1 v1.5 (RFC 8017 section 8.2.1) makes every signature exactly as long as the
// modulus, so anything shorter or longer is a fault of the token, never a signature.
#pragma once

#include <cstddef>

namespace vutil {

// The modulus length in bytes of the RSA key certified by cert (DER or text, as a token's
// certificate is read elsewhere); 0 when the bytes are not one certificate of an RSA key.
[[nodiscard]] size_t rsaSignatureLength(const unsigned char* cert, int certLen);

}  // namespace vutil
