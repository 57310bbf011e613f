// velmo_server_install: writes the installation data the local signing server reads.
//
//   velmo_server_install [--origin <page origin>]... [--root-out <file.pem>]
//   velmo_server_install --add-origin <page origin>...
//
// Generates a local root (RSA-2048, SHA-256), issues with it a non-CA serverAuth leaf for
// 127.0.0.1 and localhost, discards the root's key, and stores in the registry stand-in the
// leaf as a PKCS#12 under a generated password, the password, the root-chain envelope and
// thumbprint list, an installation identifier and the allowed page origins. --root-out
// writes the root certificate (public) for clients that must trust it. --add-origin adds
// page origins to an existing installation's list and changes nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/owners.h"
#include "base/posix.h"
#include "base/secure_buffer.h"
#include "platform/data_folder.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace {

using PkeyPtr = base::COwned<EVP_PKEY, &EVP_PKEY_free>;
using X509Ptr = base::COwned<X509, &X509_free>;
using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using BioPtr = base::COwned<BIO, &BIO_free_all>;

constexpr const char16_t* kKey = u"SOFTWARE\\VELMO_II\\LocalSignServer";
constexpr long kValidDays = 825;

PkeyPtr newRsaKey() { return PkeyPtr(EVP_RSA_gen(2048)); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  base::COwned<X509_EXTENSION, &X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

X509Ptr newCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  base::COwned<BIGNUM, &BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmo local installation"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), subjectKey);
  const bool isRoot = issuer == nullptr;
  const bool ok = isRoot ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                               addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                               addExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
                         : addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                               addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                               addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                               addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                               addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string base64(const unsigned char* data, int len) {
  std::string out(static_cast<size_t>((len + 2) / 3 * 4 + 1), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, len);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(const unsigned char* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "velmo_server_install: %s\n", what);
  return 1;
}

// What a failed write of the root meant, for a person.
std::string writeFailure(int error) {
  if (error == ENOSPC) return "the disk is full";
  if (error == EDQUOT) return "the disk is full (the account's disk quota is used up)";
  return std::strerror(error);
}

// Why --root-out may not replace path; empty when it may: nothing is there yet, or this user's
// own regular file with no other name. Renaming over a second name of a file would leave that
// name with the earlier root. The path is only looked at, never opened, so a FIFO or a device
// there is never waited on.
std::string refusalOfRootOut(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) return "another account owns it";
  if (st.st_nlink != 1) return "it has another name (a hard link)";
  return {};
}

// The new root, written whole to a file of its own beside root.pem and put in its place only
// when the installation it belongs to is written, so that on any failure root.pem is as it
// was. The root is public and read by other programs (curl, certutil): 0644 whatever the
// umask. A copy not put in place is removed.
class RootPemCopy {
 public:
  RootPemCopy() = default;
  RootPemCopy(const RootPemCopy&) = delete;
  RootPemCopy& operator=(const RootPemCopy&) = delete;
  ~RootPemCopy() {
    if (!copy_.empty()) unlink(copy_.c_str());
  }

  // Empty on success, else why not.
  std::string write(const char* path, X509* root) {
    BioPtr pem(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!pem || PEM_write_bio_X509(pem.get(), root) != 1) return "PEM encoding failed";
    const long length = BIO_get_mem_data(pem.get(), &text);
    if (length <= 0) return "PEM encoding failed";
    std::string copy = std::string(path) + ".writing-XXXXXX";
    base::UniqueFd file(mkostemp(copy.data(), O_CLOEXEC));
    if (!file.valid()) return writeFailure(errno);
    copy_ = std::move(copy);
    if (fchmod(file.get(), 0644) != 0 ||
        !base::writeAll(file.get(), std::string_view(text, static_cast<size_t>(length))) || fsync(file.get()) != 0 ||
        close(file.release()) != 0)
      return writeFailure(errno);
    path_ = path;
    return {};
  }

  // Puts the copy in root.pem's place; empty on success, else why not (the copy then stays).
  std::string putInPlace() {
    if (rename(copy_.c_str(), path_.c_str()) != 0) {
      const std::string why = std::string(std::strerror(errno)) + "; this installation's root is in " + copy_;
      copy_.clear();
      return why;
    }
    copy_.clear();
    return {};
  }

