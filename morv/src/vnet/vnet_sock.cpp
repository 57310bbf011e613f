/*
 * Winsock-style socket helpers: a one-time startup that insists on version 2.2, a switch to
 * non-blocking mode, a read loop that appends what arrives to a vcore_datanode up to a byte limit,
 * and a send loop that pushes a whole buffer. The only shared state is g_started, which lets
 * repeated startups return at once. Both loops retry interrupted calls. When the socket would
 * block, they report the bytes already moved, or VNET_ERR_WOULD_BLOCK if there were none.
 */
#include "morv/vnet_sock.h"

#include <sys/socket.h>

#include <atomic>
#include <climits>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vnet_errors.h"
#include "morv/vnet_sockserver.h"
#include "vcore/arg_check.h"

namespace {

// Set only after WSAStartup has succeeded and granted 2.2, so a failed startup can be tried again
// on the next call.
std::atomic<bool> g_started{false};

// Receives are staged through a stack block and appended, so that the chain's own append
// (which resumes from its tail) keeps a long request linear in its size.
constexpr int kRecvBlock = 8192;
// A peer whose send keeps returning 0 must not hold the loop for ever.
constexpr int kMaxZeroSends = 16;

}  // namespace

void vnet_sock_logWsaError(const char* callName) {
  const int code = WSAGetLastError();
  VCORE_LOG("WSA error %d from %s", code, callName ? callName : "");
}

int vnet_sock_startup() {
  if (g_started.load()) return 0;
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    vnet_sock_logWsaError("WSAStartup");
    return VNET_ERR_STARTUP;
  }
  // A granted version other than 2.2 is refused and the startup undone, which leaves g_started
  // false.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return VNET_ERR_STARTUP;
  }
  g_started.store(true);
  return 0;
}

int vnet_sock_setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : VNET_ERR_NONBLOCKING;
}

// With INT_MAX as the limit, the read in practice runs until the socket would block, the peer
// closes or an error occurs.
int vnet_sock_recvAll(SOCKET s, vcore_datanode* node) { return vnet_sock_recvAll(s, node, INT_MAX); }

int vnet_sock_recvAll(SOCKET s, vcore_datanode* node, int limit) {
  if (!vcore::checkArgsSilently().notNegative(s).notNull(node).positive(limit)) return VCORE_ERR_ARG;
  int total = 0;
  unsigned char block[kRecvBlock];
  while (total < limit) {
    // Each recv asks for no more than one block and never goes past the limit: a limit of 10000
    // reads 8192 bytes, then 1808.
    const int want = limit - total < kRecvBlock ? limit - total : kRecvBlock;
    const ssize_t n = recv(s, block, static_cast<size_t>(want), 0);
    // An orderly close by the peer returns 0.
    if (n == 0) return 0;
    if (n < 0) {
      // An interrupted call is retried without counting toward the total.
      if (WSAGetLastError() == WSAEINTR) continue;
      if (WSAGetLastError() == WSAEWOULDBLOCK) return total > 0 ? total : VNET_ERR_WOULD_BLOCK;
      vnet_sock_logWsaError("recv");
      return VNET_ERR_RECV;
    }
    vcore_datanode_append(node, block, static_cast<int>(n));
    total += static_cast<int>(n);
  }
  return total;
}

int vnet_sockserver_sendAll(SOCKET s, const char* data, int len) {
  if (!vcore::checkArgsSilently().positive(s).notNull(data).positive(len)) return VCORE_ERR_ARG;
  int total = 0;
  int zeros = 0;
  while (total < len) {
    const ssize_t n = send(s, data + total, static_cast<size_t>(len - total), MSG_NOSIGNAL);
    if (n < 0) {
      if (WSAGetLastError() == WSAEINTR) continue;
      if (WSAGetLastError() == WSAEWOULDBLOCK) return total > 0 ? total : VNET_ERR_WOULD_BLOCK;
      vnet_sock_logWsaError("send");
      return VNET_ERR_SEND;
    }
    if (n == 0) {
      VCORE_LOG("%d send return 0, it's not a error, just a warning", s);
      // After 16 zero returns in a row, the loop stops and reports its progress the way a
      // would-block does.
      if (++zeros >= kMaxZeroSends) return total > 0 ? total : VNET_ERR_WOULD_BLOCK;
      continue;
    }
    // Any progress resets the count, so only consecutive zero returns count toward the cap.
    zeros = 0;
    total += static_cast<int>(n);
  }
  return total;
}
