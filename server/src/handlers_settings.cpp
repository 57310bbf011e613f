// Reset, settings and hash methods.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/hash_methods.h"
#include "base/byte_writer.h"
#include "handler_args.h"
#include "handlers.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "selection.h"
#include "server_errors.h"
#include "server_form.h"
#include "server_results.h"

namespace {

using handler::setResult;

constexpr const char* kDefaultHash = "SHA1";

using handler::MapFields;
using Reader = api::FieldReader;

// The hash methods leave their digest in hashData as URL-safe Base64 (zeroed first, so a
// failure leaves it empty).
int writeDigest(const api::TextResult& digest) {
  char (&field)[sizeof ServerState::hashData] = server_state().hashData;
  std::memset(field, 0, sizeof field);
  if (digest.code < 0) return setResult(digest.code);
  if (!base::setTextField(field, digest.text)) return setResult(PTQ_ERR_FIELD_TOO_LONG);
  Base64StdToUrl(field);
  return setResult(0);
}


// This method hashes the decoded path as it stands, without the code-page conversion.
int parseHashFile(const Reader& in, api::HashFileRequest& out) {
  const auto value = handler::requiredValue(in, "filePath");
  if (!value) return server_state().lastError;
  handler::DecodedText path;
  if (handler::decodeText(std::string_view(*value), path) != 0) return server_state().lastError;
  out.path = path.text();
  out.failureLine = "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)";
  return 0;
}

int parseHashFileEx(const Reader& in, api::HashFileRequest& out) {
  const auto value = handler::requiredValue(in, "filePath");
  const auto name = value ? handler::requiredValue(in, "algType") : std::nullopt;
  if (!name) return server_state().lastError;
  out.hashName = *name;
  handler::OwnedText path;
  if (handler::decodePath(value->c_str(), path) != 0) return server_state().lastError;
  out.path = path.get();
  out.failureLine = "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)";
  return 0;
}

int parseHashData(const Reader& in, api::HashDataRequest& out) {
  const auto value = handler::requiredValue(in, "oriData");
  if (!value) return server_state().lastError;
  if (handler::decodeBytes(*value, out.data) != 0) return server_state().lastError;
  out.failureLine = "Vyr_CreateHashData ptq_acx_hash failed %d (%d)";
  return 0;
}

// This call's algorithm only; the setting stays.
int parseHashDataEx(const Reader& in, api::HashDataRequest& out) {
  const auto value = handler::requiredValue(in, "oriData");
  const auto index = value ? handler::requiredValue(in, "algType") : std::nullopt;
  if (!index) return server_state().lastError;
  const char* name = handler::hashNameOfIndex(index->c_str());
  if (!name) return setResult(PTQ_ACX_ERR_HASH_ALG);
  if (handler::decodeBytes(*value, out.data) != 0) return server_state().lastError;
  out.hashName = name;
  out.failureLine = "Vyr_CreateHashData ptq_acx_hash failed %d (%d)";
  return 0;
}

// A hash method: its start line, the request read, the digest written, its end line with
// the last error.
template <class Request>
int hashMethod(vcore_map* fields, const char* start, const char* endLine, int (*parse)(const Reader&, Request&),
               api::TextResult (*run)(const Request&)) {
  handler::logStart(start);
  Request request;
  if (parse(MapFields(fields), request) != 0) return server_state().lastError;
  writeDigest(run(request));
  ptq_acx_logInfo(endLine, server_state().lastError);
  return server_state().lastError;
}

}  // namespace

int Vyr_Init(vcore_map*) {
  handler::logStart("Vyr_Init");
  server_state().reset(ServerState::Keep::FilePath);
  ptq_acx_setSignHashAlg(kDefaultHash);
  handler::logEnd("Vyr_Init");
  return 0;
}

int Vyr_InitEx(vcore_map* fields) {
  handler::logStart("Vyr_InitEX");
  server_state().reset(ServerState::Keep::FilePath);
  ptq_acx_setSignHashAlg(kDefaultHash);
  // An unknown name leaves the setting just made.
  if (const char* name = handler::optionalKey(fields, "algType")) ptq_acx_setSignHashAlg(name);
  handler::logEnd("Vyr_InitEX");
  return 0;
}

int Vyr_Clean(vcore_map*) {
  handler::logStart("Vyr_Clean");
  server_state().reset(ServerState::Keep::FilePath);
  handler::logEnd("Vyr_Clean");
  return 0;
}

int Vyr_SetAlgType(vcore_map* fields) {
  handler::logStart("Vyr_SetAlgType");
  const char* index = handler::requiredKey(fields, "algType");
  if (!index) return server_state().lastError;
  ptq_acx_logInfo("------------Vyr_SetAlgType algType=%s-------------------\n", handler::forLog(index).c_str());
  const char* name = handler::hashNameOfIndex(index);
  if (!name) return setResult(PTQ_ACX_ERR_HASH_ALG);
  ptq_acx_setHashAlg(ptq_acx_hashAlg_name2kid(name));
  handler::logEnd("Vyr_SetAlgType");
  return setResult(0);
}

int Vyr_SetSignHash(vcore_map* fields) {
  handler::logStart("Vyr_SetSignHash");
  const char* name = handler::requiredKey(fields, "algType");
  if (!name) return server_state().lastError;
  ptq_acx_logInfo("------------Vyr_SetSignHash algType=%s-------------------\n", handler::forLog(name).c_str());
  if (const int rc = ptq_acx_setSignHashAlg(name); rc < 0) {
    ptq_acx_logError("Vyr_SetSignHash ptq_acx_setSignHashAlg failed %d", rc);
    return setResult(rc);
  }
  handler::logEnd("Vyr_SetSignHash");
  return setResult(0);
}

int Vyr_CreatHash(vcore_map* fields) {
  return hashMethod(fields, "Vyr_CreatHash", "------------Vyr_CreatHash end  err=%d-------------------\n", parseHashFile,
                    api::runHashFile);
}

int Vyr_CreatHashEx(vcore_map* fields) {
  return hashMethod(fields, "Vyr_CreatHashEx", "------------Vyr_CreatHashEx end err=%d-------------------\n",
                    parseHashFileEx, api::runHashFile);
}

int Vyr_CreateHashData(vcore_map* fields) {
  return hashMethod(fields, "Vyr_CreateHashData", "------------Vyr_CreateHashData end err=%d-------------------\n",
                    parseHashData, api::runHashData);
}

int Vyr_CreateHashDataEx(vcore_map* fields) {
  return hashMethod(fields, "Vyr_CreateHashDataEx",
                    "------------Vyr_CreateHashDataEx end err=%d-------------------\n", parseHashDataEx,
                    api::runHashData);
}
