// The library's own DER writer: an item record describing one TLV, a growable SEQUENCE or
// SET of items that encodes itself, and constant AlgorithmIdentifier templates.
//
// Results follow the library's convention: a size or 0 on success, a negative code
// (vcore_errors.h, vasn1_errors.h) on failure. Sizes that would not fit an int are refused
// with -10002. Outputs are written only on success.
#pragma once

#include <memory>

namespace vasn1 {

// X.690 universal tag bytes the library writes and checks.
constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagSet = 0x31;

// Values of vasn1_item::kind.
constexpr int kKindUniversal = 0;
constexpr int kKindExplicit = 1;
constexpr int kKindImplicit = 2;

}  // namespace vasn1

// One element to write, or one element found by the decoder (vasn1_decode.h).
struct vasn1_item {
  // Borrowed, except for items from vasn1_seq_toItem, whose holder frees it.
  const unsigned char* value;
  int len;
  // 1: value is already a complete TLV; 0: value is the contents only.
  int raw;
  // 0 universal (tag), 1 explicit [ctxTag] around the element, 2 implicit [ctxTag] in
  // place of the element's own tag. The context tag byte is always 0xA0 + ctxTag.
  int kind;
  unsigned char ctxTag;
  unsigned char tag;
};

// A SEQUENCE (isSet 0, tag 0x30) or SET (isSet 1, tag 0x31, written in append order, not
// sorted) under assembly. items holds the sequence's own copies of the appended records;
// the copies share the callers' values.
struct vasn1_seq {
  vasn1_item** items;
  int capacity;  // 16 at creation, doubled when full
  int count;
  int contentLen;  // summed encoded size of the items, cached by the first size query
  int isSet;
};

// DER length octets of length: the count of octets; written to out when out is given and
// outSize > 0. -10003 when that out is smaller than the octets; -10002 for length < 0.
int vasn1_der_encodeLength(unsigned char* out, int outSize, int length);

// Zeroes every field: 0, or -10002 for NULL.
int vasn1_item_init(vasn1_item* item);
// Encoded size of the item; -10004 for a kind other than 0, 1 and 2, or an implicit raw
// item without value or with len <= 0; then -10002 for NULL, a negative len or a NULL value
// with len > 0.
int vasn1_item_getEncodedSize(const vasn1_item* item);
// Writes the item to out: bytes written; -10002 NULL item or out, outSize <= 0; -10003 out
// smaller than the encoded size; -10004 as for the size.
int vasn1_item_encode(const vasn1_item* item, unsigned char* out, int outSize);
// Releases an item from vasn1_seq_toItem (or another library function that hands out an
// owning item) together with its value. NULL does nothing.
void vasn1_item_free(vasn1_item* item);

// The constant AlgorithmIdentifier template (a raw kind-0 item) of an algorithm id:
// digests 101-105 and 110, RSA 201, SM2 key 210, SM2 signature 211, RSA signatures
// 601-605. NULL for any other id.
const vasn1_item* vasn1_item_getByKid(int kid);

// Further constant TLVs (raw kind-0 items).
extern const vasn1_item vasn1_item_integerOne;   // INTEGER 1
extern const vasn1_item vasn1_item_oidData;      // 1.2.840.113549.1.7.1
extern const vasn1_item vasn1_item_oidSignedData;  // 1.2.840.113549.1.7.2
extern const vasn1_item vasn1_item_oidKeyUsage;  // 2.5.29.15

// A new empty sequence; never NULL (allocation failure ends the process).
vasn1_seq* vasn1_seq_new(int isSet);
// Copies the item record (not its value) into the sequence: 0, or -10002 for NULL.
int vasn1_seq_append(const vasn1_item* item, vasn1_seq* seq);
// 1 + size of the length octets + content length; 0 for NULL; an item's error code.
int vasn1_seq_getEncodedSize(vasn1_seq* seq);
// Zeroes out over outSize and writes the sequence: bytes written; -10002 for NULL seq or
// out, outSize <= 0 or out smaller than the encoded size; an item's error code.
int vasn1_seq_encode(vasn1_seq* seq, unsigned char* out, int outSize);
// A new raw kind-0 item owning a new buffer with the sequence's encoding (free it with
// vasn1_item_free); NULL for a NULL sequence or a failed encoding.
vasn1_item* vasn1_seq_toItem(vasn1_seq* seq);
// Frees the item copies, the pointer array and the record, not the values. NULL is ignored.
void vasn1_seq_free(vasn1_seq* seq);
// Also frees each copy's value (for sequences whose items own their buffers).
void vasn1_seq_freeWithValues(vasn1_seq* seq);

namespace vasn1 {

// Owners of an assembled sequence and of an owning item (from vasn1_seq_toItem).
struct SeqFree {
  void operator()(vasn1_seq* seq) const noexcept { vasn1_seq_free(seq); }
};
struct ItemFree {
  void operator()(vasn1_item* item) const noexcept { vasn1_item_free(item); }
};
using SeqPtr = std::unique_ptr<vasn1_seq, SeqFree>;
using ItemPtr = std::unique_ptr<vasn1_item, ItemFree>;

}  // namespace vasn1
