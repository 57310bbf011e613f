/*
 * Verifies signatures in two forms: a raw signature over data checked against a given DER
 * certificate, and PKCS#7 SignedData, attached or detached, whose signer certificate is read from
 * the message itself. Every path verifies the signature first and returns the library's negative
 * code unchanged. Only then does it apply the signer certificate's validity and usage rules.
 */
#include "ptq_acx/ptq_acx_verify.h"

#include <openssl/x509.h>

#include "base/owners.h"
#include "morv/vopl_key.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_pkcs7.h"
#include "morv/vopl_x509.h"
#include "ptq_acx/ptq_acx_errors.h"

namespace {

using X509Owner = base::COwned<X509, X509_free>;

// Mode flags passed to vopl_p7sign_verifyByFlags.
constexpr int kAttached = 1;
constexpr int kDetached = 2;

// The signer certificate's rules, applied after the signature verified: validity with the
// skew, then signing usage. The usage rule is the library's one (digitalSignature or
// nonRepudiation in the keyUsage's first byte).
int checkSignerCert(X509* cert) {
  if (vopl_x509cert_isTimeValid(cert, PTQ_ACX_VERIFY_SKEW) != 1) return PTQ_ACX_ERR_VERIFY_VALIDITY;
  if (vopl_x509cert_hasSignUsage(cert) != 1) return PTQ_ACX_ERR_VERIFY_USAGE;
  return 0;
}

int verifyP7(int mode, const unsigned char* data, int dataLen, const unsigned char* p7, int p7Len) {
  // A null or empty p7 reports a certificate error without reaching the library.
  X509Owner cert(p7 != nullptr && p7Len > 0 ? vopl_p7sign_getSignCert(p7, p7Len) : nullptr);
  if (!cert) return PTQ_ACX_ERR_VERIFY_CERT;
  // Null data is passed with length 0, whatever dataLen says.
  const int rc = vopl_p7sign_verifyByFlags(nullptr, nullptr, mode, 0, data, data != nullptr ? dataLen : 0, p7, p7Len);
  if (rc < 0) return rc;
  return checkSignerCert(cert.get());
}

}  // namespace

int dwq_vs_Verify(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                  const unsigned char* sig, int sigLen) {
  X509Owner x509(vopl_x509cert_load(certLen, cert));
  if (!x509) return PTQ_ACX_ERR_VERIFY_CERT;
  int kid = 0;
  const int rc = vopl_x509cert_verifyData(nullptr, x509.get(), nullptr, &kid, data, dataLen, sig, sigLen);
  if (rc < 0) return rc;
  return checkSignerCert(x509.get());
}

int dwq_vs_pkcs7Verify(const unsigned char* data, int dataLen, const unsigned char* p7, int p7Len) {
  return verifyP7(kAttached, data, dataLen, p7, p7Len);
}

int dwq_vs_pkcs7DetachVerify(const unsigned char* data, int dataLen, const unsigned char* p7, int p7Len) {
  return verifyP7(kDetached, data, dataLen, p7, p7Len);
}
