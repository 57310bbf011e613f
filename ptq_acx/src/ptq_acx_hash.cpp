/*
 * Computes digests of memory buffers or whole files, using built-in SM3 or a CryptoAPI hash, and
 * returns them through writeDigest as raw bytes or Base64. It also maps hash names to ids and
 * checks whether a certificate's key type suits a hash. Further functions extract the content or
 * the signer certificate from PKCS#7 text, and the serial number, subject DN or one RDN from
 * certificate text. Argument checks are chained ArgCheck calls that log through vcore_log_printf.
 * Library failures are logged and translated into PTQ_ACX_ERR codes, and successes return the
 * number of bytes or characters written.
 */
#include "ptq_acx/ptq_acx_hash.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/arg_check.h"
#include "base/owners.h"
#include "base/posix.h"
#include "morv/sm3.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vopl_def.h"
#include "morv/vopl_pkcs7.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_errors.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_hash_ids.h"

namespace {

constexpr int kSm3 = VOPL_ALG_SM3;
constexpr int kSm3Len = ptq_acx::kSm3Length;
// Digest results are first written into a buffer of this size before writeDigest copies or encodes
// them.
constexpr int kDigestBuffer = 1024;
constexpr int kSnBuffer = 256;
// Large enough to keep read calls few, small enough for any process.
constexpr size_t kFileBlock = 64 * 1024;

// The default arguments take the caller's file and line at each call site, so argument-check logs
// point to the calling function and not to this helper.
base::ArgCheck checkArgs(const char* operation, const char* sourcePath = __builtin_FILE(),
                         int line = __builtin_LINE()) {
  return base::ArgCheck(&vcore_log_printf, operation, sourcePath, line);
}


// Logs the raw code and translates the codes of vwcyt_digest and CspDigest; any unknown code
// becomes PTQ_ACX_ERR_CAPI_HASH.
int mapDigestError(int code) {
  ptq_acx_logError("vwcyt_digest fail %d", code);
  switch (code) {
    case VWCYT_ERR_ACQUIRE_CONTEXT: return PTQ_ACX_ERR_CAPI_PROVIDER;
    case VWCYT_ERR_CREATE_HASH: return PTQ_ACX_ERR_CAPI_OBJECT;
    case VWCYT_ERR_HASH_DATA: return PTQ_ACX_ERR_CAPI_HASH;
    case VWCYT_ERR_GET_HASH_PARAM: return PTQ_ACX_ERR_DIGEST_VALUE;
    default: return PTQ_ACX_ERR_CAPI_HASH;
  }
}

// Writes a finished digest as the caller asked: Base64 text or the raw bytes.
int writeDigest(const unsigned char* digest, int digestLen, int base64, unsigned char* out, int outSize) {
  if (base64 != 0) {
    // The encoder enforces outSize itself; its character count is returned as the result.
    const int n = vcore_base64_encode(digest, digestLen, reinterpret_cast<char*>(out), outSize);
    if (n < 0) {
      ptq_acx_logError("vcore_base64_encode fail %d", n);
      return PTQ_ACX_ERR_BASE64;
    }
    return n;
  }
  // Raw output needs outSize of at least digestLen. For a 32-byte SHA-256 digest and outSize 64,
  // bytes 32 to 63 are zero-filled.
  if (!checkArgs("ptq_acx_hash").atLeast(outSize, digestLen, "outSize")) return PTQ_ACX_ERR_ARG;
  std::memset(out, 0, static_cast<size_t>(outSize));
  std::memcpy(out, digest, static_cast<size_t>(digestLen));
  return digestLen;
}

// A CSP digest fed in pieces: the provider, algorithm ids and codes of vwcyt_digest, so a
// file's digest equals the one-shot digest of its bytes.
class CspDigest {
 public:
  // The hash is destroyed before its provider. Zero handles mark steps that never succeeded, so an
  // object whose begin failed partway still cleans up.
  ~CspDigest() {
    if (hash_ != 0) CryptDestroyHash(hash_);
    if (prov_ != 0) CryptReleaseContext(prov_, 0);
  }
  // Must succeed before update or finish is called. SHA-2 ids use the named AES provider type, and
  // the others use the default full RSA provider. CRYPT_VERIFYCONTEXT needs no key container.
  int begin(int kid) {
    const bool aes = ptq_acx::needsAesProvider(kid);
    if (!CryptAcquireContextW(&prov_, nullptr, aes ? u"Microsoft Enhanced RSA and AES Cryptographic Provider" : nullptr,
                              aes ? PROV_RSA_AES : PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      return VWCYT_ERR_ACQUIRE_CONTEXT;
    if (!CryptCreateHash(prov_, vopl_def_kid2AlgId(kid), 0, 0, &hash_)) return VWCYT_ERR_CREATE_HASH;
    return 0;
  }
  // The cast to DWORD fits because readBlocks passes at most kFileBlock bytes at a time.
  int update(const unsigned char* data, size_t len) {
    return CryptHashData(hash_, data, static_cast<DWORD>(len), 0) ? 0 : VWCYT_ERR_HASH_DATA;
  }
  // len holds the buffer capacity on entry and the digest length on return.
  int finish(unsigned char* out, DWORD* len) {
    return CryptGetHashParam(hash_, HP_HASHVAL, out, len, 0) ? 0 : VWCYT_ERR_GET_HASH_PARAM;
  }

 private:
  HCRYPTPROV prov_ = 0;
  HCRYPTHASH hash_ = 0;
};

// Reads the open file in blocks into feed; false on a read error.
template <class Feed>
bool readBlocks(int fd, size_t* total, Feed feed) {
  std::vector<unsigned char> block(kFileBlock);
  *total = 0;
  // Interrupted reads are retried. End of file returns true, and a false from feed stops reading
  // with false. total lets the caller reject a file that turned out to be empty.
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    *total += static_cast<size_t>(n);
    if (!feed(block.data(), static_cast<size_t>(n))) return false;
  }
}

// The length comes from strlen, so cert must be terminated text. The caller takes ownership of the
// result through CertOwner.
PCCERT_CONTEXT loadCertText(const char* cert) {
  PCCERT_CONTEXT ctx = vwcyt_cert_load(reinterpret_cast<const unsigned char*>(cert), static_cast<int>(std::strlen(cert)));
  if (ctx == nullptr) ptq_acx_logError("vwcyt_cert_load fail");
  return ctx;
}

using CertOwner = base::COwned<const CERT_CONTEXT, vwcyt_cert_free>;

}  // namespace

// Compares name, ignoring case, with the table name of each id in kHashIds order and returns the
// first match, so "sha256" gives VOPL_ALG_SHA256. An unknown name gives PTQ_ACX_ERR_HASH_ALG.
int ptq_acx_hashAlg_name2kid(const char* name) {
  if (!checkArgs("ptq_acx_hashAlg_name2kid").notEmpty(name, "name")) return PTQ_ACX_ERR_ARG;
  for (const VoplAlgId id : ptq_acx::kHashIds)
    if (strcasecmp(vcore::algById(id)->name, name) == 0) return id;
  return PTQ_ACX_ERR_HASH_ALG;
}

int ptq_acx_hash(int kid, const unsigned char* data, int len, int base64, unsigned char* out, int outSize) {
  if (!checkArgs("ptq_acx_hash").notNull(out, "out").positive(outSize, "outSize")) return PTQ_ACX_ERR_ARG;
  unsigned char digest[kDigestBuffer] = {};
  int digestLen = 0;
  if (kid == kSm3) {
    // data may be null only when len is 0 or less. A negative len hashes empty input.
    if (len > 0 && !checkArgs("ptq_acx_hash").notNull(data, "data")) return PTQ_ACX_ERR_ARG;
    sm3_hash(data, len > 0 ? len : 0, digest);
    digestLen = kSm3Len;
  } else {
    // Any other id goes to vwcyt_digest; a negative result there is an error code, which
    // mapDigestError translates.
    digestLen = vwcyt_digest(data, kid, len, digest, kDigestBuffer);
    if (digestLen < 0) return mapDigestError(digestLen);
  }
  return writeDigest(digest, digestLen, base64, out, outSize);
}

int ptq_acx_hash_file(int kid, const char* path, int base64, unsigned char* out, int outSize) {
  if (!checkArgs("ptq_acx_hash_file").notNull(out, "out").positive(outSize, "outSize")) return PTQ_ACX_ERR_ARG;
  // A missing path counts as a file error here, not an argument error.
  if (!checkArgs("ptq_acx_hash_file").notEmpty(path, "path")) return PTQ_ACX_ERR_HASH_FILE;
  // Opened first and checked through the descriptor, so the file judged is the file read;
  // O_NONBLOCK keeps a FIFO from blocking the open.
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // Refuses directories, FIFOs, devices and empty files. errno is logged only when the open itself
  // failed, and -1 otherwise.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ptq_acx_logError("vcore_file_load fail %d", fd.valid() ? -1 : errno);
    return PTQ_ACX_ERR_HASH_FILE;
  }
  unsigned char digest[kDigestBuffer] = {};
  int digestLen = 0;
  size_t total = 0;
  if (kid == kSm3) {
    sm3_context ctx;
    sm3_init(&ctx);
    const bool read = readBlocks(fd.get(), &total, [&ctx](const unsigned char* p, size_t n) {
      // The cast to int fits because each block is at most kFileBlock bytes.
      sm3_update(&ctx, p, static_cast<int>(n));
      return true;
    });
    // total is checked again because the file may have shrunk to nothing after fstat.
    if (!read || total == 0) {
      ptq_acx_logError("vcore_file_load fail %d", read ? 0 : errno);
      return PTQ_ACX_ERR_HASH_FILE;
    }
    sm3_final(&ctx, digest);
    digestLen = kSm3Len;
  } else {
    CspDigest csp;
    int rc = csp.begin(kid);
    if (rc != 0) return mapDigestError(rc);
    // rc is captured so that a failing update stops the reads and is reported before the
    // read-error check.
    const bool read = readBlocks(fd.get(), &total, [&csp, &rc](const unsigned char* p, size_t n) {
      rc = csp.update(p, n);
      return rc == 0;
    });
    if (rc != 0) return mapDigestError(rc);
    if (!read || total == 0) {
      ptq_acx_logError("vcore_file_load fail %d", read ? 0 : errno);
      return PTQ_ACX_ERR_HASH_FILE;
    }
    // Passes the full buffer as capacity; finish replaces it with the digest length.
    DWORD len = sizeof digest;
    rc = csp.finish(digest, &len);
    if (rc != 0) return mapDigestError(rc);
    digestLen = static_cast<int>(len);
  }
  return writeDigest(digest, digestLen, base64, out, outSize);
}

