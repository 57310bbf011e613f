// The getters, the certificate and PKCS#7 field readers and the digest methods.
#include <cstring>
#include <string>
#include <vector>

#include "api/cert_methods.h"
#include "api/front_end_errors.h"
#include "api/hash_methods.h"
#include "arg_readers.h"
#include "control_methods.h"
#include "identities.h"
#include "method_support.h"
#include "morv/vcore_codec.h"
#include "platform/unicode.h"
#include "result_writer.h"

namespace plugin::methods {
namespace {

// Picks the writer that converts the result text: writeAnsiText or writeUtf8Text.
enum class Encoding { Ansi, Utf8 };

// A text method's end: the text as the result and the last error 0, or -1006 (logged where
// the method has a line) and nothing.
void finishText(std::string_view method, Encoding encoding, const char* text, int len, VARIANT* ret) {
  // The converter's own code goes into the log as the first number of the method's Result line.
  int code = 0;
  const bool written = encoding == Encoding::Ansi ? writeAnsiText(ret, text, len, &code)
                                                  : writeUtf8Text(ret, text, len, &code);
  if (written) {
    pluginState().lastError = 0;
    return;
  }
  // The last error is only set here; whatever the failed writer left in ret stays as the method's
  // result.
  pluginState().lastError = PTQ_ERR_TO_BSTR;
  logFailure(method, Failure::Result, code, PTQ_ERR_TO_BSTR);
}

// The ANSI text argument a method requires, or the last error -1001 and nothing.
std::optional<std::string> required(BSTR arg, VARIANT* ret) {
  // An empty argument and one that gives an empty text are treated the same, as a missing
  // argument.
  std::string text = ansiOrEmpty(arg);
  if (!text.empty()) return text;
  pluginState().lastError = PTQ_ERR_BAD_ARG;
  // ret is cleared here as well, so callers that skipped their own writeNothing still return
  // nothing.
  writeNothing(ret);
  return std::nullopt;
}

// A text result of the method layer: its text, or its code (logged by the run step).
void finishResult(std::string_view method, Encoding encoding, const api::TextResult& result, VARIANT* ret) {
  // A negative code becomes the last error as it is, and any text the layer also returned is
  // dropped.
  if (result.code < 0) {
    pluginState().lastError = result.code;
    return writeNothing(ret);
  }
  finishText(method, encoding, result.text.c_str(), static_cast<int>(result.text.size()), ret);
}

// The content of a SignedData, read whole: the method layer's result, or nothing with the
// method's outcome already written (a failure, or no content: last error 0 and nothing).
std::optional<api::ContentResult> p7Content(std::string_view method, BSTR signedmsg, VARIANT* ret) {
  // ret is cleared first, so every early return below, including the one for no content, leaves
  // nothing.
  writeNothing(ret);
  auto text = required(signedmsg, ret);
  if (!text) return std::nullopt;
  api::SignedDataRequest request;
  request.p7Base64 = std::move(*text);
  request.method = method.data();
  api::ContentResult result = api::runGetContent(request, true);
  // The last error takes the layer's code on every path past the argument check, so a run with no
  // content leaves 0.
  pluginState().lastError = result.code;
  // A missing content is not a failure. The code already written stands, and the caller writes no
  // result.
  if (result.code < 0 || !result.content) return std::nullopt;
  return result;
}

// A field of one certificate, read by the method layer into the control's buffer of
// bufferSize bytes.
void certField(std::string_view method, api::TextResult (*run)(const api::CertFieldRequest&), Encoding encoding,
               int bufferSize, BSTR cert, VARIANT* ret) {
  writeNothing(ret);
  auto text = required(cert, ret);
  if (!text) return;
  // The layer gets the method's Body line to log its own failures with, and the control's buffer
  // size for this field.
  const api::CertFieldRequest request{std::move(*text), failureLine(method, Failure::Body), bufferSize};
  finishResult(method, encoding, run(request), ret);
}

// What a getter answers for one of the outputs: its text by its recorded length, or nothing.
void writeOutput(const char* text, VARIANT* ret) {
  // A null output and an empty one both give nothing. A failed conversion also gives nothing, and
  // the last error is left as it was.
  const int len = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
  if (len <= 0 || !writeAnsiText(ret, text, len, nullptr)) writeNothing(ret);
}

}  // namespace

void Vyr_GetVersion(VARIANT* ret) {
  // ret is cleared before the allocation, so a failed SysAllocString leaves nothing rather than a
  // BSTR variant that holds null.
  writeNothing(ret);
  BSTR version = SysAllocString(kVersion);
  if (version == nullptr) return;
  ret->vt = VT_BSTR;
  ret->bstrVal = version;
}

// Answers the signature the last signing left in the module state. The getters never change the
// last error.
void Vyr_GetSignData(VARIANT* ret) { writeOutput(pluginState().signData.get(), ret); }

void Vyr_GetSignCert(VARIANT* ret) { writeOutput(pluginState().signCert.get(), ret); }

// The stored last error is negated, so a stored -1001 reads as 1001.
void Vyr_GetLastError(VARIANT* ret) { writeNumber(ret, -pluginState().lastError); }

// Answers the thread's Windows last error as it stands at this call, whichever call set it.
void Vyr_GetCspLastError(VARIANT* ret) { writeNumber(ret, static_cast<int>(GetLastError())); }

// The subject is written as UTF-8 and the serial as ANSI. Each buffer size comes from outputSize
// for the control front end.
void Vyr_GetCertSubject(BSTR cert, VARIANT* ret) {
  certField("Vyr_GetCertSubject", api::runGetCertSubject, Encoding::Utf8,
            api::outputSize("Vyr_GetCertSubject", api::FrontEnd::Control), cert, ret);
}

void Vyr_GetSerialNumber(BSTR cert, VARIANT* ret) {
  certField("Vyr_GetSerialNumber", api::runGetSerialNumber, Encoding::Ansi,
            api::outputSize("Vyr_GetSerialNumber", api::FrontEnd::Control), cert, ret);
}

void Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_GetCertSubjectInfo";
  writeNothing(ret);
  // The certificate is checked before the oid, so a missing certificate sets -1001 and the oid is
  // never read.
  auto certText = required(cert, ret);
  if (!certText) return;
  auto attribute = required(oid, ret);
  if (!attribute) return;
  const api::SubjectAttributeRequest request{std::move(*certText), std::move(*attribute),
                                             failureLine(kMethod, Failure::Body),
                                             api::outputSize(kMethod, api::FrontEnd::Control)};
  finishResult(kMethod, Encoding::Utf8, api::runGetSubjectAttribute(request), ret);
}

void Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetCert";
  writeNothing(ret);
  auto text = required(signedmsg, ret);
  if (!text) return;
  api::SignedDataRequest request;
  request.p7Base64 = std::move(*text);
  request.method = kMethod.data();
  // Unlike the content readers, this request also carries the Body failure line and a buffer size
  // for the signer's certificate.
  request.failureLine = failureLine(kMethod, Failure::Body);
  request.bufferSize = api::outputSize(kMethod, api::FrontEnd::Control);
  finishResult(kMethod, Encoding::Ansi, api::runGetSignerCert(request), ret);
}

void Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetOriData";
  const auto result = p7Content(kMethod, signedmsg, ret);
  if (!result) return;
  // A zero byte in the content ends the string.
  const auto* text = reinterpret_cast<const char*>(result->content->data());
  // The zero search is bounded by the content length. For content "ab\0cd" of length 5, only "ab"
  // (2 bytes) is converted.
  finishText(kMethod, Encoding::Utf8, text, static_cast<int>(::strnlen(text, result->length)), ret);
}

void Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_P7_GetB64OriData";
  const auto result = p7Content(kMethod, signedmsg, ret);
  if (!result) return;
  // Base64 needs four characters for every three bytes, rounded up. A length of 4 gives (4+2)/3*4
  // = 8, and the extra zeroed byte ends the text.
  const size_t capacity = (result->length + 2) / 3 * 4;
  std::vector<char> encoded(capacity + 1, 0);
  const int n = vcore_base64_encode(result->content->data(), static_cast<int>(result->length), encoded.data(),
                                    static_cast<int>(capacity));
  // A negative count is the encoder's code. It is logged with -1010, which also becomes the last
  // error, and ret stays cleared.
  if (n < 0) {
    pluginState().lastError = PTQ_ERR_BASE64_ENCODE;
    logFailure(kMethod, Failure::Encode, n, PTQ_ERR_BASE64_ENCODE);
    return;
  }
  // n, the encoder's count, is the length that is written, not the buffer's capacity.
  finishText(kMethod, Encoding::Ansi, encoded.data(), n, ret);
}

void Vyr_CreatHash(BSTR filename, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_CreatHash";
  writeNothing(ret);
  auto path = required(filename, ret);
  if (!path) return;
  // No algorithm name is given, so runHashFile makes the choice itself. The Ex method below passes
  // the caller's name instead.
  const api::HashFileRequest request{std::move(*path), std::nullopt, failureLine(kMethod, Failure::Body)};
  finishResult(kMethod, Encoding::Ansi, api::runHashFile(request), ret);
}

void Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_CreatHashEx";
  writeNothing(ret);
  auto path = required(filename, ret);
  if (!path) return;
  auto name = required(hashAlg, ret);
  if (!name) return;
  const api::HashFileRequest request{std::move(*path), std::move(*name), failureLine(kMethod, Failure::Body)};
  finishResult(kMethod, Encoding::Ansi, api::runHashFile(request), ret);
}

void Vyr_CreateHashData(Utf8Arg oridata, VARIANT* ret) {
  constexpr std::string_view kMethod = "Vyr_CreateHashData";
  writeNothing(ret);
  int code = 0;
  // The data is read whole as UTF-8 bytes. A failed conversion logs the converter's code with
  // -1009 and returns nothing.
  auto data = utf8Bytes(oridata, &code);
  if (!data) {
    pluginState().lastError = PTQ_ERR_TO_UTF8;
    logFailure(kMethod, Failure::Argument, code, PTQ_ERR_TO_UTF8);
    return;
  }
  // No algorithm name is passed, so the choice is left to runHashData.
  const api::HashDataRequest request{std::move(*data), std::nullopt, failureLine(kMethod, Failure::Body)};
  finishResult(kMethod, Encoding::Ansi, api::runHashData(request), ret);
}

}  // namespace plugin::methods
