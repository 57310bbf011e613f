// The DER walker on arbitrary bytes: length octets, single TLVs and every element of every
// constructed value, descending into children the way the PKCS#7 and certificate readers do.
#include <cstddef>
#include <cstdint>

#include "morv/vasn1_decode.h"

namespace {

constexpr int kMaxDepth = 8;
constexpr int kMaxElements = 64;

void walk(const unsigned char* tlv, int len, int depth) {
  vasn1_item item;
  (void)vasn1_tlv_decode(tlv, len, &item);
  const int count = vasn1_sequence_decode_getSize(tlv, len);
  for (int i = 0; i < count && i < kMaxElements; ++i) {
    vasn1_item whole, contents;
    if (vasn1_sequence_decode_getTLV(tlv, len, i, 0, &contents) != 0) return;
    if (vasn1_sequence_decode_getTLV(tlv, len, i, 1, &whole) != 0) __builtin_trap();  // same walk, same answer
    if (depth < kMaxDepth) walk(whole.value, whole.len, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  const int len = static_cast<int>(size);
  int length;
  (void)vasn1_der_decodeLength(len, data, &length);
  walk(data, len, 0);
  return 0;
}
