/*
 * Exposes a COM IDispatch control to Duktape scripts through a proxy. bindDispatch builds a target
 * object that holds its own heap-allocated Control, then wraps it in a proxy. The get trap
 * resolves a name to a DISPID with GetIDsOfNames and returns a fresh native function that carries
 * its own Control, the DISPID and the member name in hidden symbols. Calling that function
 * converts the script arguments to Variants, invokes by id, and pushes either the converted result
 * or an Error built by invokeFailure. Each holder's finalizer deletes its Control exactly once,
 * and the set trap refuses every write.
 */
#include "com_road.h"

#include <duktape.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "com_host.h"
#include "platform/unicode.h"
#include "script_binding.h"
#include "script_text.h"

namespace plugin_host {
namespace {

// Hidden symbols cannot be reached from ECMAScript, so scripts cannot read or forge the control
// pointer, the id or the name.
constexpr const char* kControlKey = DUK_HIDDEN_SYMBOL("comcontrol");
constexpr const char* kDispidKey = DUK_HIDDEN_SYMBOL("comdispid");
constexpr const char* kMemberKey = DUK_HIDDEN_SYMBOL("commember");

// Invoke as a script engine calls a method it read as a property.
constexpr WORD kCallFlags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
// The same locale is passed to every GetIDsOfNames lookup.
constexpr LCID kEnglish = 0x0409;

// invokeFailure scans this table linearly, and any HRESULT not listed falls back to "Automation
// error".
struct FailureText {
  HRESULT hr;
  const char* text;
};
// The texts a browser's script engine gives these results.
constexpr FailureText kFailureTexts[] = {
    {DISP_E_UNKNOWNNAME, "Object doesn't support this property or method"},
    {DISP_E_MEMBERNOTFOUND, "Object doesn't support this property or method"},
    {DISP_E_TYPEMISMATCH, "Type mismatch"},
    {DISP_E_OVERFLOW, "Overflow"},
    {DISP_E_BADPARAMCOUNT, "Wrong number of arguments or invalid property assignment"},
    {DISP_E_NONAMEDARGS, "Object doesn't support named arguments"},
    {DISP_E_PARAMNOTFOUND, "Argument not optional"},
    {E_OUTOFMEMORY, "Out of memory"},
};

// Returns null when the property is absent or a finalizer has already cleared it, and leaves the
// stack as it found it.
testing_com::Control* hiddenControl(duk_context* ctx, duk_idx_t index) {
  duk_get_prop_string(ctx, index, kControlKey);
  auto* control = static_cast<testing_com::Control*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return control;
}

// ---- arguments ----------------------------------------------------------------------------------

testing_com::Variant numberVariant(double d) {
  // For example, 7.0 becomes VT_I4 7, while 7.5, 3e9 (above INT32_MAX) and NaN (not finite) all
  // stay VT_R8.
  if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX)
    return testing_com::Variant::number(static_cast<LONG>(d));
  return testing_com::Variant::real(d);
}

testing_com::Variant textVariant(duk_context* ctx, duk_idx_t index) {
  duk_size_t length = 0;
  // Reading with an explicit length keeps embedded zero bytes in the converted text.
  const char* raw = duk_get_lstring(ctx, index, &length);
  return testing_com::Variant::utf8(scriptToUtf8(std::string_view(raw, length)));
}

// The argument at index as a VARIANT; false for a value no VARIANT of ours can carry.
bool toVariant(duk_context* ctx, duk_idx_t index, std::vector<testing_com::Variant>& out) {
  // Objects, functions, buffers and pointers reach the default case; the caller turns that into a
  // type mismatch naming the argument.
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_UNDEFINED:
      out.push_back(testing_com::Variant::empty());
      return true;
    case DUK_TYPE_NULL:
      out.push_back(testing_com::Variant::null());
      return true;
    case DUK_TYPE_BOOLEAN:
      out.push_back(testing_com::Variant::boolean(duk_get_boolean(ctx, index) != 0));
      return true;
    case DUK_TYPE_NUMBER:
      out.push_back(numberVariant(duk_get_number(ctx, index)));
      return true;
    case DUK_TYPE_STRING:
      out.push_back(textVariant(ctx, index));
      return true;
    default:
      return false;
  }
}

