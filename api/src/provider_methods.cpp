/*
 * Lists the system's CSP names into a 4096-byte field, each name followed by "$". The name array
 * is freed when the method ends. A list the field cannot hold gives -1057 and no text.
 */
#include "api/provider_methods.h"

#include "api/front_end_errors.h"
#include "base/byte_writer.h"
#include "base/owners.h"
#include "morv/vcore_array.h"
#include "morv/vwcyt_csp.h"

namespace api {

TextResult runListProviders(const ListProvidersRequest&) {
  char list[4096] = {};
  base::TextField text(list);
  vcore_strarray* names = nullptr;
  const int count = vwcyt_csp_enumProviders(&names);
  const base::COwned<vcore_strarray, vcore_strarray_free> owner(names);
  for (int i = 0; i < count; ++i) {
    // Null entries of the name array are skipped.
    if (const char* name = vcore_array_get(names, i)) {
      text.text(name);
      text.text("$");
    }
  }
  if (!text.finish()) return {PTQ_ERR_FIELD_TOO_LONG, {}};
  return {0, list};
}

}  // namespace api
