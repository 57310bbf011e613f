/*
 * Reads X.509 certificates given as DER, as bare Base64 or as PEM text: converts any of them to
 * DER, and reads the subject key's algorithm and the keyUsage bits. The format is guessed from the
 * first byte: 0x30 means DER, 'M' means Base64 and anything else is searched for PEM markers.
 * DerView gives each probe DER bytes, either the caller's own or a converted copy that it frees at
 * scope exit. The probes descend with vasn1_sequence_decode_getTLV from the Certificate to
 * TBSCertificate, then to a fixed index or to TBSCertificate's last element.
 */
#include "morv/vasn1_cert.h"

#include <cstring>
#include <string_view>

#include "morv/vasn1_decode.h"
#include "morv/vasn1_errors.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_algids.h"
#include "vcore/arg_check.h"

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";
// A DER certificate begins with a SEQUENCE tag. Its Base64 text therefore begins with 'M', because
// 0x30's first six bits are 001100, which is 12 and encodes as 'M'.
constexpr unsigned char kDerSequence = 0x30;
// keyUsage numbers its bits from the most significant bit: bit 0 (digitalSignature) is 0x80 and
// bit 3 (dataEncipherment) is 0x10.
constexpr unsigned char kDigitalSignature = 0x80;
constexpr unsigned char kDataEncipherment = 0x10;
// Element indexes in a certificate that carries the explicit version field.
constexpr int kTbsIndex = 0;
// In TBSCertificate, version, serialNumber, signature, issuer, validity and subject take indexes 0
// to 5, so subjectPublicKeyInfo is index 6.
constexpr int kSpkiIndex = 6;

// A certificate in DER for the duration of a probe: the caller's bytes or a converted copy.
class DerView {
 public:
  // data() stays valid only while this view lives.
  [[nodiscard]] int open(const unsigned char* cert, int len) {
    if (!vcore::checkArgsSilently().notEmpty(cert, len)) return VCORE_ERR_ARG;
    if (cert[0] == kDerSequence) {
      data_ = cert;
      len_ = len;
      return 0;
    }
    unsigned char* der = nullptr;
    const int rc = vasn1_cert_toDer(cert, len, &der);
    // owned_ takes the buffer before rc is checked, so any buffer the conversion handed back is
    // freed whatever the result.
    owned_.reset(der);
    if (rc < 0) return rc;
    data_ = der;
    len_ = rc;
    return 0;
  }
  const unsigned char* data() const { return data_; }
  int len() const { return len_; }

 private:
  vcore::VcorePtr<unsigned char> owned_;
  const unsigned char* data_ = nullptr;
  int len_ = 0;
};

// Each 4 Base64 characters carry 3 bytes, so 1600 characters give a capacity of 1200. On success
// *out owns the buffer and the decoded length is returned. On failure the buffer is freed and *out
// is not touched.
int decodeBase64(const char* text, int len, unsigned char** out) {
  const int capacity = len / 4 * 3;
  vcore::VcorePtr<unsigned char> buffer(static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(capacity))));
  const int rc = vcore_base64_decode(text, len, buffer.get(), capacity);
  if (rc < 0) return rc;
  *out = buffer.release();
  return rc;
}

int pemToDer(std::string_view text, unsigned char** out) {
  const size_t begin = text.find(kPemBegin);
  const size_t end = text.find(kPemEnd);
  // Rejects text whose end marker comes before the end of the begin marker.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + kPemBegin.size())
    return VASN1_ERR_CERT;
  const std::string_view between = text.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size());
  // Decoding starts at the first 'M' after the begin marker, which skips the line break and any
  // header lines before the Base64 body.
  const size_t start = between.find('M');
  if (start == std::string_view::npos) return VASN1_ERR_CERT;
  const std::string_view base64 = between.substr(start);
  return decodeBase64(base64.data(), static_cast<int>(base64.size()), out);
}

// Element index of a constructed TLV as a whole TLV; logs and gives -210011 on failure.
bool elementAt(const vasn1_item& parent, int index, vasn1_item& out) {
  const int rc = vasn1_sequence_decode_getTLV(parent.value, parent.len, index, 1, &out);
  if (rc == 0) return true;
  VCORE_LOG("vasn1_sequence_decode_getTLV failed %d", rc);
  return false;
}

bool sameBytes(const vasn1_item& a, const vasn1_item& b) {
  return a.len == b.len && std::memcmp(a.value, b.value, static_cast<size_t>(a.len)) == 0;
}

