/*
 * Encodes DER from vasn1_item descriptions: each item is universal, explicit-tagged or
 * implicit-tagged, and is either raw or has its value wrapped. itemSize and writeItem follow the
 * same cases, so an encode can check that the bytes written match the size computed. A vasn1_seq
 * holds heap copies of appended items and caches its content size in contentLen, which each append
 * resets. It encodes as a SEQUENCE or a SET, and vasn1_seq_toItem turns it into an owning raw
 * item. The templates are raw items over constant bytes, and the look-up returns pointers into
 * them.
 */
#include "morv/vasn1_item.h"

#include <array>
#include <cstring>
#include <span>

#include "base/byte_writer.h"

#include "vasn1/vasn1_der.h"
#include "morv/alg_table.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vcore/arg_check.h"

namespace vasn1 {
namespace {

// A sequence starts with room for 16 item pointers; append doubles it when full.
constexpr int kInitialCapacity = 16;
// The context tag is this base plus ctxTag, taken modulo 256. For example, ctxTag 1 gives 0xA1.
constexpr uint8_t kContextTagBase = 0xA0;

// Defines a constant byte array and a raw item over it, whose tag is the array's first byte.
#define VASN1_TEMPLATE(name, ...)                                 \
  constexpr unsigned char name##Bytes[] = {__VA_ARGS__};          \
  constexpr vasn1_item name = {name##Bytes, sizeof(name##Bytes), 1, 0, 0, name##Bytes[0]}

VASN1_TEMPLATE(kIntegerOne, 0x02, 0x01, 0x01);
VASN1_TEMPLATE(kOidData, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01);
VASN1_TEMPLATE(kOidSignedData, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02);
VASN1_TEMPLATE(kOidKeyUsage, 0x06, 0x03, 0x55, 0x1D, 0x0F);

#undef VASN1_TEMPLATE

// The AlgorithmIdentifier of every table row as a raw item over the table's constant bytes
// (empty for a row without one; the look-up never hands those out).
constexpr auto kTemplates = [] {
  std::array<vasn1_item, std::size(vcore::kAlgTable)> items{};
  for (size_t i = 0; i < items.size(); ++i) {
    // kAlgIdDer runs parallel to kAlgTable, one entry per row.
    const vcore::DerBytes& der = vcore::kAlgIdDer[i];
    items[i] = {der.bytes.data(), static_cast<int>(der.len), 1, 0, 0, der.bytes[0]};
  }
  return items;
}();

// The encoded size of an item in size_t, or a negative code.
int itemSize(const vasn1_item& item, size_t& out) {
  if (item.kind < vasn1::kKindUniversal || item.kind > vasn1::kKindImplicit) return VCORE_ERR_NOT_FOUND;
  // A raw implicit item needs at least one byte, because its first byte is replaced by the context
  // tag.
  if (item.kind == vasn1::kKindImplicit && item.raw && (item.value == nullptr || item.len <= 0)) return VCORE_ERR_NOT_FOUND;
  if (item.len < 0 || (item.value == nullptr && item.len > 0)) return VCORE_ERR_ARG;
  const size_t len = static_cast<size_t>(item.len);
  switch (item.kind) {
    case vasn1::kKindUniversal:
      // A raw value is already a TLV. Otherwise a header is added: len 200 gives 1 + 2 + 200 =
      // 203.
      out = item.raw ? len : tlvSize(len);
      return 0;
    case vasn1::kKindExplicit:
      // A wrapped explicit item nests two headers: len 3 gives an inner 5 and an outer 7.
      out = item.raw ? tlvSize(len) : tlvSize(tlvSize(len));
      return 0;
    default:
      // A raw implicit item keeps its size because only the tag byte is swapped.
      out = item.raw ? len : tlvSize(len);
      return 0;
  }
}

std::span<const uint8_t> valueOf(const vasn1_item& item) {
  // A null value yields an empty span whatever len says.
  return {item.value, item.value == nullptr ? 0 : static_cast<size_t>(item.len)};
}

// Writes an item that itemSize accepted.
void writeItem(const vasn1_item& item, base::ByteWriter& w) {
  const std::span<const uint8_t> value = valueOf(item);
  const uint8_t contextTag = static_cast<uint8_t>(kContextTagBase + item.ctxTag);
  switch (item.kind) {
    case vasn1::kKindUniversal:
      if (item.raw) {
        w.bytes(value);
      } else {
        w.derElement(item.tag, value);
      }
      return;
    case vasn1::kKindExplicit:
      if (item.raw) {
        w.derElement(contextTag, value);
      } else {
        w.derElement(contextTag, [&](base::ByteWriter& inner) { inner.derElement(item.tag, value); });
      }
      return;
    case vasn1::kKindImplicit:
      if (item.raw) {
        // The element's own tag gives way to the context tag; its length and contents stay.
        w.u8(contextTag);
        w.bytes(value.subspan(1));
      } else {
        w.derElement(contextTag, value);
      }
      return;
    default:
      // Marks the writer failed, so the caller's ok() check reports the error.
      w.fail();
      return;
  }
}

int contentSize(const vasn1_seq& seq, size_t& out) {
  size_t sum = 0;
  for (int i = 0; i < seq.count; ++i) {
    size_t size;
    if (const int rc = itemSize(*seq.items[i], size); rc != 0) return rc;
    // The sum is checked before each addition, so it never passes INT_MAX.
    if (size > kIntMax - sum) return VCORE_ERR_ARG;
    sum += size;
  }
  out = sum;
  return 0;
}

int seqSize(vasn1_seq& seq, size_t& out) {
  // A contentLen of 0 means not yet sized. An empty sequence is recomputed on every call and
  // totals 2 bytes.
  if (seq.contentLen == 0) {
    size_t content;
    if (const int rc = contentSize(seq, content); rc != 0) return rc;
    seq.contentLen = static_cast<int>(content);
  }
  // For example, content of 300 bytes gives 1 + 3 + 300 = 304.
  const size_t total = tlvSize(static_cast<size_t>(seq.contentLen));
  if (total > kIntMax) return VCORE_ERR_ARG;
  out = total;
  return 0;
}

void freeSeq(vasn1_seq* seq, bool withValues) {
  if (seq == nullptr) return;
  for (int i = 0; i < seq->count; ++i) {
    // Only with withValues are the item values freed. The item copies made by append are freed
    // either way.
    if (withValues) vcore_free(const_cast<unsigned char*>(seq->items[i]->value));
    vcore_free(seq->items[i]);
  }
  vcore_free(seq->items);
  vcore_free(seq);
}

}  // namespace
}  // namespace vasn1

using namespace vasn1;

// These public constants point at this file's static byte arrays.
const vasn1_item vasn1_item_integerOne = kIntegerOne;
const vasn1_item vasn1_item_oidData = kOidData;
const vasn1_item vasn1_item_oidSignedData = kOidSignedData;
const vasn1_item vasn1_item_oidKeyUsage = kOidKeyUsage;

int vasn1_der_encodeLength(unsigned char* out, int outSize, int length) {
  if (!vcore::checkArgsSilently().notNegative(length)) return VCORE_ERR_ARG;
  const size_t octets = lengthOctets(static_cast<size_t>(length));
  // Without an output buffer, only the octet count is returned. For example, length 256 gives 3.
  if (out == nullptr || outSize <= 0) return static_cast<int>(octets);
  if (static_cast<size_t>(outSize) < octets) return VCORE_ERR_BUFFER_TOO_SMALL;
  base::ByteWriter w(std::span<uint8_t>(out, octets));
  w.derLength(static_cast<size_t>(length));
  return w.ok() ? static_cast<int>(w.size()) : VCORE_ERR_BUFFER_TOO_SMALL;
}

int vasn1_item_init(vasn1_item* item) {
  if (!vcore::checkArgsSilently().notNull(item)) return VCORE_ERR_ARG;
  *item = vasn1_item{};
  return 0;
}

int vasn1_item_getEncodedSize(const vasn1_item* item) {
  if (!vcore::checkArgsSilently().notNull(item)) return VCORE_ERR_ARG;
  size_t size;
  if (const int rc = itemSize(*item, size); rc != 0) return rc;
  if (size > kIntMax) return VCORE_ERR_ARG;
  return static_cast<int>(size);
}

int vasn1_item_encode(const vasn1_item* item, unsigned char* out, int outSize) {
  if (!vcore::checkArgsSilently().notNull(item).notNull(out).positive(outSize)) return VCORE_ERR_ARG;
  const int size = vasn1_item_getEncodedSize(item);
  if (size < 0) return size;
  if (outSize < size) return VCORE_ERR_BUFFER_TOO_SMALL;
  // The writer is bounded to the computed size, and the bytes written must fill it exactly.
  base::ByteWriter w(std::span<uint8_t>(out, static_cast<size_t>(size)));
  writeItem(*item, w);
  return w.ok() && w.size() == static_cast<size_t>(size) ? size : VCORE_ERR_BUFFER_TOO_SMALL;
}

void vasn1_item_free(vasn1_item* item) {
  if (item == nullptr) return;
  // Frees the value and then the item, so both must come from the library's allocator, as toItem's
  // result does.
  vcore_free(const_cast<unsigned char*>(item->value));
  vcore_free(item);
}

const vasn1_item* vasn1_item_getByKid(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid);
  // Returns nullptr for an unknown kid or a row without an AlgorithmIdentifier. Otherwise it
  // returns a pointer into the static table.
  return row != nullptr && row->form != vcore::kNoAlgId ? &kTemplates[vcore::algIndex(*row)] : nullptr;
}

