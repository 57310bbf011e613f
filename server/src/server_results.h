// The server's result fields and last error: one process-wide set, written by the method
// handlers, read by CreateResponse. Fixed buffers hold zero-terminated text; owned texts come
// from vcore_malloc and are freed after every response.
#pragma once

extern int g_lastError;

extern char g_signCert[4096];
extern int g_signCertLen;
extern char* g_signData;
extern int g_signDataLen;
extern char g_certDn[1024];
extern char g_certSn[256];
extern char g_certRdn[1024];
extern char g_hashData[1024];
extern char g_certData[4096];
extern char* g_p7OriData;
extern char* g_p7B64OriData;
extern char* g_cspList;
extern char g_validFrom[512];
extern char g_validTo[512];
extern char g_filePath[512];

// Frees the per-request owned texts and nulls them; safe to run twice.
void server_freeRequestResults();
// Every field and the last error back to their start values (tests, process end).
void server_resetResults();
