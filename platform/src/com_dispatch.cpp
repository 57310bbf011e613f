/*
 * Dispatches IDispatch calls against a fixed table of MethodRow entries, each naming a member, its
 * DISPID, its vtable slot and up to kMaxParams parameter kinds. getIdsOfNames maps a name to a
 * DISPID. invoke finds the row by DISPID, checks the flags and argument count, and converts every
 * VARIANT to its row's kind through ConvertedArgs. callSlot then checks the kinds once more and
 * calls the object's vtable entry directly, with a function type that callWith builds at compile
 * time from those kinds. BSTRs made during conversion live until invoke returns, so they outlast
 * the call.
 */
#include "platform/com_dispatch.h"

#include <vector>

namespace platform::com {
namespace {

// Only ASCII a–z are folded to upper case; every other unit, non-ASCII letters included, must
// match exactly.
char16_t foldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

// A null name becomes an empty view, which matches only a row whose name is empty; the scan stops
// at 1024 units even without a terminator.
std::u16string_view nameView(LPCOLESTR name) {
  if (name == nullptr) return {};
  size_t n = 0;
  while (name[n] != 0 && n < 1024) ++n;
  return {name, n};
}

// The method in the slot, seen as a plain function with the object first (the Itanium
// C++ ABI's layout of a virtual call without a destructor in the vtable).
template <class... Args>
HRESULT callThrough(IDispatch* self, int slot, VARIANT* result, Args... args) {
  using Fn = HRESULT (*)(IDispatch*, Args..., VARIANT*);
  // The object's first word is read as its vtable pointer. slot indexes that table directly, so it
  // must name an entry the object really has; nothing here checks it.
  void** vtable = *reinterpret_cast<void***>(self);
  // The result pointer is passed last, after the arguments, in Fn's parameter order: a row with
  // kinds (Bstr, Long) is called as fn(self, text, number, result).
  return reinterpret_cast<Fn>(vtable[slot])(self, args..., result);
}

// Picks the parameter types one argument at a time, so that every kind pattern up to
// kMaxParams is called with exactly its own function type.
template <class... Done>
HRESULT callWith(IDispatch* self, int slot, std::span<const SlotArg> rest, VARIANT* result, Done... done) {
  // Once every argument is consumed, Done... holds exactly the field types picked so far, one per
  // argument in order.
  if (rest.empty()) return callThrough<Done...>(self, slot, result, done...);
  // The if constexpr stops the template recursion at kMaxParams; without it each instantiation
  // would add a type without end. callSlot already limits args to paramCount, so the E_INVALIDARG
  // return only completes the instantiations at the limit.
  if constexpr (sizeof...(Done) < kMaxParams) {
    const SlotArg& next = rest.front();
    if (next.kind == ParamKind::Bstr) return callWith(self, slot, rest.subspan(1), result, done..., next.text);
    return callWith(self, slot, rest.subspan(1), result, done..., next.number);
  }
  return hresultOf(E_INVALIDARG);
}

// Converted arguments; BSTRs made by the conversion are freed with the holder.
class ConvertedArgs {
 public:
  ConvertedArgs() = default;
  ConvertedArgs(const ConvertedArgs&) = delete;
  ConvertedArgs& operator=(const ConvertedArgs&) = delete;
  ~ConvertedArgs() {
    for (BSTR made : made_) SysFreeString(made);
  }
  // Long kinds go through toLong; every other kind goes through toBstr. A BSTR that toBstr reports
  // as owned is recorded before the failure check, so it is freed even when the conversion fails.
  HRESULT add(ParamKind kind, const VARIANT& in) {
    SlotArg arg{kind};
    if (kind == ParamKind::Long) {
      const HRESULT hr = toLong(in, arg.number);
      if (FAILED(hr)) return hr;
    } else {
      bool owned = false;
      const HRESULT hr = toBstr(in, arg.text, owned);
      if (owned && arg.text != nullptr) made_.push_back(arg.text);
      if (FAILED(hr)) return hr;
    }
    args_.push_back(arg);
    return S_OK;
  }
  std::span<const SlotArg> args() const { return args_; }

 private:
  std::vector<SlotArg> args_;
  std::vector<BSTR> made_;
};

}  // namespace

// Counts parameter kinds up to the first None; a row with no None has kMaxParams parameters.
size_t MethodRow::paramCount() const {
  size_t n = 0;
  while (n < kMaxParams && params[n] != ParamKind::None) ++n;
  return n;
}

// Linear scan in table order, so when names repeat the first matching row wins; the DISPID
// overload below does the same.
const MethodRow* findMethod(MethodTable table, std::u16string_view name) {
  for (const MethodRow& row : table) {
    if (sameName(row.name, name)) return &row;
  }
  return nullptr;
}

const MethodRow* findMethod(MethodTable table, DISPID id) {
  for (const MethodRow& row : table) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Only names[0], the member name, is looked up. Any further names get DISPID_UNKNOWN and turn the
// result into DISP_E_UNKNOWNNAME even when the member exists; invoke rejects named arguments
// anyway.
HRESULT getIdsOfNames(MethodTable table, LPOLESTR* names, UINT count, DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return hresultOf(E_INVALIDARG);
  const MethodRow* row = findMethod(table, nameView(names[0]));
  ids[0] = row ? row->id : DISPID_UNKNOWN;
  for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return row != nullptr && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT invoke(MethodTable table, IDispatch* self, DISPID id, WORD flags, const DISPPARAMS* params,
               VARIANT* result, UINT* argError) {
  const MethodRow* row = findMethod(table, id);
  // Only DISPATCH_METHOD calls are served; a call flagged only as a property get is reported as an
  // unknown member.
  if (row == nullptr || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return hresultOf(E_INVALIDARG);
  if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  const size_t count = row->paramCount();
  if (params->cArgs != count) return DISP_E_BADPARAMCOUNT;
  if (count > 0 && params->rgvarg == nullptr) return hresultOf(E_INVALIDARG);
  ConvertedArgs converted;
  for (size_t i = 0; i < count; ++i) {
    // For count 3, i = 0 reads rgvarg[2] and i = 2 reads rgvarg[0]; argError reports the rgvarg
    // index, not the parameter number.
    const size_t position = count - 1 - i;  // rgvarg holds the last argument first
    const HRESULT hr = converted.add(row->params[i], params->rgvarg[position]);
    if (FAILED(hr)) {
      if (argError != nullptr) *argError = static_cast<UINT>(position);
      return hr;
    }
  }
  // When the caller wants no result, the slot still gets a VARIANT to write into, and clearing it
  // afterwards releases whatever was put there. When result is given, ignored stays empty and
  // clearing it does nothing.
  VARIANT ignored;
  VariantInit(&ignored);
  const HRESULT hr = callSlot(self, *row, converted.args(), result ? result : &ignored);
  VariantClear(&ignored);
  return hr;
}

HRESULT callSlot(IDispatch* self, const MethodRow& row, std::span<const SlotArg> args, VARIANT* result) {
  if (self == nullptr || result == nullptr || args.size() != row.paramCount()) return hresultOf(E_INVALIDARG);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].kind != row.params[i]) return hresultOf(E_INVALIDARG);
  }
  return callWith(self, row.slot, args, result);
}

}  // namespace platform::com
