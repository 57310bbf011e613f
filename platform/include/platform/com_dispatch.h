// Late-bound and early-bound calls of a dual interface from one table of its methods.
//
// Every method of such an interface returns HRESULT and takes its parameters (BSTR or
// LONG), then a VARIANT* for its result. A row names the method, its DISPID, its vtable
// slot and its parameter kinds; the same row serves GetIDsOfNames, Invoke and a C-style
// call through the slot, so a name, a DISPID and a slot can never disagree.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/com.h"

namespace platform::com {

enum class ParamKind : uint8_t { None, Bstr, Long };

constexpr size_t kMaxParams = 4;

struct MethodRow {
  std::u16string_view name;
  DISPID id;
  int slot;
  std::array<ParamKind, kMaxParams> params;
  size_t paramCount() const;
};

using MethodTable = std::span<const MethodRow>;

// The row of a name, matched without regard to case (ASCII letters), or null.
const MethodRow* findMethod(MethodTable table, std::u16string_view name);
const MethodRow* findMethod(MethodTable table, DISPID id);

// IDispatch::GetIDsOfNames over the table: ids[0] for names[0]; named arguments are not
// supported, so every further name answers DISPID_UNKNOWN. DISP_E_UNKNOWNNAME when any
// name is unknown.
HRESULT getIdsOfNames(MethodTable table, LPOLESTR* names, UINT count, DISPID* ids);

// IDispatch::Invoke over the table: converts each argument to its parameter's kind (the
// rules of toLong/toBstr) and calls the method through its vtable slot of self. Answers
// DISP_E_MEMBERNOTFOUND (unknown DISPID or not a method call), DISP_E_NONAMEDARGS,
// DISP_E_BADPARAMCOUNT, or DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW with *argError the
// index into rgvarg of the refused argument. A null result collects and frees the method's.
HRESULT invoke(MethodTable table, IDispatch* self, DISPID id, WORD flags, const DISPPARAMS* params,
               VARIANT* result, UINT* argError);

// One argument of a C-style call: its kind must match the row's.
struct SlotArg {
  ParamKind kind = ParamKind::None;
  BSTR text = nullptr;
  LONG number = 0;
};
// The call through row.slot of self's vtable, with exactly the row's parameters.
// E_INVALIDARG when args do not match the row's kinds.
HRESULT callSlot(IDispatch* self, const MethodRow& row, std::span<const SlotArg> args, VARIANT* result);

}  // namespace platform::com
