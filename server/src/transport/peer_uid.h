// Who is calling: the owner of the peer's end of a loopback TCP connection, looked up with
// the kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag), as ss does. Any
// local account can reach 127.0.0.1; only the server's own user may be served.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "base/posix.h"

// Look-ups through one netlink socket, kept open from the first look-up on: the listener
// asks once per connection, and a socket's set-up and release would cost more than the
// query. Each query carries its own sequence number, so that a late reply to a query that
// timed out is passed over rather than taken for the next one's. Not thread-safe.
class PeerUidLookup {
 public:
  // Address and port of one end in the form inet_diag_sockid holds them (network order).
  struct End {
    uint8_t family = 0;
    uint16_t port = 0;
    uint32_t address[4] = {};
  };

  // The uid owning the TCP socket whose own address is peer and whose remote address is
  // local (both IPv4 or IPv6, as getpeername and getsockname give them for a connection the
  // server accepted); false when the kernel does not answer with that socket.
  [[nodiscard]] bool lookUp(const sockaddr_storage& peer, const sockaddr_storage& local, uid_t& uid);
  // True when the peer socket belongs to this process's effective uid (as it was when
  // the look-up was made).
  [[nodiscard]] bool isOwnUser(const sockaddr_storage& peer, const sockaddr_storage& local);

 private:
  bool open();
  bool query(const End& peer, const End& local, uid_t& uid);

  base::UniqueFd diag_;
  uint32_t sequence_ = 0;
  const uid_t ownUid_ = geteuid();  // the server never changes its uid
};
