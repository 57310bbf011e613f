/*
 * Maps the Winsock startup, error and socket-control calls onto POSIX file descriptors and errno.
 */
#include "platform/winsock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

int WSAStartup(WORD versionRequested, WSADATA* data) {
  // The low byte is the major version, so anything below 2.2 is refused, while 2.2 itself and 3.0
  // pass.
  if (LOBYTE(versionRequested) < 2 || (LOBYTE(versionRequested) == 2 && HIBYTE(versionRequested) < 2))
    return WSAVERNOTSUPPORTED;
  // A peer that closes while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (data) {
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
  }
  return 0;
}

int WSACleanup() { return 0; }

// Reads errno directly, so it must be called before any other call can change it.
int WSAGetLastError() {
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return WSAEWOULDBLOCK;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EINVAL: return WSAEINVAL;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAESHUTDOWN;
    // Values without a mapping are offset by 10000, so errno 5 becomes 10005.
    default: return 10000 + errno;
  }
}

int ioctlsocket(SOCKET s, long cmd, u_long* arg) {
  if (cmd != static_cast<long>(FIONBIO) || !arg) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0) return SOCKET_ERROR;
  // Any nonzero *arg turns non-blocking mode on, and all other status flags are kept.
  const int wanted = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, wanted) < 0 ? SOCKET_ERROR : 0;
}

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }
