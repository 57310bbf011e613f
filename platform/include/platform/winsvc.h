// The service control manager. Two backends, one per process:
// - systemd (the program's own): StartServiceCtrlDispatcherA serves only a program started
//   by systemd (INVOCATION_ID set) or with the argument "--service"; otherwise it fails at
//   once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on a command prompt. SIGTERM is
//   the control SERVICE_CONTROL_STOP. A report of SERVICE_RUNNING tells systemd "READY=1",
//   one of SERVICE_STOP_PENDING or SERVICE_STOPPED "STOPPING=1" (sd_notify, to the unit's
//   NOTIFY_SOCKET).
// - test (platform_testing/service.h): records every status report and injects controls.
// The dispatcher runs the table's first service on a thread of its own (argument vector:
// the service name), calls the control handler on the dispatcher's thread, and returns TRUE
// once the service reported SERVICE_STOPPED.
#pragma once

#include "platform/win32.h"

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct ServiceStatusHandleTag;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleTag*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// The table ends with an entry of two nulls. ERROR_INVALID_PARAMETER for an empty table,
// ERROR_SERVICE_ALREADY_RUNNING for a second call in one process.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Null with ERROR_INVALID_PARAMETER for a name other than the dispatched service's or a null
// handler; the test backend can refuse it (platform_testing).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
// ERROR_INVALID_HANDLE for a handle that RegisterServiceCtrlHandlerA did not return.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
