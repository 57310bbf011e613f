#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/com_module.h"
#include "platform/com_registrar.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "support/test_support.h"

using platform::com::MethodRow;
using platform::com::ParamKind;
using testing_support::PlatformRoot;

namespace {

struct OwnedBstr {
  BSTR p;
  explicit OwnedBstr(BSTR b) : p(b) {}
  ~OwnedBstr() { SysFreeString(p); }
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  std::u16string text() const { return std::u16string(p ? p : u"", SysStringLen(p)); }
};

TEST(Bstr, NullIsNotEmptyAndLengthIsThePrefix) {
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  SysFreeString(nullptr);

  OwnedBstr empty(SysAllocString(u""));
  ASSERT_NE(nullptr, empty.p);
  EXPECT_EQ(0u, SysStringLen(empty.p));
  EXPECT_EQ(0, empty.p[0]);

  // The length comes from the prefix, so an inner zero unit is part of the string.
  const char16_t inner[] = {u'a', 0, u'b'};
  OwnedBstr withZero(SysAllocStringLen(inner, 3));
  EXPECT_EQ(3u, SysStringLen(withZero.p));
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(withZero.p) - 4, 4);
  EXPECT_EQ(6u, bytes);
  EXPECT_EQ(0, withZero.p[3]);

  OwnedBstr zeroed(SysAllocStringLen(nullptr, 2));
  EXPECT_EQ(2u, SysStringLen(zeroed.p));
  EXPECT_EQ(0, zeroed.p[0]);
}

TEST(Variant, ClearFreesTheStringAndRefusesUnknownTypes) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(VT_EMPTY, v.vt);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"owned");  // ASan reports a leak if VariantClear drops it
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  v.vt = 0x4000 | VT_I4;  // by reference: not known here
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
  EXPECT_EQ(0x4000 | VT_I4, v.vt);
}

