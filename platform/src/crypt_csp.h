// The software CSPs the stand-in implements (internal).
#pragma once

#include <span>
#include <string_view>

#include "platform/registry.h"
#include "platform/wincrypt.h"

namespace platform::capi {

// Where CSPs are registered, read through the 32-bit view as the 32-bit original reads them.
inline constexpr char16_t kProvidersKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
inline constexpr char16_t kProviderTypesKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
inline constexpr REGSAM kCspRegistryView = KEY_WOW64_32KEY;

enum class KeyFamily { Rsa, Sm2 };

struct SoftwareCsp {
  std::u16string_view name;
  DWORD type;
  std::string_view keyStore;  // folder below csp/ in the data folder
  KeyFamily family;
  std::span<const ALG_ID> hashes;
  // Without a container name: true opens the user's default container (the Microsoft
  // CSPs), false opens the CSP without a container.
  bool userDefaultContainer;
};

std::span<const SoftwareCsp> softwareCsps();
// By name, without regard to case (the registry's comparison); null for another CSP.
const SoftwareCsp* findSoftwareCsp(std::u16string_view name);
bool supportsHash(const SoftwareCsp& csp, ALG_ID algorithm);

}  // namespace platform::capi
