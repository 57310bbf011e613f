// Sending on the server's plain-HTTP connections.
#pragma once

#include "platform/winsock.h"

// Sends the len bytes of data. len when all went out; on would-block the count sent so far,
// or -180013 when nothing was; -180016 another send error (logged); -10002 socket below 1,
// missing data or len below 1. A send that keeps returning 0 ends like a would-block after
// 16 zero results in a row. A closed peer never raises SIGPIPE.
int vnet_sockserver_sendAll(SOCKET s, const char* data, int len);
