#include "install_data.h"

#include <cstring>

#include "base/byte_reader.h"
#include "morv/vcore_wreg.h"
#include "morv/vopl_pkcs12.h"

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

CredentialPtr openCredential(const InstallData& data) {
  using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;
  if (data.credential.empty()) return nullptr;
  const P12Ptr p12(vopl_p12_loadCredential(data.credential.c_str(), 0));
  if (!p12) return nullptr;
  CredentialPtr store(vopl_store_newFromP12(p12.get(), reinterpret_cast<const char*>(data.password.data())));
  return store && store->pCert ? std::move(store) : nullptr;
}
