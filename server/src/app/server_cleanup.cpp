#include "app/server_cleanup.h"

#include <atomic>

#include "morv/vopl_def.h"
#include "morv/vopl_sm2.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/selection.h"
#include "methods/server_results.h"

namespace {
std::atomic<int> g_cleanupRuns{0};
}  // namespace

int ServerCleanup() {
  if (g_cleanupRuns.fetch_add(1) != 0) {
    g_cleanupRuns.fetch_sub(1);
    return 0;
  }
  ptq_acx_unloadTokens();
  // Detaches the library's callback and default log before the handle is freed, so a
  // late diagnostic line goes nowhere rather than into a freed log.
  ptq_acx_log_reset();
  vopl_sm2_cleanup();
  // The credential's PKCS#12 loaded it; left loaded, the leak checker reports it at exit.
  vopl_def_unloadLegacyProviders();
  server_releaseSelection();
  server_freeRequestResults();
  return 0;
}

void ServerCleanupArm() { g_cleanupRuns.store(0); }

int serverCleanupRuns() { return g_cleanupRuns.load(); }
