// The software SKF token's content, read from a text file:
//
//   [module]                        token-wide behaviour
//   unterminated_lists = 1          name lists without any terminator
//   oversize = lists cert pubkey digest signature announce
//                                   outputs reported larger than the buffer they were
//                                   written to ("announce": a size query answers 2 GiB)
//   [device <dev>]                  present = 0 hides it from SKF_EnumDev(TRUE)
//   [application <dev>/<app>]       pin, retries (the counter's start and reset value),
//                                   locked = 1
//   [container <dev>/<app>/<con>]   type = 0|1|2, sign_cert, sign_key, enc_cert, enc_key:
//                                   files (certificates PEM or DER; any other bytes are
//                                   handed out as they are; keys PEM or DER)
//   [faults]                        <SKF name>[@<object name>] = result code (0x... or decimal)
//
// Lines starting with "#" and blank lines are ignored.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/skf.h"

namespace soft_skf {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Container {
  std::string name;
  ULONG type = SKF_CONTAINER_EMPTY;
  std::string signCert;  // bytes handed out by SKF_ExportCertificate
  std::string encCert;
  PkeyPtr signKey;
  PkeyPtr encKey;
};

struct Application {
  std::string name;
  std::string pin;
  ULONG maxRetries = 10;
  ULONG retriesLeft = 10;
  bool locked = false;
  std::vector<Container> containers;
};

struct Device {
  std::string name;
  bool present = true;
  std::vector<Application> applications;
};

struct Config {
  std::vector<Device> devices;
  bool unterminatedLists = false;
  std::set<std::string> oversize;
  std::map<std::string, ULONG> faults;  // "SKF_Name" or "SKF_Name@object"
};

// Reads the file; false with a reason in error when a line, a file or a key is unusable.
bool loadConfig(const std::string& path, Config& config, std::string& error);

}  // namespace soft_skf
