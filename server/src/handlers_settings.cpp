// Reset, settings and hash methods.
#include <cstddef>
#include <cstring>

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

template <size_t N>
void zero(char (&field)[N]) {
  std::memset(field, 0, N);
}

// Everything a page may have left behind, except the hash setting and g_filePath.
void resetState() {
  g_lastError = 0;
  server_releaseSelection();
  server_freeRequestResults();
  zero(g_signCert);
  g_signCertLen = 0;
  zero(g_certDn);
  zero(g_certSn);
  zero(g_certRdn);
  zero(g_hashData);
  zero(g_certData);
  zero(g_validFrom);
  zero(g_validTo);
}

// The hash methods leave their digest in g_hashData as URL-safe Base64.
int finishHash(int rc, const char* failureLine) {
  if (rc < 0) {
    ptq_acx_logError(failureLine, rc, rc);
    return setResult(rc);
  }
  Base64StdToUrl(g_hashData);
  return setResult(0);
}

int hashFile(int kid, const char* path) {
  std::memset(g_hashData, 0, sizeof g_hashData);
  const int rc = ptq_acx_hash_file(kid, path, 1, reinterpret_cast<unsigned char*>(g_hashData),
                                   static_cast<int>(sizeof g_hashData) - 1);
  return finishHash(rc, "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)");
}

int hashData(int kid, const handler::DecodedText& data) {
  std::memset(g_hashData, 0, sizeof g_hashData);
  const int rc = ptq_acx_hash(kid, reinterpret_cast<const unsigned char*>(data.text()), static_cast<int>(data.length), 1,
                              reinterpret_cast<unsigned char*>(g_hashData), static_cast<int>(sizeof g_hashData) - 1);
  return finishHash(rc, "Vyr_CreateHashData ptq_acx_hash failed %d (%d)");
}

}  // namespace

int Vyr_Init(vcore_map*) {
  handler::logStart("Vyr_Init");
  resetState();
  ptq_acx_setSignHashAlg(kDefaultHash);
  handler::logEnd("Vyr_Init");
  return 0;
}

int Vyr_InitEx(vcore_map* fields) {
  handler::logStart("Vyr_InitEX");
  resetState();
  ptq_acx_setSignHashAlg(kDefaultHash);
  // An unknown name leaves the setting just made.
  if (const char* name = handler::optionalKey(fields, "algType")) ptq_acx_setSignHashAlg(name);
  handler::logEnd("Vyr_InitEX");
  return 0;
}

int Vyr_Clean(vcore_map*) {
  handler::logStart("Vyr_Clean");
  resetState();
  handler::logEnd("Vyr_Clean");
  return 0;
}

int Vyr_SetAlgType(vcore_map* fields) {
  handler::logStart("Vyr_SetAlgType");
  const char* index = handler::requiredKey(fields, "algType");
  if (!index) return g_lastError;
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
  if (!name) return g_lastError;
  ptq_acx_logInfo("------------Vyr_SetSignHash algType=%s-------------------\n", handler::forLog(name).c_str());
  if (const int rc = ptq_acx_setSignHashAlg(name); rc < 0) {
    ptq_acx_logError("Vyr_SetSignHash ptq_acx_setSignHashAlg failed %d", rc);
    return setResult(rc);
  }
  handler::logEnd("Vyr_SetSignHash");
  return setResult(0);
}

int Vyr_CreatHash(vcore_map* fields) {
  handler::logStart("Vyr_CreatHash");
  const char* value = handler::requiredKey(fields, "filePath");
  if (!value) return g_lastError;
  // This method hashes the decoded path as it stands, without the code-page conversion.
  handler::DecodedText path;
  if (handler::decodeText(value, path) != 0) return g_lastError;
  hashFile(ptq_acx_getSignHashAlg(), path.text());
  ptq_acx_logInfo("------------Vyr_CreatHash end  err=%d-------------------\n", g_lastError);
  return g_lastError;
}

int Vyr_CreatHashEx(vcore_map* fields) {
  handler::logStart("Vyr_CreatHashEx");
  const char* value = handler::requiredKey(fields, "filePath");
  const char* name = value ? handler::requiredKey(fields, "algType") : nullptr;
  if (!name) return g_lastError;
  const int named = ptq_acx_hashAlg_name2kid(name);
  const int kid = named > 0 ? named : ptq_acx_getSignHashAlg();
  handler::OwnedText path;
  if (handler::decodePath(value, path) != 0) return g_lastError;
  hashFile(kid, path.get());
  ptq_acx_logInfo("------------Vyr_CreatHashEx end err=%d-------------------\n", g_lastError);
  return g_lastError;
}

int Vyr_CreateHashData(vcore_map* fields) {
  handler::logStart("Vyr_CreateHashData");
  const char* value = handler::requiredKey(fields, "oriData");
  if (!value) return g_lastError;
  handler::DecodedText data;
  if (handler::decodeText(value, data) != 0) return g_lastError;
  hashData(ptq_acx_getSignHashAlg(), data);
  ptq_acx_logInfo("------------Vyr_CreateHashData end err=%d-------------------\n", g_lastError);
  return g_lastError;
}

int Vyr_CreateHashDataEx(vcore_map* fields) {
  handler::logStart("Vyr_CreateHashDataEx");
  const char* value = handler::requiredKey(fields, "oriData");
  const char* index = value ? handler::requiredKey(fields, "algType") : nullptr;
  if (!index) return g_lastError;
  const char* name = handler::hashNameOfIndex(index);
  if (!name) return setResult(PTQ_ACX_ERR_HASH_ALG);
  handler::DecodedText data;
  if (handler::decodeText(value, data) != 0) return g_lastError;
  // This call's algorithm only; the setting stays.
  hashData(ptq_acx_hashAlg_name2kid(name), data);
  ptq_acx_logInfo("------------Vyr_CreateHashDataEx end err=%d-------------------\n", g_lastError);
  return g_lastError;
}
