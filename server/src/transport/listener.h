// The listener on 127.0.0.1, over TLS with the installation's credential or over plain HTTP:
// one event loop accepts connections, completes handshakes, assembles requests from many
// connections at once and sends the responses; one method worker runs the complete requests
// in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <poll.h>

#include "morv/vcore_datanode.h"

// Set by Exit (and by tests); every wait of the listener and the method worker wakes on it
// within kStopWaitMs (100 ms).
extern std::atomic<int> g_stopServer;

struct ListenerConfig {
  bool tls = true;
  // Tried in order; 0 takes a free port (tests).
  std::vector<uint16_t> ports{8023, 8024};
  // Milliseconds of a monotonic clock; every deadline of the listener reads it, so a test
  // that gives its own clock decides when they pass.
  std::function<int64_t()> nowMs;
  // The loop's wait on its descriptors, poll(2) when empty. Its timeouts are reckoned on
  // nowMs: whoever gives another clock gives the wait that goes with it.
  std::function<int(pollfd*, nfds_t, int)> waitForEvents;
  // A connection being read that makes no progress this long is closed: a TLS handshake
  // that stalls, a request of which part has arrived, a plain connection that sends nothing.
  int idleMs = 60000;
  // A TLS connection whose handshake is done and that has sent no byte of its request is
  // dropped once this long has passed since the handshake, whatever idleMs says.
  int silentAfterHandshakeMs = 6000;
  // A client that takes none of its response for this long is closed.
  int sendIdleMs = 30000;
  // Connections held at once (0: as many as the descriptor limit leaves room for). At the
  // cap a connection that has sent nothing for a while gives way to a new one; while none
  // has, new connections wait in the listen backlog.
  size_t maxConnections = 0;
  std::atomic<int>* stop = &g_stopServer;
  // Called once the socket listens, with its port, before anything is accepted (the app's
  // start-up steps that follow the listen run here).
  std::function<void(uint16_t)> onListening;
  // TLS: the browsers' set-up check that each connection's cycle opens with, its result
  // logged (the app's own start-up check); asked only while the signing log is open, as the
  // line is all that comes of it.
  std::function<int()> checkBrowserConfig;
};

struct ListenerResult {
  int status = 0;       // 0: stopped by the flag; 1: a start-up step failed
  std::string message;  // the start-up table's text
};

// Serves until the stop flag is set. Reads the installation data itself.
ListenerResult runListener(const ListenerConfig& config);

// Reads TLS application data into the request buffer in 16384-byte pieces while OpenSSL
// has more buffered; the listener's TLS connections read through the same pass
// (readTlsPass). The total appended; 0 closed by the peer; -1053 nothing waiting yet; -1
// other errors (logged "SSL_read failed %d (%s)"); -1001 missing argument.
int SslReadAll(SSL* ssl, vcore_datanode* request);
