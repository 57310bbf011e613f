// The installation data the server reads: written per installation by
// velmo_server_install into HKEY_LOCAL_MACHINE\SOFTWARE\VELMO_II\LocalSignServer (32-bit
// view). Nothing of it is built into the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/owners.h"
#include "base/secure_buffer.h"
#include "morv/vopl_def.h"

inline constexpr const char* kInstallKey = "SOFTWARE\\VELMO_II\\LocalSignServer";
inline constexpr const char* kValueCredential = "TlsCredential";      // Base64 of the PKCS#12
inline constexpr const char* kValuePassword = "TlsCredentialPassword";
inline constexpr const char* kValueOrigins = "AllowedOrigins";        // separated by blanks
inline constexpr const char* kValueInstallationId = "InstallationId";
inline constexpr const char* kValueMaxRequest = "MaxRequestBytes";    // decimal, optional
inline constexpr const char* kValueRootEnvelope = "RootCertChain";
inline constexpr const char* kValueRootThumbprints = "RootThumbprints";

struct InstallData {
  std::string credential;
  base::SecureBuffer password;  // zero-terminated
  std::vector<std::string> origins;
  std::string installationId;
  uint64_t maxRequest = 64u << 20;
};

// What the registry holds; missing values stay empty (and the size cap at its default).
InstallData readInstallData();
// The allowed page origins as the registry holds them now.
std::vector<std::string> readAllowedOrigins();

using CredentialPtr = base::COwned<vopl_store, &vopl_store_free>;

// The installation's TLS credential opened (its certificate, and its key where it holds
// one); null when there is none or it does not open, and then why (when given) says which.
// vopl_def_init has run.
CredentialPtr openCredential(const InstallData& data, std::string* why = nullptr);

// Why the installation's data cannot be read from the registry (no installation, or a
// machine hive that is refused or damaged, named with its file); empty when it can.
std::string installDataProblem();
