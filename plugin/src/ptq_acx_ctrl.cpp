/*
 * Implements the scriptable COM control: reference counting, interface lookup, IDispatch through a
 * shared method table, object safety, site handling and a painted face. Every script-visible
 * method is generated from one list and forwards to a same-named body in methods, guarded by a
 * check that the site names a page whose origin is on the allow-list. The site given to SetSite is
 * the only source of that page, and each live control holds one module lock from construction to
 * destruction.
 */
#include "ptq_acx_ctrl.h"

#include <new>

#include "control_methods.h"
#include "identities.h"
#include "method_table.h"
#include "module_counts.h"
#include "page_origin.h"

namespace plugin {

namespace {
// The only safety bits the control reports or lets a host change.
constexpr DWORD kSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
constexpr char16_t kCaption[] = u"ATL 8.0 : ptq_acx_v3";
}  // namespace

// Paired with the unlock in the destructor, so the counts include every live control.
CPtqAcxCtrl::CPtqAcxCtrl() { moduleCounts().lock(); }

CPtqAcxCtrl::~CPtqAcxCtrl() {
  if (site_ != nullptr) site_->Release();
  moduleCounts().unlock();
}

CPtqAcxCtrl* CPtqAcxCtrl::createInstance() { return new (std::nothrow) CPtqAcxCtrl(); }

IUnknown* CPtqAcxCtrl::createForFactory() {
  CPtqAcxCtrl* created = createInstance();
  return created ? static_cast<IPtqAcxCtrl*>(created) : nullptr;
}

HRESULT CPtqAcxCtrl::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown and IDispatch resolve to the same IPtqAcxCtrl pointer, giving the object one identity
  // for every caller.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IPtqAcxCtrl) {
    *object = static_cast<IPtqAcxCtrl*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else if (riid == IID_IObjectSafety) {
    *object = static_cast<IObjectSafety*>(this);
  } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
    *object = static_cast<IProvideClassInfo2*>(this);
  } else if (riid == IID_IObjectWithSite) {
    *object = static_cast<IObjectWithSite*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CPtqAcxCtrl::AddRef() { return ++refs_; }

ULONG CPtqAcxCtrl::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CPtqAcxCtrl::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CPtqAcxCtrl::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CPtqAcxCtrl::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // IDispatch requires IID_NULL here; anything else is refused before the method table is
  // consulted.
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return platform::com::getIdsOfNames(methodTable(), names, count, ids);
}

HRESULT CPtqAcxCtrl::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, UINT* argError) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return platform::com::invoke(methodTable(), static_cast<IPtqAcxCtrl*>(this), id, flags, params, result, argError);
}

HRESULT CPtqAcxCtrl::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IPtqAcxCtrl ? S_OK : S_FALSE; }

HRESULT CPtqAcxCtrl::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
  if (supported == nullptr || enabled == nullptr) return E_POINTER;
  *supported = 0;
  *enabled = 0;
  void* probe = nullptr;
  // The probe only confirms the interface is implemented; its reference is dropped at once.
  if (FAILED(QueryInterface(riid, &probe))) return E_NOINTERFACE;
  static_cast<IUnknown*>(probe)->Release();
  *supported = kSafetyOptions;
  *enabled = safetyEnabled_;
  return S_OK;
}

HRESULT CPtqAcxCtrl::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
  void* probe = nullptr;
  if (FAILED(QueryInterface(riid, &probe))) return E_NOINTERFACE;
  static_cast<IUnknown*>(probe)->Release();
  // Bits outside the two options fail the whole call and change nothing.
  if ((mask & ~kSafetyOptions) != 0) return E_FAIL;
  // Only masked bits change: with both bits set, mask 1 and enabled 0 leave 2, the untrusted-data
  // bit alone.
  safetyEnabled_ = (safetyEnabled_ & ~mask) | (enabled & mask);
  return S_OK;
}

HRESULT CPtqAcxCtrl::GetClassInfo(ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CPtqAcxCtrl::GetGUID(DWORD kind, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  *guid = IID_NULL;
  // The class has no event source, so there is no default source interface to name.
  return kind == GUIDKIND_DEFAULT_SOURCE_DISP_IID ? E_NOTIMPL : hresultOf(E_INVALIDARG);
}

HRESULT CPtqAcxCtrl::SetSite(IUnknown* site) {
  // AddRef before Release so that passing the current site again never drops it to zero in
  // between.
  if (site != nullptr) site->AddRef();
  if (site_ != nullptr) site_->Release();
  site_ = site;
  return S_OK;
}

HRESULT CPtqAcxCtrl::GetSite(REFIID riid, void** site) {
  if (site == nullptr) return E_POINTER;
  *site = nullptr;
  if (site_ == nullptr) return E_FAIL;
  return site_->QueryInterface(riid, site);
}

HRESULT CPtqAcxCtrl::OnDraw(HDC dc, const RECT& bounds) {
  HRGN clip = CreateRectRgnIndirect(&bounds);
  const bool clipped = clip != nullptr && SelectClipRgn(dc, clip) != ERROR_REGION;
  Rectangle(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
  SetTextAlign(dc, TA_CENTER | TA_BASELINE);
  // Text is centred on the midpoint: bounds 0,0,200,50 put the centre of the baseline at 100,25.
  TextOutW(dc, (bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2, kCaption,
           static_cast<int>(std::char_traits<char16_t>::length(kCaption)));
  if (clipped) SelectClipRgn(dc, nullptr);
  // The DC keeps its own copy of a selected clip region, so this one can be deleted once drawing
  // is over.
  if (clip != nullptr) DeleteObject(clip);
  return S_OK;
}

bool CPtqAcxCtrl::pageAllowed() {
  // No site, a site without IPageLocation, a failed URL read or an origin off the list each refuse
  // the page.
  if (site_ == nullptr) return false;
  IPageLocation* location = nullptr;
  if (FAILED(site_->QueryInterface(IID_IPageLocation, reinterpret_cast<void**>(&location))) || location == nullptr)
    return false;
  BSTR url = nullptr;
  const HRESULT hr = location->GetPageUrl(&url);
  // Released before the origin check; only the BSTR outlives it, and SysFreeString accepts the
  // null GetPageUrl leaves on failure.
  location->Release();
  const bool allowed = SUCCEEDED(hr) && pageOriginAllowed(url);
  SysFreeString(url);
  return allowed;
}

// Each method runs its body under the page check.
#define ACX_FORWARD(name, dispid, script, params)                   \
  HRESULT CPtqAcxCtrl::name(ACX_DECLARE(params) VARIANT* ret) {     \
    return guarded(ret, [&] { methods::name(ACX_PASS(params) ret); }); \
  }
// Expands once per listed method, each body handing ret and a lambda that calls methods::name with
// the same arguments to guarded.
PTQ_ACX_CTRL_METHODS(ACX_FORWARD)
#undef ACX_FORWARD

}  // namespace plugin
