// Result codes of the vnet module (-180xxx sockets, -181xxx HTTP), written once here; the
// enum and the look-up are generated from the table. Keep the rows in numeric order.
#pragma once

#define VNET_ERROR_TABLE(X)                                                            \
  X(VNET_ERR_STARTUP, -180001, "Windows Sockets could not be started in version 2.2") \
  X(VNET_ERR_WOULD_BLOCK, -180013, "the socket would block and nothing was transferred") \
  X(VNET_ERR_RECV, -180015, "receiving failed")                                       \
  X(VNET_ERR_SEND, -180016, "sending failed")                                         \
  X(VNET_ERR_NONBLOCKING, -180018, "the socket could not be made non-blocking")       \
  X(VNET_ERR_NO_REASON, -181005, "the status has no reason phrase")

enum VnetError : int {
#define VNET_ERROR_ENUM(name, code, text) name = code,
  VNET_ERROR_TABLE(VNET_ERROR_ENUM)
#undef VNET_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vnet_error_text(int code);
