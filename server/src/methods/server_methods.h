// The server's methods: one list from which the handlers' declarations and the dispatch
// table are expanded. A row is METHOD(name, pairs, lastError, runs):
//   pairs      the output pairs written when the result is not negative (see writePairs);
//   lastError  Handler: the handler stores its result code in the last error itself;
//              Row: the dispatch stores the handler's result there;
//   runs       OnWorker, or OnLoop for a method that only reads or sets the signing state in
//              memory (no dialog, file, registry, store or token, and nothing kept per thread,
//              as the CSP's last error is), which the event loop may answer itself while the
//              method thread is idle.
// Names are matched without regard to case; the order is the one server_methodName gives.
#pragma once

#define SERVER_METHODS(METHOD) \
  METHOD(Vyr_Init, None, Handler, OnWorker)                        \
  METHOD(Vyr_InitEx, None, Handler, OnWorker)                      \
  METHOD(Vyr_Clean, None, Handler, OnWorker)                       \
  METHOD(Vyr_SelectCertByDn, SignCert, Handler, OnWorker)          \
  METHOD(Vyr_SelectCertBySn, SignCert, Handler, OnWorker)          \
  METHOD(Vyr_SelectCertByRdn, SignCert, Handler, OnWorker)         \
  METHOD(Vyr_SelectCertByCspProvider, SignCert, Handler, OnWorker) \
  METHOD(Vyr_SetAlgType, None, Handler, OnLoop)                    \
  METHOD(Vyr_SetSignHash, None, Handler, OnLoop)                   \
  METHOD(Vyr_CreatHash, HashData, Handler, OnWorker)               \
  METHOD(Vyr_CreatHashEx, HashData, Handler, OnWorker)             \
  METHOD(Vyr_CreateHashData, HashData, Handler, OnWorker)          \
  METHOD(Vyr_CreateHashDataEx, HashData, Handler, OnWorker)        \
  METHOD(Vyr_Sign, SignDataCert, Handler, OnWorker)                \
  METHOD(Vyr_P7_Sign, SignDataCert, Handler, OnWorker)             \
  METHOD(Vyr_Verify, None, Row, OnWorker)                          \
  METHOD(Vyr_P7_Verify, None, Row, OnWorker)                       \
  METHOD(Vyr_FileSign, SignDataCert, Handler, OnWorker)            \
  METHOD(Vyr_FileHashSign, SignDataCert, Handler, OnWorker)        \
  METHOD(Vyr_FileHashSignEx, SignDataCert, Handler, OnWorker)      \
  METHOD(Vyr_P7_FileSign, SignDataCert, Handler, OnWorker)         \
  METHOD(Vyr_P7_FileHashSign, SignDataCert, Handler, OnWorker)     \
  METHOD(Vyr_P7_FileHashSignEx, SignDataCert, Handler, OnWorker)   \
  METHOD(Vyr_Sign_Hash, SignDataCert, Handler, OnWorker)           \
  METHOD(Vyr_P7_Sign_Hash, SignDataCert, Handler, OnWorker)        \
  METHOD(Vyr_GetCertSubject, CertDn, Handler, OnWorker)            \
  METHOD(Vyr_GetSerialNumber, CertSn, Handler, OnWorker)           \
  METHOD(Vyr_GetCertSubjectInfo, CertRdn, Handler, OnWorker)       \
  METHOD(Vyr_P7_GetCert, CertData, Handler, OnWorker)              \
  METHOD(Vyr_P7_GetOriData, P7OriData, Handler, OnWorker)          \
  METHOD(Vyr_P7_GetB64OriData, P7B64OriData, Handler, OnWorker)    \
  METHOD(Vyr_GetLastError, ErrCode, Handler, OnLoop)               \
  METHOD(Vyr_GetCspLastError, CspErrCode, Handler, OnWorker)       \
  METHOD(Vyr_SetLog, None, Handler, OnWorker)                      \
  METHOD(Vyr_UnSetLog, None, Handler, OnWorker)                    \
  METHOD(Vyr_ListCSP, CspList, Handler, OnWorker)                  \
  METHOD(Vyr_GetServerValidDate, ValidDates, Handler, OnWorker)    \
  METHOD(Vyr_GetUUID, Uuid, Handler, OnLoop)                       \
  METHOD(Vyr_GetVersion, Version, Handler, OnLoop)                 \
  METHOD(Vyr_GetFilePath, FilePath, Handler, OnWorker)            
