#include "api/settings_methods.h"

#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"

namespace api {

namespace {
constexpr const char* kDefaultSignHash = "SHA1";
}  // namespace

void runInit(const InitRequest& request) {
  // setSignHashAlg stores only a name it knows, so an unknown one keeps what a page set before.
  ptq_acx_setSignHashAlg(request.hashName ? request.hashName->c_str() : kDefaultSignHash);
}

void runSetHash(const SetHashRequest& request) {
  ptq_acx_setHashAlg(ptq_acx_hashAlg_name2kid(request.hashName.c_str()));
}

int runSetSignHash(const SetSignHashRequest& request) {
  const int rc = ptq_acx_setSignHashAlg(request.hashName.c_str());
  return rc < 0 ? rc : 0;
}

int runUnsetLog(const UnsetLogRequest&) { return ptq_acx_unsetLog(); }

}  // namespace api
