// CPtqAcxCtrl: the control object behind PtqAcxCtrl. It keeps no signing state of its own
// (the module state is shared by every object of the process); what it owns is its COM
// identity, its reference count and its site, through which the host names the page.
#pragma once

#include "platform/com.h"
#include "platform/wingdi.h"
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

  HRESULT Vyr_GetVersion(VARIANT* ret) override;
  HRESULT Vyr_SelectCertByDn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_Sign(BSTR message, VARIANT* ret) override;
  HRESULT Vyr_GetSignData(VARIANT* ret) override;
  HRESULT Vyr_GetSignCert(VARIANT* ret) override;
  HRESULT Vyr_GetLastError(VARIANT* ret) override;
  HRESULT Vyr_GetCertSubject(BSTR cert, VARIANT* ret) override;
  HRESULT Vyr_GetSerialNumber(BSTR cert, VARIANT* ret) override;
  HRESULT Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret) override;
  HRESULT Vyr_SelectRSACertByDn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_SelectSM2CertByDn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_SM2_Sign(BSTR message, VARIANT* ret) override;
  HRESULT Vyr_RSA_Sign(BSTR message, VARIANT* ret) override;
  HRESULT Vyr_P7_Sign(BSTR message, LONG isDetached, VARIANT* ret) override;
  HRESULT Vyr_P7_RSA_Sign(BSTR message, LONG isDetached, VARIANT* ret) override;
  HRESULT Vyr_P7_SM2_Sign(BSTR message, LONG isDetached, VARIANT* ret) override;
  HRESULT Vyr_SetAlgType(LONG algtype, VARIANT* ret) override;
  HRESULT Vyr_SetSignHash(BSTR algname, VARIANT* ret) override;
  HRESULT Vyr_SelectCertBySn(BSTR sn, VARIANT* ret) override;
  HRESULT Vyr_SelectRSACertBySn(BSTR sn, VARIANT* ret) override;
  HRESULT Vyr_SelectSM2CertBySn(BSTR sn, VARIANT* ret) override;
  HRESULT Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret) override;
  HRESULT Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret) override;
  HRESULT Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret) override;
  HRESULT Vyr_Init(VARIANT* ret) override;
  HRESULT Vyr_CreatHash(BSTR filename, VARIANT* ret) override;
  HRESULT Vyr_CreateHashData(BSTR oridata, VARIANT* ret) override;
  HRESULT Vyr_FileHashSign(BSTR filename, VARIANT* ret) override;
  HRESULT Vyr_P7_FileHashSign(BSTR filename, VARIANT* ret) override;
  HRESULT Vyr_FileSign(BSTR filename, VARIANT* ret) override;
  HRESULT Vyr_P7_FileSign(BSTR filename, LONG isDetached, VARIANT* ret) override;
  HRESULT Vyr_GetCspLastError(VARIANT* ret) override;
  HRESULT Vyr_SelectCertByCspProvider(BSTR keyname, VARIANT* ret) override;
  HRESULT Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret) override;
  HRESULT Vyr_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) override;
  HRESULT Vyr_P7_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) override;
  HRESULT Vyr_Clean(VARIANT* ret) override;
  HRESULT Vyr_InitEx(BSTR signHashAlg, LONG isSm2FromKey, VARIANT* ret) override;
  HRESULT Vyr_SetLog(BSTR filename, LONG filesize_m, VARIANT* ret) override;
  HRESULT Vyr_SelectKeyByName(BSTR keyname, VARIANT* ret) override;
  HRESULT Vyr_SelectCertByRdn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_SelectRSACertByRdn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_SelectSM2CertByRdn(BSTR oid, BSTR dn, VARIANT* ret) override;
  HRESULT Vyr_ListCSP(VARIANT* ret) override;
  HRESULT Vyr_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) override;
  HRESULT Vyr_P7_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) override;
  HRESULT Vyr_Set_oriData_Type(LONG type, VARIANT* ret) override;
  HRESULT Vyr_P7_Verify(BSTR message, BSTR sign, LONG isDetached, VARIANT* ret) override;
  HRESULT Vyr_Verify(BSTR message, BSTR cert, BSTR sign, VARIANT* ret) override;

 private:
  CPtqAcxCtrl();
  ~CPtqAcxCtrl();
  CPtqAcxCtrl(const CPtqAcxCtrl&) = delete;
  CPtqAcxCtrl& operator=(const CPtqAcxCtrl&) = delete;

  // Runs body only for a page on the allow-list and outside a refused nested call.
  template <class Body>
  HRESULT guarded(VARIANT* ret, Body body);
  bool pageAllowed();

  ULONG refs_ = 0;
  IUnknown* site_ = nullptr;
  DWORD safetyEnabled_ = 0;
};

}  // namespace plugin
