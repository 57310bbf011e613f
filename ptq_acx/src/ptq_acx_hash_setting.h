// The signing hash algorithm of the process: one id, shared by hashing and signing (the
// data sign operations use it for certificates that are not SM2).
#pragma once

// Maps the name (MD5, SHA1, SHA256, SHA512, SHA384, SM3, any letter case) and stores a
// positive id; returns it. -1001 no or empty name, -2035 any other name (nothing stored).
int ptq_acx_setSignHashAlg(const char* name);
// Stores id as the setting; the caller has checked it.
void ptq_acx_setHashAlg(int id);
// The stored id; 102 (SHA-1) until set.
int ptq_acx_getSignHashAlg();
// Back to 102 (tests).
void ptq_acx_signHashAlg_reset();
