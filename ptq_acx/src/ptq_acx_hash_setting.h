// The core's signing hash algorithm: one id per process, read by the data sign operations
// for certificates that are not SM2 and by the front ends' handlers.
#pragma once

// The current id; 102 (SHA-1) until set.
int ptq_acx_getSignHashAlg();
// Stores id as the setting; the caller has checked it.
void ptq_acx_setHashAlg(int id);
// Back to 102 (tests).
void ptq_acx_hashSetting_reset();
