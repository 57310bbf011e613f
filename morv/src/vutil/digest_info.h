// The DER DigestInfo (RFC 8017 section 9.2) that a token is given to sign for a digest, so
// that signing a hash and signing the data give one signature form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morv/alg_table.h"

namespace vutil {

// false when kid names no digest the library computes or digest is not of its length.
[[nodiscard]] inline bool encodeDigestInfo(int kid, std::span<const uint8_t> digest, std::vector<uint8_t>& out) {
  const vcore::DerBytes prefix = vcore::digestInfoPrefix(kid);
  const vcore::AlgRow* row = vcore::algById(kid);
  if (!prefix.ok || prefix.len == 0 || row == nullptr || digest.size() != static_cast<size_t>(row->digestLen))
    return false;
  out.assign(prefix.bytes.begin(), prefix.bytes.begin() + static_cast<long>(prefix.len));
  out.insert(out.end(), digest.begin(), digest.end());
  return true;
}

}  // namespace vutil
