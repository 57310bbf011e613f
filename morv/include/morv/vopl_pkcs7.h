// PKCS#7 SignedData taken apart (RFC 2315 / RFC 5652 section 5) as strict DER in which
// every structure ends where its length says: embedded content, signature, signer
// certificate and the other certificates, the digest and signature algorithm ids and the
// signed attributes of the first SignerInfo, optionally checked against an expected OID
// set; and the messageDigest and signingTime signed attributes.
//
// Results follow the library's convention: 0 or a length on success, a negative code on
// failure (vcore_errors.h, vopl_errors.h, vasn1_errors.h).
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "morv/vopl_def.h"

inline constexpr int kVoplP7MaxCerts = 256;

// Every pointer points into the DER that was parsed; nothing is owned, and the record is
// valid only as long as that DER.
struct vopl_p7sign_parsed {
  // Contents of the OCTET STRING inside the inner ContentInfo's [0]; NULL and 0 when the
  // SignedData is detached (no [0], or an empty OCTET STRING).
  const unsigned char* content;
  int contentLen;
  // Contents of the SignerInfo's encryptedDigest.
  const unsigned char* signature;
  int signatureLen;
  // DER of the first certificate whose issuer and serial number equal the SignerInfo's;
  // NULL and 0 when there is none.
  const unsigned char* signerCert;
  int signerCertLen;
  // DER of the other certificates of the certificate set, in their order.
  const unsigned char* otherCerts[kVoplP7MaxCerts];
  int otherCertLens[kVoplP7MaxCerts];
  int otherCertCount;
  int digestKid;     // digestAlgorithm (an RSA signature OID gives its digest's id)
  int signatureKid;  // digestEncryptionAlgorithm
  // The SignerInfo's authenticatedAttributes as a whole TLV (first byte 0xA0); NULL and 0
  // when there are none. The signer signed these bytes with the first byte 0x31.
  const unsigned char* signedAttrs;
  int signedAttrsLen;
};

// Zeroes rec and parses der (a DER ContentInfo of type signedData) without expected
// algorithms. Only the first SignerInfo is read. -10002 NULL der or rec, or len <= 0;
// -10004 Base64 text (first byte 'M'); -151101 structure or an OID, serial number or
// certificate that does not decode; -150050 digest or signature OID not in the tables;
// -210002 an AlgorithmIdentifier that is not a SEQUENCE; -210003 an element whose length
// does not decode or runs past its enclosing structure. A failed parse leaves nothing to
// release.
int vopl_p7sign_parse(int len, vopl_p7sign_parsed* rec, const unsigned char* der);

// The same with an expected set (NULL, or NULL members, check nothing): signedDataOid and
// dataOid against the content types (the decoded text must be a prefix of the expected
// one, else -151101), digestOid (-150065) and signatureOid (-150066) through their ids. rec
// NULL parses into a scratch record (a pure check); otherwise rec is zeroed first.
int vopl_p7sign_parseChecked(const vopl_p7sign_algs* expected, int len, const unsigned char* der,
                             vopl_p7sign_parsed* rec);

// The embedded content of a SignedData given as DER or Base64 text (first byte 'M'),
// copied to out: its length, 0 for a detached one. out NULL or outSize <= 0 measures;
// outSize below the length: -10003; else out is zeroed over outSize first. -10002 NULL
// input or len < 1; the Base64 decoder's and the parser's codes.
int vopl_p7sign_parseData(const unsigned char* p7, int len, unsigned char* out, int outSize);

// The signer certificate as standard Base64 (padding, no line breaks; (n + 2) / 3 * 4
// characters for n DER bytes) written to out: its length, 0 when there is none. Input forms,
// measuring and -10003 as for vopl_p7sign_parseData; out is zeroed over outSize, so the text
// is terminated only when out is longer than it.
int vopl_p7sign_parseSignCert(const unsigned char* p7, int len, char* out, int outSize);

// The signer certificate as a new prepared X509 (vopl_x509cert_load; release with
// X509_free), or NULL when there is none, it does not load or the input does not parse.
X509* vopl_p7sign_getSignCert(const unsigned char* p7, int len);

// The first attribute of type oid (numeric text, exact match) in a signed-attributes TLV:
// the length of a new copy of its TLV in *out (vcore_free). -1 when none has that type;
// -150126 an attribute does not decode; -150127 no type; -152730 type not convertible to
// text; the walker's codes; -10002 NULL arguments or len <= 0. *out is set only on success.
int vopl_p7sign_findAttribute(const unsigned char* attrs, int len, const char* oid, unsigned char** out);

// An Attribute TLV's first value as a new ASN1_TYPE (ASN1_TYPE_free): 0. -150126 the
// attribute does not decode; -150129 its value set is empty; -150128 the first value cannot
// be taken; -10003 len <= 0; -10002 NULL.
int vopl_p7sign_getAttributeValue(const unsigned char* attr, int len, ASN1_TYPE** out);

// messageDigest (1.2.840.113549.1.9.4): the length of a new copy (vcore_free) of its octets
// in *out. -151318 absent; -150126 a value without contents; -10002 NULL; -10003 len < 0;
// the look-up's codes.
int vopl_p7sign_getMessageDigest(const unsigned char* attrs, int len, unsigned char** out);

// signingTime (1.2.840.113549.1.9.5) as a struct tm in UTC: 0. -151318 absent; -1 a value
// that is neither UTCTime nor GeneralizedTime or does not parse; codes as above. *out is
// zeroed first.
int vopl_p7sign_getSigningTime(const unsigned char* attrs, int len, struct tm* out);