// A null certificate counts as no mismatch. An SM2 key mismatches any hash other than SM3, an RSA
// key mismatches only SM3, and other keys never mismatch.
int ptq_acx_cert_isHashAlgMismatch(PCCERT_CONTEXT cert, int kid) {
  if (cert == nullptr) return 0;
  if (vwcyt_cert_isSm2(cert) == 1) return kid != kSm3 ? 1 : 0;
  return vwcyt_cert_isRsa(cert) == 1 && kid == kSm3 ? 1 : 0;
}

// A null out is given capacity 0, so the call only measures the content; ptq_acx_p7_getOriDataLen
// relies on this.
int ptq_acx_p7_getOriData(const char* p7, unsigned char* out, int outSize) {
  if (!checkArgs("ptq_acx_p7_getOriData").notEmpty(p7, "p7")) return PTQ_ACX_ERR_ARG;
  const int n = vopl_p7sign_parseData(reinterpret_cast<const unsigned char*>(p7), static_cast<int>(std::strlen(p7)),
                                      out, out != nullptr ? outSize : 0);
  if (n < 0) {
    ptq_acx_logError("vopl_p7sign_parseData fail %d", n);
    return PTQ_ACX_ERR_P7_CONTENT;
  }
  return n;
}

// Returns the content length, or PTQ_ACX_ERR_P7_CONTENT when p7 cannot be parsed.
int ptq_acx_p7_getOriDataLen(const char* p7) { return ptq_acx_p7_getOriData(p7, nullptr, 0); }

