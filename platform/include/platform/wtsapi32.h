// User sessions and their users' tokens. Sessions come from one of three sources, chosen by
// the environment variable VELMO_SESSION_BACKEND:
//   "logind"  systemd-logind, through its library sd-login; the default where systemd booted
//             the machine (/run/systemd/system exists); sessions in the order they were
//             opened;
//   "utmp"    the login records of utmp; the default elsewhere;
//   "test"    the file "sessions" in the platform data folder, one session a line:
//             <name> <active|online|closing> <user> [NAME=VALUE ...]
//             the NAME=VALUE pairs become the session's environment (e.g. DISPLAY=:0);
//             a missing file means no session.
// Only a user's graphical session counts as active: a logind session whose State is
// "active", Class "user" and Type "x11" or "wayland", at a seat (an SSH login is seatless);
// a live utmp user entry whose line or host is a local display (":0"). Every other session
// is connected (closing ones disconnected). Session ids are handed out by the stand-in from
// 1 upward, one per session name for the life of the process, so that no session has id 0.
#pragma once

#include "platform/handle.h"

enum WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
};

struct WTS_SESSION_INFOA {
  DWORD SessionId;
  LPSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOA = WTS_SESSION_INFOA*;

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

// The sessions in their source's order, in one block released with WTSFreeMemory. Only the
// local server, reserved 0 and version 1 (ERROR_INVALID_PARAMETER otherwise); a source that
// cannot be read fails with its error.
BOOL WTSEnumerateSessionsA(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOA* sessions,
                           DWORD* count);
void WTSFreeMemory(void* memory);

// The token of the session's user, released with CloseHandle. Programs started with it get
// the session's DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR from the
// environment of the session's leader (logind's leader, utmp's process); what the leader
// lacks comes from the source (logind's display) and /run/user/<uid>. ERROR_NO_TOKEN when the
// session is unknown or gone or its user has no account; ERROR_PRIVILEGE_NOT_HELD when the
// caller is not root and the user is someone else.
BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token);

// Only the one class asked here.
enum WTS_INFO_CLASS { WTSUserName = 5 };

// WTSUserName of a session of the local server: the session user's name, zero-terminated, in
// a block released with WTSFreeMemory; bytesReturned counts the zero. ERROR_FILE_NOT_FOUND
// when the session is unknown or gone, ERROR_CALL_NOT_IMPLEMENTED for any other class.
BOOL WTSQuerySessionInformationA(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPSTR* buffer,
                                 DWORD* bytesReturned);
