// Socket helpers of the server's plain-HTTP connections (Windows Sockets stand-in).
#pragma once

#include "morv/vcore_datanode.h"
#include "platform/winsock.h"

// "WSA error %d from %s" with the thread's WSA error, through the diagnostics channel.
void vnet_sock_logWsaError(const char* callName);

// Starts Windows Sockets 2.2 once per process: 0 (also when already started), or -180001.
int vnet_sock_startup();

// 0, or -180018 when the socket cannot be made non-blocking.
int vnet_sock_setNonBlocking(SOCKET s);

// Receives into the chain until the socket has nothing more. The bytes received in this
// call (> 0); -180013 would block before anything arrived; 0 the peer closed (bytes that
// came before the close stay in the chain); -180015 another receive error (logged);
// -10002 negative socket or missing node.
int vnet_sock_recvAll(SOCKET s, vcore_datanode* node);
// The same, receiving at most limit bytes in this call (limit >= 1), so that a caller can
// hold a request to a size cap while the peer keeps sending.
int vnet_sock_recvAll(SOCKET s, vcore_datanode* node, int limit);
