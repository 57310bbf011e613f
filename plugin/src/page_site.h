// The control's site on the NPAPI road: it names the page from the browser's own window
// object (window.location, then its href), never from anything a page script passes.
#pragma once

#include "platform/com.h"
#include "platform/npapi.h"

namespace plugin::np {

// A new site for the instance's control with one reference for the caller; none when
// memory ran out.
IUnknown* makePageSite(NPP npp);

}  // namespace plugin::np
