// Certificate probes on DER or certificate text, without OpenSSL: text to DER, the subject
// key type and the key usage class. The key-store modules use them while listing tokens.
#pragma once

// Certificate text to DER, by its first byte: 'M' Base64, 0x30 already DER (copied), else
// PEM ("-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----", searched within len
// bytes). Returns the DER length with a new buffer in *out (release with vcore_free). -10002
// for NULL arguments or len < 1; -210011 PEM markers missing or in the wrong order, or no
// Base64 between them; the Base64 decoder's codes unchanged. On failure *out is untouched.
int vasn1_cert_toDer(const unsigned char* cert, int len, unsigned char** out);

// Subject key type of a certificate (DER or text): 201 RSA (rsaEncryption with a NULL
// parameter), 210 SM2 (ecPublicKey on the SM2 curve), else -210011; conversion errors
// unchanged.
int vasn1_cert_getKeyType(const unsigned char* cert, int len);

// Usage class from the first keyUsage byte (digitalSignature 0x80, dataEncipherment 0x10):
// 0 both set or no keyUsage extension, 1 signing only, 2 encipherment only, -210011
// neither or the certificate does not decode; conversion errors unchanged.
int vasn1_cert_getUsage(const unsigned char* cert, int len);
