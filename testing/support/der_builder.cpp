#include "support/der_builder.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <stdexcept>

namespace testing_support::der {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tlv(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> elements) { return tlv(0x30, cat(elements)); }
Bytes seq(const std::vector<Bytes>& elements) { return tlv(0x30, cat(elements)); }

Bytes oid(const char* text) {
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
  if (obj == nullptr) throw std::invalid_argument(text);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_OBJECT(obj, &der);
  ASN1_OBJECT_free(obj);
  if (n <= 0) throw std::invalid_argument(text);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes integer(const uint8_t* bigEndian, size_t len) {
  size_t skip = 0;
  while (skip + 1 < len && bigEndian[skip] == 0) ++skip;
  // No bytes is the integer 0; a high first bit needs a zero byte to stay positive.
  const bool signByte = len == 0 || (bigEndian[skip] & 0x80) != 0;
  Bytes content;
  content.reserve(len - skip + 1);
  if (signByte) content.push_back(0);
  content.insert(content.end(), bigEndian + skip, bigEndian + len);
  return tlv(0x02, content);
}

Bytes algorithm(const char* oidText) { return seq({oid(oidText), {0x05, 0x00}}); }

Bytes attribute(const char* typeOid, const Bytes& value) { return seq({oid(typeOid), tlv(0x31, value)}); }

}  // namespace testing_support::der
