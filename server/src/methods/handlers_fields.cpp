// Verification, certificate and PKCS#7 fields, log, provider list and server information.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/method_lines.h"
#include "api/cert_methods.h"
#include "api/provider_methods.h"
#include "base/byte_writer.h"
#include "base/owners.h"
#include "api/log_place.h"
#include "methods/handler_args.h"
#include "methods/handlers.h"
#include "install_data.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_log.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_def.h"
#include "morv/vopl_pkcs12.h"
#include "morv/vopl_x509.h"
#include "morv/vwcyt_csp.h"
#include "platform/commdlg.h"
#include "platform/data_folder.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_verify.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

using handler::setResult;

using handler::DecodedText;
using handler::OwnedText;

// A certData or p7Data value as the standard Base64 text the core decodes itself.
std::string standardBase64(const char* value) {
  // A copy is rewritten in place, so the request's own value stays in the URL-safe alphabet.
  std::string text(value);
  Base64UrlToStd(text.data());
  return text;
}

// 0 when the text fits the field; otherwise PTQ_ERR_FIELD_TOO_LONG, which setResult also leaves in
// the last error.
template <size_t N>
int fillField(char (&field)[N], std::string_view text) {
  return base::setTextField(field, text) ? 0 : setResult(PTQ_ERR_FIELD_TOO_LONG);
}

// The URL-safe Base64 of text into a fixed result field (zeroed first).
template <size_t N>
int encodeIntoField(char (&field)[N], const char* text) {
  // The field is zeroed before encoding, so a failed encode leaves it empty instead of holding an
  // older result.
  std::memset(field, 0, N);
  const OwnedText encoded(Base64UrlEncode(text));
  // A null encoding returns the last error as it stands, with nothing written to the field.
  if (!encoded) return server_state().lastError;
  return fillField(field, encoded.get());
}

// Narrows a length to int for decoder calls that take an int length.
int length(const std::string& text) { return static_cast<int>(text.size()); }

}  // namespace

