// Reset, settings and hash methods.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/method_lines.h"
#include "api/hash_methods.h"
#include "api/info_methods.h"
#include "api/settings_methods.h"
#include "base/byte_writer.h"
#include "methods/handler_args.h"
#include "methods/handlers.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/selection.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

using handler::setResult;

using Reader = api::FieldReader;

// The hash methods leave their digest in hashData as URL-safe Base64.
int writeDigest(const api::TextResult& digest) {
  // hashData is zeroed before it is filled, so a failure leaves it empty with the code in the last
  // error.
  return handler::writeUrlBase64Field(digest, server_state().hashData);
}

// This method hashes the decoded path as it stands, without the code-page conversion.
int parseHashFile(const Reader& in, api::HashFileRequest& out) {
  const auto value = handler::requiredValue(in, "filePath");
  if (!value) return server_state().lastError;
  handler::DecodedText path;
  // The path is decoded as text up to its first zero byte and passed on as UTF-8, skipping the
  // ANSI conversion that decodePath would do.
  if (handler::decodeText(std::string_view(*value), path) != 0) return server_state().lastError;
  out.path = path.text();
  out.failureLine = api::lineOf("Vyr_CreatHash", api::Failure::Body);
  return 0;
}

int parseHashFileEx(const Reader& in, api::HashFileRequest& out) {
  const auto value = handler::requiredValue(in, "filePath");
  // algType is read only when filePath is present, and it is passed on as a hash name as given,
  // not as an index.
  const auto name = value ? handler::requiredValue(in, "algType") : std::nullopt;
  if (!name) return server_state().lastError;
  out.hashName = *name;
  handler::OwnedText path;
  // Unlike Vyr_CreatHash, the path goes through decodePath into the ANSI code page; a failure
  // leaves -1011 or -1008 in the last error.
  if (handler::decodePath(value->c_str(), path) != 0) return server_state().lastError;
  out.path = path.get();
  out.failureLine = api::lineOf("Vyr_CreatHashEx", api::Failure::ServerBody);
  return 0;
}

int parseHashData(const Reader& in, api::HashDataRequest& out) {
  // A view of the request's own value, decoded into bytes with every zero byte kept.
  const auto value = handler::requiredView(in, "oriData");
  if (!value) return server_state().lastError;
  if (handler::decodeBytes(*value, out.data) != 0) return server_state().lastError;
  out.failureLine = api::lineOf("Vyr_CreateHashData", api::Failure::Body);
  return 0;
}

// This call's algorithm only; the setting stays.
int parseHashDataEx(const Reader& in, api::HashDataRequest& out) {
  const auto value = handler::requiredView(in, "oriData");
  const auto index = value ? handler::requiredValue(in, "algType") : std::nullopt;
  if (!index) return server_state().lastError;
  const char* name = handler::hashNameOfIndex(index->c_str());
  // The index is checked before the data is decoded, so a bad index such as "6" or "-1" gives
  // PTQ_ACX_ERR_HASH_ALG without any decoding.
  if (!name) return setResult(PTQ_ACX_ERR_HASH_ALG);
  if (handler::decodeBytes(*value, out.data) != 0) return server_state().lastError;
  out.hashName = name;
  out.failureLine = api::lineOf("Vyr_CreateHashDataEx", api::Failure::ServerBody);
  return 0;
}

// A hash method: its start line, the request read, the digest written, its end line with
// the last error.
template <class Request>
int hashMethod(const api::FieldReader& fields, const char* start, const char* endLine, int (*parse)(const Reader&, Request&),
               api::TextResult (*run)(const Request&)) {
  handler::logStart(start);
  Request request;
  // A parse failure returns the last error without writing the end line.
  if (parse(fields, request) != 0) return server_state().lastError;
  // The code from writeDigest is not kept here; the end line and the result both read it back from
  // the last error.
  writeDigest(run(request));
  // Only requests that have a data member hand their decoded buffer back, so the next large value
  // decodes into room already in memory.
  if constexpr (requires { request.data; }) handler::keepDecodeRoom(request.data);
  ptq_acx_logInfo(endLine, server_state().lastError);
  return server_state().lastError;
}

}  // namespace

namespace {

// The methods that empty the result record first, as a page's reset expects.
void resetResults() { server_state().reset(ServerState::Keep::FilePath); }

// InitEx's name is optional; an empty one counts as none.
api::InitRequest parseInitEx(const Reader& in) { return {handler::optionalValue(in, "algType")}; }

// The index as the page gave it, for the log line, and the hash it names (none when the
// index names nothing).
struct SetAlgTypeArgs {
  // The index text as the page sent it, kept even when it names no hash.
  std::string index;
  // Empty when hashNameOfIndex finds no hash for the index.
  std::optional<api::SetHashRequest> request;
};

std::optional<SetAlgTypeArgs> parseSetAlgType(const Reader& in) {
  // A missing or empty algType leaves -1001 in the last error, and no log line is written.
  auto index = handler::requiredValue(in, "algType");
  if (!index) return std::nullopt;
  SetAlgTypeArgs args{std::move(*index), std::nullopt};
  // The index is read as a number, so "1" gives SHA256 while "9" or "abc9" leave no request.
  if (const char* name = handler::hashNameOfIndex(args.index.c_str())) args.request = api::SetHashRequest{name};
  return args;
}

std::optional<api::SetSignHashRequest> parseSetSignHash(const Reader& in) {
  // The hash name is passed on as given, not read as an index.
  auto name = handler::requiredValue(in, "algType");
  if (!name) return std::nullopt;
  return api::SetSignHashRequest{std::move(*name)};
}

// A reset method: the record emptied, then the core's settings.
int resetMethod(const char* method, const api::InitRequest* init) {
  handler::logStart(method);
  // The record is emptied, keeping the file path, before any core setting changes.
  resetResults();
  // Vyr_Clean passes no init request, so it only empties the record.
  if (init) api::runInit(*init);
  handler::logEnd(method);
  return 0;
}

}  // namespace

