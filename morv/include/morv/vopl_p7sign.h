// PKCS#7 SignedData (RFC 2315) written with OpenSSL objects around an existing signature, and
// SignedData verification: attached or detached, with or without signed attributes, RSA and
// SM2 signers.
//
// The encoder writes the OID set that matches the certificate's key type: the PKCS#7 content
// types for RSA, the GM/T 0010 ones (1.2.156.10197.6.1.4.2.x) with SM3 and the SM2
// signature for SM2. OpenSSL encodes the version, the AlgorithmIdentifiers, the certificate
// and the SignerInfo; the library's DER items assemble the rest.
//
// Both front ends share one implementation: the plug-in's key-operation table, digest id
// pointer and Base64 flag are arguments, and the server passes NULL, NULL and 0.
//
// Results follow the library's convention: 0 or a length on success, a negative code on
// failure (vcore_errors.h, vopl_errors.h). A failed call leaves nothing allocated and writes
// no output.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <ctime>

#include "morv/vopl_def.h"
#include "morv/vopl_key.h"

// --- encoding -----------------------------------------------------------------------------

// ContentInfo of type signedData around signature (used as it stands for the
// encryptedDigest), with the certificate and, when data is given with dataLen > 0, the data
// as content (else the detached form: the inner ContentInfo is its content type only). The
// set is the RSA one for digestKid when the certificate is RSA, else the SM2 one when it is
// SM2 (digestKid unused), else -150052. base64 0: the DER, its length returned; otherwise
// the DER as standard Base64 in a zero-filled buffer of (n + 2) / 3 * 4 + 1 bytes, the text's
// length returned. *out is a new buffer (vcore_free). -10002 NULL cert, signature or out, or
// sigLen <= 0; -151102 an OpenSSL object cannot be made; -151103 an encoding step failed.
int vopl_p7sign_encode(X509* cert, const unsigned char* data, int dataLen, const unsigned char* signature,
                       int sigLen, int digestKid, int base64, unsigned char** out);

// The same with a chosen set. -10002 unless set, cert, signature, sigLen >= 1 and out.
int vopl_p7sign_encodeContentInfo(const vopl_p7sign_algs* set, X509* cert, const unsigned char* data, int dataLen,
                                  const unsigned char* signature, int sigLen, int base64, unsigned char** out);

// The SignedData SEQUENCE alone: its DER length, a new buffer (vcore_free) in *out.
int vopl_p7sign_encodeSignedData(const vopl_p7sign_algs* set, X509* cert, const unsigned char* data, int dataLen,
                                 const unsigned char* signature, int sigLen, unsigned char** out);

// The inner ContentInfo: dataOid and, for data with dataLen > 0, [0] EXPLICIT OCTET STRING.
// Its DER length, a new buffer (vcore_free) in *out. -10002 without set or out.
int vopl_p7sign_encodeContent(const vopl_p7sign_algs* set, unsigned char** out, const unsigned char* data,
                              int dataLen);

// The SignerInfo (version 1, no attributes): its DER length in a buffer that OpenSSL
// allocates in *out (release with OPENSSL_free). -10002 unless cert, signature, sigLen > 0
// and out; set NULL: -10002 too.
int vopl_p7sign_encodeSignerInfo(const vopl_p7sign_algs* set, X509* cert, const unsigned char* signature,
                                 int sigLen, unsigned char** out);

// --- verification -------------------------------------------------------------------------

// Check the content types and algorithms against the OID set of the certificate's key type.
inline constexpr int kVoplP7VerifyCheckAlgs = 1;
// The data supplied is a digest, not the data.
inline constexpr int kVoplP7VerifyDigest = 2;

// Options of a verification; a NULL pointer means a record of zeros.
struct vopl_p7sign_verifyOpts {
  vopl_sm2_userId* userId;  // NULL: the default SM2 signer id
  int flags;                // kVoplP7VerifyCheckAlgs | kVoplP7VerifyDigest
  X509* defaultCert;        // borrowed; used when the PKCS#7 carries no signer certificate
  struct tm* signingTime;   // receives signingTime (UTC) when given and present
};