namespace {

using Reader = api::FieldReader;

// Runs a method body between its progress lines; a failure ends it without the end line.
template <class Body>
int withProgress(const char* method, Body&& body) {
  // The end line is written only when the body returns 0, so a start line with no end line in the
  // log marks a failed call.
  handler::logStart(method);
  const int rc = body();
  if (rc != 0) return rc;
  handler::logEnd(method);
  return rc;
}

// The certificate of certData as standard Base64, to be read into bufferSize bytes.
int parseCert(const Reader& in, const char* failureLine, int bufferSize, api::CertFieldRequest& out) {
  // When certData is missing or empty, requiredValue has already put -1001 in the last error, and
  // that code is returned.
  const auto cert = handler::requiredValue(in, "certData");
  if (!cert) return server_state().lastError;
  out.certBase64 = standardBase64(cert->c_str());
  out.failureLine = failureLine;
  out.bufferSize = bufferSize;
  return 0;
}

int parseSubjectAttribute(const Reader& in, api::SubjectAttributeRequest& out) {
  const auto cert = handler::requiredValue(in, "certData");
  // rdnName is read only when certData is present. If either is missing, rdnName ends up nullopt
  // and the last error holds -1001.
  const auto rdnName = cert ? handler::requiredValue(in, "rdnName") : std::nullopt;
  if (!rdnName) return server_state().lastError;
  out.certBase64 = standardBase64(cert->c_str());
  out.attribute = *rdnName;
  out.failureLine = api::lineOf("Vyr_GetCertSubjectInfo", api::Failure::Body);
  out.bufferSize = api::outputSize("Vyr_GetCertSubjectInfo", api::FrontEnd::Server);
  return 0;
}

// No bufferSize is set here; Vyr_P7_GetCert sets it after parsing.
int parseSignedData(const Reader& in, const char* method, const char* failureLine, api::SignedDataRequest& out) {
  const auto p7 = handler::requiredValue(in, "p7Data");
  if (!p7) return server_state().lastError;
  out.p7Base64 = standardBase64(p7->c_str());
  out.method = method;
  out.failureLine = failureLine;
  return 0;
}


int parseVerify(const Reader& in, api::VerifyRequest& out) {
  const auto cert = handler::requiredValue(in, "certData");
  // Each field is read only when the one before it is present, so the first missing field ends the
  // chain. The single check on sig then covers all three fields.
  const auto ori = cert ? handler::requiredView(in, "oriData") : std::nullopt;
  const auto sig = ori ? handler::requiredValue(in, "signData") : std::nullopt;
  if (!sig) return server_state().lastError;
  // oriData is decoded from the request's own view into the request's byte vector, with zero bytes
  // kept. A bad encoding leaves -1011 in the last error.
  if (handler::decodeBytes(*ori, out.data) != 0) return server_state().lastError;
  out.certBase64 = standardBase64(cert->c_str());
  const std::string sigText = standardBase64(sig->c_str());
  // Room for the signature: every 4 Base64 characters decode to at most 3 bytes, plus one byte.
  // For example, 88 characters give 67 bytes; the vector is then cut to the decoded length.
  out.signature.assign(sigText.size() / 4 * 3 + 1, 0);
  const int sigLen = vcore_base64_decode(sigText.c_str(), length(sigText), out.signature.data(),
                                         static_cast<int>(out.signature.size()));
  // A negative decoder result is stored in the last error and returned as the method's code.
  if (sigLen < 0) return setResult(sigLen);
  out.signature.resize(static_cast<size_t>(sigLen));
  return 0;
}

int parseVerifySignedData(const Reader& in, api::SignedDataVerifyRequest& out) {
  const auto detached = handler::requiredValue(in, "isDetached");
  // The same chain as parseVerify: isDetached, then oriData, then p7Data, each read only when the
  // one before is present.
  const auto ori = detached ? handler::requiredView(in, "oriData") : std::nullopt;
  const auto p7 = ori ? handler::requiredValue(in, "p7Data") : std::nullopt;
  if (!p7) return server_state().lastError;
  if (handler::decodeBytes(*ori, out.data) != 0) return server_state().lastError;
  out.p7Base64 = standardBase64(p7->c_str());
  // Only the exact text "1" means detached; "01", " 1" or "true" all count as attached.
  out.detached = *detached == "1";
  return 0;
}

// A text result, URL-safe Base64 encoded into a fixed result field.
template <size_t N>
int writeEncoded(const api::TextResult& result, char (&field)[N]) {
  // A failing run step's code goes straight to the result, and the field is left as it was.
  if (result.code < 0) return setResult(result.code);
  if (encodeIntoField(field, result.text.c_str()) != 0) return server_state().lastError;
  return setResult(0);
}

// A SignedData's content, URL-safe Base64 encoded as text up to its first zero byte, into
// an owned result text.
int writeContent(const api::ContentResult& result, char*& out) {
  if (result.code < 0) return setResult(result.code);
  // Having no content still counts as success, and out keeps whatever text it held before.
  if (!result.content) return setResult(0);
  // The previous text is freed before the new encoding replaces it. A null encoding leaves out
  // null and returns the last error as it stands.
  vcore_free(out);
  out = Base64UrlEncode(reinterpret_cast<const char*>(result.content->data()));
  return out ? setResult(0) : server_state().lastError;
}

int contentMethod(const api::FieldReader& fields, const char* method, char*& out, bool emptyIsSuccess) {
  return withProgress(method, [&] {
    api::SignedDataRequest request;
    // These content methods pass no failure line to parseSignedData.
    if (parseSignedData(fields, method, nullptr, request) != 0) return server_state().lastError;
    return writeContent(api::runGetContent(request, emptyIsSuccess), out);
  });
}

}  // namespace

int Vyr_Verify(const api::FieldReader& fields) {
  return withProgress("Vyr_Verify", [&] {
    api::VerifyRequest request;
    if (const int rc = parseVerify(fields, request); rc != 0) return rc;
    // The code runVerify returns becomes both the method's result and the last error.
    return setResult(api::runVerify(request));
  });
}

int Vyr_P7_Verify(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_Verify", [&] {
    api::SignedDataVerifyRequest request;
    if (const int rc = parseVerifySignedData(fields, request); rc != 0) return rc;
    return setResult(api::runVerifySignedData(request));
  });
}

int Vyr_GetCertSubject(const api::FieldReader& fields) {
  return withProgress("Vyr_GetCertSubject", [&] {
    api::CertFieldRequest request;
    if (parseCert(fields, api::lineOf("Vyr_GetCertSubject", api::Failure::Body),
                  api::outputSize("Vyr_GetCertSubject", api::FrontEnd::Server), request) != 0)
      return server_state().lastError;
    // The subject goes into certDn as URL-safe Base64; a failing run step's code is returned
    // unchanged.
    return writeEncoded(api::runGetCertSubject(request), server_state().certDn);
  });
}

