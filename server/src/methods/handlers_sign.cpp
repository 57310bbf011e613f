// Selection and signing methods: each reads, checks and decodes its arguments into a typed
// request, then runs it on a signing session over the server's record, which takes the
// certificate or signature the run step returns.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "api/method_lines.h"
#include "api/sign_methods.h"
#include "methods/handler_args.h"
#include "methods/handlers.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/server_errors.h"
#include "methods/server_results.h"

namespace {

using api::SelectRequest;
using api::SignMode;
using handler::DecodedText;
using handler::forLog;
using handler::OwnedText;
using handler::setResult;
using Reader = api::FieldReader;

// The match ignores case, so "ALL", "all" and "All" all match.
bool isAll(const std::string& filter) { return strcasecmp(filter.c_str(), "ALL") == 0; }
// The selecting operations take "ALL" as an empty filter, the sign operations as none.
std::string selectionFilter(const std::string& filter) { return isAll(filter) ? "" : filter; }
// nullopt means no filter for the sign run steps, where the select run steps instead get an empty
// text.
std::optional<std::string> signFilter(const std::string& filter) {
  return isAll(filter) ? std::nullopt : std::optional<std::string>(filter);
}

// atoi's reading of a flag: digits after optional blanks and sign, else 0.
long numberOf(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// An empty value stands for an empty text without going through the decoder.
int decodeMaybeEmpty(const std::string& value, DecodedText& out) {
  // An empty value gets a one-byte buffer and length 0 without calling the decoder; a non-empty
  // value is decoded as text.
  if (!value.empty()) return handler::decodeText(std::string_view(value), out);
  out.bytes.reset(static_cast<char*>(vcore_malloc(1)));
  out.length = 0;
  return 0;
}

// Runs a handler body between the method's progress lines.
template <class Body>
int withProgress(const char* method, Body&& body) {
  handler::logStart(method);
  const int rc = body();
  // The end line follows the body whether or not it failed, unlike withProgress in the
  // verification handlers.
  handler::logEnd(method);
  return rc;
}

// The record takes a run step's outputs; the step's code is the method's result.
int writeResult(const api::SelectResult& result) { return server_writeSelection(result); }
// The sign result is moved into the record.
int writeResult(api::SignResult&& result) { return server_writeSignature(std::move(result)); }

// Runs a parsed request on a session over the server's record; its result is the method's.
template <class Request, class Run>
int runParsed(int parsed, const Request& request, Run run) {
  // A parse failure's code is returned as is, and no session is opened. The parsers, or the
  // helpers they call, have already set the last error.
  if (parsed != 0) return parsed;
  api::Session session = server_session();
  // The run step's output goes into the record, and its code becomes both the result and the last
  // error.
  return setResult(writeResult(run(session, request)));
}

int parseSelectByDn(const Reader& in, SelectRequest& out) {
  // oidName and oidval may be empty but must be present, while algType must be non-empty. All
  // three are read before the check, so any missing field sets -1001.
  const auto oidName = handler::presentValue(in, "oidName");
  const auto oidval = handler::presentValue(in, "oidval");
  const auto algType = handler::requiredValue(in, "algType");
  if (!oidName || !oidval || !algType) return PTQ_ERR_BAD_ARG;
  out.algorithm = selectionFilter(*algType);
  DecodedText value;
  // An empty oidval stays empty without going through the decoder; a bad encoding gives -1011.
  if (const int rc = decodeMaybeEmpty(*oidval, value); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByDn oidName=%s,oidValue=%s,algType=%s-------------------\n",
                  forLog(oidName->c_str()).c_str(), forLog(value.text()).c_str(), forLog(out.algorithm->c_str()).c_str());
  out.oidName = *oidName;
  out.value = value.text();
  // A non-empty oidName found as text inside this list, such as "CN" or "OU", selects by DN.
  if (!oidName->empty() && std::strstr("DN CN OU O U C", oidName->c_str())) {
    out.by = SelectRequest::By::Dn;
    out.failureLine = api::lineOf("Vyr_SelectCertByDn", api::Failure::Body);
    return 0;
  }
  // A non-empty oidName not found in the list, such as "L", or an empty name with a non-empty
  // value, is an unknown OID.
  if (!oidName->empty() || value.length > 0) {
    ptq_acx_logError("Vyr_SelectCertByDn [strDN(%s)] failed (%d)", forLog(oidName->c_str()).c_str(), PTQ_ERR_BAD_OID);
    return setResult(PTQ_ERR_BAD_OID);
  }
  // An empty oidName with an empty decoded value selects By::All and uses its own failure line.
  out.by = SelectRequest::By::All;
  out.failureLine = api::lineOf("Vyr_SelectCertByDn", api::Failure::FromAll);
  return 0;
}

int parseSelectBySn(const Reader& in, SelectRequest& out) {
  // The serial is used as the page sent it, without decoding.
  const auto serial = handler::requiredValue(in, "SN");
  const auto algType = handler::requiredValue(in, "algType");
  if (!serial || !algType) return PTQ_ERR_BAD_ARG;
  ptq_acx_logInfo("------------Vyr_SelectCertBySn strHexSn=%s,algType=%s-------------------\n",
                  forLog(serial->c_str()).c_str(), forLog(algType->c_str()).c_str());
  out.by = SelectRequest::By::Serial;
  out.value = *serial;
  out.algorithm = selectionFilter(*algType);
  out.failureLine = api::lineOf("Vyr_SelectCertBySn", api::Failure::Body);
  return 0;
}

int parseSelectByRdn(const Reader& in, SelectRequest& out) {
  // Unlike Vyr_SelectCertByDn, every field here must be present and non-empty.
  const auto oidName = handler::requiredValue(in, "oidName");
  const auto oidval = handler::requiredValue(in, "oidval");
  const auto algType = handler::requiredValue(in, "algType");
  if (!oidName || !oidval || !algType) return PTQ_ERR_BAD_ARG;
  out.algorithm = selectionFilter(*algType);
  DecodedText value;
  if (const int rc = handler::decodeText(std::string_view(*oidval), value); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByRdn oidName=%s,oidval=%s,algType=%s-------------------\n",
                  forLog(oidName->c_str()).c_str(), forLog(value.text()).c_str(), forLog(out.algorithm->c_str()).c_str());
  out.by = SelectRequest::By::Attribute;
  out.oidName = *oidName;
  out.value = value.text();
  out.failureLine = api::lineOf("Vyr_SelectCertByRdn", api::Failure::ServerBody);
  return 0;
}

int parseSelectByProvider(const Reader& in, SelectRequest& out) {
  const auto provName = handler::requiredValue(in, "provName");
  if (!provName) return PTQ_ERR_BAD_ARG;
  DecodedText name;
  // The provider name arrives as URL-safe Base64 and is decoded as text up to its first zero byte.
  if (const int rc = handler::decodeText(std::string_view(*provName), name); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByCspProvider provName=%s-------------------\n",
                  forLog(name.text()).c_str());
  out.by = SelectRequest::By::Provider;
  out.value = name.text();
  out.failureLine = api::lineOf("Vyr_SelectCertByCspProvider", api::Failure::Body);
  return 0;
}

int parseSign(const Reader& in, api::SignRequest& out) {
  const auto algType = handler::requiredValue(in, "algType");
  // Both fields are read before the check, so each missing one sets -1001.
  const auto oriData = handler::requiredView(in, "oriData");
  if (!algType || !oriData) return PTQ_ERR_BAD_ARG;
  // The data is decoded into the request's byte vector with zero bytes kept; a bad encoding gives
  // -1011.
  if (const int rc = handler::decodeBytes(*oriData, out.data); rc != 0) return rc;
  out.algorithm = signFilter(*algType);
  out.mode = SignMode::Raw;
  out.failureLine = api::lineOf("Vyr_Sign", api::Failure::Body);
  return 0;
}

int parseP7Sign(const Reader& in, api::SignRequest& out) {
  const auto isDetached = handler::requiredValue(in, "isDetached");
  const auto oriData = handler::requiredView(in, "oriData");
  const auto algType = handler::requiredValue(in, "algType");
  if (!isDetached || !oriData || !algType) return PTQ_ERR_BAD_ARG;
  if (const int rc = handler::decodeBytes(*oriData, out.data); rc != 0) return rc;
  out.algorithm = signFilter(*algType);
  // Only the exact text "1" means detached; any other text means attached.
  out.mode = *isDetached == "1" ? SignMode::Detached : SignMode::Attached;
  out.failureLine = api::lineOf("Vyr_P7_Sign", api::Failure::Body);
  return 0;
}

// The file path of filePath (URL-safe Base64 of UTF-8), in the ANSI code page.
int parsePath(const Reader& in, std::string& out) {
  const auto value = handler::requiredValue(in, "filePath");
  OwnedText path;
  // A missing filePath passes null, which decodeText turns into -1001.
  if (const int rc = handler::decodePath(value ? value->c_str() : nullptr, path); rc != 0) return rc;
  out = path.get();
  return 0;
}

int parseSignFile(const Reader& in, SignMode mode, const char* failureLine, api::SignFileRequest& out) {
  // The mode and failure line are set even when the path then fails.
  out.mode = mode;
  out.failureLine = failureLine;
  return parsePath(in, out.path);
}

int parseP7SignFile(const Reader& in, api::SignFileRequest& out) {
  const auto isDetached = handler::requiredValue(in, "isDetached");
  // Both fields are checked before any decoding; parsePath reads filePath again.
  if (!handler::requiredValue(in, "filePath") || !isDetached) return setResult(PTQ_ERR_BAD_ARG);
  // isDetached is read as a number: "2" or " 1" mean detached, while "0" or "abc" mean attached.
  return parseSignFile(in, numberOf(*isDetached) != 0 ? SignMode::Detached : SignMode::Attached,
                       api::lineOf("Vyr_P7_FileSign", api::Failure::Body), out);
}

// withAlgType: the field algType names the hash for this call.
int parseSignFileHash(const Reader& in, bool withAlgType, SignMode mode, const char* failureLine,
                      api::SignFileHashRequest& out) {
  if (const int rc = parsePath(in, out.path); rc != 0) return rc;
  // An empty algType counts as none, as optionalValue returns nullopt for it.
  if (withAlgType) out.hashName = handler::optionalValue(in, "algType");
  out.mode = mode;
  out.failureLine = failureLine;
  return 0;
}

// The digest's Base64 text from oriData, with the hash of the index algType. indexFirst:
// the index is checked before oriData is decoded.
int parseSignHash(const Reader& in, SignMode mode, bool indexFirst, const char* failureLine,
                  api::SignHashRequest& out) {
  const auto index = handler::requiredValue(in, "algType");
  const auto oriData = handler::requiredValue(in, "oriData");
  if (!index || !oriData) return PTQ_ERR_BAD_ARG;
  const char* hashName = handler::hashNameOfIndex(index->c_str());
  // With indexFirst, a bad index ends the call before oriData is decoded. Without it, a bad index
  // and a bad oriData give -1011 rather than PTQ_ACX_ERR_HASH_ALG.
  if (indexFirst && !hashName) return setResult(PTQ_ACX_ERR_HASH_ALG);
  DecodedText digestText;
  if (const int rc = handler::decodeText(std::string_view(*oriData), digestText); rc != 0) return rc;
  if (!hashName) return setResult(PTQ_ACX_ERR_HASH_ALG);
  out.digestBase64 = digestText.text();
  // The hash name becomes the value that ptq_acx_hashAlg_name2kid returns for it.
  out.hashAlg = ptq_acx_hashAlg_name2kid(hashName);
  // SN and provName are optional; empty values count as absent.
  out.serial = handler::optionalValue(in, "SN");
  out.provider = handler::optionalValue(in, "provName");
  out.mode = mode;
  out.failureLine = failureLine;
  return 0;
}

int selectWith(const api::FieldReader& fields, int (*parse)(const Reader&, SelectRequest&)) {
  SelectRequest request;
  return runParsed(parse(fields, request), request, api::runSelect);
}

int signWith(const api::FieldReader& fields, int (*parse)(const Reader&, api::SignRequest&)) {
  api::SignRequest request;
  const int rc = runParsed(parse(fields, request), request, api::runSign);
  // The decoded buffer is handed back after the run, whether it succeeded or failed, so the next
  // large value reuses its room.
  handler::keepDecodeRoom(request.data);
  return rc;
}

int signFile(const api::FieldReader& fields, SignMode mode, const char* failureLine) {
  api::SignFileRequest request;
  return runParsed(parseSignFile(fields, mode, failureLine, request), request, api::runSignFile);
}

int signFileHash(const api::FieldReader& fields, bool withAlgType, SignMode mode, const char* failureLine) {
  api::SignFileHashRequest request;
  return runParsed(parseSignFileHash(fields, withAlgType, mode, failureLine, request), request,
                   api::runSignFileHash);
}

int signSuppliedHash(const api::FieldReader& fields, SignMode mode, bool indexFirst, const char* failureLine) {
  api::SignHashRequest request;
  return runParsed(parseSignHash(fields, mode, indexFirst, failureLine, request), request,
                   api::runSignHash);
}

}  // namespace

int Vyr_SelectCertByDn(const api::FieldReader& fields) {
  return withProgress("Vyr_SelectCertByDn", [&] { return selectWith(fields, parseSelectByDn); });
}

int Vyr_SelectCertBySn(const api::FieldReader& fields) {
  return withProgress("Vyr_SelectCertBySn", [&] { return selectWith(fields, parseSelectBySn); });
}

int Vyr_SelectCertByRdn(const api::FieldReader& fields) {
  return withProgress("Vyr_SelectCertByRdn", [&] { return selectWith(fields, parseSelectByRdn); });
}

int Vyr_SelectCertByCspProvider(const api::FieldReader& fields) {
  // This method writes a begin line instead of logStart's start line, and its end line follows
  // even a failure.
  ptq_acx_logInfo("------------Vyr_SelectCertByCspProvider begin-------------------\n");
  const int rc = selectWith(fields, parseSelectByProvider);
  handler::logEnd("Vyr_SelectCertByCspProvider");
  return rc;
}

int Vyr_Sign(const api::FieldReader& fields) {
  handler::logStart("Vyr_Sign");
  const int rc = signWith(fields, parseSign);
  // The end line shows the last error and is written even when the call failed.
  ptq_acx_logInfo("------------Vyr_Sign end err=%d-------------------\n", server_state().lastError);
  return rc;
}

int Vyr_P7_Sign(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_Sign", [&] { return signWith(fields, parseP7Sign); });
}

int Vyr_FileSign(const api::FieldReader& fields) {
  return withProgress("Vyr_FileSign", [&] {
    return signFile(fields, SignMode::Raw, api::lineOf("Vyr_FileSign", api::Failure::Body));
  });
}

int Vyr_FileHashSign(const api::FieldReader& fields) {
  return withProgress("Vyr_FileHashSign", [&] {
    return signFileHash(fields, false, SignMode::Raw,
                        api::lineOf("Vyr_FileHashSign", api::Failure::Body));
  });
}

int Vyr_FileHashSignEx(const api::FieldReader& fields) {
  return withProgress("Vyr_FileHashSignEx", [&] {
    return signFileHash(fields, true, SignMode::Raw,
                        api::lineOf("Vyr_FileHashSignEx", api::Failure::Body));
  });
}

int Vyr_P7_FileSign(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_FileSign", [&] {
    api::SignFileRequest request;
    // This uses its own parser, which checks isDetached and filePath before decoding the path.
    return runParsed(parseP7SignFile(fields, request), request, api::runSignFile);
  });
}

int Vyr_P7_FileHashSign(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_FileHashSign", [&] {
    return signFileHash(fields, false, SignMode::Attached,
                        api::lineOf("Vyr_P7_FileHashSign", api::Failure::Body));
  });
}

int Vyr_P7_FileHashSignEx(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_FileHashSignEx", [&] {
    return signFileHash(fields, true, SignMode::Attached,
                        api::lineOf("Vyr_P7_FileHashSignEx", api::Failure::ServerBody));
  });
}

int Vyr_Sign_Hash(const api::FieldReader& fields) {
  return withProgress("Vyr_Sign_Hash", [&] {
    // Raw signing checks the index before decoding; the PKCS#7 form below decodes oriData first.
    return signSuppliedHash(fields, SignMode::Raw, true,
                            api::lineOf("Vyr_Sign_Hash", api::Failure::ServerBody));
  });
}

int Vyr_P7_Sign_Hash(const api::FieldReader& fields) {
  return withProgress("Vyr_P7_Sign_Hash", [&] {
    return signSuppliedHash(fields, SignMode::Detached, false,
                            api::lineOf("Vyr_P7_Sign_Hash", api::Failure::Body));
  });
}
