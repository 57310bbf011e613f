/*
 * Holds the fixed table of software CSPs, giving each one's provider type, key-store folder, key
 * family and accepted hashes, and answers lookups against it. findSoftwareCsp returns a pointer
 * into the static table, so the pointer stays valid for the program's life. supportsHash is a
 * linear search of the CSP's hash list.
 */
#include "crypt_csp.h"

#include <algorithm>

#include "platform/capi_admin.h"
#include "reg_hive.h"

namespace platform::capi {
namespace {

constexpr ALG_ID kRsaAesHashes[] = {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512};
constexpr ALG_ID kBaseHashes[] = {CALG_MD5, CALG_SHA1};
constexpr ALG_ID kSm2Hashes[] = {CALG_SM3};

// Windows's RSA CSPs share one key store, so one container is reached through either.
constexpr std::string_view kMicrosoftRsaStore = "Microsoft RSA";

// Both RSA entries name kMicrosoftRsaStore, so they share one key-store folder.
constexpr SoftwareCsp kCsps[] = {
    {kEnhancedRsaAesProvider, PROV_RSA_AES, kMicrosoftRsaStore, KeyFamily::Rsa, kRsaAesHashes, true},
    {kBaseProvider, PROV_RSA_FULL, kMicrosoftRsaStore, KeyFamily::Rsa, kBaseHashes, true},
    {kSm2Provider, PROV_RSA_FULL, "Velmo SM2 Cryptographic Service Provider", KeyFamily::Sm2, kSm2Hashes, false},
};

}  // namespace

std::span<const SoftwareCsp> softwareCsps() { return kCsps; }

const SoftwareCsp* findSoftwareCsp(std::u16string_view name) {
  for (const auto& csp : kCsps)
    if (registry::sameName(csp.name, name)) return &csp;
  return nullptr;
}

bool supportsHash(const SoftwareCsp& csp, ALG_ID algorithm) {
  return std::find(csp.hashes.begin(), csp.hashes.end(), algorithm) != csp.hashes.end();
}

}  // namespace platform::capi
