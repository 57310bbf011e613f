// The signing context: binds a certificate to its CSP key and signs data or a hash.
#include <cstring>
#include <string>
#include <vector>

#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_def.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_errors.h"
#include "morv/vwcyt_signctx.h"
#include "vcore/arg_check.h"
#include "vwcyt/capi_owners.h"

namespace {

constexpr DWORD kSignatureBuffer = 256;
constexpr DWORD kNameBuffer = 256;

using WidePtr = vcore::VcorePtr<WCHAR>;

WidePtr wide(const char* text) {
  WCHAR* out = nullptr;
  if (vcore_acpToUnicode(text, &out) < 0) return nullptr;
  return WidePtr(out);
}

void unbind(vwcyt_signctx* ctx) {
  if (ctx->hProv != 0 && ctx->freeProv) vwcyt::releaseProvider(ctx->hProv);
  ctx->hProv = 0;
  ctx->freeProv = FALSE;
  ctx->keySpec = 0;
  ctx->cert = nullptr;
  ctx->freeCert = FALSE;
}

// The container named by the certificate's key link, opened through the AES CSP when the
// link names a Microsoft software RSA CSP; an empty handle otherwise. The link itself is
// left as it is (it may belong to the user's store).
vwcyt::ProvHandle aesProviderFor(PCCERT_CONTEXT cert, HCRYPTPROV linked) {
  char name[kNameBuffer] = {};
  DWORD size = kNameBuffer - 1;
  if (!CryptGetProvParam(linked, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0)) return {};
  const char* aes = vwcyt_cert_aesSwitchFor(name);
  if (aes == nullptr) return {};
  DWORD infoSize = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize)) return {};
  std::vector<ULONG_PTR> buffer(infoSize / sizeof(ULONG_PTR) + 1);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &infoSize)) return {};
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  const WidePtr aesName = wide(aes);
  vwcyt::ProvHandle provider;
  if (aesName == nullptr || !CryptAcquireContextW(provider.out(), info->pwszContainerName, aesName.get(), PROV_RSA_AES, 0)) {
    VCORE_LOG_WIN32("CryptAcquireContext");
    return {};
  }
  return provider;
}

// Own property 0x8000 + index as text, empty when it does not read.
std::string ownProperty(PCCERT_CONTEXT cert, int index) {
  unsigned char value[256];
  const int n = vwcyt_cert_getProperty(cert, index, value);
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), n));
}

// Whether the container's key is the certificate's: a key copied over another container's
// would sign, and the certificate would not verify what it signed.
bool isCertificatesKey(HCRYPTPROV provider, DWORD keySpec, PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, nullptr, &size)) {
    VCORE_LOG_WIN32("CryptExportPublicKeyInfo");
    return false;
  }
  std::vector<ULONG_PTR> buffer(size / sizeof(ULONG_PTR) + 1);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
  if (!CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, info, &size)) {
    VCORE_LOG_WIN32("CryptExportPublicKeyInfo");
    return false;
  }
  if (CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, info)) return true;
  VCORE_LOG("the container's key is not the certificate's");
  return false;
}

// The fallback for a container's certificate: the CSP and container its own properties name.
// acquireError is why CryptAcquireCertificatePrivateKey failed, which reading the properties
// would overwrite.
int bindStoredContainer(vwcyt_signctx* ctx, PCCERT_CONTEXT cert, DWORD acquireError) {
  const std::string csp = vwcyt_cert_countProperties(cert) >= 2 ? ownProperty(cert, 0) : std::string();
  const std::string container = csp.empty() ? std::string() : ownProperty(cert, 1);
  if (csp.empty() || container.empty()) {
    SetLastError(acquireError);
    VCORE_LOG_WIN32("CryptAcquireCertificatePrivateKey");
    return VWCYT_ERR_NO_PRIVATE_KEY;
  }
  const WidePtr cspName = wide(csp.c_str()), containerName = wide(container.c_str());
  vwcyt::ProvHandle provider;
  if (cspName == nullptr || containerName == nullptr ||
      !CryptAcquireContextW(provider.out(), containerName.get(), cspName.get(), PROV_RSA_FULL, 0)) {
    VCORE_LOG_WIN32("CryptAcquireContext");
    return VWCYT_ERR_OPEN_CSP;
  }
  DWORD keySpec = AT_SIGNATURE;
  vwcyt::KeyHandle key;
  if (!CryptGetUserKey(provider.get(), AT_SIGNATURE, key.out())) {
    keySpec = AT_KEYEXCHANGE;
    if (!CryptGetUserKey(provider.get(), AT_KEYEXCHANGE, key.out())) {
      VCORE_LOG_WIN32("CryptGetUserKey");
      return VWCYT_ERR_NO_USER_KEY;
    }
  }
  if (!isCertificatesKey(provider.get(), keySpec, cert)) return VWCYT_ERR_NO_PRIVATE_KEY;
  // This handle is the context's own: it goes with the context.
  ctx->hProv = provider.release();
  ctx->freeProv = TRUE;
  ctx->keySpec = keySpec;
  return 0;
}

