// The vopl definitions layer: algorithm-id look-ups from OIDs, the PKCS#7 OID sets, the
// CryptoAPI ALG_ID map, the one-time OpenSSL set-up, the OpenSSL error log, the key and
// certificate pair and key size queries.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "morv/vopl_algids.h"

// --- set-up and OpenSSL errors --------------------------------------------------------------

// Once per process, whichever thread gets there first (later and concurrent callers wait
// for the first to finish): adds OpenSSL's digests and ciphers and loads its error strings.
// On every call: builds the SM2 curve where it is not built, also after vopl_sm2_cleanup
// (vopl_sm2_init; its failure is not reported here).
void vopl_def_init();

// Loads OpenSSL's legacy provider (RC4, RC2 and the other ciphers OpenSSL 3 moved there)
// once, until vopl_def_unloadLegacyProviders; a provider that does not load is logged once.
// OpenSSL's default provider still activates by itself beside it.
void vopl_def_loadLegacyProviders();
// Unloads what vopl_def_loadLegacyProviders loaded, for the process's final clean-up (an
// unloaded provider is otherwise left to the leak checker at exit). Safe to call twice or
// without a load; a later load loads it again.
void vopl_def_unloadLegacyProviders();

// Pops the oldest entry of the calling thread's OpenSSL error queue and logs it as
// "\nOPENSSL ERROR: [%d] %s\n"; the rest of the queue stays. Returns the code as an int, or
// 0 (nothing logged) when the queue is empty. Callers may ignore the result.
int vopl_def_logOpensslError();
// Logs every entry of the calling thread's OpenSSL error queue, oldest first, in the same
// format, and leaves the queue empty.
void vopl_def_logOpensslErrors();
// Logs one code already taken from the queue, in the same format.
void vopl_def_logOpensslCode(unsigned long code);

// --- OIDs and algorithm ids --------------------------------------------------------------------

// Algorithm id of the first OID-table row whose text begins with oid (a prefix match over
// oid's length: an exact OID finds its own row before a longer one; "" finds MD5).
// -150050 when no row matches; -10002 for NULL.
int vopl_def_oid2Kid(const char* oid);

// Digest algorithm id of an RSA signature OID (exact match); -150050 when unknown; -10002
// for NULL.
int vopl_def_rsaSigOid2Kid(const char* oid);

// The digest's OID text for 101-105 and 110, else "UNKNOWN". Constant text.
const char* vopl_def_kid2DigestOid(int kid);

// The CryptoAPI ALG_ID for an algorithm id: MD5, SHA-2, SSL3 SHA+MD5, SM3 (0x800F); every
// other id, SHA-1 included, gives CALG_SHA1 (0x8004). Never fails.
unsigned int vopl_def_kid2AlgId(int kid);

// The OIDs from which PKCS#7 SignedData is written and against which parsed SignedData is
// checked (a NULL member is not checked). Borrowed constant texts; the record owns nothing.
struct vopl_p7sign_algs {
  const char* digestOid;
  const char* signatureOid;
  const char* signatureParamOid;  // NULL: the signature algorithm takes a NULL parameter
  const char* dataOid;
  const char* signedDataOid;
};

// Fills every member with the RSA set for the digest id (101, 103, 104, 105; any other id
// gives SHA-1) and returns algs; NULL for NULL.
vopl_p7sign_algs* vopl_def_rsaAlgs(vopl_p7sign_algs* algs, int digestKid);
// Fills every member with the SM2 set (GM/T 0010 OIDs) and returns algs; NULL for NULL.
vopl_p7sign_algs* vopl_def_sm2Algs(vopl_p7sign_algs* algs);

// --- key and certificate pair ---------------------------------------------------------------

// A key and its certificate; the record owns both. key may be NULL (the SM3-with-SM2 digest
// then takes the public key from the certificate and keeps it here).
struct vopl_store {
  EVP_PKEY* key;
  X509* pCert;
};

// A new empty record (vcore_malloc); release with vopl_store_free. Never NULL.
vopl_store* vopl_store_new();
// Frees key and certificate and sets both members to NULL; the record stays. NULL: nothing.
void vopl_store_clear(vopl_store* store);
// vopl_store_clear, then the record itself. NULL: nothing.
void vopl_store_free(vopl_store* store);

// --- key sizes ------------------------------------------------------------------------------

// RSA: the modulus size in bytes; EC: (bits + 7) / 8. -150050 for other key types (an SM2
// key still of OpenSSL's own SM2 type included); -10002 for NULL.
int vopl_key_getSizeBytes(EVP_PKEY* key);
// EVP_PKEY_bits for RSA and EC keys; -150050 for other types; -10002 for NULL.
int vopl_key_getBits(EVP_PKEY* key);
