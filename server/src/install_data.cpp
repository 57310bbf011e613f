#include "install_data.h"

#include <cstring>

#include "base/byte_reader.h"
#include "morv/vcore_wreg.h"
#include "morv/vopl_pkcs12.h"
#include "platform/data_folder.h"
#include "platform/registry.h"

namespace {

constexpr int kMaxValue = 64 << 10;

std::string readValue(const char* name) {
  std::vector<char> out(kMaxValue + 1);
  const int n = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, 1, kInstallKey, name, out.data(), kMaxValue);
  return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> readAllowedOrigins() {
  const std::string origins = readValue(kValueOrigins);
  std::vector<std::string> list;
  size_t at = 0;
  while (at < origins.size()) {
    const size_t end = origins.find_first_of(" \t,", at);
    const size_t stop = end == std::string::npos ? origins.size() : end;
    if (stop > at) list.push_back(origins.substr(at, stop - at));
    at = stop + 1;
  }
  return list;
}

InstallData readInstallData() {
  InstallData data;
  data.credential = readValue(kValueCredential);
  {
    std::vector<char> out(1025);
    const int n = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, 1, kInstallKey, kValuePassword, out.data(), 1024);
    data.password = base::SecureBuffer(out.data(), n > 0 ? static_cast<size_t>(n) + 1 : 1);
    std::memset(out.data(), 0, out.size());
  }
  data.origins = readAllowedOrigins();
  data.installationId = readValue(kValueInstallationId);
  const std::string cap = readValue(kValueMaxRequest);
  base::ByteReader reader(cap);
  uint64_t value = 0;
  // A cap below a head's worth or above 1 GiB is ignored.
  if (reader.decimal(uint64_t{1} << 30, value) && reader.atEnd() && value >= 4096) data.maxRequest = value;
  return data;
}

CredentialPtr openCredential(const InstallData& data, std::string* why) {
  using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;
  const auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return nullptr;
  };
  if (data.credential.empty()) return fail("the installation holds no TLS credential (TlsCredential): run velmo_server_install");
  const P12Ptr p12(vopl_p12_loadCredential(data.credential.c_str(), 0));
  if (!p12) return fail("the TLS credential (TlsCredential) is not a PKCS#12 in Base64: run velmo_server_install");
  CredentialPtr store(vopl_store_newFromP12(p12.get(), reinterpret_cast<const char*>(data.password.data())));
  if (!store) return fail("the TLS credential does not open with its password (TlsCredentialPassword): run velmo_server_install");
  if (!store->pCert) return fail("the TLS credential holds no certificate: run velmo_server_install");
  return store;
}

std::string installDataProblem() {
  const std::u16string path(kInstallKey, kInstallKey + std::char_traits<char>::length(kInstallKey));
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(key);
    return {};
  }
  if (status == ERROR_FILE_NOT_FOUND)
    return std::string("there is no installation (HKLM\\") + kInstallKey + "): run velmo_server_install";
  if (const auto problem = platform::lastFileProblem()) return "the installation cannot be read: " + platform::describe(*problem);
  return "the installation cannot be read (registry error " + std::to_string(status) + ")";
}
