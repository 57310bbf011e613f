#include "app/server_threads.h"

#include <cstdio>

#include "app/server_cleanup.h"
#include "install_data.h"
#include "methods/log_text.h"
#include "morv/vopl_def.h"
#include "morv/vopl_x509.h"
#include "platform/winuser.h"
#include "ptq_acx/ptq_acx_log.h"
#include "setup/firefox_setup.h"

namespace {

// MB_ICONEXCLAMATION
constexpr UINT kIconExclamation = MB_ICONWARNING;

// Firefox trusts the root store only with its enterprise-roots setting: a profile that lacks
// it is repaired silently when the TLS listener starts.
void repairFirefoxAtStart() {
  const int state = VyrFileConfigCheck();
  ptq_acx_logInfo("VyrFileConfigCheck:%d,", state);
  if (state == FIREFOX_PREF_MISSING) FirefoxPrefsRepairAll();
}

// The listener thread's whole life: serve, report a start-up failure, release the signing
// state; the program's exit status.
int runListenerLife(bool tls) {
  ListenerConfig config;
  config.tls = tls;
  config.checkBrowserConfig = VyrFileConfigCheck;
  config.onListening = [tls](uint16_t port) {
    if (tls) repairFirefoxAtStart();
    reportListening(tls, port);
  };
  const ListenerResult result = runListener(config);
  if (result.status != 0) reportStartFailure(result);
  ServerCleanup();
  return result.status == 0 ? 0 : kStartFailedExitCode;
}

}  // namespace

int IsServerCertValid() { return WhyNotHttps().empty() ? 1 : 0; }

std::string WhyNotHttps() {
  vopl_def_init();
  if (std::string problem = installDataProblem(); !problem.empty()) return problem;
  std::string why;
  const CredentialPtr store = openCredential(readInstallData(), &why);
  if (!store) return why;
  if (!store->key) return "the TLS credential holds no private key: run velmo_server_install";
  if (vopl_x509cert_isTimeValid(store->pCert, 0) != 1)
    return "the TLS credential's certificate is outside its validity: run velmo_server_install";
  return {};
}

void reportPlainHttp(const std::string& why) {
  std::fprintf(stderr, "velmo_local_sign_server_hxpr: serving plain HTTP only: %s\n", server_escapeForLog(why).c_str());
  ptq_acx_logError("serving plain HTTP only:%s,", server_escapeForLog(why).c_str());
}

int HttpServerThread() { return runListenerLife(false); }
int HttpsServerThread() { return runListenerLife(true); }

void reportListening(bool tls, uint16_t port) {
  std::printf("velmo_local_sign_server_hxpr: listening on %s://127.0.0.1:%u/\n", tls ? "https" : "http", unsigned{port});
  std::fflush(stdout);
}

void reportStartFailure(const ListenerResult& result) {
  // Also on standard error: the host may have no way to show a message box.
  std::fprintf(stderr, "ERROR: %s\n", result.message.c_str());
  MessageBoxA(nullptr, result.message.c_str(), "ERROR", kIconExclamation);
}