vasn1_seq* vasn1_seq_new(int isSet) {
  auto* seq = static_cast<vasn1_seq*>(vcore_malloc(sizeof(vasn1_seq)));
  seq->items = static_cast<vasn1_item**>(vcore_malloc(kInitialCapacity * sizeof(vasn1_item*)));
  seq->capacity = kInitialCapacity;
  seq->isSet = isSet;
  return seq;
}

int vasn1_seq_append(const vasn1_item* item, vasn1_seq* seq) {
  if (!vcore::checkArgsSilently().notNull(item).notNull(seq)) return VCORE_ERR_ARG;
  if (seq->count == seq->capacity) {
    // Capacity grows 16, 32, 64 and so on, and is refused once doubling would pass INT_MAX.
    if (seq->capacity > INT_MAX / 2) return VCORE_ERR_ARG;
    const int grown = seq->capacity * 2;
    auto* items = static_cast<vasn1_item**>(vcore_malloc(static_cast<size_t>(grown) * sizeof(vasn1_item*)));
    std::memcpy(items, seq->items, static_cast<size_t>(seq->count) * sizeof(vasn1_item*));
    vcore_free(seq->items);
    seq->items = items;
    seq->capacity = grown;
  }
  auto* copy = static_cast<vasn1_item*>(vcore_malloc(sizeof(vasn1_item)));
  *copy = *item;
  seq->items[seq->count++] = copy;
  // A size cached before this append no longer covers the items; sizing it again keeps an
  // encode from writing past the buffer sized for it.
  seq->contentLen = 0;
  return 0;
}

