/*
 * Decodes DER length octets and TLV headers and exposes them through the C interface. readLength
 * parses a length, readElement splits one TLV into its tag, whole encoding and contents, and
 * openConstructed sets a reader on the elements of a constructed value. The C entry points build
 * on these and narrow the size_t results to int. Each reader is worked on as a copy and written
 * back only on success, so a failed read leaves the caller's position where it was.
 */
#include "morv/vasn1_decode.h"

#include "vasn1/vasn1_der.h"
#include "morv/vasn1_errors.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"

namespace vasn1 {
namespace {

// Four length octets already reach past INT_MAX, which is the real limit checked after the loop.
constexpr size_t kMaxLengthOctets = 4;

// 0x30 and 0x31 are the SEQUENCE and SET tags; every tag from 0xA0 upward is also taken as
// constructed.
bool isConstructedTag(uint8_t tag) { return tag == 0x30 || tag == 0x31 || tag >= 0xA0; }

}  // namespace

int readLength(base::ByteReader& r, size_t& len) {
  base::ByteReader copy = r;
  uint8_t first;
  if (!copy.u8(first)) return VCORE_ERR_BUFFER_TOO_SMALL;
  // Short form: a first octet of 0x05 gives length 5 and consumes one octet.
  if (first < 0x80) {
    len = first;
    r = copy;
    return 0;
  }
  // Long form: 0x82 0x01 0x00 gives k = 2 and value 256. A lone 0x80 gives k = 0, so the loop is
  // skipped and the length is 0.
  const size_t k = first - 0x80u;
  // This runs before the octet-count check, so a truncated long form with k above four reports a
  // short buffer, not a length error.
  if (copy.remaining() < k) return VCORE_ERR_BUFFER_TOO_SMALL;
  if (k > kMaxLengthOctets) return VASN1_ERR_LENGTH;
  size_t value = 0;
  for (size_t i = 0; i < k; ++i) {
    uint8_t b;
    if (!copy.u8(b)) return VCORE_ERR_BUFFER_TOO_SMALL;
    value = value << 8 | b;
  }
  // For example, 0x84 0x80 0x00 0x00 0x00 gives 2^31, which is refused.
  if (value > kIntMax) return VASN1_ERR_LENGTH;
  len = value;
  r = copy;
  return 0;
}

int readElement(base::ByteReader& r, Element& out) {
  base::ByteReader copy = r;
  uint8_t tag;
  size_t len;
  base::ByteReader contents;
  // Any failure of the tag, the length or the contents is reported as VASN1_ERR_LENGTH, whatever
  // code readLength returned.
  if (!copy.u8(tag) || readLength(copy, len) != 0 || !copy.bytes(len, contents)) return VASN1_ERR_LENGTH;
  out.tag = tag;
  // whole runs from r's start to where copy stopped, so it covers the tag, the length octets and
  // the contents.
  out.whole = base::ByteReader(r.data(), r.remaining() - copy.remaining());
  out.contents = contents;
  r = copy;
  return 0;
}

int openConstructed(const uint8_t* tlv, size_t len, base::ByteReader& elements) {
  base::ByteReader r(tlv, len);
  size_t declared;
  // The tag byte is skipped without being checked. The declared length only has to fit the input,
  // and the elements reader keeps everything after the header.
  if (!r.skip(1) || readLength(r, declared) != 0 || declared > r.remaining()) return VASN1_ERR_LENGTH;
  elements = declared == 0 ? base::ByteReader() : r;
  return 0;
}

}  // namespace vasn1

using namespace vasn1;

int vasn1_der_decodeLength(int available, const unsigned char* lengthOctets, int* outLen) {
  if (!vcore::checkArgsSilently().notNull(lengthOctets).notNull(outLen).positive(available)) return VCORE_ERR_ARG;
  base::ByteReader r(lengthOctets, static_cast<size_t>(available));
  size_t len;
  if (const int rc = readLength(r, len); rc != 0) return rc;
  *outLen = static_cast<int>(len);
  // Returns the count of length octets consumed. For example, 0x82 0x01 0x00 returns 3 and sets
  // *outLen to 256.
  return static_cast<int>(static_cast<size_t>(available) - r.remaining());
}

int vasn1_tlv_decode(const unsigned char* tlv, int len, vasn1_item* out) {
  if (!vcore::checkArgsSilently().notNull(tlv).notNull(out).positive(len)) return VCORE_ERR_ARG;
  base::ByteReader r(tlv, static_cast<size_t>(len));
  size_t contentLen;
  // A header that does not decode gives VASN1_ERR_LENGTH. Contents shorter than the declared
  // length give VCORE_ERR_BUFFER_TOO_SMALL instead. Bytes after the TLV are ignored.
  if (!r.skip(1) || readLength(r, contentLen) != 0) return VASN1_ERR_LENGTH;
  base::ByteReader contents;
  if (!r.bytes(contentLen, contents)) return VCORE_ERR_BUFFER_TOO_SMALL;
  *out = vasn1_item{};
  out->tag = tlv[0];
  out->len = static_cast<int>(contentLen);
  out->value = contentLen == 0 ? nullptr : contents.data();
  return 0;
}

int vasn1_sequence_decode_getSize(const unsigned char* tlv, int len) {
  if (!vcore::checkArgsSilently().notEmpty(tlv, len)) return VCORE_ERR_ARG;
  base::ByteReader elements;
  if (const int rc = openConstructed(tlv, static_cast<size_t>(len), elements); rc != 0) return rc;
  int count = 0;
  // Every element must decode for the count to succeed. Unlike getTLV, the tag is not checked for
  // being constructed.
  while (!elements.atEnd()) {
    Element e;
    if (const int rc = readElement(elements, e); rc != 0) return rc;
    ++count;
  }
  return count;
}

int vasn1_sequence_decode_getTLV(const unsigned char* tlv, int len, int index, int keepHeader,
                                 vasn1_item* out) {
  if (!vcore::checkArgsSilently().notNull(tlv).notNull(out).positive(len).notNegative(index)) return VCORE_ERR_ARG;
  if (!isConstructedTag(tlv[0])) return VASN1_ERR_NOT_CONSTRUCTED;
  base::ByteReader elements;
  if (const int rc = openConstructed(tlv, static_cast<size_t>(len), elements); rc != 0) return rc;
  // The elements before index are read in full, and the walk stops at index. An index at or past
  // the count gives VCORE_ERR_NOT_FOUND.
  for (int i = 0; !elements.atEnd(); ++i) {
    Element e;
    if (const int rc = readElement(elements, e); rc != 0) return rc;
    if (i != index) continue;
    // keepHeader picks the whole TLV, marked raw, or only its contents.
    const base::ByteReader& chosen = keepHeader ? e.whole : e.contents;
    *out = vasn1_item{};
    out->tag = e.tag;
    out->len = static_cast<int>(chosen.remaining());
    out->value = chosen.remaining() == 0 ? nullptr : chosen.data();
    out->raw = keepHeader ? 1 : 0;
    return 0;
  }
  return VCORE_ERR_NOT_FOUND;
}
