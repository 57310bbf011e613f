// Who is calling: the owner of the peer's end of a loopback TCP connection, looked up with
// the kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag), as ss does. Any
// local account can reach 127.0.0.1; only the server's own user may be served.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// The uid owning the TCP socket whose own address is peer and whose remote address is
// local (both IPv4 or IPv6, as getpeername and getsockname give them for a connection the
// server accepted); false when the kernel does not answer with that socket.
[[nodiscard]] bool server_lookupPeerUid(const sockaddr_storage& peer, const sockaddr_storage& local, uid_t& uid);

// True when the connection's peer socket belongs to this process's effective uid. A
// connection whose peer cannot be looked up is not served.
[[nodiscard]] bool server_peerIsOwnUser(int connectedFd);