// ---- results ------------------------------------------------------------------------------------

void pushResult(duk_context* ctx, const VARIANT& v) {
  switch (v.vt) {
    case VT_NULL:
      duk_push_null(ctx);
      return;
    case VT_I2:
      duk_push_int(ctx, v.iVal);
      return;
    case VT_I4:
      duk_push_int(ctx, v.lVal);
      return;
    case VT_UI4:
      duk_push_uint(ctx, v.ulVal);
      return;
    case VT_R4:
      duk_push_number(ctx, v.fltVal);
      return;
    case VT_R8:
      duk_push_number(ctx, v.dblVal);
      return;
    case VT_BOOL:
      duk_push_boolean(ctx, v.boolVal != VARIANT_FALSE);
      return;
    case VT_BSTR: {
      // A null BSTR becomes the empty script string rather than undefined.
      const std::u16string_view wide =
          v.bstrVal != nullptr ? std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string_view();
      const std::string text = utf8ToScript(platform::unicode::utf16ToUtf8(wide));
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    default:  // VT_EMPTY, and a type no script engine maps
      duk_push_undefined(ctx);
      return;
  }
}

// ---- the wrappers -------------------------------------------------------------------------------

bool invokeMember(duk_context* ctx) {
  // The script arguments occupy indices 0 to argc-1, and this must be read before anything is
  // pushed.
  const duk_idx_t argc = duk_get_top(ctx);
  duk_push_current_function(ctx);
  testing_com::Control* control = hiddenControl(ctx, -1);
  duk_get_prop_string(ctx, -1, kDispidKey);
  const auto id = static_cast<DISPID>(duk_get_int(ctx, -1));
  duk_get_prop_string(ctx, -2, kMemberKey);
  const std::string member = duk_get_string(ctx, -1) != nullptr ? duk_get_string(ctx, -1) : "";
  // Pops the function, the DISPID and the member name that were pushed above.
  duk_pop_3(ctx);
  if (control == nullptr) {
    pushError(ctx, invokeFailure(member, E_UNEXPECTED, 0));
    return false;
  }
  std::vector<testing_com::Variant> args;
  for (duk_idx_t i = 0; i < argc; ++i) {
    if (!toVariant(ctx, i, args)) {
      // The reported position is 1-based, so the first argument reports as 1.
      pushError(ctx, invokeFailure(member, DISP_E_TYPEMISMATCH, static_cast<unsigned>(i) + 1));
      return false;
    }
  }
  const testing_com::CallResult result = control->invokeId(id, args, kCallFlags);
  if (FAILED(result.hr)) {
    // argError counts from the last argument. With three arguments, argError 0 names argument 3
    // and argError 2 names argument 1, while a value at or beyond the count names no argument (0).
    const bool named = result.argError < args.size();
    pushError(ctx, invokeFailure(member, result.hr,
                                 named ? static_cast<unsigned>(args.size() - result.argError) : 0));
    return false;
  }
  pushResult(ctx, result.ret.value());
  return true;
}
VELMO_DUK_BINDING(callMember, invokeMember)

duk_ret_t finalizeHolder(duk_context* ctx) {
  // Duktape calls a finalizer with the object at index 0, which is why it is registered with two
  // arguments.
  testing_com::Control* control = hiddenControl(ctx, 0);
  if (control == nullptr) return 0;
  // Clearing the pointer before the delete makes any later finalizer run on this object find null
  // and return.
  duk_push_pointer(ctx, nullptr);
  duk_put_prop_string(ctx, 0, kControlKey);
  delete control;  // its reference
  return 0;
}

// The script value on top of the stack takes its own reference to the control.
void holdInTop(duk_context* ctx, IDispatch* dispatch) {
  // Every holder, whether the proxy target or a member function, takes its own reference, so each
  // one can be collected independently of the others.
  dispatch->AddRef();
  duk_push_pointer(ctx, new testing_com::Control(dispatch));
  duk_put_prop_string(ctx, -2, kControlKey);
  duk_push_c_function(ctx, finalizeHolder, 2);
  duk_set_finalizer(ctx, -2);
}

// The member's DISPID, or none for a symbol or a name the control does not know.
bool memberId(duk_context* ctx, IDispatch* dispatch, duk_idx_t key, DISPID& id, std::string& name) {
  // Duktape symbols are strings internally, so both checks are needed to reject them.
  if (!duk_is_string(ctx, key) || duk_is_symbol(ctx, key)) return false;
  duk_size_t length = 0;
  const char* raw = duk_get_lstring(ctx, key, &length);
  name = scriptToUtf8(std::string_view(raw, length));
  std::u16string wide = platform::unicode::utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  // Exactly one name is looked up; an unknown name makes this return false instead of a DISPID.
  return SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, names, 1, kEnglish, &id));
}

