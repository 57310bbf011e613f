// velmo_local_sign_server_hxpr: the local signing server. Until the tray and main window
// exist, the process serves until SIGINT or SIGTERM.
#include <csignal>
#include <thread>

#include "listener.h"
#include "ptq_acx/ptq_acx_log.h"

namespace {
void requestStop(int) { g_stopServer.store(1); }
}  // namespace

int main() {
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  ptq_acx_setLog(nullptr, 0, 1);
  // The credential decides the form, as the main dialog does at start-up.
  if (IsServerCertValid() == 1) HttpsServerThread();
  HttpServerThread();
}
