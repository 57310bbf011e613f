// The DER walker: reads the elements of a constructed value by index. Results point into
// the caller's input; nothing is copied. Out items are written only on success.
#pragma once

#include "morv/vasn1_item.h"

// Length octets at lengthOctets with available bytes from there: the count of octets read
// and the length in *outLen. 0x80 reads as length 0 in one octet. -10003 when the
// available bytes are not more than the count of long-form octets; -210003 for more than
// four long-form octets or a length above INT_MAX; -10002 for NULL pointers or
// available <= 0.
int vasn1_der_decodeLength(int available, const unsigned char* lengthOctets, int* outLen);

// One TLV: *out gets tag = first byte, len = the decoded length, value = the contents (NULL
// for length 0), raw 0. -210003 when the length octets do not decode; -10003 when header
// plus length exceed len; -10002 for NULL or len <= 0.
int vasn1_tlv_decode(const unsigned char* tlv, int len, vasn1_item* out);

// Number of elements inside a constructed TLV (its first byte is not examined); 0 when its
// declared length is 0. The elements are walked from after its header to len. -210003
// when the header does not decode, the declared length exceeds len, or an element does not
// decode or runs past len; -10002 for NULL or len <= 0.
int vasn1_sequence_decode_getSize(const unsigned char* tlv, int len);

// Element number index (from 0) of a constructed TLV whose first byte is 0x30, 0x31 or
// 0xA0 to 0xFF (else -210002). keepHeader 1: *out is the whole element (raw 1); 0: its
// contents (raw 0). out->tag is the element's tag byte. -10004 index past the last element;
// -210003 as for the size; -10002 for NULL pointers, len <= 0 or index < 0.
int vasn1_sequence_decode_getTLV(const unsigned char* tlv, int len, int index, int keepHeader,
                                 vasn1_item* out);
