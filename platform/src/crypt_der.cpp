/*
 * Parses DER-encoded X.509 certificates into views over the input bytes, along with the name,
 * object identifier and time readers that the certificate parse also uses. parseCertificate checks
 * the outer three-part shape, then readTbs walks tbsCertificate field by field through child
 * ByteReaders. It hands names to readName, validity to readTime, the key algorithm to
 * readAlgorithm and extensions to readExtensions. Each public reader writes its output only once
 * the whole input has been accepted. The spans kept in the output point into the caller's buffer,
 * which must outlive them.
 */
#include "crypt_der.h"

#include <limits>

namespace platform::capi {
namespace {

using base::ByteReader;

constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kVersion = 0xA0;
constexpr uint8_t kIssuerUniqueId = 0x81;
constexpr uint8_t kSubjectUniqueId = 0x82;
constexpr uint8_t kExtensions = 0xA3;

// The bytes a reader covers, used to turn a parsed element or its contents into a span kept in the
// output.
Bytes viewOf(const ByteReader& r) { return r.span(); }

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Moving January and February to the end of the previous year puts the leap day last, so the
  // day-of-year formula below needs no leap test.
  year -= month <= 2 ? 1 : 0;
  // Integer division rounds toward zero, so a negative year first takes 399 off to round the era
  // down.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Counts months from March as 0; (153*m+2)/5 is the number of days before month m in that order,
  // e.g. 0 for March and 31 for April.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4*146097
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Expects month in 1..12, since it indexes kDays with month - 1.
unsigned daysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads MMDDhhmmss, an optional fraction, then Z, which must end the input, and converts the
// result to 100-nanosecond ticks since 1601-01-01.
bool readTimeOfDay(ByteReader& r, unsigned year, uint64_t& ticks) {
  unsigned month, day, hour, minute, second;
  if (!r.fixedDigits(2, month) || !r.fixedDigits(2, day) || !r.fixedDigits(2, hour) || !r.fixedDigits(2, minute) ||
      !r.fixedDigits(2, second))
    return false;
  // Short-circuit order matters here: month is range-checked before daysInMonth indexes its table.
  // A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return false;
  uint64_t fraction = 0;  // in 100-nanosecond units
  if (r.skipPrefix(".")) {
    // DER writes a fraction without trailing zeros; digits past the seventh are below a tick.
    size_t digits = 0;
    // The first fraction digit is tenths of a second, worth 1,000,000 ticks, and each later digit
    // is worth a tenth of that. From the eighth digit on, scale is 0, so digits are still consumed
    // but add nothing. For example, ".25" gives 2,500,000 ticks.
    uint64_t scale = 1'000'000;
    uint8_t c, last = 0;
    while (r.peekU8(c) && c >= '0' && c <= '9') {
      if (scale > 0) fraction += (c - '0') * scale;
      scale /= 10;
      ++digits;
      last = c;
      (void)r.skip(1);
    }
    if (digits == 0 || last == '0') return false;
  }
  if (!r.skipPrefix("Z") || !r.atEnd()) return false;
  constexpr int64_t kDaysFrom1601To1970 = 134774;
  const int64_t days = daysFromCivil(year, month, day) + kDaysFrom1601To1970;
  // A date before 1601 gives a negative day count and is refused before the unsigned conversion.
  if (days < 0) return false;
  const uint64_t seconds = static_cast<uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
  // A four-digit year keeps this within 64 bits; year 9999 comes to about 2.65e18 ticks.
  ticks = seconds * 10'000'000 + fraction;
  return true;
}

// Reads an AlgorithmIdentifier body: the OID, then at most one parameters element of any tag, kept
// whole with its tag and length. When that element is absent, parameters is left empty.
bool readAlgorithm(ByteReader body, std::string& oid, Bytes& parameters) {
  ByteReader oidBytes;
  if (!body.derElement(kOid, oidBytes) || !readOid(viewOf(oidBytes), oid)) return false;
  parameters = {};
  if (body.atEnd()) return true;
  uint8_t tag;
  ByteReader contents, element;
  if (!body.derAny(tag, contents, &element) || !body.atEnd()) return false;
  parameters = viewOf(element);
  return true;
}

// Reads one Extension body: the OID, an optional critical BOOLEAN, then the OCTET STRING value
// with nothing after it.
bool readExtension(ByteReader body, DerExtension& out) {
  ByteReader oid, critical, value;
  if (!body.derElement(kOid, oid) || !readOid(viewOf(oid), out.oid)) return false;
  bool present;
  if (!body.derOptional(kBoolean, critical, present)) return false;
  out.critical = false;
  if (present) {
    uint8_t flag;
    // DER leaves a FALSE default out and writes TRUE as 0xFF.
    if (!critical.u8(flag) || !critical.atEnd() || flag != 0xFF) return false;
    out.critical = true;
  }
  if (!body.derElement(kOctetString, value) || !body.atEnd()) return false;
  out.value = viewOf(value);
  return true;
}

// The [3] wrapper must hold exactly one non-empty SEQUENCE. Extensions are appended in encoded
// order, so on failure out may already hold the earlier ones.
bool readExtensions(ByteReader wrapped, std::vector<DerExtension>& out) {
  ByteReader list;
  if (!wrapped.derElement(kSequence, list) || !wrapped.atEnd() || list.atEnd()) return false;
  while (!list.atEnd()) {
    ByteReader one;
    DerExtension ext;
    if (!list.derElement(kSequence, one) || !readExtension(one, ext)) return false;
    out.push_back(std::move(ext));
  }
  return true;
}

// Either time tag is accepted for each bound; notBefore is not compared with notAfter.
bool readValidity(ByteReader body, uint64_t& notBefore, uint64_t& notAfter) {
  uint8_t tag;
  ByteReader contents;
  if (!body.derAny(tag, contents) || !readTime(tag, viewOf(contents), notBefore)) return false;
  if (!body.derAny(tag, contents) || !readTime(tag, viewOf(contents), notAfter)) return false;
  return body.atEnd();
}

// The next element must be a SEQUENCE. It is kept whole as the name and only validated by
// readName, whose RDNs are dropped.
bool readNameElement(ByteReader& tbs, Bytes& out) {
  uint8_t tag;
  ByteReader contents, element;
  std::vector<Rdn> rdns;
  if (!tbs.derAny(tag, contents, &element) || tag != kSequence) return false;
  out = viewOf(element);
  return readName(out, rdns);
}

// Follows tbsCertificate order: optional [0] version, serial, signature algorithm, issuer,
// validity, subject and subjectPublicKeyInfo. Then come the optional [1] and [2] unique ids and
// [3] extensions, with nothing after them.
bool readTbs(ByteReader tbs, ParsedCert& out) {
  ByteReader version, serial, algorithm, validity, spki, keyAlgorithm, publicKey, ignored;
  bool present;
  if (!tbs.derOptional(kVersion, version, present)) return false;
  if (present) {
    ByteReader number;
    // The version must be an INTEGER, but its value is not read or limited.
    if (!version.derElement(kInteger, number) || !version.atEnd()) return false;
  }
  // An empty serial is refused. Its content octets are kept as encoded, including any leading zero
  // byte.
  if (!tbs.derElement(kInteger, serial) || serial.atEnd()) return false;
  out.serial = viewOf(serial);
  // The inner signature algorithm must be a SEQUENCE but is neither parsed nor compared with the
  // outer one.
  if (!tbs.derElement(kSequence, algorithm)) return false;
  if (!readNameElement(tbs, out.issuer)) return false;
  if (!tbs.derElement(kSequence, validity) || !readValidity(validity, out.notBefore, out.notAfter)) return false;
  if (!readNameElement(tbs, out.subject)) return false;
  // The BIT STRING's first content byte is the unused-bit count, which must be 0..7. That byte is
  // read off before publicKey's view is taken.
  if (!tbs.derElement(kSequence, spki) || !spki.derElement(kSequence, keyAlgorithm) ||
      !readAlgorithm(keyAlgorithm, out.keyAlgorithm, out.keyParameters) || !spki.derElement(kBitString, publicKey) ||
      !spki.atEnd() || !publicKey.u8(out.unusedBits) || out.unusedBits > 7)
    return false;
  out.publicKey = viewOf(publicKey);
  // Unique ids are accepted and skipped.
  if (!tbs.derOptional(kIssuerUniqueId, ignored, present) || !tbs.derOptional(kSubjectUniqueId, ignored, present))
    return false;
  ByteReader extensions;
  if (!tbs.derOptional(kExtensions, extensions, present)) return false;
  if (present && !readExtensions(extensions, out.extensions)) return false;
  return tbs.atEnd();
}

}  // namespace

// Each arc is a run of 7-bit groups with the high bit set on all but the last. The first arc packs
// two values as X*40+Y. For example, bytes 2A 86 48 give 42, which becomes 1.2, then (6<<7)|0x48 =
// 840, giving 1.2.840.
bool readOid(Bytes contents, std::string& dotted) {
  ByteReader r(contents);
  if (r.atEnd()) return false;
  std::string text;
  bool first = true;
  while (!r.atEnd()) {
    uint64_t arc = 0;
    uint8_t b;
    if (!r.peekU8(b) || b == 0x80) return false;  // a leading 0x80 is not minimal
    do {
      if (!r.u8(b)) return false;  // the last byte of an arc has its top bit clear
      // An arc of 2^56 or more cannot take another 7 bits without reaching 2^63, so such an arc
      // with more bytes to come is refused. Accepted arcs therefore stay below 2^63.
      if (arc > (std::numeric_limits<uint64_t>::max() >> 8)) return false;
      arc = arc << 7 | (b & 0x7F);
    } while (b & 0x80);
    if (first) {
      // Values below 40 split as 0.Y, below 80 as 1.(v-40), and the rest as 2.(v-80).
      const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      text += "." + std::to_string(arc);
    }
  }
  dotted = std::move(text);
  return true;
}

// A Name is a SEQUENCE of SETs of SEQUENCE{OID, value}. An empty SET is refused, but a Name with
// no RDNs is accepted. Values may have any tag, attributes keep their encoded order, and SET
// ordering is not checked.
bool readName(Bytes name, std::vector<Rdn>& rdns) {
  ByteReader in(name), body;
  if (!in.derElement(kSequence, body) || !in.atEnd()) return false;
  std::vector<Rdn> result;
  while (!body.atEnd()) {
    ByteReader set;
    if (!body.derElement(kSet, set) || set.atEnd()) return false;
    Rdn rdn;
    while (!set.atEnd()) {
      ByteReader pair, oid, contents, element;
      NameAttribute attribute;
      if (!set.derElement(kSequence, pair) || !pair.derElement(kOid, oid) || !readOid(viewOf(oid), attribute.oid) ||
          !pair.derAny(attribute.tag, contents, &element) || !pair.atEnd())
        return false;
      attribute.contents = viewOf(contents);
      attribute.element = viewOf(element);
      rdn.push_back(std::move(attribute));
    }
    result.push_back(std::move(rdn));
  }
  rdns = std::move(result);
  return true;
}

// After its two year digits, UTCTime must have exactly 11 bytes left (MMDDhhmmss and Z), which
// leaves no room for a fraction. GeneralizedTime takes four year digits and allows a fraction, and
// any other tag is refused.
bool readTime(uint8_t tag, Bytes contents, uint64_t& ticks) {
  ByteReader r(contents);
  unsigned year;
  if (tag == kUtcTime) {
    // RFC 5280: two-digit years 50-99 are 19xx, 00-49 are 20xx; no fractions.
    if (!r.fixedDigits(2, year)) return false;
    year += year >= 50 ? 1900 : 2000;
    if (r.remaining() != 11) return false;
    return readTimeOfDay(r, year, ticks);
  }
  if (tag == kGeneralizedTime) {
    if (!r.fixedDigits(4, year)) return false;
    return readTimeOfDay(r, year, ticks);
  }
  return false;
}

// The signature algorithm and signature must be a SEQUENCE and a BIT STRING, but neither is parsed
// or verified. Bytes after the certificate make the parse fail.
bool parseCertificate(Bytes der, ParsedCert& out) {
  ByteReader in(der), cert, tbs, signatureAlgorithm, signature;
  if (!in.derElement(kSequence, cert) || !in.atEnd()) return false;
  if (!cert.derElement(kSequence, tbs) || !cert.derElement(kSequence, signatureAlgorithm) ||
      !cert.derElement(kBitString, signature) || !cert.atEnd())
    return false;
  ParsedCert parsed;
  if (!readTbs(tbs, parsed)) return false;
  out = std::move(parsed);
  return true;
}

}  // namespace platform::capi
