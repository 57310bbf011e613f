// The server's selection and signing operations by their own names, over a signing session
// (api::Session with the server's profile) on the server's record, which takes what each
// returns. The selection is the only signing state kept between requests.
#pragma once

#include "ptq_acx/ptq_acx_cert.h"

// Releases the selection; safe to run twice.
void server_releaseSelection();

// 0 with the selection made; -1005 when nothing was chosen.
int SelectCertByDialog(ptq_acx_certinfo* records, int count);
// Algorithm text "RSA", "SM2", or null/empty for any. 0 or a negative code.
int SelectCertFromAll(const char* algorithm);
int SelectCertByProvider(const char* name);
int SelectCertByDn(const char* value, const char* algorithm, const char* oidName);
int SelectCertBySn(const char* hexSerial, const char* algorithm);

// mode: 0 raw, 1 PKCS#7 attached, 2 PKCS#7 detached. 0 also when the PIN dialog was
// cancelled (then nothing is signed and the record's signData stays null).
int Sign(const unsigned char* data, const char* algorithm, int length, int mode);
// digestBase64: the digest as standard Base64 text of length characters. mode: 0 raw,
// 2 PKCS#7 detached.
int SignHash(const char* digestBase64, const char* hexSerial, int length, int hashAlg,
             const char* provider, int mode);
