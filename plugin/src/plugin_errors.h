// Result codes that only the plug-in answers, from the front ends' table.
#pragma once

#include "api/front_end_errors.h"

namespace plugin {

// The control's page is not on the installation's allow-list of page origins (or the host
// named no page): nothing runs.
inline constexpr int kRefusedPage = PTQ_ERR_PAGE_REFUSED;
// A selecting or signing call arrived while another one was still running (a page script
// calling back from under an open chooser or PIN dialog): nothing changes.
inline constexpr int kRefusedNested = PTQ_ERR_NESTED_CALL;

}  // namespace plugin