// Copies the signer's certificate from the PKCS#7 text into out and returns the parser's count.
int ptq_acx_p7_getCertData(const char* p7, char* out, int outSize) {
  if (!checkArgs("ptq_acx_p7_getCertData").notEmpty(p7, "p7").notNull(out, "out")) return PTQ_ACX_ERR_ARG;
  const int n =
      vopl_p7sign_parseSignCert(reinterpret_cast<const unsigned char*>(p7), static_cast<int>(std::strlen(p7)), out, outSize);
  if (n < 0) {
    ptq_acx_logError("vopl_p7sign_parseSignCert fail %d", n);
    return PTQ_ACX_ERR_P7_SIGN_CERT;
  }
  return n;
}

// A serial 0x0102 is read as bytes 02 01, reversed to 01 02, and written as the hex of 01 02.
int ptq_acx_cert_getHexSn(const char* cert, char* out, int outSize) {
  if (!checkArgs("ptq_acx_cert_getHexSn").notEmpty(cert, "cert")) return PTQ_ACX_ERR_ARG;
  CertOwner ctx(loadCertText(cert));
  if (!ctx) return PTQ_ACX_ERR_CERT_LOAD;
  unsigned char sn[kSnBuffer] = {};
  const int snLen = vwcyt_cert_getSnData(ctx.get(), sn, sizeof sn);
  if (snLen <= 0) {
    ptq_acx_logError("vwcyt_cert_getSnData fail %d(%d)", PTQ_ACX_ERR_SN_READ, snLen);
    return PTQ_ACX_ERR_SN_READ;
  }
  vcore_bytes_reverse(sn, snLen);  // CryptoAPI keeps the least significant byte first
  // A null out is forced to -1, so it is reported as PTQ_ACX_ERR_SN_HEX and not passed to the
  // encoder.
  const int n = out != nullptr ? vcore_bytesToHexString(sn, snLen, out, outSize) : -1;
  if (n <= 0) {
    ptq_acx_logError("vcore_bytesToHexString fail %d(%d)", PTQ_ACX_ERR_SN_HEX, snLen);
    return PTQ_ACX_ERR_SN_HEX;
  }
  return n;
}

