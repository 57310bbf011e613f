/*
 * Keeps the server's one record of request results, along with the current selection, and moves
 * session results into it. server_session wraps the record's selected pointer and lastError field,
 * so session calls read and update them in place. The heap texts are freed after each response by
 * freeResponseTexts. reset also frees the selection and puts every other field back to its
 * default. The g_ references expose the record's fields to other code under global names.
 */
#include "methods/server_results.h"

#include <cstring>

#include "api/front_end_errors.h"
#include "base/byte_writer.h"
#include "morv/vcore_mem.h"
#include "methods/server_profile.h"

namespace {
ServerState g_state;

void freeText(char*& text) {
  vcore_free(text);
  text = nullptr;
}
}  // namespace

ServerState& server_state() { return g_state; }
api::Session server_session() { return api::Session(kServerProfile, g_state.selected, g_state.lastError); }

int server_writeSelection(const api::SelectResult& result) {
  // With no certificate, signCert is untouched and the session's code is returned.
  if (!result.certificate) return result.code;
  return server_putSignCert(result.certificate.get());
}

int server_writeSignature(api::SignResult&& result) {
  // Everything is cleared before the result is checked, so a failure or a cancelled PIN leaves
  // signData null and signCert and certDn empty.
  freeText(g_state.signData);
  g_state.signDataLen = 0;
  (void)server_putSignCert(nullptr);
  std::memset(g_state.certDn, 0, sizeof g_state.certDn);
  if (result.code < 0 || !result.signature) return result.code;
  if (const int rc = server_putSignCert(result.certificate.get()); rc < 0) return rc;
  if (result.dn && !base::setTextField(g_state.certDn, result.dn.get())) return PTQ_ERR_FIELD_TOO_LONG;
  // The length is taken before release hands the text over to the record.
  g_state.signDataLen = static_cast<int>(std::strlen(result.signature.get()));
  g_state.signData = result.signature.release();  // the record's own text, freed after the response
  return result.code;
}

int server_putSignCert(const char* text) {
  std::memset(g_state.signCert, 0, sizeof g_state.signCert);
  g_state.signCertLen = 0;
  if (!text) return 0;
  if (!base::setTextField(g_state.signCert, text)) return PTQ_ERR_FIELD_TOO_LONG;
  g_state.signCertLen = static_cast<int>(std::strlen(g_state.signCert));
  return 0;
}

int& g_lastError = g_state.lastError;
char (&g_signCert)[4096] = g_state.signCert;
int& g_signCertLen = g_state.signCertLen;
char*& g_signData = g_state.signData;
int& g_signDataLen = g_state.signDataLen;
char (&g_certDn)[1024] = g_state.certDn;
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
ptq_acx_certinfo*& g_selectedCert = g_state.selected;

void ServerState::freeResponseTexts() {
  freeText(signData);
  signDataLen = 0;
  freeText(p7OriData);
  freeText(p7B64OriData);
  freeText(cspList);
}

void ServerState::reset(Keep keep) {
  freeResponseTexts();
  ptq_acx_certinfo_free(selected);
  selected = nullptr;
  // A default record is assigned over this one, so every field but filePath (copied only for
  // Keep::FilePath) returns to its default. The selection was already freed just above.
  ServerState fresh;
  if (keep == Keep::FilePath) std::memcpy(fresh.filePath, filePath, sizeof filePath);
  *this = fresh;
}

void server_freeRequestResults() { g_state.freeResponseTexts(); }

void server_resetResults() { g_state.reset(); }
