/*
 * Runs the certificate-reading and verification methods. Each reader takes one field from a Base64
 * certificate or PKCS#7 text through the core, extracts signed content, or hands data, certificate
 * and signature to the verifiers. The readers share readField, which logs a negative code with the
 * request's failure line and cuts the text at its first zero. The verifiers log any nonzero result
 * themselves.
 */
#include "api/cert_methods.h"

#include <cstring>

#include "api/front_end_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_verify.h"

namespace api {

namespace {

// The code fills both %d fields of the failure line, and the line is written only for a negative
// code; the code itself passes through unchanged.
int logged(FailureLine line, int rc) {
  if (rc < 0 && line) ptq_acx_logError(line, rc, rc);
  return rc;
}

// The core's reader of one field into a zeroed buffer of size bytes, of which it may fill
// offered.
template <class Read>
TextResult readField(FailureLine line, int size, int offered, Read read) {
  // A size of zero or less is refused before any buffer is made.
  if (size <= 0) return {PTQ_ERR_BAD_ARG, {}};
  std::vector<char> out(static_cast<size_t>(size), 0);
  TextResult result;
  result.code = logged(line, read(out.data(), offered));
  // strnlen stops at the buffer's end, so a reader that leaves no zero cannot make the text run
  // past it.
  if (result.code >= 0) result.text.assign(out.data(), ::strnlen(out.data(), out.size()));
  return result;
}

int length(const std::string& text) { return static_cast<int>(text.size()); }
int length(const std::vector<unsigned char>& bytes) { return static_cast<int>(bytes.size()); }
const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
// Empty data is still data: the verifiers refuse a missing pointer.
const unsigned char* bytesOf(const std::vector<unsigned char>& bytes) {
  // One static byte stands in for empty data, with length 0.
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

// These readers keep a terminating zero within the size they are offered, so they are
// offered the whole buffer.
TextResult runGetCertSubject(const CertFieldRequest& r) {
  return readField(r.failureLine, r.bufferSize, r.bufferSize, [&](char* out, int size) {
    return ptq_acx_cert_getSubjectDn(r.certBase64.c_str(), out, size);
  });
}

TextResult runGetSerialNumber(const CertFieldRequest& r) {
  return readField(r.failureLine, r.bufferSize, r.bufferSize, [&](char* out, int size) {
    return ptq_acx_cert_getHexSn(r.certBase64.c_str(), out, size);
  });
}

TextResult runGetSubjectAttribute(const SubjectAttributeRequest& r) {
  return readField(r.failureLine, r.bufferSize, r.bufferSize, [&](char* out, int size) {
    return ptq_acx_cert_getSubjectRdn(r.certBase64.c_str(), r.attribute.c_str(), out, size);
  });
}

// The signer certificate's reader fills all it is offered, so the terminating zero's byte is
// kept back.
TextResult runGetSignerCert(const SignedDataRequest& r) {
  return readField(r.failureLine, r.bufferSize, r.bufferSize - 1, [&](char* out, int size) {
    return ptq_acx_p7_getCertData(r.p7Base64.c_str(), out, size);
  });
}

ContentResult runGetContent(const SignedDataRequest& r, bool emptyIsSuccess) {
  ContentResult result;
  const int len = ptq_acx_p7_getOriDataLen(r.p7Base64.c_str());
  // Only with emptyIsSuccess does a zero length return at once, with code 0 and no content.
  if (len == 0 && emptyIsSuccess) return result;
  if (len <= 0) {
    ptq_acx_logError("%s ptq_acx_p7_getOriDataLen failed %d (%d)", r.method, len, len);
    result.code = len;
    return result;
  }
  // Two spare zero bytes lie past len, and the reader is offered len + 1, so a zero always follows
  // the content: len 10 gives 12 bytes with 11 offered.
  std::vector<unsigned char> content(static_cast<size_t>(len) + 2, 0);
  if (const int rc = ptq_acx_p7_getOriData(r.p7Base64.c_str(), content.data(), len + 1); rc < 0) {
    ptq_acx_logError("%s ptq_acx_p7_getOriData failed %d (%d)", r.method, rc, rc);
    result.code = rc;
    return result;
  }
  result.content = std::move(content);
  // length holds the content's true size; the vector keeps its two trailing zeros.
  result.length = static_cast<size_t>(len);
  return result;
}

int runVerify(const VerifyRequest& r) {
  const int rc = dwq_vs_Verify(bytesOf(r.data), length(r.data), bytesOf(r.certBase64), length(r.certBase64),
                               bytesOf(r.signature), length(r.signature));
  if (rc != 0) ptq_acx_logError("dwq_vs_Verify failed %d ", rc);
  return rc;
}

int runVerifySignedData(const SignedDataVerifyRequest& r) {
  // The detached verifier takes the content apart from the PKCS#7 text; both verifiers share one
  // signature, so a single call serves.
  const auto verify = r.detached ? dwq_vs_pkcs7DetachVerify : dwq_vs_pkcs7Verify;
  const int rc = verify(bytesOf(r.data), length(r.data), bytesOf(r.p7Base64), length(r.p7Base64));
  if (rc != 0) ptq_acx_logError(r.detached ? "dwq_vs_pkcs7DetachVerify failed %d " : "dwq_vs_pkcs7Verify failed %d ", rc);
  return rc;
}

}  // namespace api
