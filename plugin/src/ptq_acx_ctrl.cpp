#include "ptq_acx_ctrl.h"

#include <new>

#include "control_methods.h"
#include "identities.h"
#include "method_table.h"
#include "module_state.h"
#include "page_origin.h"

namespace plugin {

namespace {
constexpr DWORD kSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
constexpr char16_t kCaption[] = u"ATL 8.0 : ptq_acx_v3";
}  // namespace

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
  if ((mask & ~kSafetyOptions) != 0) return E_FAIL;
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
  TextOutW(dc, (bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2, kCaption,
           static_cast<int>(std::char_traits<char16_t>::length(kCaption)));
  if (clipped) SelectClipRgn(dc, nullptr);
  if (clip != nullptr) DeleteObject(clip);
  return S_OK;
}

bool CPtqAcxCtrl::pageAllowed() {
  if (site_ == nullptr) return false;
  IPageLocation* location = nullptr;
  if (FAILED(site_->QueryInterface(IID_IPageLocation, reinterpret_cast<void**>(&location))) || location == nullptr)
    return false;
  BSTR url = nullptr;
  const HRESULT hr = location->GetPageUrl(&url);
  location->Release();
  const bool allowed = SUCCEEDED(hr) && pageOriginAllowed(url);
  SysFreeString(url);
  return allowed;
}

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

HRESULT CPtqAcxCtrl::Vyr_GetVersion(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetVersion(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectCertByDn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectCertByDn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Sign(BSTR message, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Sign(message, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetSignData(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetSignData(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetSignCert(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetSignCert(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetLastError(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetLastError(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetCertSubject(BSTR cert, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetCertSubject(cert, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetSerialNumber(BSTR cert, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetSerialNumber(cert, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetCertSubjectInfo(cert, oid, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectRSACertByDn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectRSACertByDn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectSM2CertByDn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectSM2CertByDn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SM2_Sign(BSTR message, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SM2_Sign(message, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_RSA_Sign(BSTR message, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_RSA_Sign(message, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_Sign(BSTR message, LONG isDetached, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_Sign(message, isDetached, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_RSA_Sign(BSTR message, LONG isDetached, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_RSA_Sign(message, isDetached, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_SM2_Sign(BSTR message, LONG isDetached, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_SM2_Sign(message, isDetached, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SetAlgType(LONG algtype, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SetAlgType(algtype, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SetSignHash(BSTR algname, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SetSignHash(algname, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectCertBySn(BSTR sn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectCertBySn(sn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectRSACertBySn(BSTR sn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectRSACertBySn(sn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectSM2CertBySn(BSTR sn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectSM2CertBySn(sn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_GetCert(signedmsg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_GetOriData(signedmsg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_GetB64OriData(signedmsg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Init(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Init(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_CreatHash(BSTR filename, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_CreatHash(filename, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_CreateHashData(BSTR oridata, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_CreateHashData(oridata, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_FileHashSign(BSTR filename, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_FileHashSign(filename, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_FileHashSign(BSTR filename, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_FileHashSign(filename, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_FileSign(BSTR filename, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_FileSign(filename, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_FileSign(BSTR filename, LONG isDetached, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_FileSign(filename, isDetached, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_GetCspLastError(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_GetCspLastError(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectCertByCspProvider(BSTR keyname, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectCertByCspProvider(keyname, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_CreatHashEx(filename, hashAlg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_FileHashSignEx(filename, hashAlg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_FileHashSignEx(filename, hashAlg, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Clean(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Clean(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_InitEx(BSTR signHashAlg, LONG isSm2FromKey, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_InitEx(signHashAlg, isSm2FromKey, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SetLog(BSTR filename, LONG filesize_m, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SetLog(filename, filesize_m, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectKeyByName(BSTR keyname, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectKeyByName(keyname, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectCertByRdn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectCertByRdn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectRSACertByRdn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectRSACertByRdn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_SelectSM2CertByRdn(BSTR oid, BSTR dn, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_SelectSM2CertByRdn(oid, dn, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_ListCSP(VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_ListCSP(ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Sign_Hash(messageHash, hashAlg, hexSn, cspProvider, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_Sign_Hash(messageHash, hashAlg, hexSn, cspProvider, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Set_oriData_Type(LONG type, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Set_oriData_Type(type, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_P7_Verify(BSTR message, BSTR sign, LONG isDetached, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_P7_Verify(message, sign, isDetached, ret); });
}

HRESULT CPtqAcxCtrl::Vyr_Verify(BSTR message, BSTR cert, BSTR sign, VARIANT* ret) {
  return guarded(ret, [&] { methods::Vyr_Verify(message, cert, sign, ret); });
}

}  // namespace plugin
