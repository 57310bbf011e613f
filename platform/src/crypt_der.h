// The DER reading the CryptoAPI stand-in needs: a certificate's fields, names, object
// identifiers and times. Every read goes through base::ByteReader; a malformed input is
// refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/byte_reader.h"

namespace platform::capi {

using Bytes = std::span<const uint8_t>;

struct DerExtension {
  std::string oid;
  bool critical = false;
  Bytes value;  // the OCTET STRING's contents
};

// Views into the DER the certificate was read from.
struct ParsedCert {
  Bytes serial;            // the INTEGER's content octets, big-endian as encoded
  Bytes issuer;            // the whole Name element
  uint64_t notBefore = 0;  // FILETIME ticks
  uint64_t notAfter = 0;
  Bytes subject;
  std::string keyAlgorithm;  // dotted object identifier
  Bytes keyParameters;       // the whole parameters element, empty when absent
  Bytes publicKey;           // the BIT STRING's bits
  uint8_t unusedBits = 0;
  std::vector<DerExtension> extensions;
};

// A whole X.509 certificate (tbsCertificate, signature algorithm, signature) and nothing
// after it.
[[nodiscard]] bool parseCertificate(Bytes der, ParsedCert& out);

// The contents of an OBJECT IDENTIFIER as dotted text; arcs above 2^63 are refused.
[[nodiscard]] bool readOid(Bytes contents, std::string& dotted);

struct NameAttribute {
  std::string oid;
  uint8_t tag = 0;  // the value's tag
  Bytes contents;   // the value's contents
  Bytes element;    // the whole value element
};
using Rdn = std::vector<NameAttribute>;

// An encoded Name (the SEQUENCE element): its RDNs in encoded order, each with at least one
// attribute.
[[nodiscard]] bool readName(Bytes name, std::vector<Rdn>& rdns);

// UTCTime (tag 0x17) or GeneralizedTime (0x18) contents in their DER form (Z, seconds) as
// FILETIME ticks; dates before 1601 are refused.
[[nodiscard]] bool readTime(uint8_t tag, Bytes contents, uint64_t& ticks);

}  // namespace platform::capi