VARIANT makeVariant(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT i2(int16_t n) { VARIANT v = makeVariant(VT_I2); v.iVal = n; return v; }
VARIANT i4(LONG n) { VARIANT v = makeVariant(VT_I4); v.lVal = n; return v; }
VARIANT ui4(ULONG n) { VARIANT v = makeVariant(VT_UI4); v.ulVal = n; return v; }
VARIANT r8(double d) { VARIANT v = makeVariant(VT_R8); v.dblVal = d; return v; }
VARIANT r4(float f) { VARIANT v = makeVariant(VT_R4); v.fltVal = f; return v; }
VARIANT boolean(bool b) { VARIANT v = makeVariant(VT_BOOL); v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; return v; }

struct LongCase {
  const char* why;
  VARIANT in;
  const char16_t* text;  // for VT_BSTR inputs
  HRESULT hr;
  LONG value;
};

TEST(Coercion, ToLongAsTheTableSays) {
  const LongCase cases[] = {
      {"empty is zero", makeVariant(VT_EMPTY), nullptr, S_OK, 0},
      {"null is refused", makeVariant(VT_NULL), nullptr, DISP_E_TYPEMISMATCH, 0},
      {"short integer", i2(-7), nullptr, S_OK, -7},
      {"long integer", i4(123456), nullptr, S_OK, 123456},
      {"unsigned in range", ui4(5), nullptr, S_OK, 5},
      {"unsigned above the range", ui4(0x80000000u), nullptr, DISP_E_OVERFLOW, 0},
      {"double half rounds to even (down)", r8(2.5), nullptr, S_OK, 2},
      {"double half rounds to even (up)", r8(3.5), nullptr, S_OK, 4},
      {"negative half rounds to even", r8(-2.5), nullptr, S_OK, -2},
      {"double below half", r8(1.49), nullptr, S_OK, 1},
      {"float rounds too", r4(0.75f), nullptr, S_OK, 1},
      {"double above the range", r8(2147483648.0), nullptr, DISP_E_OVERFLOW, 0},
      {"double not a number", r8(std::nan("")), nullptr, DISP_E_OVERFLOW, 0},
      {"true is -1", boolean(true), nullptr, S_OK, -1},
      {"false is 0", boolean(false), nullptr, S_OK, 0},
      {"decimal text", makeVariant(VT_BSTR), u"42", S_OK, 42},
      {"text with blanks and sign", makeVariant(VT_BSTR), u"  -17 ", S_OK, -17},
      {"text with a fraction rounds to even", makeVariant(VT_BSTR), u"0.5", S_OK, 0},
      {"text with a fraction above half", makeVariant(VT_BSTR), u"1.6", S_OK, 2},
      {"empty text is refused", makeVariant(VT_BSTR), u"", DISP_E_TYPEMISMATCH, 0},
      {"non-numeric text is refused", makeVariant(VT_BSTR), u"abc", DISP_E_TYPEMISMATCH, 0},
      {"digits then letters are refused", makeVariant(VT_BSTR), u"12ab", DISP_E_TYPEMISMATCH, 0},
      {"text above the range", makeVariant(VT_BSTR), u"2147483648", DISP_E_OVERFLOW, 0},
      {"very long digits overflow, not wrap", makeVariant(VT_BSTR), u"99999999999999999999999999999999999999", DISP_E_OVERFLOW, 0},
      {"lowest value", makeVariant(VT_BSTR), u"-2147483648", S_OK, std::numeric_limits<LONG>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    VARIANT in = c.in;
    OwnedBstr text(c.in.vt == VT_BSTR ? SysAllocString(c.text) : nullptr);
    if (in.vt == VT_BSTR) in.bstrVal = text.p;
    LONG out = 99;
    EXPECT_EQ(c.hr, platform::com::toLong(in, out));
    EXPECT_EQ(c.hr == S_OK ? c.value : 99, out);
  }
  // A null BSTR is an empty text: refused.
  VARIANT nullText = makeVariant(VT_BSTR);
  LONG out = 0;
  EXPECT_EQ(DISP_E_TYPEMISMATCH, platform::com::toLong(nullText, out));
}

struct BstrCase {
  const char* why;
  VARIANT in;
  HRESULT hr;
  const char16_t* text;
};

TEST(Coercion, ToBstrAsTheTableSays) {
  const BstrCase cases[] = {
      {"empty becomes the empty string", makeVariant(VT_EMPTY), S_OK, u""},
      {"null is refused", makeVariant(VT_NULL), DISP_E_TYPEMISMATCH, nullptr},
      {"short integer", i2(-3), S_OK, u"-3"},
      {"long integer", i4(2147483647), S_OK, u"2147483647"},
      {"unsigned", ui4(4000000000u), S_OK, u"4000000000"},
      {"double with a fraction", r8(1.5), S_OK, u"1.5"},
      {"whole double", r8(12.0), S_OK, u"12"},
      {"large double in exponent form", r8(1e20), S_OK, u"1E+20"},
      {"float with its own digits", r4(1.1f), S_OK, u"1.1"},
      {"true without VARIANT_ALPHABOOL", boolean(true), S_OK, u"-1"},
      {"false", boolean(false), S_OK, u"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BSTR out = reinterpret_cast<BSTR>(uintptr_t{1});
    bool owned = false;
    EXPECT_EQ(c.hr, platform::com::toBstr(c.in, out, owned));
    if (c.hr != S_OK) continue;
    EXPECT_TRUE(owned);
    OwnedBstr made(out);
    EXPECT_EQ(std::u16string(c.text), made.text());
  }
  // A BSTR stays itself: a null one is not turned into an empty one.
  for (BSTR given : {static_cast<BSTR>(nullptr), SysAllocString(u"x")}) {
    VARIANT in = makeVariant(VT_BSTR);
    in.bstrVal = given;
    BSTR out = nullptr;
    bool owned = true;
    EXPECT_EQ(S_OK, platform::com::toBstr(in, out, owned));
    EXPECT_FALSE(owned);
    EXPECT_EQ(given, out);
    SysFreeString(given);
  }
}

// A small dual interface to dispatch against: its methods record what they received.
class IProbe : public IDispatch {
 public:
  virtual HRESULT Concat(BSTR a, LONG n, BSTR b, VARIANT* ret) = 0;  // slot 7
  virtual HRESULT Twice(LONG n, VARIANT* ret) = 0;                   // slot 8
  virtual HRESULT Nothing(VARIANT* ret) = 0;                         // slot 9
};

const MethodRow kProbeRows[] = {
    {u"Concat", 10, 7, {ParamKind::Bstr, ParamKind::Long, ParamKind::Bstr}},
    {u"Twice", 11, 8, {ParamKind::Long}},
    {u"Nothing", 12, 9, {}},
};

class Probe final : public IProbe {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return platform::com::getIdsOfNames(kProbeRows, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argError) override {
    return platform::com::invoke(kProbeRows, this, id, flags, params, result, argError);
  }
  HRESULT Concat(BSTR a, LONG n, BSTR b, VARIANT* ret) override {
    sawNullFirst = a == nullptr;
    std::u16string text(a ? a : u"", SysStringLen(a));
    const std::string number = std::to_string(n);
    text += std::u16string(number.begin(), number.end());
    text.append(b ? b : u"", SysStringLen(b));
    ret->vt = VT_BSTR;
    ret->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  HRESULT Twice(LONG n, VARIANT* ret) override {
    ret->vt = VT_I4;
    ret->lVal = 2 * n;
    return S_OK;
  }
  HRESULT Nothing(VARIANT* ret) override {
    ++nothingCalls;
    ret->vt = VT_I4;
    ret->lVal = 0;
    return S_OK;
  }
  bool sawNullFirst = false;
  int nothingCalls = 0;
};

DISPID idOf(Probe& probe, const char16_t* name) {
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = 0;
  const HRESULT hr = probe.GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  return hr == S_OK ? id : DISPID_UNKNOWN;
}

TEST(Dispatch, NamesMatchWithoutCase) {
  Probe probe;
  EXPECT_EQ(10, idOf(probe, u"Concat"));
  EXPECT_EQ(10, idOf(probe, u"cONCAT"));
  EXPECT_EQ(DISPID_UNKNOWN, idOf(probe, u"Concat2"));
  EXPECT_EQ(DISPID_UNKNOWN, idOf(probe, u""));

  std::u16string method(u"twice"), named(u"n");
  LPOLESTR names[] = {method.data(), named.data()};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, probe.GetIDsOfNames(IID_NULL, names, 2, 0, ids));
  EXPECT_EQ(11, ids[0]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
}

TEST(Dispatch, ArgumentsArriveLastFirstAndAreConverted) {
  Probe probe;
  // Call order ("a", 7.5, 3): rgvarg holds them reversed.
  VARIANT args[3];
  args[0] = i4(3);  // b: converted to "3"
  args[1] = r8(7.5);  // n: rounds to 8
  args[2] = makeVariant(VT_BSTR);
  OwnedBstr a(SysAllocString(u"a"));
  args[2].bstrVal = a.p;
  DISPPARAMS params{args, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argError = 77;
  ASSERT_EQ(S_OK, probe.Invoke(10, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError));
  ASSERT_EQ(VT_BSTR, result.vt);
  EXPECT_EQ(u"a83", std::u16string(result.bstrVal, SysStringLen(result.bstrVal)));
  EXPECT_EQ(77u, argError);
  VariantClear(&result);

  // A null BSTR reaches the method as null, not as an empty string.
  args[2].bstrVal = nullptr;
  ASSERT_EQ(S_OK, probe.Invoke(10, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError));
  EXPECT_TRUE(probe.sawNullFirst);
  VariantClear(&result);
}

struct InvokeCase {
  const char* why;
  DISPID id;
  WORD flags;
  std::vector<VARIANT> args;  // rgvarg order
  UINT named;
  HRESULT hr;
  UINT argError;
};

TEST(Dispatch, RefusalsNameTheirCauseAndCallNothing) {
  const InvokeCase cases[] = {
      {"unknown DISPID", 99, DISPATCH_METHOD, {}, 0, DISP_E_MEMBERNOTFOUND, 77},
      {"property get of a method", 12, DISPATCH_PROPERTYGET, {}, 0, DISP_E_MEMBERNOTFOUND, 77},
      {"too many arguments", 12, DISPATCH_METHOD, {i4(1)}, 0, DISP_E_BADPARAMCOUNT, 77},
      {"too few arguments", 11, DISPATCH_METHOD, {}, 0, DISP_E_BADPARAMCOUNT, 77},
      {"named arguments", 11, DISPATCH_METHOD, {i4(1)}, 1, DISP_E_NONAMEDARGS, 77},
      {"null where a LONG goes", 11, DISPATCH_METHOD, {makeVariant(VT_NULL)}, 0, DISP_E_TYPEMISMATCH, 0},
      // Concat(a, n, b): rgvarg[1] is n.
      {"second argument not a number", 10, DISPATCH_METHOD, {i4(1), makeVariant(VT_NULL), i4(2)}, 0,
       DISP_E_TYPEMISMATCH, 1},
      {"third argument null where a BSTR goes", 10, DISPATCH_METHOD, {makeVariant(VT_NULL), i4(1), i4(2)}, 0,
       DISP_E_TYPEMISMATCH, 0},
      {"number too large for a LONG", 11, DISPATCH_METHOD, {r8(1e12)}, 0, DISP_E_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Probe probe;
    std::vector<VARIANT> args = c.args;
    DISPID namedId = 0;
    DISPPARAMS params{args.empty() ? nullptr : args.data(), c.named ? &namedId : nullptr,
                      static_cast<UINT>(args.size()), c.named};
    VARIANT result;
    VariantInit(&result);
    UINT argError = 77;
    EXPECT_EQ(c.hr, probe.Invoke(c.id, IID_NULL, 0, c.flags, &params, &result, nullptr, &argError));
    EXPECT_EQ(c.argError, argError);
    EXPECT_EQ(VT_EMPTY, result.vt);
    EXPECT_EQ(0, probe.nothingCalls);
  }
}

TEST(Dispatch, SlotCallsReachTheSameMethods) {
  Probe probe;
  VARIANT ret;
  VariantInit(&ret);
  const platform::com::SlotArg n{ParamKind::Long, nullptr, 21};
  ASSERT_EQ(S_OK, platform::com::callSlot(&probe, kProbeRows[1], {&n, 1}, &ret));
  EXPECT_EQ(42, ret.lVal);
  // Kinds that do not match the row are refused before any call.
  const platform::com::SlotArg wrong{ParamKind::Bstr, nullptr, 0};
  EXPECT_EQ(hresultOf(E_INVALIDARG), platform::com::callSlot(&probe, kProbeRows[1], {&wrong, 1}, &ret));
  EXPECT_EQ(hresultOf(E_INVALIDARG), platform::com::callSlot(&probe, kProbeRows[2], {&n, 1}, &ret));
}

// A class for the factory: counts its own objects.
int gLiveObjects = 0;
class Counted final : public IUnknown {
 public:
  Counted() { ++gLiveObjects; }
  ~Counted() { --gLiveObjects; }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  ULONG refs = 0;
};
IUnknown* makeCounted() { return new Counted(); }

TEST(ClassFactory, CountsLocksAndRefusesWhatItCannotMake) {
  platform::com::ModuleCounts module;
  const CLSID mine = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const CLSID other = {9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  IClassFactory* factory = nullptr;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            platform::com::getClassObject(other, mine, module, makeCounted, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  EXPECT_EQ(nullptr, factory);
  EXPECT_EQ(S_OK, module.canUnload());
  ASSERT_EQ(S_OK, platform::com::getClassObject(mine, mine, module, makeCounted, IID_IClassFactory,
                                               reinterpret_cast<void**>(&factory)));
  EXPECT_EQ(S_FALSE, module.canUnload());

  IUnknown* object = nullptr;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(0, gLiveObjects);  // the refused object was destroyed, not leaked
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(1, gLiveObjects);
  object->Release();
  EXPECT_EQ(0, gLiveObjects);

  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  factory->Release();
  EXPECT_EQ(S_FALSE, module.canUnload());  // the lock outlives the factory
  ASSERT_EQ(S_OK, platform::com::getClassObject(mine, mine, module, makeCounted, IID_IUnknown,
                                               reinterpret_cast<void**>(&factory)));
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  factory->Release();
  EXPECT_EQ(S_OK, module.canUnload());
}

}  // namespace
