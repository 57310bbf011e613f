// Verification, certificate and PKCS#7 fields, log, provider list and server information.
#include "handlers.h"

int Vyr_Verify(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_Verify(vcore_map*) { return server_notBuilt(); }
int Vyr_GetCertSubject(vcore_map*) { return server_notBuilt(); }
int Vyr_GetSerialNumber(vcore_map*) { return server_notBuilt(); }
int Vyr_GetCertSubjectInfo(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_GetCert(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_GetOriData(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_GetB64OriData(vcore_map*) { return server_notBuilt(); }
int Vyr_SetLog(vcore_map*) { return server_notBuilt(); }
int Vyr_ListCSP(vcore_map*) { return server_notBuilt(); }
int Vyr_GetServerValidDate(vcore_map*) { return server_notBuilt(); }
int Vyr_GetFilePath(vcore_map*) { return server_notBuilt(); }
