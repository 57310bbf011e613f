/*
 * Takes a SignedData in place, or Base64-decodes it into an owned buffer that data() then points
 * at.
 */
#include "vopl/vopl_p7input.h"

#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"

namespace vopl {

int P7Input::open(const unsigned char* p7, int len) {
  if (p7[0] != 'M') {
    data_ = p7;
    len_ = len;
    return 0;
  }
  // Three bytes per four characters, rounded down: 9 characters give 6; fewer than 4 give none.
  decoded_.resize(static_cast<size_t>(len / 4 * 3));
  if (decoded_.empty()) return VCORE_ERR_BUFFER_TOO_SMALL;
  const int n = vcore_base64_decode(reinterpret_cast<const char*>(p7), len, decoded_.data(),
                                    static_cast<int>(decoded_.size()));
  if (n < 0) return n;
  if (n == 0) return VCORE_ERR_ARG;
  data_ = decoded_.data();
  len_ = n;
  return 0;
}

}  // namespace vopl
