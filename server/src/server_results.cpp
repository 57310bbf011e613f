#include "server_results.h"

#include <cstring>

#include "morv/vcore_mem.h"

int g_lastError = 0;
char g_signCert[4096];
int g_signCertLen = 0;
char* g_signData = nullptr;
int g_signDataLen = 0;
char g_certDn[1024];
char g_certSn[256];
char g_certRdn[1024];
char g_hashData[1024];
char g_certData[4096];
char* g_p7OriData = nullptr;
char* g_p7B64OriData = nullptr;
char* g_cspList = nullptr;
char g_validFrom[512];
char g_validTo[512];
char g_filePath[512];

namespace {
void freeText(char*& text) {
  vcore_free(text);
  text = nullptr;
}
}  // namespace

void server_freeRequestResults() {
  freeText(g_signData);
  g_signDataLen = 0;
  freeText(g_p7OriData);
  freeText(g_p7B64OriData);
  freeText(g_cspList);
}

void server_resetResults() {
  server_freeRequestResults();
  g_lastError = 0;
  g_signCertLen = 0;
  for (char* field : {g_signCert, g_certDn, g_certSn, g_certRdn, g_hashData, g_certData, g_validFrom,
                      g_validTo, g_filePath})
    field[0] = '\0';
  std::memset(g_signCert, 0, sizeof g_signCert);
}