int ptq_acx_cert_getSubjectDn(const char* cert, char* out, int outSize) {
  if (!checkArgs("ptq_acx_cert_getSubjectDn").notEmpty(cert, "cert")) return PTQ_ACX_ERR_ARG;
  CertOwner ctx(loadCertText(cert));
  if (!ctx) return PTQ_ACX_ERR_CERT_LOAD;
  // A null out is reported as PTQ_ACX_ERR_SUBJECT_DN; otherwise the DN is written as UTF-8.
  const int n = out != nullptr ? vwcyt_cert_getDnUtf8(ctx.get(), out, outSize) : -1;
  if (n <= 0) {
    ptq_acx_logError("vwcyt_cert_getDn fail %d", PTQ_ACX_ERR_SUBJECT_DN);
    return PTQ_ACX_ERR_SUBJECT_DN;
  }
  return n;
}

int ptq_acx_cert_getSubjectRdn(const char* cert, const char* attr, char* out, int outSize) {
  if (!checkArgs("ptq_acx_cert_getSubjectRdn").notEmpty(cert, "cert")) return PTQ_ACX_ERR_ARG;
  CertOwner ctx(loadCertText(cert));
  if (!ctx) return PTQ_ACX_ERR_CERT_LOAD;
  // A null attr or out gives 0, which is reported as PTQ_ACX_ERR_SUBJECT_RDN.
  const int n = attr != nullptr && out != nullptr ? vwcyt_cert_getRdn(attr, ctx.get(), out, outSize) : 0;
  if (n <= 0) {
    ptq_acx_logError("vwcyt_cert_getRdn fail %d", PTQ_ACX_ERR_SUBJECT_RDN);
    return PTQ_ACX_ERR_SUBJECT_RDN;
  }
  return n;
}
