// A small DER writer for hand-made test inputs: well-formed elements to start from and the
// malformed ones a test builds from them (long-form lengths, trailing bytes, odd tags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testing_support::der {

using Bytes = std::vector<uint8_t>;

// The parts one after the other.
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(const std::vector<Bytes>& parts);

// One element with a minimal definite length.
Bytes tlv(uint8_t tag, const Bytes& contents);

// A SEQUENCE of the elements.
Bytes seq(std::initializer_list<Bytes> elements);
Bytes seq(const std::vector<Bytes>& elements);

// An OBJECT IDENTIFIER from its dotted text.
Bytes oid(const char* text);

// A positive INTEGER from big-endian magnitude bytes, minimal (leading zeros dropped, a
// zero byte added before a set top bit).
Bytes integer(const uint8_t* bigEndian, size_t len);
inline Bytes integer(const Bytes& bigEndian) { return integer(bigEndian.data(), bigEndian.size()); }

// AlgorithmIdentifier with a NULL parameter.
Bytes algorithm(const char* oidText);

// Attribute: SEQUENCE { type, SET { value } }.
Bytes attribute(const char* typeOid, const Bytes& value);

}  // namespace testing_support::der