int usageOfExtension(const vasn1_item& extension) {
  const int count = vasn1_sequence_decode_getSize(extension.value, extension.len);
  if (count < 1) {
    VCORE_LOG("vasn1_sequence_decode_getSize failed %d", count);
    return VASN1_ERR_CERT;
  }
  vasn1_item extnValue, bits;
  int rc = vasn1_sequence_decode_getTLV(extension.value, extension.len, count - 1, 0, &extnValue);
  // extnValue's content is the DER of a BIT STRING, and decoding it yields the unused-bits byte
  // followed by the bit bytes. A length below 2 means no usage byte at all.
  if (rc == 0) rc = extnValue.len > 0 ? vasn1_tlv_decode(extnValue.value, extnValue.len, &bits) : VCORE_ERR_ARG;
  if (rc == 0 && bits.len < 2) rc = VASN1_ERR_LENGTH;
  if (rc != 0) {
    VCORE_LOG("vasn1_sequence_decode_getValue failed %d", rc);
    return VASN1_ERR_CERT;
  }
  // keyUsage bits 0 (digitalSignature) and 3 (dataEncipherment) live in the first byte
  // after the unused-bits count; a second byte exists only for decipherOnly.
  const unsigned char b = bits.value[1];
  const bool sign = (b & kDigitalSignature) != 0;
  const bool encipher = (b & kDataEncipherment) != 0;
  // For example, 0xC0 gives 1 and 0x90 gives 0. 0x20 (keyEncipherment alone) or 0x40
  // (nonRepudiation alone) gives VASN1_ERR_CERT.
  if (sign && encipher) return 0;
  if (sign) return 1;
  if (encipher) return 2;
  return VASN1_ERR_CERT;
}

}  // namespace

// Returns the DER length and puts a new vcore_malloc buffer in *out, which the caller owns.
int vasn1_cert_toDer(const unsigned char* cert, int len, unsigned char** out) {
  if (!vcore::checkArgsSilently().notEmpty(cert, len).notNull(out)) return VCORE_ERR_ARG;
  if (cert[0] == 'M') return decodeBase64(reinterpret_cast<const char*>(cert), len, out);
  if (cert[0] == kDerSequence) {
    // DER input is copied as well, so the caller always receives a buffer of its own to free.
    auto* copy = static_cast<unsigned char*>(vcore_malloc(static_cast<size_t>(len)));
    std::memcpy(copy, cert, static_cast<size_t>(len));
    *out = copy;
    return len;
  }
  return pemToDer(std::string_view(reinterpret_cast<const char*>(cert), static_cast<size_t>(len)), out);
}

int vasn1_cert_getKeyType(const unsigned char* cert, int len) {
  DerView der;
  if (const int rc = der.open(cert, len); rc != 0) return rc;
  // The outer Certificate SEQUENCE is passed whole, so index 0 inside it is TBSCertificate.
  const vasn1_item whole = {der.data(), der.len(), 1, 0, 0, der.data()[0]};
  vasn1_item tbs, spki, algorithm;
  // The walk goes Certificate, then TBSCertificate, then subjectPublicKeyInfo, then its
  // AlgorithmIdentifier. A failed step gives VASN1_ERR_CERT.
  if (!elementAt(whole, kTbsIndex, tbs) || !elementAt(tbs, kSpkiIndex, spki) || !elementAt(spki, 0, algorithm))
    return VASN1_ERR_CERT;
  // The two reference items are compared byte for byte, RSA first.
  if (sameBytes(algorithm, *vasn1_item_getByKid(VOPL_ALG_RSA))) return VOPL_ALG_RSA;
  if (sameBytes(algorithm, *vasn1_item_getByKid(VOPL_ALG_SM2))) return VOPL_ALG_SM2;
  return VASN1_ERR_CERT;
}

// Returns 0 for both usages or for no keyUsage extension, 1 for signature only, 2 for encipherment
// only, else an error.
int vasn1_cert_getUsage(const unsigned char* cert, int len) {
  DerView der;
  if (const int rc = der.open(cert, len); rc != 0) return rc;
  const vasn1_item whole = {der.data(), der.len(), 1, 0, 0, der.data()[0]};
  vasn1_item tbs, extensionsField, extensions;
  if (!elementAt(whole, kTbsIndex, tbs)) return VASN1_ERR_CERT;
  const int count = vasn1_sequence_decode_getSize(tbs.value, tbs.len);
  if (count < 1) {
    VCORE_LOG("vasn1_sequence_decode_getSize failed %d", count);
    return VASN1_ERR_CERT;
  }
  // TBSCertificate's last element is taken to be the [3] extensions field.
  if (!elementAt(tbs, count - 1, extensionsField)) return VASN1_ERR_CERT;
  // extensions [3] EXPLICIT SEQUENCE OF Extension: the walk goes over that SEQUENCE.
  if (const int rc = vasn1_sequence_decode_getTLV(extensionsField.value, extensionsField.len, 0, 1, &extensions);
      rc != 0) {
    VCORE_LOG("vasn1_sequence_decode_getValue failed %d", rc);
    return VASN1_ERR_CERT;
  }
  const int extensionCount = vasn1_sequence_decode_getSize(extensions.value, extensions.len);
  if (extensionCount < 0) {
    VCORE_LOG("vasn1_sequence_decode_getSize failed %d", extensionCount);
    return VASN1_ERR_CERT;
  }
  for (int i = 0; i < extensionCount; ++i) {
    vasn1_item extension, type;
    if (!elementAt(extensions, i, extension) || !elementAt(extension, 0, type)) return VASN1_ERR_CERT;
    // The first keyUsage extension decides the result.
    if (sameBytes(type, vasn1_item_oidKeyUsage)) return usageOfExtension(extension);
  }
  // A certificate without keyUsage gives 0, the same result as both usages.
  return 0;
}
