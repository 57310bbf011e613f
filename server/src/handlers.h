// The method handlers of the dispatch table. Each takes the request's field map, stores its
// result code in the last error (except where its row stores it) and returns it; its output
// stays in the result fields for CreateResponse.
#pragma once

#include "morv/vcore_array.h"

// Reset, settings and hashing.
int Vyr_Init(vcore_map* fields);
int Vyr_InitEx(vcore_map* fields);
int Vyr_Clean(vcore_map* fields);
int Vyr_SetAlgType(vcore_map* fields);
int Vyr_SetSignHash(vcore_map* fields);
int Vyr_CreatHash(vcore_map* fields);
int Vyr_CreatHashEx(vcore_map* fields);
int Vyr_CreateHashData(vcore_map* fields);
int Vyr_CreateHashDataEx(vcore_map* fields);

// Selection and signing.
int Vyr_SelectCertByDn(vcore_map* fields);
int Vyr_SelectCertBySn(vcore_map* fields);
int Vyr_SelectCertByRdn(vcore_map* fields);
int Vyr_SelectCertByCspProvider(vcore_map* fields);
int Vyr_Sign(vcore_map* fields);
int Vyr_P7_Sign(vcore_map* fields);
int Vyr_FileSign(vcore_map* fields);
int Vyr_FileHashSign(vcore_map* fields);
int Vyr_FileHashSignEx(vcore_map* fields);
int Vyr_P7_FileSign(vcore_map* fields);
int Vyr_P7_FileHashSign(vcore_map* fields);
int Vyr_P7_FileHashSignEx(vcore_map* fields);
int Vyr_Sign_Hash(vcore_map* fields);
int Vyr_P7_Sign_Hash(vcore_map* fields);

// Verification, certificate and PKCS#7 fields, log, provider list and server information.
int Vyr_Verify(vcore_map* fields);
int Vyr_P7_Verify(vcore_map* fields);
int Vyr_GetCertSubject(vcore_map* fields);
int Vyr_GetSerialNumber(vcore_map* fields);
int Vyr_GetCertSubjectInfo(vcore_map* fields);
int Vyr_P7_GetCert(vcore_map* fields);
int Vyr_P7_GetOriData(vcore_map* fields);
int Vyr_P7_GetB64OriData(vcore_map* fields);
int Vyr_SetLog(vcore_map* fields);
int Vyr_ListCSP(vcore_map* fields);
int Vyr_GetServerValidDate(vcore_map* fields);
int Vyr_GetFilePath(vcore_map* fields);
// Methods without arguments whose answer the dispatch row writes from the result record.
int Vyr_GetLastError(vcore_map* fields);
int Vyr_GetCspLastError(vcore_map* fields);
int Vyr_UnSetLog(vcore_map* fields);
int Vyr_GetUUID(vcore_map* fields);
int Vyr_GetVersion(vcore_map* fields);

// Placeholder result of a handler that is not built: -2036, also in the last error.
int server_notBuilt();
