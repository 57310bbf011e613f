#include "crypt_container.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "base/posix.h"
#include "base/secure_buffer.h"
#include "platform/data_folder.h"

namespace platform::capi {
namespace {

constexpr size_t kMaxFolderName = 255;  // NAME_MAX
constexpr size_t kMaxKeyBytes = 64 * 1024;
constexpr size_t kMaxCertBytes = 64 * 1024;
constexpr size_t kMaxContainers = 100000;

bool plainByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte outside [A-Za-z0-9_-] becomes %XX, so no name can climb out of the key store
// or hide as a dot file.
std::string encodeName(std::string_view name) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (plainByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The inverse of encodeName, accepting only its own output.
bool decodeName(std::string_view folder, std::string& name) {
  base::ByteReader r(folder);
  std::string out;
  while (!r.atEnd()) {
    uint8_t c;
    if (!r.u8(c)) return false;
    if (c != '%') {
      if (!plainByte(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    uint32_t value;
    if (!r.fixedHexDigits(2, value) || plainByte(static_cast<uint8_t>(value))) return false;
    out += static_cast<char>(value);
  }
  if (out.empty() || encodeName(out) != folder) return false;
  name = std::move(out);
  return true;
}

const char* specName(DWORD keySpec) { return keySpec == AT_SIGNATURE ? "signature" : "exchange"; }
std::filesystem::path keyFile(const std::filesystem::path& folder, DWORD keySpec) {
  return folder / (std::string(specName(keySpec)) + "-key.p8");
}
std::filesystem::path certFile(const std::filesystem::path& folder, DWORD keySpec) {
  return folder / (std::string(specName(keySpec)) + "-cert.der");
}

enum class Read { Ok, Missing, Bad };

// A regular file of at most maxBytes, never through a symbolic link; privateOnly refuses
// one that the group or others may read.
Read readSmallFile(const std::filesystem::path& path, size_t maxBytes, bool privateOnly, base::SecureBuffer& out) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? Read::Missing : Read::Bad;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > maxBytes)
    return Read::Bad;
  if (privateOnly && (st.st_mode & 077) != 0) return Read::Bad;
  base::SecureBuffer data(static_cast<size_t>(st.st_size));
  if (!base::readExactly(fd.get(), data.data(), data.size())) return Read::Bad;
  out = std::move(data);
  return Read::Ok;
}

bool writeFileAtomically(const std::filesystem::path& path, Bytes data) {
  std::string temp = (path.parent_path() / ".new-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool ok = ::fchmod(fd.get(), 0600) == 0 &&
                  base::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) &&
                  ::fsync(fd.get()) == 0;
  fd.reset();
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::filesystem::path keyStoreFolder(const SoftwareCsp& csp) { return dataFolder() / "csp" / csp.keyStore; }

bool containerFolder(const SoftwareCsp& csp, std::string_view name, std::filesystem::path& folder) {
  const std::string encoded = encodeName(name);
  if (encoded.empty() || encoded.size() > kMaxFolderName) return false;
  folder = keyStoreFolder(csp) / encoded;
  return true;
}

std::string defaultContainerName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    return found->pw_name;
  return "user";
}

DWORD listContainers(const SoftwareCsp& csp, std::vector<std::string>& names) {
  std::vector<std::string> found;
  const auto root = keyStoreFolder(csp);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) {
    names.clear();
    return ec == std::errc::no_such_file_or_directory ? ERROR_SUCCESS : NTE_FAIL;
  }
  for (; it != end && found.size() < kMaxContainers; it.increment(ec)) {
    std::string name;
    if (isFolder(it->path()) && decodeName(it->path().filename().string(), name)) found.push_back(std::move(name));
  }
  if (ec) return NTE_FAIL;
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return ERROR_SUCCESS;
}

bool containerExists(const std::filesystem::path& folder) { return isFolder(folder); }

DWORD createContainer(const std::filesystem::path& folder) {
  if (!ensurePrivateFolder(folder.parent_path())) return NTE_FAIL;
  if (::mkdir(folder.c_str(), 0700) == 0) return ERROR_SUCCESS;
  return errno == EEXIST ? NTE_EXISTS : NTE_FAIL;
}

DWORD deleteContainer(const std::filesystem::path& folder) {
  if (!isFolder(folder)) return NTE_BAD_KEYSET;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ec ? NTE_FAIL : ERROR_SUCCESS;
}

DWORD parsePrivateKey(Bytes pkcs8, KeyFamily family, PkeyPtr& key) {
  base::ByteReader whole(pkcs8), body;
  if (!whole.derElement(0x30, body) || !whole.atEnd() || pkcs8.size() > LONG_MAX) return NTE_KEYSET_ENTRY_BAD;
  const unsigned char* p = pkcs8.data();
  base::COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  if (!info || p != pkcs8.data() + pkcs8.size()) return NTE_KEYSET_ENTRY_BAD;
  PkeyPtr parsed(EVP_PKCS82PKEY(info.get()));
  if (!parsed) return NTE_KEYSET_ENTRY_BAD;
  bool fits = EVP_PKEY_is_a(parsed.get(), family == KeyFamily::Rsa ? "RSA" : "SM2");
  if (fits && family == KeyFamily::Sm2) {
    char group[16] = {};
    size_t length = 0;
    fits = EVP_PKEY_get_group_name(parsed.get(), group, sizeof group, &length) == 1 && std::string_view(group) == "SM2";
  }
  if (!fits) return NTE_BAD_KEY;
  key = std::move(parsed);
  return ERROR_SUCCESS;
}

DWORD readContainerKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, PkeyPtr& key) {
  base::SecureBuffer bytes;
  switch (readSmallFile(keyFile(folder, keySpec), kMaxKeyBytes, true, bytes)) {
    case Read::Missing:
      return NTE_NO_KEY;
    case Read::Bad:
      return NTE_KEYSET_ENTRY_BAD;
    case Read::Ok:
      break;
  }
  const DWORD status = parsePrivateKey(Bytes(bytes.data(), bytes.size()), family, key);
  return status == ERROR_SUCCESS ? ERROR_SUCCESS : NTE_KEYSET_ENTRY_BAD;
}

DWORD readContainerCert(const std::filesystem::path& folder, DWORD keySpec, std::vector<uint8_t>& der) {
  base::SecureBuffer bytes;
  switch (readSmallFile(certFile(folder, keySpec), kMaxCertBytes, false, bytes)) {
    case Read::Missing:
      return NTE_NOT_FOUND;
    case Read::Bad:
      return NTE_KEYSET_ENTRY_BAD;
    case Read::Ok:
      break;
  }
  ParsedCert parsed;
  if (!parseCertificate(Bytes(bytes.data(), bytes.size()), parsed)) return NTE_KEYSET_ENTRY_BAD;
  der.assign(bytes.data(), bytes.data() + bytes.size());
  return ERROR_SUCCESS;
}

DWORD writeContainerFiles(const std::filesystem::path& folder, DWORD keySpec, Bytes pkcs8, Bytes certificate) {
  if (!ensurePrivateFolder(folder)) return NTE_FAIL;
  if (!writeFileAtomically(keyFile(folder, keySpec), pkcs8)) return NTE_FAIL;
  std::error_code ec;
  if (certificate.empty()) {
    std::filesystem::remove(certFile(folder, keySpec), ec);
    return ec ? NTE_FAIL : ERROR_SUCCESS;
  }
  return writeFileAtomically(certFile(folder, keySpec), certificate) ? ERROR_SUCCESS : NTE_FAIL;
}

}  // namespace platform::capi
