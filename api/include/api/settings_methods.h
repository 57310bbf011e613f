// The reset and hash-setting methods: a typed request each and one run step on the core's
// process-wide settings. A front end resets its own result record around them.
#pragma once

#include <optional>
#include <string>

namespace api {

// The signing hash becomes hashName when the core knows it, SHA-1 when there is none; an
// unknown name leaves the setting as it was.
struct InitRequest {
  std::optional<std::string> hashName;
};
void runInit(const InitRequest& request);

// The hash of the hash methods; hashName is one the core knows.
struct SetHashRequest {
  std::string hashName;
};
void runSetHash(const SetHashRequest& request);

// The signing hash by name: 0, or the core's code when it does not know the name (the
// setting stays).
struct SetSignHashRequest {
  std::string hashName;
};
[[nodiscard]] int runSetSignHash(const SetSignHashRequest& request);

// Closes the signing log: the core's code.
struct UnsetLogRequest {};
[[nodiscard]] int runUnsetLog(const UnsetLogRequest& request);

}  // namespace api
