/*
 * Hex rendering of bytes with an optional separator between pairs, in-place byte reversal, and
 * lookup of an algorithm id by its key name in the shared algorithm table.
 */
#include "morv/vcore_codec.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_algids.h"
#include "morv/alg_table.h"
#include "vcore/arg_check.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

int vcore_bytesToHexString(const unsigned char* data, int len, char* out, int capacity,
                           const char* separator) {
  if (!vcore::checkArgs(__func__).notNull(data, "data").positive(len, "len")) return VCORE_ERR_ARG;
  const size_t separatorLength = separator != nullptr ? std::strlen(separator) : 0;
  const size_t count = static_cast<size_t>(len);
  // Computed in 64 bits so a large len cannot overflow: 3 bytes with ":" need 2 * 3 + 2 * 1 = 8
  // characters.
  const uint64_t total = 2 * uint64_t{count} + (uint64_t{count} - 1) * separatorLength;
  if (separatorLength > INT_MAX || total > INT_MAX) {
    VCORE_LOG("%s text of %d bytes is longer than INT_MAX", __func__, len);
    return VCORE_ERR_ARG;
  }
  const int textLength = static_cast<int>(total);
  // A null out is a length query; the terminator is not counted.
  if (out == nullptr) return textLength;
  // The terminator needs one more unit than the text, so 8 characters need capacity 9.
  if (capacity < textLength + 1) return -1;
  // Zeroing the whole capacity leaves the text terminated, with the rest of the buffer zero as
  // well.
  std::memset(out, 0, static_cast<size_t>(capacity));
  char* at = out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && separatorLength > 0) {
      std::memcpy(at, separator, separatorLength);
      at += separatorLength;
    }
    *at++ = kHexDigits[data[i] >> 4];
    *at++ = kHexDigits[data[i] & 0x0F];
  }
  return textLength;
}

int vcore_bytes_reverse(unsigned char* buffer, int len) {
  if (!vcore::checkArgs(__func__).notNull(buffer, "buffer").positive(len, "len")) return VCORE_ERR_ARG;
  std::reverse(buffer, buffer + len);
  return 0;
}

int vcore_alg_name2Kid(const char* name) {
  // A missing or empty name is not an error, only no algorithm.
  if (name == nullptr || *name == '\0') return VOPL_ALG_NONE;
  if (const vcore::AlgRow* row = vcore::algByName(name, vcore::kKeyName)) return row->id;
  // At most 64 characters of the name reach the log.
  VCORE_LOG("%s unknown algorithm name %.64s", __func__, name);
  return VCORE_ERR_ALG_NAME;
}
