// The COM road of a page: the control's IDispatch bound to a global of the page's scripts as
// a browser's script engine exposes an ActiveX control. A property read asks GetIDsOfNames
// (names match without regard to case, as IDispatch does) and gives a method for a known
// name, undefined for any other; a call goes to Invoke (DISPATCH_METHOD | DISPATCH_PROPERTYGET)
// with the arguments converted as the engine converts them:
//   number    VT_I4 when integral and within 32 bits, else VT_R8 (NaN and infinities too)
//   string    VT_BSTR (UTF-16; what does not decode becomes U+FFFD)
//   boolean   VT_BOOL;  null  VT_NULL;  undefined  VT_EMPTY
//   object    refused before the call with "Type mismatch" (no script object is an IDispatch)
// and the result back: VT_EMPTY undefined, VT_NULL null, integers and reals numbers, VT_BOOL
// a boolean, VT_BSTR a string (a null BSTR the empty one). A failed Invoke becomes a
// JavaScript exception naming the member, the engine's text for the HRESULT and its value.
// The control sets no EXCEPINFO (the platform does not declare its fields), so the HRESULT
// is all a failure carries.
#pragma once

#include <string>
#include <string_view>

#include "page.h"
#include "platform/com.h"

namespace plugin_host {

// Makes the control a global of the page's scripts. Every script value that refers to it
// holds its own reference, released when the engine collects the value or the page closes.
void bindDispatch(Page& page, const std::string& name, IDispatch* control);

// The exception text of a failed Invoke of member; argument is the 1-based position (in call
// order) of the argument the control refused, 0 when none was named.
std::string invokeFailure(std::string_view member, HRESULT hr, unsigned argument);

}  // namespace plugin_host
