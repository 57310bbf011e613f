// An entry's token session: closed (no handle) or open (device, application and container
// all open). Opening walks the steps in order and closes everything again when one fails,
// so no other state lasts beyond a call.
#include <openssl/crypto.h>

#include <cstring>

#include "morv/vcore_diag.h"
#include "morv/vcore_mem.h"
#include "vutil/skf_handles.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using vutil::skf::CloseContext;
using vutil::skf::HandleKind;

// A name must be non-empty and terminated inside its field, so it is never read past the field or
// cut short.
bool isNamed(const char (&field)[kVutilSkfNameSize]) {
  const size_t length = strnlen(field, sizeof field);
  return length > 0 && length < sizeof field;
}

// Counts as open only with all three handles set; anything less is treated as half-open.
bool isOpen(const vutil_skf_entry& entry) {
  return entry.hDev != nullptr && entry.hApp != nullptr && entry.hCon != nullptr;
}

// On failure the handle is reset to null, so closeHandles never passes the token a value the
// failed call may have left.
int connectDevice(const vutil_skf_funcs& funcs, vutil_skf_entry& entry) {
  const ULONG rv = funcs.SKF_ConnectDev(entry.devName, &entry.hDev);
  if (rv == SAR_OK) return 0;
  entry.hDev = nullptr;
  VCORE_LOG("skf_connectDev %s failed %8x", entry.devName, rv);
  return VUTIL_ERR_SKF_CONNECT_DEV;
}

int openApplication(const vutil_skf_funcs& funcs, vutil_skf_entry& entry) {
  const ULONG rv = funcs.SKF_OpenApplication(entry.hDev, entry.appName, &entry.hApp);
  if (rv == SAR_OK) return 0;
  entry.hApp = nullptr;
  VCORE_LOG("skf_openApplication %s failed %8x", entry.appName, rv);
  return VUTIL_ERR_SKF_OPEN_APP;
}

int openContainer(const vutil_skf_funcs& funcs, vutil_skf_entry& entry) {
  const ULONG rv = funcs.SKF_OpenContainer(entry.hApp, entry.conName, &entry.hCon);
  if (rv == SAR_OK) return 0;
  entry.hCon = nullptr;
  VCORE_LOG("skf_openContainer %s failed %8x, continue", entry.conName, rv);
  return VUTIL_ERR_SKF_OPEN_CONTAINER;
}

using OpenStep = int (*)(const vutil_skf_funcs&, vutil_skf_entry&);
// The order is required: each step opens its handle from the one before, device, then application,
// then container.
constexpr OpenStep kOpenSteps[] = {connectDevice, openApplication, openContainer};

// Innermost first; every handle ends null whatever the token answers.
void closeHandles(const vutil_skf_funcs& funcs, vutil_skf_entry& entry) {
  vutil::skf::closeHandle(funcs, HandleKind::Container, entry.hCon, entry.conName, CloseContext::Entry);
  entry.hCon = nullptr;
  vutil::skf::closeHandle(funcs, HandleKind::Application, entry.hApp, entry.appName, CloseContext::Entry);
  entry.hApp = nullptr;
  vutil::skf::closeHandle(funcs, HandleKind::Device, entry.hDev, entry.devName, CloseContext::Entry);
  entry.hDev = nullptr;
}

}  // namespace

// An entry passes with a positive module id, a certificate length from 1 to kVutilSkfCertSize,
// three usable names, and an RSA or ECC container type; the type is checked last and has its own
// error code.
int vutil_skf_entry_check(const vutil_skf_entry* entry) {
  if (entry == nullptr || entry->moduleId <= 0 || entry->certLen <= 0 || entry->certLen > kVutilSkfCertSize ||
      !isNamed(entry->devName) || !isNamed(entry->appName) || !isNamed(entry->conName)) {
    return VUTIL_ERR_SKF_ENTRY;
  }
  if (entry->conType != static_cast<int>(SKF_CONTAINER_RSA) && entry->conType != static_cast<int>(SKF_CONTAINER_ECC))
    return VUTIL_ERR_SKF_CONTAINER_TYPE;
  return 0;
}

// Returns 0 at once for an entry that is already fully open. Any other entry first has its handles
// closed, so opening always starts from the device, and a failing step closes everything again.
int vutil_skf_entry_open(vutil_skf_entry* entry) {
  if (const int rc = vutil_skf_entry_check(entry)) return rc;
  if (isOpen(*entry)) return 0;
  const vutil_skf_module* module = vutil_skf_module_findById(entry->moduleId);
  if (module == nullptr) return VUTIL_ERR_SKF_MODULE_ID;
  closeHandles(module->funcs, *entry);  // a half-open entry starts again from the device
  for (OpenStep step : kOpenSteps) {
    if (const int rc = step(module->funcs, *entry)) {
      closeHandles(module->funcs, *entry);
      return rc;
    }
  }
  return 0;
}

int vutil_skf_entry_close(vutil_skf_entry* entry) {
  if (const int rc = vutil_skf_entry_check(entry)) return rc;
  const vutil_skf_module* module = vutil_skf_module_findById(entry->moduleId);
  // The handles are dropped without any close call, since the module's functions are no longer
  // available through the list.
  if (module == nullptr) {
    // The handles belonged to a module that is gone; none of them can be used again.
    entry->hCon = entry->hApp = entry->hDev = nullptr;
    return VUTIL_ERR_SKF_MODULE_ID;
  }
  closeHandles(module->funcs, *entry);
  return 0;
}

// A positive refCount means other holders remain: one is dropped and the entry stays. Otherwise
// the entry is closed, ignoring any error such as a module already unloaded, its PIN wiped, and
// its memory freed.
void vutil_skf_entry_free(void* block) {
  auto* entry = static_cast<vutil_skf_entry*>(block);
  if (entry == nullptr) return;
  if (entry->refCount > 0) {
    --entry->refCount;
    return;
  }
  (void)vutil_skf_entry_close(entry);
  OPENSSL_cleanse(entry->pin, sizeof entry->pin);
  vcore_free(entry);
}
