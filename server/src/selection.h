// Picking the signing certificate (chooser and PIN dialogs included) and signing with it.
// The selection is the only signing state kept between requests.
#pragma once

#include "ptq_acx/ptq_acx_cert.h"

// The selected certificate, or null.
extern ptq_acx_certinfo* g_selectedCert;

// Releases the selection; safe to run twice.
void server_releaseSelection();

int SelectCertByDialog(ptq_acx_certinfo* records, int count);
int SelectCertFromAll(const char* algorithm);
int SelectCertByProvider(const char* name);
int SelectCertByDn(const char* value, const char* algorithm, const char* oidName);
int SelectCertBySn(const char* hexSerial, const char* algorithm);

// mode: 0 raw, 1 PKCS#7 attached, 2 PKCS#7 detached.
int Sign(const unsigned char* data, const char* algorithm, int length, int mode);
// mode: 0 raw, 2 PKCS#7 detached.
int SignHash(const char* digestBase64, const char* hexSerial, int length, int hashAlg,
             const char* provider, int mode);
