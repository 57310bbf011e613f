#include "setup/root_setup.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/byte_reader.h"
#include "base/owners.h"
#include "install_data.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/wincrypt.h"

namespace {

constexpr const char* kRootStoreKey = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
constexpr int kMaxInstallValue = 64 << 10;

void closeStore(HCERTSTORE store) { CertCloseStore(store, 0); }
using StoreHandle = base::COwned<void, &closeStore>;

std::string readInstallValue(const char* name) {
  std::vector<char> out(kMaxInstallValue + 1);
  const int n = vcore_wreg_getValue(HKEY_LOCAL_MACHINE, 1, kInstallKey, name, out.data(), kMaxInstallValue);
  return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
}

std::u16string ansiToWide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// 0 present, 1 missing, 2 denied.
int checkThumbprint(std::string_view thumbprint) {
  const std::u16string path = ansiToWide(std::string(kRootStoreKey) + "\\" + std::string(thumbprint));
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_ACCESS_DENIED) return ROOT_ACCESS_DENIED;
  if (rc != ERROR_SUCCESS) return ROOT_MISSING;
  RegCloseKey(key);
  return ROOT_PRESENT;
}

// 0 added, else the install result of the failure.
int addCertificate(HCERTSTORE store, const char* envelope, int index) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "certChain%d", index);
  char* text = nullptr;
  const int length = EnvelopeGetTag(envelope, tag, &text);
  const base::COwned<char, &vcore_free> owned(text);
  if (length <= 0) return ROOT_ENVELOPE_BAD;
  std::vector<unsigned char> der(static_cast<size_t>(length) / 4 * 3 + 1);
  const int derLength = vcore_base64_decode(text, length, der.data(), static_cast<int>(der.size()));
  if (derLength <= 0) return ROOT_ENVELOPE_BAD;
  if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(derLength), CERT_STORE_ADD_USE_EXISTING, nullptr))
    return ROOT_INSTALLED;
  return GetLastError() == ERROR_ACCESS_DENIED ? ROOT_STORE_DENIED : ROOT_ENVELOPE_BAD;
}

}  // namespace

std::string installedRootThumbprints() { return readInstallValue(kValueRootThumbprints); }
std::string installedRootEnvelope() { return readInstallValue(kValueRootEnvelope); }

int RootCertCheckList(const std::string& thumbprints) {
  std::string_view rest = thumbprints;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty()) continue;
    const int state = checkThumbprint(entry);
    if (state != ROOT_PRESENT) return state;
  }
  return ROOT_PRESENT;
}

int RootCertCheck() { return RootCertCheckList(installedRootThumbprints()); }

int EnvelopeGetTag(const char* envelope, const char* tagName, char** output) {
  if (output) *output = nullptr;
  if (!envelope || !tagName || !output) return -1;
  const std::string_view text(envelope);
  const std::string open = std::string("<") + tagName + ">";
  const std::string close = std::string("</") + tagName + ">";
  const size_t start = text.find(open);
  const size_t end = text.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + open.size()) return -1;
  const size_t length = end - start - open.size();
  if (length > INT_MAX - 1) return -1;
  char* copy = static_cast<char*>(vcore_malloc(length + 1));
  if (!copy) return -1;
  std::memcpy(copy, text.data() + start + open.size(), length);
  copy[length] = '\0';
  *output = copy;
  return static_cast<int>(length);
}

int EnvelopeGetCount(const char* envelope) {
  char* text = nullptr;
  const int length = EnvelopeGetTag(envelope, "certChainCount", &text);
  const base::COwned<char, &vcore_free> owned(text);
  if (length < 0) return -1;
  // Read as atoi would (leading blanks, then digits up to another character), but capped.
  base::ByteReader reader(std::string_view(text, static_cast<size_t>(length)));
  uint8_t c = 0;
  while (reader.peekU8(c) && (c == ' ' || c == '\t') && reader.skip(1)) {
  }
  uint64_t value = 0;
  while (reader.peekU8(c) && c >= '0' && c <= '9' && reader.skip(1)) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

int RootCertInstallFrom(const std::string& envelope) {
  const int count = EnvelopeGetCount(envelope.c_str());
  if (count <= 0) return ROOT_ENVELOPE_BAD;
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"root"));
  if (!store) return ROOT_STORE_DENIED;
  for (int i = 0; i < count; ++i) {
    const int rc = addCertificate(store.get(), envelope.c_str(), i);
    if (rc != ROOT_INSTALLED) return rc;
  }
  return ROOT_INSTALLED;
}

int RootCertInstall() { return RootCertInstallFrom(installedRootEnvelope()); }
