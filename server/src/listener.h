// The listener: one worker serving one connection at a time on 127.0.0.1, over TLS with the
// installation's credential or over plain HTTP.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "morv/vcore_datanode.h"
#include "request_reader.h"

// Set by Exit (and by tests); tested before every cycle and right after every accept.
extern std::atomic<int> g_stopServer;

struct ListenerConfig {
  bool tls = true;
  // Tried in order; 0 takes a free port (tests).
  std::vector<uint16_t> ports{8023, 8024};
  // Milliseconds of a monotonic clock.
  std::function<int64_t()> nowMs;
  int firstByteMs = 5000;   // handshake and first byte
  int requestMs = 30000;    // whole request, from accept
  std::atomic<int>* stop = &g_stopServer;
  // Called once the socket listens, with its port.
  std::function<void(uint16_t)> onListening;
};

struct ListenerResult {
  int status = 0;       // 0: stopped by the flag; 1: a start-up step failed
  std::string message;  // the start-up table's text
};

// Serves until the stop flag is set. Reads the installation data itself.
ListenerResult runListener(const ListenerConfig& config);

// 1 when the installation's TLS credential opens and its certificate is valid now, else 0.
int IsServerCertValid();

// Reads TLS application data into the request buffer while OpenSSL has more buffered.
// The total appended; 0 closed by the peer; -1053 nothing waiting yet; -1 other errors
// (logged); -1001 missing argument.
int SslReadAll(SSL* ssl, vcore_datanode* request);

// The worker thread's bodies: run the listener until the stop flag is set; a start-up
// failure is reported (reportStartFailure). Either way the worker then releases the signing
// state (ServerCleanup) and returns; the user-interface thread ends the process.
void HttpServerThread();
void HttpsServerThread();

// One line on standard output with the address, port and protocol the listener serves on,
// as scripts and users read it: "velmo_local_sign_server_hxpr: listening on
// https://127.0.0.1:8023/".
void reportListening(bool tls, uint16_t port);

// The start-up table's message box (caption "ERROR", exclamation icon, no owner), also
// written to standard error.
void reportStartFailure(const ListenerResult& result);