int Vyr_GetSerialNumber(const api::FieldReader& fields) {
  return withProgress("Vyr_GetSerialNumber", [&] {
    api::CertFieldRequest request;
    if (parseCert(fields, api::lineOf("Vyr_GetSerialNumber", api::Failure::Body),
                  api::outputSize("Vyr_GetSerialNumber", api::FrontEnd::Server), request) != 0)
      return server_state().lastError;
    return writeEncoded(api::runGetSerialNumber(request), server_state().certSn);
  });
}

int Vyr_GetCertSubjectInfo(const api::FieldReader& fields) {
  return withProgress("Vyr_GetCertSubjectInfo", [&] {
    api::SubjectAttributeRequest request;
    if (parseSubjectAttribute(fields, request) != 0) return server_state().lastError;
    // certRdn is emptied before the run, so a failing run step leaves no earlier attribute in it.
    std::memset(server_state().certRdn, 0, sizeof server_state().certRdn);
    return writeEncoded(api::runGetSubjectAttribute(request), server_state().certRdn);
  });
}

// The signer certificate is read into a buffer of its field's size, so what the core hands
// back always fits the field.
static_assert(sizeof ServerState::certData == api::outputSize("Vyr_P7_GetCert", api::FrontEnd::Server));

int Vyr_P7_GetCert(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_GetCert", [&] {
    api::SignedDataRequest request;
    if (parseSignedData(fields, "Vyr_P7_GetCert", api::lineOf("Vyr_P7_GetCert", api::Failure::Body),
                        request) != 0)
      return server_state().lastError;
    // The buffer size equals the size of certData, as the static_assert above checks, so the
    // signer certificate always fits the field.
    request.bufferSize = api::outputSize("Vyr_P7_GetCert", api::FrontEnd::Server);
    return handler::writeUrlBase64Field(api::runGetSignerCert(request), server_state().certData);
  });
}

int Vyr_P7_GetOriData(const api::FieldReader& fields) {
  // emptyIsSuccess is false here and true for Vyr_P7_GetB64OriData; each method writes to its own
  // owned result text.
  return contentMethod(fields, "Vyr_P7_GetOriData", server_state().p7OriData, false);
}

int Vyr_P7_GetB64OriData(const api::FieldReader& fields) {
  return contentMethod(fields, "Vyr_P7_GetB64OriData", server_state().p7B64OriData, true);
}

namespace {

// The log file a page names: a plain file name, already in the ANSI code page, and the
// size at which it rotates.
struct SetLogRequest {
  // Owned and later freed with vcore_free, since vcore_utf8ToAcp allocated it.
  OwnedText acpName;
  // The rotation size: logSizeInKiB applied to fileSize read as a decimal number.
  int sizeKiB = 0;
};

int parseSetLog(const Reader& in, SetLogRequest& out) {
  // fileSize is read only when filePath is present; either one missing leaves -1001 in the last
  // error.
  const auto value = handler::requiredValue(in, "filePath");
  const auto fileSize = value ? handler::requiredValue(in, "fileSize") : std::nullopt;
  if (!fileSize) return server_state().lastError;
  DecodedText name;
  // The name arrives as URL-safe Base64 of UTF-8 and is checked as UTF-8 text before any code-page
  // conversion.
  if (handler::decodeText(std::string_view(*value), name) != 0) return server_state().lastError;
  // A page names only a plain log file inside the log folder.
  if (!api::isPlainLogName(name.text())) return setResult(PTQ_ACX_ERR_LOG_CREATE);
  char* acp = nullptr;
  // A failing conversion and a null output both become -1008; acp is freed in either case.
  if (vcore_utf8ToAcp(name.text(), 0, &acp) < 0 || !acp) {
    vcore_free(acp);
    return setResult(PTQ_ERR_PATH_CONVERT);
  }
  out.acpName.reset(acp);
  // strtoll reads the leading digits, so "1024" gives 1024 and "abc" gives 0. logSizeInKiB then
  // turns that number into the rotation size.
  out.sizeKiB = api::logSizeInKiB(std::strtoll(fileSize->c_str(), nullptr, 10));
  return 0;
}

int runSetLog(const SetLogRequest& request) {
  // confinedLogPath places the plain name inside the log folder; when it yields no path, the
  // result is the log-create error.
  const auto path = api::confinedLogPath(request.acpName.get());
  if (!path) return PTQ_ACX_ERR_LOG_CREATE;
  return ptq_acx_setLog(path->c_str(), request.sizeKiB);
}

}  // namespace