int vasn1_seq_getEncodedSize(vasn1_seq* seq) {
  // The sequence is non-const because sizing caches contentLen in it.
  if (seq == nullptr) return 0;
  size_t size;
  if (const int rc = seqSize(*seq, size); rc != 0) return rc;
  return static_cast<int>(size);
}

int vasn1_seq_encode(vasn1_seq* seq, unsigned char* out, int outSize) {
  if (!vcore::checkArgsSilently().notNull(seq).notNull(out).positive(outSize)) return VCORE_ERR_ARG;
  size_t size;
  if (const int rc = seqSize(*seq, size); rc != 0) return rc;
  // A buffer that is too small is reported as VCORE_ERR_ARG here, not as a short buffer.
  if (static_cast<size_t>(outSize) < size) return VCORE_ERR_ARG;
  // The whole caller buffer is zeroed, so any bytes past the encoding are zero.
  std::memset(out, 0, static_cast<size_t>(outSize));
  base::ByteWriter w(std::span<uint8_t>(out, size));
  w.derElement(seq->isSet ? kTagSet : kTagSequence, [seq](base::ByteWriter& contents) {
    for (int i = 0; i < seq->count; ++i) writeItem(*seq->items[i], contents);
  });
  // The sizes came from the same items, so a difference means the record was changed by hand.
  if (!w.ok() || w.size() != size) return VCORE_ERR_ARG;
  return static_cast<int>(size);
}

vasn1_item* vasn1_seq_toItem(vasn1_seq* seq) {
  const int size = vasn1_seq_getEncodedSize(seq);
  // A size of 0 or below covers both a null sequence and a sizing error.
  if (size <= 0) return nullptr;
  auto* buffer = static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(size)));
  const int written = vasn1_seq_encode(seq, buffer, size);
  if (written != size) {
    vcore_free(buffer);
    return nullptr;
  }
  auto* item = static_cast<vasn1_item*>(vcore_malloc(sizeof(vasn1_item)));
  item->value = buffer;
  item->len = size;
  item->raw = 1;
  // The first written byte is the SET or SEQUENCE tag.
  item->tag = buffer[0];
  return item;
}

void vasn1_seq_free(vasn1_seq* seq) { freeSeq(seq, false); }

void vasn1_seq_freeWithValues(vasn1_seq* seq) { freeSeq(seq, true); }
