// Helpers shared inside the vopl module and with its own tests and fuzz targets;
// not part of the library's interface.
#pragma once

#include "morv/vopl_pkcs12.h"
#include "morv/vopl_pkcs8.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_encrypt.h"

#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The SM2 curve set-up that the library set-up runs (defined with the SM2 curve code).
int vopl_sm2_init();

namespace vopl {

// Limits for outside PKCS#12 files. PBKDF iteration counts are taken from the file;
// OpenSSL writes 2048 and published guidance stays well below the default cap.
struct P12Limits {
  long maxIterations = 1'000'000;
};

// The bag walk of vopl_p12_parse without the MAC check (the fuzz target reaches the bags
// through it). Same outs and codes.
int p12ReadBags(PKCS12* p12, const char* password, const P12Limits& limits, X509** outCert, EVP_PKEY** outKey);

// vopl_p12_parse with explicit limits.
int p12Parse(PKCS12* p12, const char* password, const P12Limits& limits, X509** outCert, EVP_PKEY** outKey);


// An SM2 key that OpenSSL decoded (its SM2 type, or EC on the SM2 curve) rebuilt on the
// library's curve; any other key is handed back as it is. Takes ownership of key; NULL when
// the rebuild fails.
EVP_PKEY* adoptDecodedKey(EVP_PKEY* key);


// OpenSSL objects whose creation fails only for lack of memory: the process ends with the
// library's out-of-memory code, as vcore_malloc does.
template <class T>
T* created(T* p) {
  if (p == nullptr) std::_Exit(111);
  return p;
}

// Lets a later vopl_sm2_cleanup release a curve vopl_sm2_initForProcess kept: the reset
// that tests use to leave the process as they found it.
void sm2ReleaseKeptCurve();

// The EC_KEY inside an EVP_PKEY of type EC, borrowed; NULL for any other key.
EC_KEY* borrowEcKey(EVP_PKEY* key);


// The rule of steps A5 and B4: a key stream is refused when the bytes that mask the message
// are all zero. Only those bytes count: a one-byte message masked by a zero byte goes out
// in clear whatever the rest of the SM3 block holds.
bool sm2KeyStreamIsZero(const uint8_t* t, size_t used);

// 0 when the DER is a ContentInfo whose contentType is PKCS#7 or SM2 signedData, exactly;
// -151101 for another type; the parser's codes for what does not read.
int checkSignedDataType(const unsigned char* der, int len);

}  // namespace vopl
