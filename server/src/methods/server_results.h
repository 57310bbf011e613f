// The server's state record: the last error and the result fields of the methods, one
// process-wide set written by the method handlers and read by the response writer. Fixed
// buffers hold zero-terminated text; owned texts come from vcore_malloc and are freed after
// every response.
#pragma once

#include <string>

#include "api/signing_session.h"

struct ServerState {
  int lastError = 0;
  // The selection, kept between requests until a signature ends it.
  ptq_acx_certinfo* selected = nullptr;
  // The selected or signing certificate, the signature and the signer's DN (URL-safe Base64).
  char signCert[api::kCertTextSize] = {};
  int signCertLen = 0;
  char* signData = nullptr;
  int signDataLen = 0;
  char certDn[api::kDnTextSize] = {};
  char certSn[256] = {};
  char certRdn[1024] = {};
  char hashData[1024] = {};
  char certData[4096] = {};
  char* p7OriData = nullptr;
  char* p7B64OriData = nullptr;
  char* cspList = nullptr;
  char validFrom[512] = {};
  char validTo[512] = {};
  char filePath[512] = {};
  // The argument-less getters' answers, written by their run steps for the row's writer.
  char errCode[16] = {};
  char cspErrCode[16] = {};
  std::string uuid;
  std::string version;

  // What a reset leaves: a page's Vyr_Init, Vyr_InitEx and Vyr_Clean keep the file path.
  enum class Keep { Nothing, FilePath };
  // Every field and the last error back to their start values, the selection released.
  void reset(Keep keep = Keep::Nothing);
  // Frees the owned texts of one response and nulls them; safe to run twice.
  void freeResponseTexts();
};

// The one record of the process.
ServerState& server_state();
// A selection and signing session over the record's selection and last error, with the
// server's profile.
api::Session server_session();
// A selection's certificate into signCert (where it made one); its code.
int server_writeSelection(const api::SelectResult& result);
// A signature's outputs into signData, signCert and certDn, after the previous ones are
// cleared; its code.
int server_writeSignature(api::SignResult&& result);
// signCert and its length from a text (empty for null); -1057 leaves them empty when the
// text does not fit.
int server_putSignCert(const char* text);

// The record's fields under their global names, for the tests that read them.
extern int& g_lastError;
extern char (&g_signCert)[4096];
extern int& g_signCertLen;
extern char*& g_signData;
extern int& g_signDataLen;
extern char (&g_certDn)[1024];
extern char (&g_certSn)[256];
extern char (&g_certRdn)[1024];
extern char (&g_hashData)[1024];
extern char (&g_certData)[4096];
extern char*& g_p7OriData;
extern char*& g_p7B64OriData;
extern char*& g_cspList;
extern char (&g_validFrom)[512];
extern char (&g_validTo)[512];
extern char (&g_filePath)[512];
extern ptq_acx_certinfo*& g_selectedCert;

// Frees the per-request owned texts and nulls them; safe to run twice.
void server_freeRequestResults();
// The record's reset (tests, process end).
void server_resetResults();
