/*
 * Sends each handle kind to its own SKF close function and logs a failure with the object's name
 * and the token's code. Nothing is returned, so a failed close never stops the caller.
 */
#include "vutil/skf_handles.h"

#include "morv/vcore_diag.h"

namespace vutil::skf {

void closeHandle(const vutil_skf_funcs& funcs, HandleKind kind, HANDLE handle, const char* name,
                 CloseContext context) {
  if (handle == nullptr) return;
  // During a search the log line ends in ", continue" because the walk moves on to the next
  // object.
  const char* suffix = context == CloseContext::Search ? ", continue" : "";
  ULONG rv = SAR_OK;
  switch (kind) {
    case HandleKind::Device:
      rv = funcs.SKF_DisConnectDev(handle);
      if (rv != SAR_OK) VCORE_LOG("skf_disConnectDev %s failed %8x%s", name, rv, suffix);
      return;
    case HandleKind::Application:
      rv = funcs.SKF_CloseApplication(handle);
      if (rv != SAR_OK) VCORE_LOG("skf_closeApplication %s failed %8x%s", name, rv, suffix);
      return;
    case HandleKind::Container:
      rv = funcs.SKF_CloseContainer(handle);
      if (rv != SAR_OK) VCORE_LOG("skf_closeContainer %s failed %8x%s", name, rv, suffix);
      return;
    case HandleKind::Hash:
      // This entry point is optional; without it the hash handle is not closed here.
      if (funcs.SKF_CloseHandle == nullptr) return;
      rv = funcs.SKF_CloseHandle(handle);
      if (rv != SAR_OK) VCORE_LOG("skf_closeHandle %s failed %8x%s", name, rv, suffix);
      return;
  }
}

}  // namespace vutil::skf
