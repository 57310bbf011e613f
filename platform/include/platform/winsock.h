// Windows Sockets stand-in over BSD sockets: a SOCKET is a descriptor, WSAStartup reports
// version 2.2 and makes a broken pipe harmless (SIGPIPE ignored), ioctlsocket(FIONBIO) sets
// O_NONBLOCK, and WSAGetLastError maps the thread's errno to the WSA codes callers test.
// recv, send, accept and friends are the BSD calls; senders pass MSG_NOSIGNAL as well.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/win32.h"

using SOCKET = int;
using u_long = unsigned long;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAVERNOTSUPPORTED = 10092;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};
constexpr WORD MAKEWORD(int low, int high) { return static_cast<WORD>((low & 0xFF) | ((high & 0xFF) << 8)); }
constexpr int LOBYTE(WORD w) { return w & 0xFF; }
constexpr int HIBYTE(WORD w) { return (w >> 8) & 0xFF; }

// 0 and version 2.2 for a request of 2.2 or later; WSAVERNOTSUPPORTED below 2.2.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
// The WSA code of the thread's last socket failure (errno): EAGAIN is WSAEWOULDBLOCK.
int WSAGetLastError();
// FIONBIO only: *arg non-zero makes the socket non-blocking. 0, or SOCKET_ERROR.
int ioctlsocket(SOCKET s, long cmd, u_long* arg);
int closesocket(SOCKET s);
