// The argument-less getters: a typed request each (the page gives no arguments), one run
// step and a typed result that the front end's writer puts where its page reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

// What a front end answers about itself.
struct FrontEndFacts {
  std::string_view version;
  std::string_view installationId;
};

// The front end's last error, taken: it reads 0 afterwards.
struct LastErrorRequest {};
[[nodiscard]] int runGetLastError(const LastErrorRequest& request, int& lastError);

// The calling thread's system last error, which the key stores' calls leave; the front end's
// own last error stays.
struct CspLastErrorRequest {};
[[nodiscard]] uint32_t runGetCspLastError(const CspLastErrorRequest& request);

// The installation's fixed identifier.
struct UuidRequest {};
[[nodiscard]] std::string runGetUuid(const UuidRequest& request, const FrontEndFacts& facts);

// The front end's version text.
struct VersionRequest {};
[[nodiscard]] std::string runGetVersion(const VersionRequest& request, const FrontEndFacts& facts);

}  // namespace api
