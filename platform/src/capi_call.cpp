#include "capi_call.h"

#include <cstring>
#include <map>

#include "capi_control.h"
#include "crypt_objects.h"

namespace platform::capi {
namespace {

struct Fault {
  DWORD error = ERROR_SUCCESS;
  int count = 0;
  int callsBefore = 0;
};

// Test state has a lock of its own so that a test can read it while another thread holds
// the state lock.
std::mutex gControlMutex;
std::map<std::string, Fault, std::less<>> gFaults;
std::vector<capi_control::LoggedCall> gLog;
// Off unless a test starts the log: a server makes calls without end.
bool gLogging = false;

}  // namespace

std::recursive_mutex& stateLock() {
  static std::recursive_mutex lock;
  return lock;
}

ApiCall::ApiCall(const char* name) : guard_(stateLock()), name_(name) {}

ApiCall::~ApiCall() {
  std::lock_guard lock(gControlMutex);
  if (gLogging) gLog.push_back({name_, failed_, error_});
}

bool ApiCall::injected() {
  DWORD error;
  {
    std::lock_guard lock(gControlMutex);
    const auto it = gFaults.find(name_);
    if (it == gFaults.end()) return false;
    Fault& f = it->second;
    if (f.callsBefore > 0) {
      --f.callsBefore;
      return false;
    }
    error = f.error;
    if (--f.count == 0) gFaults.erase(it);
  }
  fail(error);
  return true;
}

BOOL ApiCall::fail(DWORD error) {
  failed_ = true;
  error_ = error;
  SetLastError(error);
  return FALSE;
}

DWORD copyOut(std::span<const uint8_t> data, void* out, DWORD* size) {
  if (size == nullptr || data.size() > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  const auto needed = static_cast<DWORD>(data.size());
  if (out != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (out != nullptr && needed > 0) std::memcpy(out, data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace platform::capi

namespace platform::capi_control {

void failCalls(const std::string& function, DWORD error, int count, int callsBefore) {
  std::lock_guard lock(capi::gControlMutex);
  if (count <= 0) {
    capi::gFaults.erase(function);
    return;
  }
  capi::gFaults[function] = capi::Fault{error, count, callsBefore < 0 ? 0 : callsBefore};
}

void clearFaults() {
  std::lock_guard lock(capi::gControlMutex);
  capi::gFaults.clear();
}

std::vector<LoggedCall> callLog() {
  std::lock_guard lock(capi::gControlMutex);
  return capi::gLog;
}

void startCallLog() {
  std::lock_guard lock(capi::gControlMutex);
  capi::gLog.clear();
  capi::gLogging = true;
}

void stopCallLog() {
  std::lock_guard lock(capi::gControlMutex);
  capi::gLog.clear();
  capi::gLogging = false;
}

bool callLogStarted() {
  std::lock_guard lock(capi::gControlMutex);
  return capi::gLogging;
}

OpenHandles openHandles() {
  std::lock_guard lock(capi::stateLock());
  return OpenHandles{capi::openStoreCount(), capi::openProviderCount(), capi::openHashCount(), capi::openKeyCount(),
                     capi::openCertificateReferences()};
}

}  // namespace platform::capi_control
