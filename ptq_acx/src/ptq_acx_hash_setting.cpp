#include "ptq_acx_hash_setting.h"

#include <atomic>

namespace {
constexpr int kInitialHashAlg = 102;
// Written and read by the front end's serving thread; atomic so that a stray reader elsewhere
// is still defined.
std::atomic<int> gSignHashAlg{kInitialHashAlg};
}  // namespace

int ptq_acx_getSignHashAlg() { return gSignHashAlg.load(std::memory_order_relaxed); }
void ptq_acx_setHashAlg(int id) { gSignHashAlg.store(id, std::memory_order_relaxed); }
void ptq_acx_hashSetting_reset() { gSignHashAlg.store(kInitialHashAlg, std::memory_order_relaxed); }