 private:
  std::string path_;
  std::string copy_;
};

int failRootOut(const char* path, const std::string& why) {
  std::fprintf(stderr, "velmo_server_install: the root certificate cannot be written to %s: %s\n", path, why.c_str());
  return 1;
}

// A registry call failed: the file it concerns and why, where the registry knows them.
int failInRegistry(const char* what, LSTATUS status) {
  if (const auto problem = platform::lastFileProblem())
    std::fprintf(stderr, "velmo_server_install: %s: %s\n", what, platform::describeEscaped(*problem).c_str());
  else
    std::fprintf(stderr, "velmo_server_install: %s (error %d)\n", what, static_cast<int>(status));
  return 1;
}

// Nothing is written where another account could have put the registry, nor into a hive
// that does not read whole.
bool refusesTheDataFolder() {
  const auto problems = platform::checkDataFolder();
  for (const auto& problem : problems)
    std::fprintf(stderr, "velmo_server_install: %s\n", platform::describeEscaped(problem).c_str());
  return !problems.empty();
}

LSTATUS setValue(HKEY key, const char16_t* name, const std::string& text) {
  const std::u16string wide = platform::unicode::utf8ToUtf16(text);
  const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
}

constexpr const char* kHelp =
    "usage: velmo_server_install [--origin <page origin>]... [--root-out <file.pem>]\n"
    "\n"
    "Writes the installation data of the local signing server into the registry stand-in under\n"
    "HKLM\\SOFTWARE\\VELMO_II\\LocalSignServer: a TLS credential made for this installation\n"
    "(a generated local root, whose key is discarded, issues the server's certificate for\n"
    "127.0.0.1 and localhost), its generated password, the root-chain envelope and thumbprint\n"
    "list that the server's root-certificate set-up installs and checks, an installation\n"
    "identifier and the page origins (--origin) that may call the server. Running it again\n"
    "replaces all of them. --root-out writes the root certificate (public) for clients,\n"
    "mode 0644 whatever the umask, once the installation data are written (on any failure\n"
    "the file there is left as it was); a link, a file with a second name (hard link), one\n"
    "that is not a regular file or another account's file there is refused.\n"
    "\n"
    "       velmo_server_install --add-origin <page origin>...\n"
    "\n"
    "adds page origins to the list of an existing installation (one already there is kept\n"
    "once) and changes nothing else.\n"
    "\n"
    "Reads VELMO_PLATFORM_ROOT: the platform data folder (default\n"
    "~/.local/share/velmo-platform).";

