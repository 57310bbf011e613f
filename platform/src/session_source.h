// The sessions behind the terminal-services stand-in and the token of a session's user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_object.h"
#include "platform/wtsapi32.h"

namespace platform::sessions {

struct Session {
  std::string name;  // the source's own id (logind session id, "utmp:<line>", test name)
  WTS_CONNECTSTATE_CLASS state;
  std::string user;
  std::vector<std::string> environment;  // NAME=VALUE of the session (DISPLAY, ...)
  pid_t leader = 0;                      // the session's first process; 0 when unknown
};

// The sessions of the source that VELMO_SESSION_BACKEND chooses; false (last error set)
// when the source cannot be read.
[[nodiscard]] bool listSessions(std::vector<Session>& out);

// The id of a session name, handed out from 1 upward for the life of the process.
DWORD idOf(const std::string& name);
std::optional<std::string> nameOf(DWORD id);
// Forgets the ids handed out (tests).
void resetIds();

// DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR as "NAME=VALUE" from an
// environment block of zero-terminated entries (a process's /proc/<pid>/environ), in that
// order. The first entry of a name decides; an empty value, a value longer than PATH_MAX
// and an entry without its terminating zero are not taken.
std::vector<std::string> sessionVariables(std::string_view block);

struct UserToken : kernel::Object {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::vector<std::string> sessionEnvironment;
};

}  // namespace platform::sessions
