/*
 * Answers the information methods. Reading the kept last error resets it to 0. The others return
 * the thread's Windows last-error code, or the installation id and version the front end supplies.
 */
#include "api/info_methods.h"

#include <utility>

#include "platform/win32.h"

namespace api {

int runGetLastError(const LastErrorRequest&, int& lastError) { return std::exchange(lastError, 0); }

uint32_t runGetCspLastError(const CspLastErrorRequest&) { return static_cast<uint32_t>(GetLastError()); }

std::string runGetUuid(const UuidRequest&, const FrontEndFacts& facts) { return std::string(facts.installationId); }

std::string runGetVersion(const VersionRequest&, const FrontEndFacts& facts) { return std::string(facts.version); }

}  // namespace api
