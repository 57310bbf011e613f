// Bodies not built yet: each answers VT_I4 -2036.
#include "control_methods.h"
#include "module_state.h"

namespace plugin::methods {
namespace {
// Every body below answers through answerRefused with -2036, whatever arguments it gets.
void notBuilt(VARIANT* ret) { answerRefused(ret, -2036); }
}  // namespace

// This body answers the version itself rather than refusing.
void Vyr_GetVersion(VARIANT* ret) {
  // VariantInit sets VT_EMPTY without freeing what ret held before, so any earlier content of ret
  // is not released here.
  VariantInit(ret);
  ret->vt = VT_BSTR;
  ret->bstrVal = SysAllocString(u"3.0.25");
  // A failed allocation is answered as VT_NULL, so the caller never gets a BSTR variant that holds
  // null.
  if (ret->bstrVal == nullptr) ret->vt = VT_NULL;
}

// The parameters have no names because none of them is read. Only the signature has to match the
// method list.
void Vyr_SelectCertByDn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_Sign(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_GetSignData(VARIANT* ret) { notBuilt(ret); }
void Vyr_GetSignCert(VARIANT* ret) { notBuilt(ret); }
// Even the last-error getter answers -2036 here, not the stored last error.
void Vyr_GetLastError(VARIANT* ret) { notBuilt(ret); }
void Vyr_GetCertSubject(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_GetSerialNumber(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_GetCertSubjectInfo(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectRSACertByDn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectSM2CertByDn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SM2_Sign(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_RSA_Sign(BSTR, VARIANT* ret) { notBuilt(ret); }
// The LONG is not read, so attached and detached calls get the same answer.
void Vyr_P7_Sign(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_RSA_Sign(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_SM2_Sign(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_SetAlgType(LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_SetSignHash(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectCertBySn(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectRSACertBySn(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectSM2CertBySn(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_GetCert(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_GetOriData(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_GetB64OriData(BSTR, VARIANT* ret) { notBuilt(ret); }
// Init and the other reset methods change no state here. Each one only writes the same refusal.
void Vyr_Init(VARIANT* ret) { notBuilt(ret); }
void Vyr_CreatHash(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_CreateHashData(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_FileHashSign(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_FileHashSign(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_FileSign(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_FileSign(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
// The Windows last error is not read either. The answer is the same -2036.
void Vyr_GetCspLastError(VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectCertByCspProvider(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_CreatHashEx(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_FileHashSignEx(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_FileHashSignEx(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_Clean(VARIANT* ret) { notBuilt(ret); }
void Vyr_InitEx(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_SetLog(BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectKeyByName(BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectCertByRdn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectRSACertByRdn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_SelectSM2CertByRdn(BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_ListCSP(VARIANT* ret) { notBuilt(ret); }
// Both five-parameter hash-signing bodies ignore the digest, algorithm, serial and provider alike.
void Vyr_Sign_Hash(BSTR, LONG, BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_P7_Sign_Hash(BSTR, LONG, BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }
void Vyr_Set_oriData_Type(LONG, VARIANT* ret) { notBuilt(ret); }
// The verifiers also answer -2036 and check nothing.
void Vyr_P7_Verify(BSTR, BSTR, LONG, VARIANT* ret) { notBuilt(ret); }
void Vyr_Verify(BSTR, BSTR, BSTR, VARIANT* ret) { notBuilt(ret); }

}  // namespace plugin::methods
