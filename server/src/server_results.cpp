#include "server_results.h"

#include <cstring>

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
ptq_acx_certinfo*& g_selectedCert = g_state.signing.selected;

void ServerState::freeResponseTexts() {
  signing.freeSignData();
  freeText(p7OriData);
  freeText(p7B64OriData);
  freeText(cspList);
}

void ServerState::reset(Keep keep) {
  freeResponseTexts();
  signing.releaseSelection();
  ServerState fresh;
  if (keep == Keep::FilePath) std::memcpy(fresh.filePath, filePath, sizeof filePath);
  *this = fresh;
}

void server_freeRequestResults() { g_state.freeResponseTexts(); }

void server_resetResults() { g_state.reset(); }
