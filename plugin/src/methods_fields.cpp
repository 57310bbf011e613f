// The getters, the certificate and PKCS#7 field readers and the digest methods.
#include <cstring>
#include <string>
#include <vector>

#include "api/front_end_errors.h"
#include "arg_readers.h"
#include "control_methods.h"
#include "identities.h"
#include "method_support.h"
#include "morv/vcore_codec.h"
#include "platform/unicode.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "result_writer.h"

namespace plugin::methods {
namespace {

enum class Encoding { Ansi, Utf8 };

// A text method's end: the text as the result and the last error 0, or -1006 (logged where
// the method has a line) and nothing.
void finishText(std::string_view method, Encoding encoding, const char* text, int len, VARIANT* ret) {
  int code = 0;
  const bool written = encoding == Encoding::Ansi ? writeAnsiText(ret, text, len, &code)
                                                  : writeUtf8Text(ret, text, len, &code);
  if (written) {
    pluginState().lastError = 0;
    return;
  }
  pluginState().lastError = PTQ_ERR_TO_BSTR;
  logFailure(method, Failure::Result, code, PTQ_ERR_TO_BSTR);
}

// A core failure: its code as the last error, its line, nothing as the result.
void failWith(std::string_view method, Failure failure, int rc, VARIANT* ret) {
  pluginState().lastError = rc;
  logFailure(method, failure, rc, rc);
  writeNothing(ret);
}

// The ANSI text argument a method requires, or the last error -1001 and nothing.
std::optional<std::string> required(BSTR arg, VARIANT* ret) {
  std::string text = ansiOrEmpty(arg);
  if (!text.empty()) return text;
  pluginState().lastError = PTQ_ERR_BAD_ARG;
  writeNothing(ret);
  return std::nullopt;
}

using FieldFn = int (*)(const char* cert, char* out, int outSize);

// A certificate field read by the core into a buffer of size bytes (the last one kept zero).
void certField(std::string_view method, FieldFn read, int size, Encoding encoding, BSTR cert, VARIANT* ret) {
  writeNothing(ret);
  const auto text = required(cert, ret);
  if (!text) return;
  std::vector<char> out(static_cast<size_t>(size) + 1, 0);
  const int rc = read(text->c_str(), out.data(), size);
  if (rc < 0) return failWith(method, Failure::Body, rc, ret);
  finishText(method, encoding, out.data(), static_cast<int>(std::char_traits<char>::length(out.data())), ret);
}

// The content of a SignedData, read whole: its bytes, or nothing with the method's outcome
// already written (a failure, or no content: last error 0 and nothing).
std::optional<std::vector<unsigned char>> p7Content(std::string_view method, BSTR signedmsg, VARIANT* ret) {
  writeNothing(ret);
  const auto text = required(signedmsg, ret);
  if (!text) return std::nullopt;
  const int n = ptq_acx_p7_getOriDataLen(text->c_str());
  if (n < 0) {
    failWith(method, Failure::ContentLength, n, ret);
    return std::nullopt;
  }
  if (n == 0) {
    pluginState().lastError = 0;
    return std::nullopt;
  }
  std::vector<unsigned char> content(static_cast<size_t>(n) + 1, 0);
  const int rc = ptq_acx_p7_getOriData(text->c_str(), content.data(), n);
  if (rc < 0) {
    failWith(method, Failure::Body, rc, ret);
    return std::nullopt;
  }
  content.resize(static_cast<size_t>(n));
  return content;
}

constexpr int kDigestBuffer = 1024;

// A digest as standard Base64 text.
void finishDigest(std::string_view method, int rc, const unsigned char* digest, VARIANT* ret) {
  if (rc < 0) return failWith(method, Failure::Body, rc, ret);
  const char* text = reinterpret_cast<const char*>(digest);
  finishText(method, Encoding::Ansi, text, static_cast<int>(std::char_traits<char>::length(text)), ret);
}

void hashFile(std::string_view method, int kid, const std::string& path, VARIANT* ret) {
  unsigned char digest[kDigestBuffer + 1] = {};
  const int rc = ptq_acx_hash_file(kid, path.c_str(), 1, digest, kDigestBuffer);
  finishDigest(method, rc, digest, ret);
}

// What a getter answers for one of the outputs: its text by its recorded length, or nothing.
void writeOutput(const char* text, int len, VARIANT* ret) {
  if (text == nullptr || len <= 0 || !writeAnsiText(ret, text, len, nullptr)) writeNothing(ret);
}

}  // namespace

void Vyr_GetVersion(VARIANT* ret) {
  writeNothing(ret);
  BSTR version = SysAllocString(kVersion);
  if (version == nullptr) return;
  ret->vt = VT_BSTR;
  ret->bstrVal = version;
}

void Vyr_GetSignData(VARIANT* ret) {
  const api::SigningFields& fields = pluginState().fields;
  writeOutput(fields.signData, fields.signDataLen, ret);
}

void Vyr_GetSignCert(VARIANT* ret) {
  const api::SigningFields& fields = pluginState().fields;
  writeOutput(fields.signCert, fields.signCertLen, ret);
}

void Vyr_GetLastError(VARIANT* ret) { writeNumber(ret, -pluginState().lastError); }

void Vyr_GetCspLastError(VARIANT* ret) { writeNumber(ret, static_cast<int>(GetLastError())); }

void Vyr_GetCertSubject(BSTR cert, VARIANT* ret) {
  certField("Vyr_GetCertSubject", ptq_acx_cert_getSubjectDn, 1024, Encoding::Utf8, cert, ret);
}

void Vyr_GetSerialNumber(BSTR cert, VARIANT* ret) {
  certField("Vyr_GetSerialNumber", ptq_acx_cert_getHexSn, 256, Encoding::Ansi, cert, ret);
}

void Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_GetCertSubjectInfo";
  writeNothing(ret);
  const auto certText = required(cert, ret);
  if (!certText) return;
  const auto attribute = required(oid, ret);
  if (!attribute) return;
  char value[128] = {};
  const int rc = ptq_acx_cert_getSubjectRdn(certText->c_str(), attribute->c_str(), value, sizeof value - 1);
  if (rc < 0) return failWith(kMethod, Failure::Body, rc, ret);
  finishText(kMethod, Encoding::Utf8, value, static_cast<int>(std::char_traits<char>::length(value)), ret);
}

void Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetCert";
  writeNothing(ret);
  const auto text = required(signedmsg, ret);
  if (!text) return;
  char cert[4096] = {};
  const int rc = ptq_acx_p7_getCertData(text->c_str(), cert, sizeof cert - 1);
  if (rc < 0) return failWith(kMethod, Failure::Body, rc, ret);
  finishText(kMethod, Encoding::Ansi, cert, static_cast<int>(std::char_traits<char>::length(cert)), ret);
}

void Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetOriData";
  const auto content = p7Content(kMethod, signedmsg, ret);
  if (!content) return;
  // A zero byte in the content ends the string.
  const auto* text = reinterpret_cast<const char*>(content->data());
  finishText(kMethod, Encoding::Utf8, text, static_cast<int>(::strnlen(text, content->size())), ret);
}

void Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetB64OriData";
  const auto content = p7Content(kMethod, signedmsg, ret);
  if (!content) return;
  const size_t capacity = (content->size() + 2) / 3 * 4;
  std::vector<char> encoded(capacity + 1, 0);
  const int n = vcore_base64_encode(content->data(), static_cast<int>(content->size()), encoded.data(),
                                    static_cast<int>(capacity));
  if (n < 0) {
    pluginState().lastError = PTQ_ERR_BASE64_ENCODE;
    logFailure(kMethod, Failure::Encode, n, PTQ_ERR_BASE64_ENCODE);
    return;
  }
  finishText(kMethod, Encoding::Ansi, encoded.data(), n, ret);
}

void Vyr_CreatHash(BSTR filename, VARIANT* ret) {
  writeNothing(ret);
  const auto path = required(filename, ret);
  if (!path) return;
  hashFile("Vyr_CreatHash", ptq_acx_getSignHashAlg(), *path, ret);
}

void Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  writeNothing(ret);
  const auto path = required(filename, ret);
  if (!path) return;
  const auto name = required(hashAlg, ret);
  if (!name) return;
  const int named = ptq_acx_hashAlg_name2kid(name->c_str());
  hashFile("Vyr_CreatHashEx", named > 0 ? named : ptq_acx_getSignHashAlg(), *path, ret);
}

void Vyr_CreateHashData(BSTR oridata, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_CreateHashData";
  writeNothing(ret);
  int code = 0;
  const auto data = utf8Data(oridata, &code);
  if (!data) {
    pluginState().lastError = PTQ_ERR_TO_UTF8;
    logFailure(kMethod, Failure::Argument, code, PTQ_ERR_TO_UTF8);
    return;
  }
  unsigned char digest[kDigestBuffer + 1] = {};
  const int rc = ptq_acx_hash(ptq_acx_getSignHashAlg(), reinterpret_cast<const unsigned char*>(data->data()),
                              static_cast<int>(data->size()), 1, digest, kDigestBuffer);
  finishDigest(kMethod, rc, digest, ret);
}

}  // namespace plugin::methods
