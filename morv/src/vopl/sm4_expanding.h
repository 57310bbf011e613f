// SM4 encryption straight from the raw key (internal): the same output as sm4_setKeyEnc
// followed by sm4_cryptCbc or sm4_cryptEcb, with the key expansion run alongside the first
// block, so that a short message pays little for a schedule that is never kept. Lengths
// are whole blocks; nothing is written for less than one. The round keys are wiped.
#pragma once

#include <cstddef>

#include "morv/vopl_sm4.h"

// iv: the chaining value in, the last ciphertext block out (as sm4_cryptCbc leaves it).
void sm4_cbcEncryptExpanding(const unsigned char key[kSm4KeySize], unsigned char iv[kSm4BlockSize],
                             const unsigned char* in, size_t length, unsigned char* out);
void sm4_ecbEncryptExpanding(const unsigned char key[kSm4KeySize], const unsigned char* in, size_t length,
                             unsigned char* out);
