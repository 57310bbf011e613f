// The verification, certificate-field and PKCS#7-field methods: a typed request each, built
// by a front end's argument reader, and one run step that returns a typed result. They keep
// no state; the front end's writer puts the result where its page reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace api {

// The front end's failure line of a method: a format taking the result code twice. Null
// writes none.
using FailureLine = const char*;

// A text result, or a negative code with the text empty.
struct TextResult {
  int code = 0;
  std::string text;
};

// A certificate given as standard Base64 text. bufferSize: the front end's buffer for the
// field (api::outputSize); the text takes at most one byte less, a longer one fails.
struct CertFieldRequest {
  std::string certBase64;
  FailureLine failureLine = nullptr;
  int bufferSize = 0;
};
// The subject DN in the library's text form.
[[nodiscard]] TextResult runGetCertSubject(const CertFieldRequest& request);
// The serial number as hex text.
[[nodiscard]] TextResult runGetSerialNumber(const CertFieldRequest& request);

struct SubjectAttributeRequest {
  std::string certBase64;
  std::string attribute;  // "CN", "O", ...
  FailureLine failureLine = nullptr;
  int bufferSize = 0;  // as CertFieldRequest's
};
// The value of one subject attribute.
[[nodiscard]] TextResult runGetSubjectAttribute(const SubjectAttributeRequest& request);

// A SignedData given as standard Base64 text. method names the calling method in the
// failure lines of the content readers; bufferSize is the signer certificate's buffer, as
// CertFieldRequest's (the content readers size theirs from the content).
struct SignedDataRequest {
  std::string p7Base64;
  const char* method = "";
  FailureLine failureLine = nullptr;
  int bufferSize = 0;
};
// The signer's certificate as standard Base64 text.
[[nodiscard]] TextResult runGetSignerCert(const SignedDataRequest& request);

// The content of a SignedData, or no content.
struct ContentResult {
  int code = 0;
  // The content followed by zero bytes, so that a text reader finds its end.
  std::optional<std::vector<unsigned char>> content;
  // The content's own length in bytes (binary content may hold zero bytes).
  size_t length = 0;
};
// emptyIsSuccess: a SignedData without content gives code 0 and no content; otherwise its
// length's code (0 or negative) is the result, logged.
[[nodiscard]] ContentResult runGetContent(const SignedDataRequest& request, bool emptyIsSuccess);

// A raw signature over data by the certificate's key.
struct VerifyRequest {
  std::vector<unsigned char> data;
  std::string certBase64;
  std::vector<unsigned char> signature;
};
// 0 for a valid signature, else the verifier's code (logged).
[[nodiscard]] int runVerify(const VerifyRequest& request);

// A SignedData over data: attached (its content) or detached.
struct SignedDataVerifyRequest {
  std::vector<unsigned char> data;
  std::string p7Base64;
  bool detached = false;
};
[[nodiscard]] int runVerifySignedData(const SignedDataVerifyRequest& request);

}  // namespace api
