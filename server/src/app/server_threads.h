// The listener thread's side of the program: the listener's thread bodies, the credential
// check that chooses between them, and how their start and failure are reported.
#pragma once

#include <cstdint>
#include <string>

#include "transport/listener.h"

// 1 when the installation's TLS credential opens and its certificate is valid now, else 0.
int IsServerCertValid();
// Why IsServerCertValid answers 0, for a person (no installation, a machine hive that is
// refused or damaged, a credential that does not open or is outside its validity); empty
// when it answers 1.
std::string WhyNotHttps();
// Says on standard error and in the signing log why the server serves plain HTTP.
void reportPlainHttp(const std::string& why);

// The program's exit status after a start-up step of the listener failed (its text told
// first): a service manager or a script must not take a start that failed for a clean end.
inline constexpr int kStartFailedExitCode = 1;

// The listener thread's bodies: run the listener until the stop flag is set (over TLS, a
// Firefox profile that lacks the enterprise-roots setting is repaired once it listens); a
// start-up failure is reported (reportStartFailure). Either way the thread then releases the
// signing state (ServerCleanup) and returns the program's exit status: 0 after a stop,
// kStartFailedExitCode after a start-up failure; the user-interface thread ends the process.
int HttpServerThread();
int HttpsServerThread();

// One line on standard output with the address, port and protocol the listener serves on,
// as scripts and users read it: "velmo_local_sign_server_hxpr: listening on
// https://127.0.0.1:8023/".
void reportListening(bool tls, uint16_t port);

// The start-up table's message box (caption "ERROR", exclamation icon, no owner), also
// written to standard error.
void reportStartFailure(const ListenerResult& result);
