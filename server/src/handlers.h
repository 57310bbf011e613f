// The method handlers of the dispatch table. Each takes the request's fields, stores its
// result code in the last error (except where its row stores it) and returns it; its output
// stays in the result fields for CreateResponse.
#pragma once

#include "api/field_reader.h"

// Reset, settings and hashing.
int Vyr_Init(const api::FieldReader& fields);
int Vyr_InitEx(const api::FieldReader& fields);
int Vyr_Clean(const api::FieldReader& fields);
int Vyr_SetAlgType(const api::FieldReader& fields);
int Vyr_SetSignHash(const api::FieldReader& fields);
int Vyr_CreatHash(const api::FieldReader& fields);
int Vyr_CreatHashEx(const api::FieldReader& fields);
int Vyr_CreateHashData(const api::FieldReader& fields);
int Vyr_CreateHashDataEx(const api::FieldReader& fields);

// Selection and signing.
int Vyr_SelectCertByDn(const api::FieldReader& fields);
int Vyr_SelectCertBySn(const api::FieldReader& fields);
int Vyr_SelectCertByRdn(const api::FieldReader& fields);
int Vyr_SelectCertByCspProvider(const api::FieldReader& fields);
int Vyr_Sign(const api::FieldReader& fields);
int Vyr_P7_Sign(const api::FieldReader& fields);
int Vyr_FileSign(const api::FieldReader& fields);
int Vyr_FileHashSign(const api::FieldReader& fields);
int Vyr_FileHashSignEx(const api::FieldReader& fields);
int Vyr_P7_FileSign(const api::FieldReader& fields);
int Vyr_P7_FileHashSign(const api::FieldReader& fields);
int Vyr_P7_FileHashSignEx(const api::FieldReader& fields);
int Vyr_Sign_Hash(const api::FieldReader& fields);
int Vyr_P7_Sign_Hash(const api::FieldReader& fields);

// Verification, certificate and PKCS#7 fields, log, provider list and server information.
int Vyr_Verify(const api::FieldReader& fields);
int Vyr_P7_Verify(const api::FieldReader& fields);
int Vyr_GetCertSubject(const api::FieldReader& fields);
int Vyr_GetSerialNumber(const api::FieldReader& fields);
int Vyr_GetCertSubjectInfo(const api::FieldReader& fields);
int Vyr_P7_GetCert(const api::FieldReader& fields);
int Vyr_P7_GetOriData(const api::FieldReader& fields);
int Vyr_P7_GetB64OriData(const api::FieldReader& fields);
int Vyr_SetLog(const api::FieldReader& fields);
int Vyr_ListCSP(const api::FieldReader& fields);
int Vyr_GetServerValidDate(const api::FieldReader& fields);
int Vyr_GetFilePath(const api::FieldReader& fields);
// Methods without arguments whose answer the dispatch row writes from the result record.
int Vyr_GetLastError(const api::FieldReader& fields);
int Vyr_GetCspLastError(const api::FieldReader& fields);
int Vyr_UnSetLog(const api::FieldReader& fields);
int Vyr_GetUUID(const api::FieldReader& fields);
int Vyr_GetVersion(const api::FieldReader& fields);

// Placeholder result of a handler that is not built: -2036, also in the last error.
int server_notBuilt();
