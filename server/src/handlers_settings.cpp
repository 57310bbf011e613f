// Reset, settings and hash methods.
#include "handlers.h"

int Vyr_Init(vcore_map*) { return server_notBuilt(); }
int Vyr_InitEx(vcore_map*) { return server_notBuilt(); }
int Vyr_Clean(vcore_map*) { return server_notBuilt(); }
int Vyr_SetAlgType(vcore_map*) { return server_notBuilt(); }
int Vyr_SetSignHash(vcore_map*) { return server_notBuilt(); }
int Vyr_CreatHash(vcore_map*) { return server_notBuilt(); }
int Vyr_CreatHashEx(vcore_map*) { return server_notBuilt(); }
int Vyr_CreateHashData(vcore_map*) { return server_notBuilt(); }
int Vyr_CreateHashDataEx(vcore_map*) { return server_notBuilt(); }
