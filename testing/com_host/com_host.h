// A COM client as a browser is one: it loads the plug-in library, asks its class factory for
// the control, gives the control a site that names the page, and calls the control's
// methods late-bound (GetIDsOfNames, Invoke) or through vtable slots as C does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"

namespace testing_com {

// The site through which a host tells the control its page.
class PageSite final : public IPageLocation {
 public:
  static PageSite* create(std::u16string url);  // count 1, owned by the caller's reference
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetPageUrl(BSTR* url) override;
  void setUrl(std::u16string url) { url_ = std::move(url); }

 private:
  explicit PageSite(std::u16string url) : url_(std::move(url)) {}
  ULONG refs_ = 1;
  std::u16string url_;
};

// An owned VARIANT.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  // A copy owns a copy of the string.
  Variant(const Variant& other);
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }

  static Variant text(std::u16string_view text);  // VT_BSTR
  static Variant utf8(const std::string& text);   // VT_BSTR from UTF-8
  static Variant nullString();                     // VT_BSTR holding a null BSTR
  static Variant number(LONG value);               // VT_I4
  static Variant real(double value);               // VT_R8
  static Variant boolean(bool value);              // VT_BOOL
  static Variant null();                           // VT_NULL
  static Variant empty();                          // VT_EMPTY

  VARIANT* get() { return &v_; }
  const VARIANT& value() const { return v_; }
  VARTYPE type() const { return v_.vt; }
  // VT_BSTR as UTF-8 (a null BSTR reads as empty).
  std::string utf8Text() const;
  LONG number() const { return v_.lVal; }

 private:
  VARIANT v_;
};

struct CallResult {
  HRESULT hr = E_FAIL;
  Variant ret;
  UINT argError = UINT(-1);
};

// One argument of a call, by kind.
struct Arg {
  enum Kind { Text, Number } kind;
  std::u16string text;
  LONG number = 0;
  bool isNull = false;
  static Arg str(std::u16string_view t) { return Arg{Text, std::u16string(t)}; }
  static Arg utf8(const std::string& t);
  static Arg nullStr() { return Arg{Text, {}, 0, true}; }
  static Arg num(LONG n) { return Arg{Number, {}, n}; }
};

// A control object held by the host (one reference).
class Control {
 public:
  explicit Control(IDispatch* dispatch) : dispatch_(dispatch) {}
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  Control(Control&& other) noexcept : dispatch_(other.dispatch_) { other.dispatch_ = nullptr; }

  IDispatch* dispatch() const { return dispatch_; }
  // IObjectWithSite::SetSite with a new PageSite for url (S_OK expected).
  HRESULT setPage(std::u16string_view url);
  HRESULT clearSite();

  // GetIDsOfNames then Invoke with DISPATCH_METHOD; args in call order (the host reverses them).
  CallResult invoke(std::u16string_view name, std::vector<Variant> args);
  // The same by DISPID.
  CallResult invokeId(DISPID id, std::vector<Variant>& args, WORD flags = DISPATCH_METHOD);
  // A C-style call through vtable slot (7-55) with the given arguments.
  CallResult callSlot(int slot, const std::vector<Arg>& args);

 private:
  IDispatch* dispatch_ = nullptr;
};

// The plug-in library, loaded with LoadLibraryW and freed when DllCanUnloadNow allows it.
class LoadedServer {
 public:
  explicit LoadedServer(const std::string& path);
  ~LoadedServer();
  LoadedServer(const LoadedServer&) = delete;
  LoadedServer& operator=(const LoadedServer&) = delete;

  bool loaded() const { return module_ != nullptr; }
  HRESULT canUnloadNow() const;
  HRESULT registerServer() const;
  HRESULT unregisterServer() const;
  // DllGetClassObject for the class, as IClassFactory (one reference), or the failure.
  HRESULT classFactory(REFCLSID clsid, IClassFactory** factory) const;
  // Factory, CreateInstance(IID_IDispatch), factory released; null on failure.
  std::unique_ptr<Control> create(REFCLSID clsid, HRESULT* failure = nullptr) const;

 private:
  HMODULE module_ = nullptr;
  DllGetClassObjectFn getClassObject_ = nullptr;
  DllCanUnloadNowFn canUnloadNow_ = nullptr;
  DllRegisterServerFn register_ = nullptr;
  DllRegisterServerFn unregister_ = nullptr;
};

// The control's class identifier, as the page's object tag names it.
extern const CLSID kPtqAcxCtrlClsid;

}  // namespace testing_com