// get(target, key, receiver)
bool readMember(duk_context* ctx) {
  testing_com::Control* control = hiddenControl(ctx, 0);
  DISPID id = DISPID_UNKNOWN;
  std::string name;
  if (control == nullptr || !memberId(ctx, control->dispatch(), 1, id, name)) {
    duk_push_undefined(ctx);
    return true;
  }
  // Each read creates a new function, so two reads of the same member give distinct function
  // values.
  duk_push_c_function(ctx, callMember, DUK_VARARGS);
  holdInTop(ctx, control->dispatch());
  duk_push_int(ctx, id);
  duk_put_prop_string(ctx, -2, kDispidKey);
  duk_push_lstring(ctx, name.data(), name.size());
  duk_put_prop_string(ctx, -2, kMemberKey);
  return true;
}
VELMO_DUK_BINDING(getTrap, readMember)

// has(target, key)
bool hasMember(duk_context* ctx) {
  testing_com::Control* control = hiddenControl(ctx, 0);
  DISPID id = DISPID_UNKNOWN;
  std::string name;
  // Reports a member as present exactly when the get trap would return a function for it.
  duk_push_boolean(ctx, control != nullptr && memberId(ctx, control->dispatch(), 1, id, name));
  return true;
}
VELMO_DUK_BINDING(hasTrap, hasMember)

// set(target, key, value, receiver): the control has no properties to write.
duk_ret_t setTrap(duk_context* ctx) {
  // Returning false makes assignment fail; under the ECMAScript proxy rules, strict-mode code then
  // receives a TypeError.
  duk_push_false(ctx);
  return 1;
}

}  // namespace

void bindDispatch(Page& page, const std::string& name, IDispatch* control) {
  duk_context* ctx = page.engine();
  // A missing control binds the global to null, not to a proxy.
  if (control == nullptr) {
    duk_push_null(ctx);
    duk_put_global_lstring(ctx, name.data(), name.size());
    return;
  }
  duk_push_object(ctx);  // the target carries the control and its reference
  holdInTop(ctx, control);
  // There is no ownKeys trap, because IDispatch offers no name list here.
  pushProxy(ctx, {getTrap, hasTrap, setTrap, nullptr});
  duk_put_global_lstring(ctx, name.data(), name.size());
}

std::string invokeFailure(std::string_view member, HRESULT hr, unsigned argument) {
  const char* text = "Automation error";
  for (const FailureText& f : kFailureTexts)
    if (f.hr == hr) text = f.text;
  char code[16];
  // The cast prints failing HRESULTs as eight uppercase hex digits; "0x", eight digits and the
  // terminator fit in 16 bytes.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string message = std::string(member) + ": " + text + " (" + code + ")";
  // The message has the form "foo: Type mismatch (0x…), argument 2", and the argument suffix is
  // omitted when argument is 0.
  if (argument != 0) message += ", argument " + std::to_string(argument);
  return message;
}

}  // namespace plugin_host
