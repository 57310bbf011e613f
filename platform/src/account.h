// The password database's entry of an account (internal to the stand-ins).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct Account {
  std::string name;            // may be empty where the database gives none
  std::filesystem::path home;  // may be empty or relative where the database says so
};

// Nothing when the database holds no entry for uid.
std::optional<Account> accountOf(uid_t uid);

}  // namespace platform
