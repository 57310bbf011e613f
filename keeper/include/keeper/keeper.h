// The keeper service: every 3 seconds it looks for the local signing server's process by
// its image name among the active session user's processes and, when there is none, starts the server from the keeper's own folder in
// the first active user session (a user's graphical session at a seat; never an SSH login),
// as that session's user, with the display variables of that session's leader.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/winsvc.h"

namespace keeper {

inline constexpr char kServiceName[] = "velmo_sign_server_keeper";
// The server's executable file name, compared case-sensitively with each process's image
// name; the server is started from the keeper's folder under this name.
inline constexpr char kServerImageName[] = "velmo_local_sign_server_hxpr";
inline constexpr unsigned kMonitorPeriodMs = 3000;

struct MonitorThreadRecord {
  const char* name = "processMonitor";
  std::atomic<DWORD> threadId{0};  // written by the thread itself once it runs
  pthread_t handle{};
};

// The process-wide state: the one status record, its handle and the monitor thread.
struct State {
  SERVICE_STATUS status{};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  MonitorThreadRecord monitor;
  void reset() {
    status = SERVICE_STATUS{};
    statusHandle = nullptr;
    monitor.threadId = 0;
    monitor.handle = pthread_t{};
  }
};
State& state();
// Back to the state before ServiceMain (tests).
void resetState();

// The absolute path of the server beside the keeper's own executable, and that folder;
// empty when the keeper's path cannot be read.
std::string serverPath();
std::string ownFolder();

// Collects every child that ended, so that a server which died leaves no zombie behind.
void reapExitedChildren();

}  // namespace keeper

void ServiceMain(DWORD argc, LPSTR* argv);
void ServiceCtrlHandler(DWORD control);
[[noreturn]] void MonitorThread(keeper::MonitorThreadRecord* record);
bool IsProcessRunning(const char* imageName);
// A process of the image name whose real user is uid.
bool IsUserProcessRunning(const char* imageName, uid_t uid);
// The active session's user runs the server. Only that user's own server counts: a process of
// the server's name run by any other account (a copy of sleep under that name) must not keep
// the user's server from starting.
bool IsSessionServerRunning();
DWORD GetActiveSessionId();
bool StartServerInSession();
