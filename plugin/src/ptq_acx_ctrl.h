// CPtqAcxCtrl: the control object behind PtqAcxCtrl. It keeps no signing state of its own
// (the module state is shared by every object of the process); what it owns is its COM
// identity, its reference count and its site, through which the host names the page.
#pragma once

#include "module_counts.h"
#include "platform/com.h"
#include "platform/wingdi.h"
#include "plugin_errors.h"
#include "ptq_acx_ctrl_iface.h"

namespace plugin {

class CPtqAcxCtrl final : public IPtqAcxCtrl,
                          public ISupportErrorInfo,
                          public IObjectSafety,
                          public IProvideClassInfo2,
                          public IObjectWithSite {
 public:
  // A new object with a reference count of 0 that holds one module lock until it is
  // destroyed, or null when memory ran out. The NPAPI side takes it at count 0.
  static CPtqAcxCtrl* createInstance();
  // The plain creation through the class factory: the same object seen as IUnknown.
  static IUnknown* createForFactory();

  // IUnknown (apartment model: the count is not interlocked).
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch over the method table; no type information is offered.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  // S_OK for IPtqAcxCtrl only.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // Options 1 and 2 are supported for IPtqAcxCtrl, IDispatch and IUnknown.
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

  HRESULT GetClassInfo(ITypeInfo** info) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

  // The host's site; the page URL comes from its IPageLocation.
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(REFIID riid, void** site) override;

  // The control's face: the bounds with a centred caption.
  HRESULT OnDraw(HDC dc, const RECT& bounds);

#define ACX_DECLARE_OVERRIDE(name, dispid, script, params) HRESULT name(ACX_DECLARE(params) VARIANT* ret) override;
  PTQ_ACX_CTRL_METHODS(ACX_DECLARE_OVERRIDE)
#undef ACX_DECLARE_OVERRIDE

  // Runs body (a method's body with its arguments) only for a page on the allow-list, else
  // answers the refusal in *ret. Every method of the interface runs its body here, and so
  // does the NPAPI road, which hands the body its arguments in their own forms.
  template <class Body>
  HRESULT guarded(VARIANT* ret, Body body);

 private:
  CPtqAcxCtrl();
  ~CPtqAcxCtrl();
  CPtqAcxCtrl(const CPtqAcxCtrl&) = delete;
  CPtqAcxCtrl& operator=(const CPtqAcxCtrl&) = delete;

  bool pageAllowed();

  ULONG refs_ = 0;
  IUnknown* site_ = nullptr;
  DWORD safetyEnabled_ = 0;
};

template <class Body>
HRESULT CPtqAcxCtrl::guarded(VARIANT* ret, Body body) {
  if (ret == nullptr) return E_POINTER;
  // The page check reads the registry; the caller's last error (Vyr_GetCspLastError) stays.
  const DWORD callerError = GetLastError();
  if (!pageAllowed()) {
    answerRefused(ret, kRefusedPage);
    return S_OK;
  }
  SetLastError(callerError);
  // The control stays alive while a dialog of its call lets the page release it.
  AddRef();
  body();
  Release();
  return S_OK;
}

}  // namespace plugin
