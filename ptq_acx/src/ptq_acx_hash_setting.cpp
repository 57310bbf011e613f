#include "ptq_acx_hash_setting.h"

#include "ptq_acx/ptq_acx_hash.h"

namespace {
constexpr int kInitialSignHashAlg = 102;
// Written and read on the one thread that serves the front end's calls.
int g_signHashAlg = kInitialSignHashAlg;
}  // namespace

int ptq_acx_setSignHashAlg(const char* name) {
  const int kid = ptq_acx_hashAlg_name2kid(name);
  if (kid > 0) g_signHashAlg = kid;
  return kid;
}

int ptq_acx_getSignHashAlg() { return g_signHashAlg; }

void ptq_acx_signHashAlg_reset() { g_signHashAlg = kInitialSignHashAlg; }
