// The transport of one accepted connection: a non-blocking socket, over TLS or plain, whose
// every call does what can be done now and says what it waits for. One thread at a time
// touches a connection: the event loop's, or the method worker's while it holds the
// connection's answer (the transport is handed over and back under the worker's lock).
#pragma once

#include <poll.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/owners.h"
#include "base/posix.h"

enum class IoResult {
  Progress,  // bytes moved (or the handshake ended)
  Wait,      // nothing more now; waitEvents() says for what
  Closed,    // the peer closed
  Failed,
};

// One pass of a TLS read: SSL_read into a 16384-byte piece, each piece handed to append,
// repeated while OpenSSL holds more, and never more than room in all. The total appended;
// 0 when the peer closed; -1053 when nothing was waiting yet (the total when something
// came); -1 for any other error, after the library's diagnostic "SSL_read failed %d (%s)".
int readTlsPass(SSL* ssl, size_t room, const std::function<void(const char*, size_t)>& append);

class Transport {
 public:
  using SslPtr = base::COwned<SSL, &SSL_free>;
  // ssl is null for plain HTTP; it is bound to fd here.
  Transport(base::UniqueFd fd, SslPtr ssl);

  int fd() const { return fd_.get(); }
  bool tls() const { return ssl_ != nullptr; }
  // The poll events the last Wait asked for.
  short waitEvents() const { return waitEvents_; }

  // The TLS handshake (Progress when done; plain connections have none).
  IoResult handshake();
  // Appends what has arrived to buffer, at most room bytes.
  IoResult read(std::string& buffer, size_t room);
  // Sends from the start of bytes; sent counts what went out. A TLS write that must wait is
  // repeated with the same bytes, as OpenSSL requires.
  IoResult write(std::string_view bytes, size_t& sent);
  // write() until all of bytes went out (Progress) or a call did not move any (its result).
  IoResult writeAll(std::string_view bytes, size_t& sent);
  // A TLS close_notify, best effort.
  void shutdown();

 private:
  IoResult sslWait(int rc);
  IoResult readTls(std::string& buffer, size_t room);
  // One plain read call into to; got counts what arrived (Progress only).
  IoResult receive(char* to, size_t want, size_t& got);

  base::UniqueFd fd_;
  SslPtr ssl_;
  short waitEvents_ = POLLIN;
};