int Vyr_SetLog(const api::FieldReader& fields) {
  // The last error starts at 0 for this call; a parse failure then overwrites it.
  server_state().lastError = 0;
  SetLogRequest request;
  if (parseSetLog(fields, request) != 0) return server_state().lastError;
  return setResult(runSetLog(request));
}

int Vyr_ListCSP(const api::FieldReader&) {
  handler::logStart("Vyr_ListCSP");
  // The previous list is freed and nulled first, so a failing run leaves no list rather than an
  // older one.
  vcore_free(server_state().cspList);
  server_state().cspList = nullptr;
  const api::TextResult list = api::runListProviders({});
  if (list.code < 0) return setResult(list.code);
  server_state().cspList = Base64UrlEncode(list.text.c_str());
  // A null encoding returns the last error as it stands, without writing the end line.
  if (!server_state().cspList) return server_state().lastError;
  handler::logEnd("Vyr_ListCSP");
  return setResult(0);
}

namespace {

CredentialPtr openServerCredential() {
  // vopl_def_init runs before the install data is read and opened as a credential.
  vopl_def_init();
  return openCredential(readInstallData());
}

// The server certificate's validity, or a negative code.
struct ValidityResult {
  int code = 0;
  struct tm notBefore {};
  struct tm notAfter {};
};

ValidityResult runGetServerValidity() {
  ValidityResult result;
  const CredentialPtr store = openServerCredential();
  // Having no credential gives the server-credential error; a failed validity read gives the
  // certificate-data error.
  if (!store) result.code = PTQ_ERR_SERVER_CRED;
  else if (vopl_x509cert_getValidity(&result.notBefore, store->pCert, &result.notAfter) < 0)
    result.code = PTQ_ACX_ERR_CERT_DATA;
  return result;
}

// The file the user chose in the open dialog, with "/" between its folders, or a negative code.
api::TextResult runChooseFile() {
  // Pairs of display text and pattern, each ended by a zero character, with a second zero ending
  // the list: all files first, then text files.
  static constexpr WCHAR kFilters[] = u"All(*.*)\0*.*\0Text(*.txt)\0*.TXT\0";
  // Room for the chosen path in wide characters, zeroed so the dialog opens with no file name
  // filled in.
  WCHAR chosen[520] = {};
  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.lpstrFilter = kFilters;
  request.nFilterIndex = 1;
  request.lpstrFile = chosen;
  // nMaxFile counts characters, not bytes.
  request.nMaxFile = std::size(chosen);
  // The dialog accepts only an existing file in an existing folder.
  request.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  // A cancelled dialog and a failed dialog both give the file-dialog error.
  if (!GetOpenFileNameW(&request)) return {PTQ_ERR_FILE_DIALOG, {}};
  char* utf8 = nullptr;
  // The dialog's UTF-16 path is converted to UTF-8; a failure or a null output gives -1008, and
  // utf8 is freed either way.
  if (vcore_unicodeToUtf8(chosen, 0, &utf8) < 0 || !utf8) {
    vcore_free(utf8);
    return {PTQ_ERR_PATH_CONVERT, {}};
  }
  const OwnedText owned(utf8);
  api::TextResult path{0, owned.get()};
  // Backslashes become slashes, so C:\docs\a.txt becomes C:/docs/a.txt.
  std::replace(path.text.begin(), path.text.end(), '\\', '/');
  return path;
}

}  // namespace

// Neither method takes an argument.
int Vyr_GetServerValidDate(const api::FieldReader&) {
  // The last error is cleared first; on success the method returns 0 without calling setResult, so
  // the 0 written here is what stays.
  server_state().lastError = 0;
  const ValidityResult validity = runGetServerValidity();
  if (validity.code < 0) return setResult(validity.code);
  // FormatTmText writes both dates into their result fields.
  FormatTmText(&validity.notBefore, server_state().validFrom);
  FormatTmText(&validity.notAfter, server_state().validTo);
  return 0;
}

int Vyr_GetFilePath(const api::FieldReader&) {
  handler::logStart("Vyr_GetFilePath");
  const api::TextResult path = runChooseFile();
  if (path.code < 0) return setResult(path.code);
  // A path too long for filePath gives -1057, and no end line is written.
  if (fillField(server_state().filePath, path.text) != 0) return server_state().lastError;
  handler::logEnd("Vyr_GetFilePath");
  return setResult(0);
}