// CryptSignHashW over a prepared hash into the caller's output.
int signPrepared(vwcyt_signctx* ctx, HCRYPTHASH hash, unsigned char* out, int outSize) {
  BYTE signature[kSignatureBuffer] = {};
  DWORD size = kSignatureBuffer;
  if (!CryptSignHashW(hash, ctx->keySpec, nullptr, 0, signature, &size)) {
    VCORE_LOG_WIN32("CryptSignHashW");
    return VWCYT_ERR_SIGN_HASH;
  }
  if (out != nullptr) {
    if (outSize < 1 || size > static_cast<DWORD>(outSize)) return VCORE_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, signature, size);
  }
  return static_cast<int>(size);
}

int createHash(const vwcyt_signctx* ctx, vwcyt::HashHandle& hash) {
  if (ctx->cert == nullptr || ctx->hProv == 0) return VWCYT_ERR_CTX_UNBOUND;
  if (!CryptCreateHash(ctx->hProv, vopl_def_kid2AlgId(ctx->alg), 0, 0, hash.out())) {
    VCORE_LOG_WIN32("CryptCreateHash");
    return VWCYT_ERR_CREATE_HASH;
  }
  return 0;
}

}  // namespace

vwcyt_signctx* vwcyt_signctx_new() { return static_cast<vwcyt_signctx*>(vcore_malloc(sizeof(vwcyt_signctx))); }

void vwcyt_signctx_free(vwcyt_signctx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->cert != nullptr && ctx->freeCert) CertFreeCertificateContext(ctx->cert);
  ctx->freeCert = FALSE;
  unbind(ctx);
  vcore_free(ctx);
}

int vwcyt_signctx_setCert(vwcyt_signctx* ctx, PCCERT_CONTEXT cert) {
  if (!vcore::checkArgs("vwcyt_signctx_setCert").notNull(ctx, "ctx").notNull(cert, "cert")) return VCORE_ERR_ARG;
  unbind(ctx);
  HCRYPTPROV linked = 0;
  DWORD keySpec = 0;
  BOOL callerFrees = FALSE;
  if (CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &linked, &keySpec, &callerFrees)) {
    vwcyt::ProvHandle aes = aesProviderFor(cert, linked);
    if (aes) {
      if (callerFrees) vwcyt::releaseProvider(linked);
      ctx->hProv = aes.release();
      ctx->freeProv = TRUE;
    } else {
      ctx->hProv = linked;
      ctx->freeProv = callerFrees;
    }
    ctx->keySpec = keySpec;
  } else if (const int rc = bindStoredContainer(ctx, cert, GetLastError()); rc < 0) {
    return rc;
  }
  ctx->cert = cert;
  if (vwcyt_cert_isSm2(cert)) ctx->alg = VOPL_ALG_SM3;
  return 0;
}

int vwcyt_signctx_setHashAlg(vwcyt_signctx* ctx, int alg) {
  if (ctx != nullptr) ctx->alg = alg;
  return 0;
}

int vwcyt_signctx_sign(vwcyt_signctx* ctx, const unsigned char* data, int len, unsigned char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_signctx_sign").notNull(ctx, "ctx").notNull(data, "data").positive(len, "len"))
    return VCORE_ERR_ARG;
  vwcyt::HashHandle hash;
  if (const int rc = createHash(ctx, hash); rc < 0) return rc;
  if (!CryptHashData(hash.get(), data, static_cast<DWORD>(len), 0)) {
    VCORE_LOG_WIN32("CryptHashData");
    return VWCYT_ERR_HASH_DATA;
  }
  return signPrepared(ctx, hash.get(), out, outSize);
}

int vwcyt_signctx_signHash(vwcyt_signctx* ctx, const unsigned char* hashValue, int len, unsigned char* out,
                           int outSize) {
  if (!vcore::checkArgs("vwcyt_signctx_signHash").notNull(ctx, "ctx").notNull(hashValue, "hash").positive(len, "len"))
    return VCORE_ERR_ARG;
  vwcyt::HashHandle hash;
  if (const int rc = createHash(ctx, hash); rc < 0) return rc;
  DWORD hashSize = 0;
  DWORD sizeLen = sizeof hashSize;
  if (!CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeLen, 0)) {
    VCORE_LOG_WIN32("CryptGetHashParam");
    return VWCYT_ERR_GET_HASH_PARAM;
  }
  if (hashSize != static_cast<DWORD>(len)) return VWCYT_ERR_HASH_LENGTH;
  if (!CryptSetHashParam(hash.get(), HP_HASHVAL, hashValue, 0)) {
    VCORE_LOG_WIN32("CryptSetHashParam");
    return VWCYT_ERR_SET_HASH_PARAM;
  }
  return signPrepared(ctx, hash.get(), out, outSize);
}
