// The settings, reset, log, provider list and data-type methods.
#include <string>

#include "api/front_end_errors.h"
#include "api/log_place.h"
#include "arg_readers.h"
#include "base/byte_writer.h"
#include "base/owners.h"
#include "control_methods.h"
#include "method_support.h"
#include "morv/vcore_array.h"
#include "morv/vwcyt_csp.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "result_writer.h"

namespace plugin::methods {
namespace {

constexpr char kDefaultHash[] = "SHA1";
constexpr size_t kProviderListSize = 4096;

}  // namespace

void Vyr_SetAlgType(LONG algtype, VARIANT* ret) {
  logSetUp();
  const char* name = hashNameOfIndex(algtype);
  if (name == nullptr) return writeNumber(ret, PTQ_ACX_ERR_HASH_ALG);
  ptq_acx_setSignHashAlg(name);
  writeNumber(ret, 0);
}

void Vyr_SetSignHash(BSTR algname, VARIANT* ret) {
  const std::string name = ansiOrEmpty(algname);
  if (name.empty()) {
    pluginState().lastError = PTQ_ERR_BAD_ARG;
    return writeNumber(ret, 0);
  }
  const int rc = ptq_acx_setSignHashAlg(name.c_str());
  if (rc < 0) logFailure("Vyr_SetSignHash", Failure::Body, rc, rc);
  pluginState().lastError = rc < 0 ? rc : 0;
  writeNumber(ret, rc);
}

void Vyr_Init(VARIANT* ret) {
  logSetUp();
  pluginState().reset();
  ptq_acx_setSignHashAlg(kDefaultHash);
  writeNumber(ret, 0);
}

void Vyr_InitEx(BSTR signHashAlg, LONG, VARIANT* ret) {
  const std::string name = ansiOrEmpty(signHashAlg);
  logSetUp();
  pluginState().reset();
  // A name the core does not know leaves the algorithm as it was.
  ptq_acx_setSignHashAlg(name.empty() ? kDefaultHash : name.c_str());
  writeNumber(ret, 0);
}

void Vyr_Clean(VARIANT* ret) {
  pluginState().reset();
  writeNumber(ret, 0);
}

// Confined as the server confines it: a bare file name in the log folder, else -3009 and
// no file; the size in MiB is counted in 64 bits.
void Vyr_SetLog(BSTR filename, LONG filesize_m, VARIANT* ret) {
  const std::string name = ansiOrEmpty(filename);
  if (name.empty()) {
    pluginState().lastError = PTQ_ERR_BAD_ARG;
    return writeNumber(ret, 0);
  }
  const auto path = api::confinedLogPath(name);
  if (!path) return writeNumber(ret, PTQ_ACX_ERR_LOG_CREATE);
  writeNumber(ret, ptq_acx_setLog(path->c_str(), api::logSizeInKiB(filesize_m), 0));
}

// Each name with "\r\n" after it, as long as the whole name and its line end fit.
void Vyr_ListCSP(VARIANT* ret) {
  writeNothing(ret);
  vcore_strarray* names = nullptr;
  const int count = vwcyt_csp_enumProviders(&names);
  const base::COwned<vcore_strarray, vcore_strarray_free> owner(names);
  std::string list;
  for (int i = 0; i < count; ++i) {
    const char* name = vcore_array_get(names, i);
    if (name == nullptr) continue;
    const std::string line = std::string(name) + "\r\n";
    if (list.size() + line.size() > kProviderListSize - 1) break;
    list += line;
  }
  if (list.empty()) return;
  writeAnsiText(ret, list.c_str(), static_cast<int>(list.size()), nullptr);
}

void Vyr_Set_oriData_Type(LONG type, VARIANT* ret) {
  pluginState().oriDataType = type == 1 ? 1 : 0;
  pluginState().lastError = 0;
  writeNumber(ret, 0);
}

}  // namespace plugin::methods
