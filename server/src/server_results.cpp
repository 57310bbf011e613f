#include "server_results.h"

#include "morv/vcore_mem.h"
#include "server_profile.h"

namespace {
ServerState g_state;
api::Session g_session(kServerProfile, g_state.signing, g_state.lastError);

void freeText(char*& text) {
  vcore_free(text);
  text = nullptr;
}
}  // namespace

ServerState& server_state() { return g_state; }
api::Session& server_session() { return g_session; }

int& g_lastError = g_state.lastError;
char (&g_signCert)[4096] = g_state.signing.signCert;
int& g_signCertLen = g_state.signing.signCertLen;
char*& g_signData = g_state.signing.signData;
int& g_signDataLen = g_state.signing.signDataLen;
char (&g_certDn)[1024] = g_state.signing.certDn;
char (&g_certSn)[256] = g_state.certSn;
char (&g_certRdn)[1024] = g_state.certRdn;
char (&g_hashData)[1024] = g_state.hashData;
char (&g_certData)[4096] = g_state.certData;
char*& g_p7OriData = g_state.p7OriData;
char*& g_p7B64OriData = g_state.p7B64OriData;
char*& g_cspList = g_state.cspList;
char (&g_validFrom)[512] = g_state.validFrom;
char (&g_validTo)[512] = g_state.validTo;
char (&g_filePath)[512] = g_state.filePath;

void server_freeRequestResults() {
  g_state.signing.freeSignData();
  freeText(g_state.p7OriData);
  freeText(g_state.p7B64OriData);
  freeText(g_state.cspList);
}

void server_resetResults() {
  server_freeRequestResults();
  ptq_acx_certinfo* const selection = g_state.signing.selected;
  g_state = ServerState{};
  g_state.signing.selected = selection;
}
