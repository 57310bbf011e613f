#include "com_host.h"

#include <algorithm>

#include "platform/com_dispatch.h"
#include "platform/unicode.h"

namespace testing_com {

const CLSID kPtqAcxCtrlClsid = {0x5B3E91D2, 0x7A40, 0x4C6F, {0x9E, 0x18, 0x2D, 0x07, 0xC4, 0xA8, 0xF6, 0x31}};

PageSite* PageSite::create(std::u16string url) { return new PageSite(std::move(url)); }

HRESULT PageSite::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid != IID_IUnknown && riid != IID_IPageLocation) return E_NOINTERFACE;
  *object = static_cast<IPageLocation*>(this);
  AddRef();
  return S_OK;
}

ULONG PageSite::AddRef() { return ++refs_; }

ULONG PageSite::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT PageSite::GetPageUrl(BSTR* url) {
  if (url == nullptr) return E_POINTER;
  *url = SysAllocStringLen(url_.data(), static_cast<UINT>(url_.size()));
  return *url ? S_OK : E_OUTOFMEMORY;
}

Variant::Variant(const Variant& other) : v_(other.v_) {
  if (v_.vt == VT_BSTR && other.v_.bstrVal != nullptr)
    v_.bstrVal = SysAllocStringLen(other.v_.bstrVal, SysStringLen(other.v_.bstrVal));
}

Variant Variant::text(std::u16string_view text) {
  Variant v;
  v.v_.vt = VT_BSTR;
  v.v_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

Variant Variant::utf8(const std::string& text) { return Variant::text(platform::unicode::utf8ToUtf16(text)); }

Variant Variant::nullString() {
  Variant v;
  v.v_.vt = VT_BSTR;
  v.v_.bstrVal = nullptr;
  return v;
}

Variant Variant::number(LONG value) {
  Variant v;
  v.v_.vt = VT_I4;
  v.v_.lVal = value;
  return v;
}

Variant Variant::real(double value) {
  Variant v;
  v.v_.vt = VT_R8;
  v.v_.dblVal = value;
  return v;
}

Variant Variant::boolean(bool value) {
  Variant v;
  v.v_.vt = VT_BOOL;
  v.v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

Variant Variant::null() {
  Variant v;
  v.v_.vt = VT_NULL;
  return v;
}

Variant Variant::empty() { return Variant(); }

std::string Variant::utf8Text() const {
  if (v_.vt != VT_BSTR || v_.bstrVal == nullptr) return {};
  return platform::unicode::utf16ToUtf8(std::u16string_view(v_.bstrVal, SysStringLen(v_.bstrVal)));
}

Arg Arg::utf8(const std::string& t) { return Arg{Text, platform::unicode::utf8ToUtf16(t)}; }

Control::~Control() {
  if (dispatch_ != nullptr) dispatch_->Release();
}

HRESULT Control::setPage(std::u16string_view url) {
  IObjectWithSite* withSite = nullptr;
  HRESULT hr = dispatch_->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite));
  if (FAILED(hr)) return hr;
  PageSite* site = PageSite::create(std::u16string(url));
  hr = withSite->SetSite(site);
  site->Release();
  withSite->Release();
  return hr;
}

HRESULT Control::clearSite() {
  IObjectWithSite* withSite = nullptr;
  HRESULT hr = dispatch_->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite));
  if (FAILED(hr)) return hr;
  hr = withSite->SetSite(nullptr);
  withSite->Release();
  return hr;
}

CallResult Control::invoke(std::u16string_view name, std::vector<Variant> args) {
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id);
  if (FAILED(hr)) {
    CallResult failed;
    failed.hr = hr;
    return failed;
  }
  return invokeId(id, args);
}

CallResult Control::invokeId(DISPID id, std::vector<Variant>& args, WORD flags) {
  // rgvarg holds the last argument first.
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->value());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  CallResult out;
  out.hr = dispatch_->Invoke(id, IID_NULL, 0x0409, flags, &params, out.ret.get(), nullptr, &out.argError);
  return out;
}

CallResult Control::callSlot(int slot, const std::vector<Arg>& args) {
  platform::com::MethodRow row{u"", 0, slot, {}};
  std::vector<platform::com::SlotArg> slotArgs;
  std::vector<BSTR> owned;
  for (size_t i = 0; i < args.size() && i < platform::com::kMaxParams; ++i) {
    platform::com::SlotArg a;
    if (args[i].kind == Arg::Number) {
      a.kind = platform::com::ParamKind::Long;
      a.number = args[i].number;
    } else {
      a.kind = platform::com::ParamKind::Bstr;
      if (!args[i].isNull) {
        a.text = SysAllocStringLen(args[i].text.data(), static_cast<UINT>(args[i].text.size()));
        owned.push_back(a.text);
      }
    }
    row.params[i] = a.kind;
    slotArgs.push_back(a);
  }
  CallResult out;
  out.hr = platform::com::callSlot(dispatch_, row, slotArgs, out.ret.get());
  for (BSTR b : owned) SysFreeString(b);
  return out;
}

LoadedServer::LoadedServer(const std::string& path) {
  module_ = LoadLibraryW(platform::unicode::utf8ToUtf16(path).c_str());
  if (module_ == nullptr) return;
  getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module_, "DllGetClassObject"));
  canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(module_, "DllCanUnloadNow"));
  register_ = reinterpret_cast<DllRegisterServerFn>(GetProcAddress(module_, "DllRegisterServer"));
  unregister_ = reinterpret_cast<DllRegisterServerFn>(GetProcAddress(module_, "DllUnregisterServer"));
}

LoadedServer::~LoadedServer() {
  // A browser frees the library only once it says it may go.
  if (module_ != nullptr && canUnloadNow() == S_OK) FreeLibrary(module_);
}

HRESULT LoadedServer::canUnloadNow() const { return canUnloadNow_ ? canUnloadNow_() : E_FAIL; }
HRESULT LoadedServer::registerServer() const { return register_ ? register_() : E_FAIL; }
HRESULT LoadedServer::unregisterServer() const { return unregister_ ? unregister_() : E_FAIL; }

HRESULT LoadedServer::classFactory(REFCLSID clsid, IClassFactory** factory) const {
  if (getClassObject_ == nullptr) return E_FAIL;
  return getClassObject_(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

std::unique_ptr<Control> LoadedServer::create(REFCLSID clsid, HRESULT* failure) const {
  IClassFactory* factory = nullptr;
  HRESULT hr = classFactory(clsid, &factory);
  IDispatch* dispatch = nullptr;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    factory->Release();
  }
  if (failure != nullptr) *failure = hr;
  if (FAILED(hr) || dispatch == nullptr) return nullptr;
  return std::make_unique<Control>(dispatch);
}

}  // namespace testing_com
