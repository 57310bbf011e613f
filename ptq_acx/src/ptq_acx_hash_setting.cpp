#include "ptq_acx_hash_setting.h"

#include <atomic>

#include "morv/vopl_algids.h"
#include "ptq_acx/ptq_acx_hash.h"

namespace {
constexpr int kInitialSignHashAlg = VOPL_ALG_SHA1;
// Written and read by the front end's serving thread; atomic so that a reader elsewhere is
// still defined.
std::atomic<int> gSignHashAlg{kInitialSignHashAlg};
}  // namespace

int ptq_acx_setSignHashAlg(const char* name) {
  const int kid = ptq_acx_hashAlg_name2kid(name);
  if (kid > 0) ptq_acx_setHashAlg(kid);
  return kid;
}

void ptq_acx_setHashAlg(int id) { gSignHashAlg.store(id, std::memory_order_relaxed); }

int ptq_acx_getSignHashAlg() { return gSignHashAlg.load(std::memory_order_relaxed); }

void ptq_acx_signHashAlg_reset() { gSignHashAlg.store(kInitialSignHashAlg, std::memory_order_relaxed); }
