// The SM2 signature byte order, CSP digests and the provider list.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"
#include "morv/vopl_algids.h"
#include "morv/vopl_def.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_errors.h"
#include "vcore/arg_check.h"
#include "vwcyt/capi_owners.h"

namespace {

constexpr DWORD kHashBufferSize = 256;
constexpr char kProvidersKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

constexpr char16_t kAesProviderW[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";

// The number of provider keys the enumeration reads from (0 when there are none).
DWORD providerKeyCount() {
  vcore_array* keys = nullptr;
  const int n = vcore_wreg_getKeys(kProvidersKey, &keys);
  vcore_array_free(keys);
  return n > 0 ? static_cast<DWORD>(n) : 0;
}

bool usesAesProvider(int alg) { return alg == VOPL_ALG_SHA256 || alg == VOPL_ALG_SHA512 || alg == VOPL_ALG_SHA384; }

}  // namespace

int vwcyt_sm2sig_toBigEndian(unsigned char* sig, int len) {
  constexpr int kHalf = 32;
  if (sig == nullptr || len != 2 * kHalf) return len;
  std::reverse(sig, sig + kHalf);
  std::reverse(sig + kHalf, sig + 2 * kHalf);
  return len;
}

int vwcyt_digest(const unsigned char* data, int alg, int len, unsigned char* out, int outSize) {
  if (!vcore::checkArgs("vwcyt_digest").notNull(data, "data")) return VCORE_ERR_ARG;
  const size_t dataLen = len < 1 ? std::strlen(reinterpret_cast<const char*>(data)) : static_cast<size_t>(len);

  const bool aes = usesAesProvider(alg);
  // No container: a digest needs none, and opening the default one could create it.
  vwcyt::ProvHandle provider;
  if (!CryptAcquireContextW(provider.out(), nullptr, aes ? kAesProviderW : nullptr,
                            aes ? PROV_RSA_AES : PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    VCORE_LOG("CryptAcquireContext:%d", static_cast<int>(GetLastError()));
    return VWCYT_ERR_ACQUIRE_CONTEXT;
  }
  vwcyt::HashHandle hash;
  if (!CryptCreateHash(provider.get(), vopl_def_kid2AlgId(alg), 0, 0, hash.out())) {
    VCORE_LOG_WIN32("CryptCreateHash");
    return VWCYT_ERR_CREATE_HASH;
  }
  if (!CryptHashData(hash.get(), data, static_cast<DWORD>(dataLen), 0)) {
    VCORE_LOG_WIN32("CryptHashData");
    return VWCYT_ERR_HASH_DATA;
  }
  BYTE digest[kHashBufferSize] = {};
  DWORD digestLen = sizeof digest;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &digestLen, 0)) {
    VCORE_LOG_WIN32("CryptGetHashParam");
    return VWCYT_ERR_GET_HASH_PARAM;
  }
  if (out != nullptr) {
    if (outSize < 1 || digestLen > static_cast<DWORD>(outSize)) return VCORE_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, digest, digestLen);
  }
  return static_cast<int>(digestLen);
}

int vwcyt_csp_enumProviders(vcore_strarray** list) {
  if (!vcore::checkArgs("vwcyt_csp_enumProviders").notNull(list, "list")) return VCORE_ERR_ARG;
  *list = vcore_strarray_new();
  int count = 0;
  // Every index up to ERROR_NO_MORE_ITEMS is tried, however many fail before it; should
  // the end never be reported, a failure past the last provider key ends the list.
  const DWORD keyCount = providerKeyCount();
  for (DWORD index = 0;; ++index) {
    DWORD type = 0;
    DWORD size = 0;
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) return count;
      VCORE_LOG("CryptEnumProviders failed %X", static_cast<unsigned>(error));
      if (index >= keyCount) return count;
      continue;
    }
    // Two zero bytes more than asked for, so the name ends even if the call wrote none.
    std::vector<WCHAR> name(size / sizeof(WCHAR) + 2, 0);
    DWORD nameSize = size;
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &nameSize)) continue;
    char* ansi = nullptr;
    if (vcore_unicodeToAcp(name.data(), 0, &ansi) < 0) continue;
    vcore::VcorePtr<char> owned(ansi);
    vcore_strarray_append(*list, owned.get());
    ++count;
  }
}

int vwcyt_csp_getProvType(const char* name) {
  struct KnownProvider {
    std::string_view name;
    int type;
  };
  static constexpr KnownProvider kKnown[] = {
      {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
      {"Microsoft RSA SChannel Cryptographic Provider", PROV_RSA_SCHANNEL},
      {"Microsoft RSA Signature Cryptographic Provider", PROV_RSA_SIG},
  };
  if (name == nullptr) return PROV_RSA_FULL;
  for (const auto& known : kKnown)
    if (known.name == name) return known.type;
  return PROV_RSA_FULL;
}
