// Selection and signing methods.
#include "handlers.h"

int Vyr_SelectCertByDn(vcore_map*) { return server_notBuilt(); }
int Vyr_SelectCertBySn(vcore_map*) { return server_notBuilt(); }
int Vyr_SelectCertByRdn(vcore_map*) { return server_notBuilt(); }
int Vyr_SelectCertByCspProvider(vcore_map*) { return server_notBuilt(); }
int Vyr_Sign(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_Sign(vcore_map*) { return server_notBuilt(); }
int Vyr_FileSign(vcore_map*) { return server_notBuilt(); }
int Vyr_FileHashSign(vcore_map*) { return server_notBuilt(); }
int Vyr_FileHashSignEx(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_FileSign(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_FileHashSign(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_FileHashSignEx(vcore_map*) { return server_notBuilt(); }
int Vyr_Sign_Hash(vcore_map*) { return server_notBuilt(); }
int Vyr_P7_Sign_Hash(vcore_map*) { return server_notBuilt(); }