// 0 when p7 (DER, or Base64 text beginning with 'M') holds a valid signature over the
// caller's data, the caller's digest (kVoplP7VerifyDigest) or its own content. mode 1
// requires embedded content, mode 2 none; other modes require neither. Embedded content and
// data given (dataLen >= 1) must be equal; no data given verifies the content itself.
//
// ops: key-operation table for every signature check (NULL: the standard one). kid: NULL,
// or in/out digest id: with kVoplP7VerifyCheckAlgs and an RSA signer an id above 0 chooses
// the expected digest; the parsed id is written back after that check, and the id the
// signature checks ended with after them.
//
// Codes: -10002 p7 NULL or p7Len < 1; -10004 digest flag without data; -151203 content
// present or missing against the mode or the digest flag, or no data for a detached one;
// -151202 data differs from the content; -151303 no signer certificate; -150050 an
// unknown expected digest id; the Base64 decoder's, parser's, digests' and verifiers' codes
// (-151316 / -151317 messageDigest of another length / value).
int vopl_p7sign_verify(const vopl_keyops* ops, int* kid, const vopl_p7sign_verifyOpts* opts, int mode, int dataLen,
                       const unsigned char* p7, int p7Len, const unsigned char* data);

// vopl_p7sign_verify with options holding only flags.
int vopl_p7sign_verifyByFlags(const vopl_keyops* ops, int* kid, int mode, int flags, const unsigned char* data,
                              int dataLen, const unsigned char* p7, int p7Len);

// Signature over the signed attributes, then their messageDigest against the digest of data
// under *kid (610 is taken as 110; for 110 SM3(Z || data) with the signer id is accepted
// too). attrs is the whole [0] TLV and is never written. -10002 missing argument (userId
// may be NULL); -10003 a length below 1; -152401 no digest for the id; -151318 no
// messageDigest; -151316 / -151317 its length / value differs.
int vopl_p7sign_verifyAttrsData(const vopl_keyops* ops, vopl_sm2_userId* userId, const unsigned char* signature,
                                int sigLen, X509* cert, int* kid, const unsigned char* data, int dataLen,
                                const unsigned char* attrs, int attrsLen);

// The same against a digest the caller computed: only its length and bytes are compared.
int vopl_p7sign_verifyAttrsDigest(const vopl_keyops* ops, X509* cert, const unsigned char* signature, int sigLen,
                                  vopl_sm2_userId* userId, int* kid, const unsigned char* digest, int digestLen,
                                  const unsigned char* attrs, int attrsLen);

// 0 when signature is the signer's over the attributes as the DER SET OF Attribute
// (RFC 5652 5.4: sorted), or, failing that, over the received bytes retagged as a SET
// (signers that did not sort). The received bytes are only read: both forms are copies.
// -150048 an attribute does not decode; -150049 one does not re-encode; -10002 no
// attributes; else the verifier's code.
int vopl_p7sign_verifySignedAttrs(const vopl_keyops* ops, const unsigned char* attrs, int attrsLen, X509* cert,
                                  vopl_sm2_userId* userId, int* kid, const unsigned char* signature, int sigLen);

// Decodes each attribute of a signed-attributes TLV onto a new stack (ordered by
// vopl_p7sign_compareAttrs) in *out: their number. -150048 when one does not decode
// (nothing is handed out); -10002 NULL arguments or attrsLen < 1; the walker's codes.
// Release with sk_X509_ATTRIBUTE_pop_free(stack, X509_ATTRIBUTE_free).
int vopl_p7sign_decodeAttrs(const unsigned char* attrs, int attrsLen, STACK_OF(X509_ATTRIBUTE) * *out);

// Sorts the stack and writes the attributes in that order as one SEQUENCE (callers retag it
// 0x31): the length of a new buffer (vcore_free) in *out. -150049 an attribute does not
// encode; -10002 NULL arguments.
int vopl_p7sign_encodeAttrsSet(STACK_OF(X509_ATTRIBUTE) * attrs, unsigned char** out);

// DER order of two attributes (X.690 11.6): their encodings compared as unsigned octets over
// the shorter length, then the shorter first. NULLs compare equal to each other.
int vopl_p7sign_compareAttrs(const X509_ATTRIBUTE* const* a, const X509_ATTRIBUTE* const* b);