int Vyr_Init(const api::FieldReader&) {
  // A default-built request, with no hash name.
  const api::InitRequest request;
  return resetMethod("Vyr_Init", &request);
}

int Vyr_InitEx(const api::FieldReader& fields) {
  const api::InitRequest request = parseInitEx(fields);
  return resetMethod("Vyr_InitEX", &request);
}

int Vyr_Clean(const api::FieldReader&) { return resetMethod("Vyr_Clean", nullptr); }

int Vyr_SetAlgType(const api::FieldReader& fields) {
  handler::logStart("Vyr_SetAlgType");
  const auto args = parseSetAlgType(fields);
  if (!args) return server_state().lastError;
  ptq_acx_logInfo("------------Vyr_SetAlgType algType=%s-------------------\n", handler::forLog(args->index.c_str()).c_str());
  // An index that names no hash is logged above, then ends the call with PTQ_ACX_ERR_HASH_ALG and
  // no end line.
  if (!args->request) return setResult(PTQ_ACX_ERR_HASH_ALG);
  api::runSetHash(*args->request);
  handler::logEnd("Vyr_SetAlgType");
  return setResult(0);
}

int Vyr_SetSignHash(const api::FieldReader& fields) {
  handler::logStart("Vyr_SetSignHash");
  const auto request = parseSetSignHash(fields);
  if (!request) return server_state().lastError;
  ptq_acx_logInfo("------------Vyr_SetSignHash algType=%s-------------------\n",
                  handler::forLog(request->hashName.c_str()).c_str());
  // A negative code is logged with the method's failure line before it becomes the result.
  if (const int rc = api::runSetSignHash(*request); rc < 0) {
    ptq_acx_logError(api::lineOf("Vyr_SetSignHash", api::Failure::Body), rc);
    return setResult(rc);
  }
  handler::logEnd("Vyr_SetSignHash");
  return setResult(0);
}

int Vyr_UnSetLog(const api::FieldReader&) { return setResult(api::runUnsetLog({})); }

// Taking the last error leaves 0 in it, which the answer's "err" then reports.
int Vyr_GetLastError(const api::FieldReader&) {
  const api::LastErrorRequest request;
  // runGetLastError receives the last error itself, which lets taking it leave 0 there.
  const int taken = api::runGetLastError(request, server_state().lastError);
  std::snprintf(server_state().errCode, sizeof server_state().errCode, "%d", taken);
  return 0;
}

// The front end's last error stays as the method before left it.
int Vyr_GetCspLastError(const api::FieldReader&) {
  const api::CspLastErrorRequest request;
  const uint32_t systemError = api::runGetCspLastError(request);
  // The system code is printed as unsigned with %u, and the last error is not touched.
  std::snprintf(server_state().cspErrCode, sizeof server_state().cspErrCode, "%u", systemError);
  return 0;
}

int Vyr_GetUUID(const api::FieldReader&) {
  const api::UuidRequest request;
  // runGetUuid builds the UUID from server_facts, and the record keeps it.
  server_state().uuid = api::runGetUuid(request, server_facts());
  return setResult(0);
}

int Vyr_GetVersion(const api::FieldReader&) {
  const api::VersionRequest request;
  server_state().version = api::runGetVersion(request, server_facts());
  return setResult(0);
}

int Vyr_CreatHash(const api::FieldReader& fields) {
  // The hash methods differ only in their parser, run step and end-line format, which prints the
  // last error.
  return hashMethod(fields, "Vyr_CreatHash", "------------Vyr_CreatHash end  err=%d-------------------\n", parseHashFile,
                    api::runHashFile);
}

int Vyr_CreatHashEx(const api::FieldReader& fields) {
  return hashMethod(fields, "Vyr_CreatHashEx", "------------Vyr_CreatHashEx end err=%d-------------------\n",
                    parseHashFileEx, api::runHashFile);
}

int Vyr_CreateHashData(const api::FieldReader& fields) {
  return hashMethod(fields, "Vyr_CreateHashData", "------------Vyr_CreateHashData end err=%d-------------------\n",
                    parseHashData, api::runHashData);
}

int Vyr_CreateHashDataEx(const api::FieldReader& fields) {
  return hashMethod(fields, "Vyr_CreateHashDataEx",
                    "------------Vyr_CreateHashDataEx end err=%d-------------------\n", parseHashDataEx,
                    api::runHashData);
}
