// The hashes the signing core offers, as ids of the library's algorithm table, and the facts
// about them that the core acts on.
#pragma once

#include "morv/alg_table.h"
#include "morv/vopl_algids.h"

namespace ptq_acx {

// The hashes a page may name, in the order their names are looked up.
inline constexpr VoplAlgId kHashIds[] = {VOPL_ALG_MD5,    VOPL_ALG_SHA1,   VOPL_ALG_SHA256,
                                         VOPL_ALG_SHA512, VOPL_ALG_SHA384, VOPL_ALG_SM3};

constexpr bool isHashId(int id) {
  for (const VoplAlgId known : kHashIds)
    if (known == id) return true;
  return false;
}

constexpr const vcore::AlgRow& algRow(VoplAlgId id) { return vcore::kAlgTable[vcore::rowOf(id)]; }

// SHA-2 is only in CryptoAPI's AES provider; the base providers refuse it.
inline constexpr VoplAlgId kAesProviderHashes[] = {VOPL_ALG_SHA256, VOPL_ALG_SHA512, VOPL_ALG_SHA384};

constexpr bool needsAesProvider(int id) {
  for (const VoplAlgId sha2 : kAesProviderHashes)
    if (sha2 == id) return true;
  return false;
}

constexpr bool aesProviderHashesAreSha2() {
  for (const VoplAlgId id : kAesProviderHashes) {
    const unsigned calg = algRow(id).calg;
    if (calg != vcore::kCalgSha256 && calg != vcore::kCalgSha384 && calg != vcore::kCalgSha512) return false;
  }
  return true;
}
static_assert(aesProviderHashesAreSha2());

inline constexpr int kSm3Length = algRow(VOPL_ALG_SM3).digestLen;

}  // namespace ptq_acx
