// The control's dual interface: IDispatch, then its 49 methods in vtable slots 7-55 (the
// order of the method table). Every method answers S_OK; its result is in *ret.
#pragma once

#include "platform/com.h"

class IPtqAcxCtrl : public IDispatch {
 public:
  virtual HRESULT Vyr_GetVersion(VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectCertByDn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_Sign(BSTR message, VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetSignData(VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetSignCert(VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetLastError(VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetCertSubject(BSTR cert, VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetSerialNumber(BSTR cert, VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectRSACertByDn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectSM2CertByDn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SM2_Sign(BSTR message, VARIANT* ret) = 0;
  virtual HRESULT Vyr_RSA_Sign(BSTR message, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_Sign(BSTR message, LONG isDetached, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_RSA_Sign(BSTR message, LONG isDetached, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_SM2_Sign(BSTR message, LONG isDetached, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SetAlgType(LONG algtype, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SetSignHash(BSTR algname, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectCertBySn(BSTR sn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectRSACertBySn(BSTR sn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectSM2CertBySn(BSTR sn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_Init(VARIANT* ret) = 0;
  virtual HRESULT Vyr_CreatHash(BSTR filename, VARIANT* ret) = 0;
  virtual HRESULT Vyr_CreateHashData(BSTR oridata, VARIANT* ret) = 0;
  virtual HRESULT Vyr_FileHashSign(BSTR filename, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_FileHashSign(BSTR filename, VARIANT* ret) = 0;
  virtual HRESULT Vyr_FileSign(BSTR filename, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_FileSign(BSTR filename, LONG isDetached, VARIANT* ret) = 0;
  virtual HRESULT Vyr_GetCspLastError(VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectCertByCspProvider(BSTR keyname, VARIANT* ret) = 0;
  virtual HRESULT Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) = 0;
  virtual HRESULT Vyr_Clean(VARIANT* ret) = 0;
  virtual HRESULT Vyr_InitEx(BSTR signHashAlg, LONG isSm2FromKey, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SetLog(BSTR filename, LONG filesize_m, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectKeyByName(BSTR keyname, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectCertByRdn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectRSACertByRdn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_SelectSM2CertByRdn(BSTR oid, BSTR dn, VARIANT* ret) = 0;
  virtual HRESULT Vyr_ListCSP(VARIANT* ret) = 0;
  virtual HRESULT Vyr_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) = 0;
  virtual HRESULT Vyr_Set_oriData_Type(LONG type, VARIANT* ret) = 0;
  virtual HRESULT Vyr_P7_Verify(BSTR message, BSTR sign, LONG isDetached, VARIANT* ret) = 0;
  virtual HRESULT Vyr_Verify(BSTR message, BSTR cert, BSTR sign, VARIANT* ret) = 0;
};
