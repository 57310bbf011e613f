// The bodies of IPtqAcxCtrl's 49 methods over the plug-in's module state. Each leaves its
// result in *ret (VariantInit first) and never fails the call itself.
#pragma once

#include "platform/oleauto.h"

namespace plugin::methods {

void Vyr_GetVersion(VARIANT* ret);
void Vyr_SelectCertByDn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_Sign(BSTR message, VARIANT* ret);
void Vyr_GetSignData(VARIANT* ret);
void Vyr_GetSignCert(VARIANT* ret);
void Vyr_GetLastError(VARIANT* ret);
void Vyr_GetCertSubject(BSTR cert, VARIANT* ret);
void Vyr_GetSerialNumber(BSTR cert, VARIANT* ret);
void Vyr_GetCertSubjectInfo(BSTR cert, BSTR oid, VARIANT* ret);
void Vyr_SelectRSACertByDn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_SelectSM2CertByDn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_SM2_Sign(BSTR message, VARIANT* ret);
void Vyr_RSA_Sign(BSTR message, VARIANT* ret);
void Vyr_P7_Sign(BSTR message, LONG isDetached, VARIANT* ret);
void Vyr_P7_RSA_Sign(BSTR message, LONG isDetached, VARIANT* ret);
void Vyr_P7_SM2_Sign(BSTR message, LONG isDetached, VARIANT* ret);
void Vyr_SetAlgType(LONG algtype, VARIANT* ret);
void Vyr_SetSignHash(BSTR algname, VARIANT* ret);
void Vyr_SelectCertBySn(BSTR sn, VARIANT* ret);
void Vyr_SelectRSACertBySn(BSTR sn, VARIANT* ret);
void Vyr_SelectSM2CertBySn(BSTR sn, VARIANT* ret);
void Vyr_P7_GetCert(BSTR signedmsg, VARIANT* ret);
void Vyr_P7_GetOriData(BSTR signedmsg, VARIANT* ret);
void Vyr_P7_GetB64OriData(BSTR signedmsg, VARIANT* ret);
void Vyr_Init(VARIANT* ret);
void Vyr_CreatHash(BSTR filename, VARIANT* ret);
void Vyr_CreateHashData(BSTR oridata, VARIANT* ret);
void Vyr_FileHashSign(BSTR filename, VARIANT* ret);
void Vyr_P7_FileHashSign(BSTR filename, VARIANT* ret);
void Vyr_FileSign(BSTR filename, VARIANT* ret);
void Vyr_P7_FileSign(BSTR filename, LONG isDetached, VARIANT* ret);
void Vyr_GetCspLastError(VARIANT* ret);
void Vyr_SelectCertByCspProvider(BSTR keyname, VARIANT* ret);
void Vyr_CreatHashEx(BSTR filename, BSTR hashAlg, VARIANT* ret);
void Vyr_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret);
void Vyr_P7_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret);
void Vyr_Clean(VARIANT* ret);
void Vyr_InitEx(BSTR signHashAlg, LONG isSm2FromKey, VARIANT* ret);
void Vyr_SetLog(BSTR filename, LONG filesize_m, VARIANT* ret);
void Vyr_SelectKeyByName(BSTR keyname, VARIANT* ret);
void Vyr_SelectCertByRdn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_SelectRSACertByRdn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_SelectSM2CertByRdn(BSTR oid, BSTR dn, VARIANT* ret);
void Vyr_ListCSP(VARIANT* ret);
void Vyr_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret);
void Vyr_P7_Sign_Hash(BSTR messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret);
void Vyr_Set_oriData_Type(LONG type, VARIANT* ret);
void Vyr_P7_Verify(BSTR message, BSTR sign, LONG isDetached, VARIANT* ret);
void Vyr_Verify(BSTR message, BSTR cert, BSTR sign, VARIANT* ret);

}  // namespace plugin::methods
