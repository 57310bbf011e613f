#include "ptq_acx/ptq_acx_sign.h"

#include <openssl/x509.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/log_text.h"
#include "base/owners.h"
#include "morv/vasn1_pkcs7.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_sm2_sign.h"
#include "morv/vopl_x509.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_errors.h"
#include "morv/vwcyt_signctx.h"
#include "platform/registry.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_hash_ids.h"
#include "ptq_acx_hash_setting.h"
#include "ptq_acx_log_text.h"
#include "ptq_acx_token_kinds.h"

namespace {

// Every signer writes into a buffer of this size, the limit the token modules' own outputs had.
constexpr int kSigBufSize = 1024;
constexpr int kSm3 = VOPL_ALG_SM3;

// Library code -> core code per signer; kAny closes each signer's rows.
constexpr int kAny = 1;
struct MapRow {
  PtqAcxSigner signer;
  int library;
  int result;
};
constexpr MapRow kSignErrors[] = {
    {PtqAcxSigner::kCapiData, VWCYT_ERR_CTX_UNBOUND, PTQ_ACX_ERR_CAPI_OBJECT},
    {PtqAcxSigner::kCapiData, VWCYT_ERR_HASH_DATA, PTQ_ACX_ERR_CAPI_HASH},
    {PtqAcxSigner::kCapiData, VCORE_ERR_BUFFER_TOO_SMALL, PTQ_ACX_ERR_CAPACITY},
    {PtqAcxSigner::kCapiData, kAny, PTQ_ACX_ERR_SIGN},
    {PtqAcxSigner::kCapiHash, VWCYT_ERR_CTX_UNBOUND, PTQ_ACX_ERR_CAPI_OBJECT},
    {PtqAcxSigner::kCapiHash, VCORE_ERR_BUFFER_TOO_SMALL, PTQ_ACX_ERR_CAPACITY},
    {PtqAcxSigner::kCapiHash, VWCYT_ERR_HASH_LENGTH, PTQ_ACX_ERR_HASH_LEN},
    {PtqAcxSigner::kCapiHash, VWCYT_ERR_SIGN_HASH, PTQ_ACX_ERR_SIGN},
    {PtqAcxSigner::kCapiHash, kAny, PTQ_ACX_ERR_CAPI_HASH},
    {PtqAcxSigner::kSkf, VUTIL_ERR_SKF_CONTAINER_TYPE, PTQ_ACX_ERR_SKF_CONTAINER},
    {PtqAcxSigner::kSkf, kAny, PTQ_ACX_ERR_SIGN},
    {PtqAcxSigner::kPkcs11, kAny, PTQ_ACX_ERR_SIGN},
};

bool validDigest(int kid) { return ptq_acx::isHashId(kid); }

using DerPtr = base::COwned<unsigned char, vcore_free>;
using SignCtxPtr = base::COwned<vwcyt_signctx, vwcyt_signctx_free>;
using X509Ptr = base::COwned<X509, X509_free>;

// The operation's texts: the data operations and their hash twins share them.
struct OpNames {
  const char* op;       // "ptq_acx_sign" / "ptq_acx_p7sign"
  const char* skfFail;  // log line of a failed SKF signature
  const char* p11Fail;
};
constexpr OpNames kRawOp = {"ptq_acx_sign", "ptq_acx_sign vutil_skf_sign failed %d (%d)",
                            "ptq_acx_sign vutil_pkcs11_sign failed %d (%d)"};
constexpr OpNames kP7Op = {"ptq_acx_p7sign", "vutil_skf_sign failed %d (%d)", "vutil_pkcs11_sign failed %d (%d)"};

// Validity of the record's certificate now; 0 or the core's code.
int checkValidity(const ptq_acx_certinfo* record) {
  if (record->certContext == nullptr) return VCORE_ERR_ARG;
  const int rc = vwcyt_cert_checkValidity(record->certContext);
  if (rc == 0) return 0;
  ptq_acx_logError("vwcyt_cert_checkValidity fail %d", rc);
  if (rc == VWCYT_ERR_NOT_YET_VALID) return PTQ_ACX_ERR_NOT_YET_VALID;
  if (rc == VWCYT_ERR_EXPIRED) return PTQ_ACX_ERR_EXPIRED;
  return VCORE_ERR_ARG;
}

// The signature step by the record's kind of token: the signature (big-endian, as the
// callers expect it) into sig; its length or the core's code.
int signStep(const OpNames& names, const ptq_acx_certinfo* record, bool isHash, int digest,
             const unsigned char* data, int len, unsigned char* sig) {
  const ptq_acx::TokenKind* kind = ptq_acx::findTokenKindIgnoringCase(record->type);
  if (kind == nullptr) return PTQ_ACX_ERR_PROVIDER_TYPE;  // left open by the records' contract; never signs
  const ptq_acx::SignStep step = {names.op, names.skfFail, names.p11Fail, record, digest, data, len, sig};
  return isHash ? kind->signHash(step) : kind->sign(step);
}

// Base64 of bytes into out when it fits with its terminator; the text's length. The encoder
// reads a length below 1 as "up to the first zero byte", which over a signature buffer is no
// length at all: no bytes is a failure here.
int toBase64(const unsigned char* bytes, int n, char* out, int outSize) {
  if (n < 1) {
    ptq_acx_logError("vcore_base64_encode failed %d", n);
    return PTQ_ACX_ERR_BASE64;
  }
  const long long textLen = 4LL * ((n + 2) / 3);
  if (textLen + 1 > outSize) return PTQ_ACX_ERR_CAPACITY;
  const int rc = vcore_base64_encode(bytes, n, out, outSize);
  if (rc <= 0) {
    ptq_acx_logError("vcore_base64_encode failed %d", rc);
    return PTQ_ACX_ERR_BASE64;
  }
  return rc;
}

// The data line of the log: text bounded by its length and escaped; a hash as hex.
void logInput(const char* op, const unsigned char* data, int len, bool isHash) {
  // The data may be megabytes: it is rewritten for the log only when a log will take it.
  if (!ptq_acx_logIsOpen()) return;
  if (isHash) {
    std::string hex(static_cast<size_t>(len) * 2 + 1, '\0');
    vcore_bytesToHexString(data, len, hex.data(), static_cast<int>(hex.size()));
    ptq_acx_logInfo("%s origin data (%d):\n%s", op, len, hex.c_str());
  } else {
    const std::string text = base::escapeForLog(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
    ptq_acx_logInfo("%s origin data (%d):\n%s", op, len, text.c_str());
  }
}

// Steps shared by the four operations up to the signature; returns the signature length in
// sig or a code. len is updated for text data.
int prepareAndSign(const OpNames& names, const ptq_acx_certinfo* record, bool isHash, int givenDigest,
                   const unsigned char* data, int& len, unsigned char* sig, int& digestOut) {
  ptq_acx_logInfo("%s start ... with cert %s", names.op, base::escapeForLog(record->subjectDn).c_str());
  if (len <= 0) len = static_cast<int>(strnlen(reinterpret_cast<const char*>(data), 0x7FFFFFFF));
  if (len == 0) {
    ptq_acx_logError("%s end %d, oridata len is 0", names.op, PTQ_ACX_ERR_ARG);
    return PTQ_ACX_ERR_ARG;
  }
  logInput(names.op, data, len, isHash);
  const int valid = checkValidity(record);
  if (valid != 0) return valid;
  if (vwcyt_cert_isSm2(record->certContext) == 1) {
    digestOut = kSm3;
  } else {
    digestOut = isHash ? givenDigest : ptq_acx_getSignHashAlg();
  }
  const int n = signStep(names, record, isHash, digestOut, data, len, sig);
  if (n != 0) return n;
  ptq_acx_logError("%s signer gave no signature (%d)", names.op, PTQ_ACX_ERR_SIGN);
  return PTQ_ACX_ERR_SIGN;
}

int finish(const OpNames& names, int result) {
  ptq_acx_logInfo("%s end %d", names.op, result);
  return result;
}

int rawSign(const ptq_acx_certinfo* record, bool isHash, int digest, const unsigned char* data, int len, char* out,
            int outSize) {
  unsigned char sig[kSigBufSize] = {};
  int used = 0;
  const int n = prepareAndSign(kRawOp, record, isHash, digest, data, len, sig, used);
  if (n < 0) return finish(kRawOp, n);
  if (out == nullptr) return finish(kRawOp, 4 * ((n + 2) / 3));
  return finish(kRawOp, toBase64(sig, n, out, outSize));
}

// Inside a SignedData an SM2 signature is the DER SM2Signature of GM/T 0010, written
// minimal, whatever its signer gave: CryptoAPI's r || s or a token's DER. The raw operations
// keep the signer's form. The new length of sig, or the core's code.
int toSignedDataForm(const ptq_acx_certinfo* record, unsigned char* sig, int n) {
  if (n < 0 || vwcyt_cert_isSm2(record->certContext) != 1) return n;
  unsigned char raw[kVoplSm2RawSigLen];
  const ptq_acx::TokenKind* kind = ptq_acx::findTokenKindIgnoringCase(record->type);
  const bool rawForm = kind != nullptr && kind->rawSm2Signature;
  if (rawForm ? n != kVoplSm2RawSigLen : vopl_sm2sig_derToRaw(sig, n, raw, sizeof raw) != kVoplSm2RawSigLen) {
    ptq_acx_logError("ptq_acx_p7sign %d bytes are no SM2 signature (%d)", n, PTQ_ACX_ERR_P7_ENCODE);
    return PTQ_ACX_ERR_P7_ENCODE;
  }
  if (rawForm) std::memcpy(raw, sig, sizeof raw);
  const int derLen = vopl_sm2sig_rawToDer(raw, sig, kSigBufSize);
  if (derLen <= 0) {
    ptq_acx_logError("ptq_acx_p7sign vopl_sm2sig_rawToDer failed %d (%d)", derLen, PTQ_ACX_ERR_P7_ENCODE);
    return PTQ_ACX_ERR_P7_ENCODE;
  }
  return derLen;
}

int p7Output(const unsigned char* der, int derLen, char* out, int outSize) {
  const int rc = toBase64(der, derLen, out, outSize);
  if (rc > 0) ptq_acx_logInfo("ptq_acx_p7sign sign data (%d):\n%s", rc, out);
  return rc;
}

}  // namespace

int ptq_acx_mapSignError(PtqAcxSigner signer, int libraryCode) {
  for (const MapRow& row : kSignErrors) {
    if (row.signer == signer && (row.library == libraryCode || row.library == kAny)) return row.result;
  }
  return PTQ_ACX_ERR_SIGN;
}

int ptq_acx_useQ7() {
  // No explicit view (the program's own, 32-bit one); 8 bytes: at most three UTF-16
  // characters and the zero, so a longer value reads as off.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmo_P7Format", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  BYTE value[8] = {};
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, u"useQ7", nullptr, &type, value, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return 0;
  // "1" in either case is the single code unit '1'.
  const bool one = value[0] == '1' && value[1] == 0 && value[2] == 0 && value[3] == 0;
  return one ? 1 : 0;
}

int ptq_acx_sign(const ptq_acx_certinfo* record, const unsigned char* data, int len, char* out, int outSize) {
  if (record == nullptr || data == nullptr) return PTQ_ACX_ERR_ARG;
  return rawSign(record, false, 0, data, len, out, outSize);
}

int ptq_acx_signHash(const ptq_acx_certinfo* record, int digestKid, const unsigned char* hash, int len, char* out,
                     int outSize) {
  if (record == nullptr || hash == nullptr || out == nullptr) return PTQ_ACX_ERR_ARG;
  if (!validDigest(digestKid)) return PTQ_ACX_ERR_HASH_ALG;
  return rawSign(record, true, digestKid, hash, len, out, outSize);
}

int ptq_acx_p7sign(const ptq_acx_certinfo* record, const unsigned char* data, int len, int detached, char* out,
                   int outSize) {
  // Without an output there is nothing to sign into (the length is not known beforehand).
  if (record == nullptr || data == nullptr || out == nullptr) return PTQ_ACX_ERR_ARG;
  unsigned char sig[kSigBufSize] = {};
  int digest = 0;
  const int n = toSignedDataForm(record, sig, prepareAndSign(kP7Op, record, false, 0, data, len, sig, digest));
  if (n < 0) return finish(kP7Op, n);
  const auto* certDer = record->certContext->pbCertEncoded;
  const int certLen = static_cast<int>(record->certContext->cbCertEncoded);
  unsigned char* der = nullptr;
  int derLen;
  if (vwcyt_cert_isSm2(record->certContext) == 1 && ptq_acx_useQ7() == 1) {
    const X509Ptr x509(vopl_x509cert_load(certLen, certDer));
    derLen = x509 == nullptr ? VCORE_ERR_ARG
                             : vopl_p7sign_encode(x509.get(), detached ? nullptr : data, detached ? 0 : len, sig, n,
                                                  digest, 0, &der);
    if (derLen <= 0) {
      ptq_acx_logError(detached ? "vopl_p7sign_encode detach failed %d (%d)" : "vopl_p7sign_encode attach failed %d (%d)",
                       PTQ_ACX_ERR_P7_ENCODE, derLen);
      vcore_free(der);
      return finish(kP7Op, PTQ_ACX_ERR_P7_ENCODE);
    }
  } else if (detached) {
    derLen = vasn1_p7sign_encode_detach(certDer, certLen, sig, n, digest, &der);
  } else {
    derLen = vasn1_p7sign_encode_attach(data, len, certDer, certLen, sig, n, digest, &der);
    if (derLen <= 0) ptq_acx_logError("vasn1_p7sign_encode_attach failed %d (%d)", PTQ_ACX_ERR_P7_ENCODE, derLen);
  }
  const DerPtr owner(der);
  if (derLen <= 0 || der == nullptr) return finish(kP7Op, PTQ_ACX_ERR_P7_ENCODE);
  return finish(kP7Op, p7Output(der, derLen, out, outSize));
}

int ptq_acx_p7signHash(const ptq_acx_certinfo* record, int digestKid, const unsigned char* hash, int len, char* out,
                       int outSize) {
  if (record == nullptr || hash == nullptr || out == nullptr) return PTQ_ACX_ERR_ARG;
  if (!validDigest(digestKid)) return PTQ_ACX_ERR_HASH_ALG;
  unsigned char sig[kSigBufSize] = {};
  int digest = 0;
  const int n = toSignedDataForm(record, sig, prepareAndSign(kP7Op, record, true, digestKid, hash, len, sig, digest));
  if (n < 0) return finish(kP7Op, n);
  unsigned char* der = nullptr;
  const int derLen = vasn1_p7sign_encode_detach(record->certContext->pbCertEncoded,
                                                static_cast<int>(record->certContext->cbCertEncoded), sig, n, digest, &der);
  const DerPtr owner(der);
  if (derLen <= 0 || der == nullptr) return finish(kP7Op, PTQ_ACX_ERR_P7_ENCODE);
  return finish(kP7Op, p7Output(der, derLen, out, outSize));
}

int ptq_acx_certinfo_verifyPin(ptq_acx_certinfo* record, int* retryCount) {
  if (record == nullptr) return PTQ_ACX_ERR_ARG;
  const ptq_acx::TokenKind* kind = ptq_acx::findTokenKindIgnoringCase(record->type);
  return kind != nullptr && kind->verifyPin != nullptr ? kind->verifyPin(record, retryCount) : 0;
}

// --- the token kinds' signature steps -----------------------------------------------------

namespace ptq_acx {

namespace {

int signWithCsp(const SignStep& step, bool isHash) {
  const ptq_acx_certinfo* record = step.record;
  unsigned char* sig = step.sig;
  const bool sm2 = vwcyt_cert_isSm2(record->certContext) == 1;
  ptq_acx_logInfo("%s use CSP", step.op);
  const SignCtxPtr ctx(vwcyt_signctx_new());
  if (ctx == nullptr) return PTQ_ACX_ERR_SIGNCTX;
  if (needsAesProvider(step.digest) && vwcyt_cert_isMicrosoftProvider(record->certContext) == 1) {
    const int rc = vwcyt_cert_setProvider(record->certContext);
    if (rc != 0) return rc;
  }
  const int bound = vwcyt_signctx_setCert(ctx.get(), record->certContext);
  if (bound != 0) {
    ptq_acx_logError("vwcyt_signctx_setCert fail %d", bound);
    return PTQ_ACX_ERR_CAPI_PROVIDER;
  }
  (void)vwcyt_signctx_setHashAlg(ctx.get(), step.digest);
  const int n = isHash ? vwcyt_signctx_signHash(ctx.get(), step.data, step.len, sig, kSigBufSize)
                       : vwcyt_signctx_sign(ctx.get(), step.data, step.len, sig, kSigBufSize);
  if (n < 0) {
    const int result = ptq_acx_mapSignError(isHash ? PtqAcxSigner::kCapiHash : PtqAcxSigner::kCapiData, n);
    if (isHash) {
      ptq_acx_logError("ptq_acx_sign vwcyt_signctx_signHash failed %d (%d)", n, result);
    } else {
      ptq_acx_logError("%s vwcyt_signctx_sign failed %d (%d)", step.op, n, result);
    }
    return result;
  }
  // CryptoAPI signs little-endian.
  if (sm2) {
    vwcyt_sm2sig_toBigEndian(sig, n);
  } else {
    vcore_bytes_reverse(sig, n);
  }
  return n;
}

int signWithSkf(const SignStep& step, bool isHash) {
  const ptq_acx_certinfo* record = step.record;
  ptq_acx_logInfo("%s use SKF of %s", step.op, ptq_acx::ansiTextForLog(record->providerName).c_str());
  auto* entry = static_cast<vutil_skf_entry*>(record->token);
  const int n = isHash ? vutil_skf_signHash(entry, step.data, step.len, step.digest, step.sig)
                       : vutil_skf_sign(entry, step.data, step.len, step.digest, step.sig);
  if (n < 0) {
    const int result = ptq_acx_mapSignError(PtqAcxSigner::kSkf, n);
    ptq_acx_logError(step.skfFail, result, n);
    return result;
  }
  return n;
}

int signWithPkcs11(const SignStep& step, bool isHash) {
  const ptq_acx_certinfo* record = step.record;
  ptq_acx_logInfo("%s use PKCS11 of %s", step.op, ptq_acx::ansiTextForLog(record->providerName).c_str());
  const auto* entry = static_cast<const vutil_pkcs11_entry*>(record->token);
  // Tokens sign RSA only on this path; an SM2 certificate listed from one never reaches it.
  if (vwcyt_cert_isRsa(record->certContext) != 1) {
    ptq_acx_logError(step.p11Fail, PTQ_ACX_ERR_SIGN, PTQ_ACX_ERR_ALG_MISMATCH);
    return PTQ_ACX_ERR_SIGN;
  }
  const int n = isHash ? vutil_pkcs11_signHash(entry, step.data, step.len, step.digest, step.sig, kSigBufSize)
                       : vutil_pkcs11_signData(entry, step.data, step.len, step.digest, step.sig, kSigBufSize);
  if (n < 0) {
    const int result = ptq_acx_mapSignError(PtqAcxSigner::kPkcs11, n);
    ptq_acx_logError(step.p11Fail, result, n);
    return result;
  }
  return n;
}

}  // namespace

int cspSign(const SignStep& step) { return signWithCsp(step, false); }
int cspSignHash(const SignStep& step) { return signWithCsp(step, true); }
int skfSign(const SignStep& step) { return signWithSkf(step, false); }
int skfSignHash(const SignStep& step) { return signWithSkf(step, true); }
int pkcs11Sign(const SignStep& step) { return signWithPkcs11(step, false); }
int pkcs11SignHash(const SignStep& step) { return signWithPkcs11(step, true); }

int skfVerifyPin(ptq_acx_certinfo* record, int* remaining) {
  const int rc = vutil_skf_verifyPin(static_cast<vutil_skf_entry*>(record->token), remaining);
  if (rc < 0) {
    ptq_acx_logError("vutil_skf_verifyPin fial %d", rc);
    // A container that cannot sign is no wrong PIN: asking again would not help.
    return rc == VUTIL_ERR_SKF_CONTAINER_TYPE ? PTQ_ACX_ERR_SKF_CONTAINER : PTQ_ACX_ERR_PIN;
  }
  return rc;
}

}  // namespace ptq_acx