// Origins are kept as one space-separated text.
bool validOrigin(std::string_view origin) {
  return !origin.empty() && origin.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::vector<std::string> splitOrigins(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int addOrigins(int argc, char** argv) {
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WRITE, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return fail("no installation to add origins to (run it without --add-origin first)");
  if (opened != ERROR_SUCCESS) return failInRegistry("the installation cannot be read", opened);
  DWORD type = 0, size = 0;
  std::u16string current;
  if (RegQueryValueExW(key, u"AllowedOrigins", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    current.resize(size / sizeof(char16_t));
    if (RegQueryValueExW(key, u"AllowedOrigins", nullptr, &type, reinterpret_cast<BYTE*>(current.data()), &size) !=
        ERROR_SUCCESS)
      current.clear();
    current.resize(std::min<size_t>(current.size(), size / sizeof(char16_t)));
    while (!current.empty() && current.back() == u'\0') current.pop_back();
  }
  std::vector<std::string> origins = splitOrigins(platform::unicode::utf16ToUtf8(current));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--add-origin") == 0) continue;
    if (!validOrigin(argv[i])) {
      RegCloseKey(key);
      return fail("an origin holds no blank");
    }
    if (std::find(origins.begin(), origins.end(), argv[i]) == origins.end()) origins.emplace_back(argv[i]);
  }
  std::string joined;
  for (const std::string& origin : origins) joined += (joined.empty() ? "" : " ") + origin;
  const LSTATUS status = setValue(key, u"AllowedOrigins", joined);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return failInRegistry("a registry value cannot be written", status);
  std::printf("allowed page origins: %s\n", joined.empty() ? "(none)" : joined.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--add-origin") == 0) return refusesTheDataFolder() ? 1 : addOrigins(argc, argv);
  std::string origins;
  const char* rootOut = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--origin") == 0 && i + 1 < argc) {
      if (!validOrigin(argv[i + 1])) return fail("an origin holds no blank");
      if (!origins.empty()) origins += ' ';
      origins += argv[++i];
    } else if (std::strcmp(argv[i], "--root-out") == 0 && i + 1 < argc) {
      rootOut = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::puts(kHelp);
      return 0;
    } else {
      std::fprintf(stderr, "usage: velmo_server_install [--origin <page origin>]... [--root-out <file.pem>]\n");
      return 2;
    }
  }

  if (refusesTheDataFolder()) return 1;
  if (rootOut) {
    if (const std::string why = refusalOfRootOut(rootOut); !why.empty())
      return failRootOut(rootOut, why);
  }
  X509Ptr root, leaf;
  PkeyPtr leafKey = newRsaKey();
  {
    // The root's key lives only in this block: nothing can issue under the root afterwards.
    PkeyPtr rootKey = newRsaKey();
    if (!rootKey || !leafKey) return fail("key generation failed");
    root = newCert(rootKey.get(), "Velmo local root", nullptr, rootKey.get());
    if (!root) return fail("root certificate failed");
    leaf = newCert(leafKey.get(), "127.0.0.1", root.get(), rootKey.get());
    if (!leaf) return fail("server certificate failed");
  }

  unsigned char secret[24];
  if (RAND_bytes(secret, sizeof secret) != 1) return fail("no random bytes");
  const std::string passwordText = hex(secret, sizeof secret);
  base::SecureBuffer password(passwordText.c_str(), passwordText.size() + 1);
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(const_cast<char*>(passwordText.data()), passwordText.size());

  P12Ptr p12(PKCS12_create(reinterpret_cast<const char*>(password.data()), "velmo local sign server", leafKey.get(),
                           leaf.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12) return fail("PKCS#12 failed");
  unsigned char* der = nullptr;
  const int derLen = i2d_PKCS12(p12.get(), &der);
  if (derLen <= 0) return fail("PKCS#12 encoding failed");
  const std::string credential = base64(der, derLen);
  OPENSSL_free(der);

  unsigned char* rootDer = nullptr;
  const int rootLen = i2d_X509(root.get(), &rootDer);
  if (rootLen <= 0) return fail("root encoding failed");
  const std::string envelope = "<certChainCount>1</certChainCount><certChain0>" + base64(rootDer, rootLen) + "</certChain0>";
  OPENSSL_free(rootDer);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1Len = 0;
  X509_digest(root.get(), EVP_sha1(), sha1, &sha1Len);

  unsigned char id[16];
  RAND_bytes(id, sizeof id);
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  const std::string h = hex(id, sizeof id);
  const std::string uuid = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);

  // Before the registry: a root that cannot be written leaves no installation, so a run again retries.
  RootPemCopy rootPem;
  if (rootOut) {
    if (const std::string why = rootPem.write(rootOut, root.get()); !why.empty()) return failRootOut(rootOut, why);
  }

  HKEY key = nullptr;
  if (const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
      status != ERROR_SUCCESS)
    return failInRegistry("the registry key cannot be created", status);
  LSTATUS status = ERROR_SUCCESS;
  const auto set = [&](const char16_t* name, const std::string& text) {
    if (status == ERROR_SUCCESS) status = setValue(key, name, text);
  };
  set(u"TlsCredential", credential);
  set(u"TlsCredentialPassword", reinterpret_cast<const char*>(password.data()));
  set(u"RootCertChain", envelope);
  set(u"RootThumbprints", hex(sha1, sha1Len));
  set(u"InstallationId", uuid);
  set(u"AllowedOrigins", origins);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return failInRegistry("a registry value cannot be written", status);
  if (rootOut) {
    if (const std::string why = rootPem.putInPlace(); !why.empty()) return failRootOut(rootOut, why);
  }
  return 0;
}
