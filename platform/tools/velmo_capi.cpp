// Administers the CryptoAPI stand-in's data: registers the software CSPs, imports a PKCS#12
// credential into a system store and a key container, lists stores, containers and
// providers, and removes a store entry with its key.
//
//   velmo_capi register
//   velmo_capi providers
//   velmo_capi import [--machine] [--store NAME] [--provider NAME] [--container NAME]
//                     [--keyspec signature|exchange] [--password TEXT] FILE.p12
//   velmo_capi stores [--machine]
//   velmo_capi containers
//   velmo_capi remove [--machine] [--store NAME] [--keep-key] THUMBPRINT
//
// Without --password the password is read from standard input (on a terminal without
// echo). --machine uses the local machine's stores instead of the current user's; the
// store defaults to MY. An import never writes over another key: a container that holds one
// under the key spec refuses it. Importing a certificate again replaces its key container,
// and removing one takes its key out of every container that holds it, so no copy of a
// private key outlives its certificate. register also makes the current user's stores that the signing
// programs search, so that their absence is not logged as an error at every signature.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_text.h"
#include "base/owners.h"
#include "platform/capi_admin.h"
#include "platform/data_folder.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"

namespace {

using platform::unicode::utf16ToUtf8;
using platform::unicode::utf8ToUtf16;

// Names from certificates, stores, containers and files as the listings print them: escaped
// as the signing log escapes outside text, so that a certificate's name holding a control
// sequence or a line break cannot drive the terminal or print a line of its own.
std::string shown(std::string_view text) { return base::escapeForLog(text); }
std::string shown(std::u16string_view text) { return base::escapeForLog(utf16ToUtf8(text)); }

constexpr char kUsage[] =
    "usage: velmo_capi register\n"
    "       velmo_capi providers\n"
    "       velmo_capi import [--machine] [--store NAME] [--provider NAME] [--container NAME]\n"
    "                         [--keyspec signature|exchange] [--password TEXT] FILE.p12\n"
    "       velmo_capi stores [--machine]\n"
    "       velmo_capi containers\n"
    "       velmo_capi remove [--machine] [--store NAME] [--keep-key] THUMBPRINT\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Nothing is read or written where another account could have put the stores or keys, nor
// in a hive that does not read whole.
bool refusesTheDataFolder() {
  const auto problems = platform::checkDataFolder();
  for (const auto& problem : problems)
    std::fprintf(stderr, "velmo_capi: %s\n", platform::describeEscaped(problem).c_str());
  return !problems.empty();
}

// A container whose files are refused (another account's, or not regular files) is named
// rather than listed without its keys.
bool gContainerRefused = false;

int help() {
  std::fputs(kUsage, stdout);
  std::puts(
      "\n"
      "Manages the certificate stores and key containers that the signing programs read, kept\n"
      "under $VELMO_PLATFORM_ROOT (default ~/.local/share/velmo-platform): the stores in the\n"
      "registry files under registry/, the key containers under csp/.\n"
      "  register    registers the software CSPs and makes the current user's stores MY and\n"
      "              LUMBANK, which the signing programs search\n"
      "  import      puts a PKCS#12's certificate into a store (the current user's MY unless\n"
      "              --machine or --store) and its key into a container of the software CSP for\n"
      "              its algorithm; the password is read from standard input without --password;\n"
      "              a file without a MAC is read too; a container that holds another key under\n"
      "              the key spec is refused; a certificate the store holds already gets the new\n"
      "              container and its key leaves the old one; warns of a certificate outside\n"
      "              its validity, without a signing key usage or with an RSA key above 2048\n"
      "              bits, which cannot sign here\n"
      "  stores      lists the stores' certificates and the containers of their keys\n"
      "  containers  lists every CSP's key containers\n"
      "  remove      removes a certificate by SHA-1 thumbprint and, unless --keep-key, its key\n"
      "              from every key container that holds it where no other store entry links\n"
      "              to it (a copy kept beside another certificate that a store holds stays),\n"
      "              and a container left without a key; a key container that cannot be read\n"
      "              whole (another account's, or a file there that is not a regular file)\n"
      "              stops it before anything changes");
  return 0;
}


// What an error means to the person at the desk, where the code alone would not say.
const char* meaningOf(DWORD error) {
  switch (error) {
    case ERROR_INVALID_PASSWORD: return "the password is wrong";
    case CRYPT_E_ASN1_BADTAG: return "the file is not a PKCS#12 (.p12 or .pfx) with a certificate and its key";
    case NTE_BAD_KEY: return "the key does not suit the provider";
    case NTE_PROV_DLL_NOT_FOUND: return "no such provider (velmo_capi providers lists them)";
    case ERROR_FILE_NOT_FOUND: return "no such store";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    default: return nullptr;
  }
}

int fail(const char* what, DWORD error) {
  // The file it concerns, where a file of the data folder was refused, damaged or not written.
  if (const auto problem = platform::lastFileProblem()) {
    std::fprintf(stderr, "velmo_capi: %s failed: %s (error 0x%08X)\n", what,
                 platform::describeEscaped(*problem).c_str(), static_cast<unsigned>(error));
    return 1;
  }
  const char* meaning = meaningOf(error);
  if (meaning != nullptr)
    std::fprintf(stderr, "velmo_capi: %s failed: %s (error 0x%08X)\n", what, meaning, static_cast<unsigned>(error));
  else
    std::fprintf(stderr, "velmo_capi: %s failed with error 0x%08X\n", what, static_cast<unsigned>(error));
  return 1;
}

struct Options {
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { OPENSSL_cleanse(password.data(), password.size()); }

  bool machine = false;
  bool keepKey = false;
  bool passwordGiven = false;
  std::string store = "MY";
  std::string provider;
  std::string container;
  std::string keySpec;
  std::string password;
  std::vector<std::string> operands;
};

bool parseOptions(int argc, char** argv, Options& out) {
  const struct {
    std::string_view name;
    bool* flag;         // set when the option is given
    std::string* text;  // receives the option's value
  } kOptions[] = {
      {"--machine", &out.machine, nullptr},
      {"--keep-key", &out.keepKey, nullptr},
      {"--store", nullptr, &out.store},
      {"--provider", nullptr, &out.provider},
      {"--container", nullptr, &out.container},
      {"--keyspec", nullptr, &out.keySpec},
      {"--password", &out.passwordGiven, &out.password},
  };
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto* option = std::find_if(std::begin(kOptions), std::end(kOptions), [&](auto& o) { return o.name == arg; });
    if (option == std::end(kOptions)) {
      if (arg.starts_with("--")) return false;
      out.operands.emplace_back(arg);
      continue;
    }
    if (option->flag != nullptr) *option->flag = true;
    if (option->text == nullptr) continue;
    if (i + 1 >= argc) return false;
    *option->text = argv[++i];
  }
  return true;
}

std::string hex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// One line from standard input, without echo on a terminal; the caller wipes it.
bool readPassword(std::string& password) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
  }
  // Reserved up front so that growing leaves no unwiped copy behind.
  constexpr size_t kMaxPassword = 1024;
  password.reserve(kMaxPassword);
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n')
    if (password.size() < kMaxPassword) password += static_cast<char>(c);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  return c != EOF || !password.empty();
}

// The current user's stores that the signing programs open by name.
constexpr const char16_t* kSearchedStores[] = {u"MY", u"LUMBANK"};

int registerCsps() {
  const DWORD status = platform::capi::registerSoftwareProviders();
  if (status != ERROR_SUCCESS) return fail("registering the CSPs", status);
  for (const char16_t* name : kSearchedStores) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    if (store == nullptr) return fail("making the store", GetLastError());
    CertCloseStore(store, 0);
  }
  return 0;
}

int listProviders() {
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) return 0;
      std::fprintf(stderr, "velmo_capi: provider %u: error 0x%08X\n", static_cast<unsigned>(i),
                   static_cast<unsigned>(error));
      continue;
    }
    std::u16string name(size / sizeof(WCHAR), u'\0');
    if (CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size)) {
      name.resize(size / sizeof(WCHAR) - 1);
      std::printf("%s\t%u\n", shown(name).c_str(), static_cast<unsigned>(type));
    }
  }
}

// A signature here is at most 256 bytes (CryptoAPI's signature buffer): RSA keys up to 2048 bits.
constexpr int kMaxSignatureBytes = 256;

// A certificate that imports but cannot sign today is worth a word before a page meets it.
void warnAboutCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  const base::COwned<X509, &X509_free> owned(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  X509* cert = owned.get();
  if (cert == nullptr) return;
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
    std::fprintf(stderr, "velmo_capi: warning: the certificate is not valid yet: signing with it fails until it is\n");
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
    std::fprintf(stderr, "velmo_capi: warning: the certificate has expired: signing with it fails\n");
  const bool hasUsage = (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0;
  if (!hasUsage || (X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0)
    std::fprintf(stderr, "velmo_capi: warning: the certificate's key usage does not allow signing "
                         "(neither digitalSignature nor nonRepudiation)\n");
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key != nullptr && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_size(key) > kMaxSignatureBytes)
    std::fprintf(stderr, "velmo_capi: warning: the certificate's RSA key of %d bits does not allow signing here "
                         "(at most 2048 bits)\n", EVP_PKEY_get_bits(key));
  ERR_clear_error();
}

const char* specName(DWORD keySpec) { return keySpec == AT_SIGNATURE ? "signature" : "exchange"; }

void sayContainers(const std::vector<platform::capi::KeyContainer>& removed,
                   const std::vector<platform::capi::KeyContainer>& kept) {
  for (const auto& c : removed) {
    if (c.keySpec == 0)
      std::printf("removed container %s / %s\n", shown(c.provider).c_str(), shown(c.container).c_str());
    else
      std::printf("removed the %s key of container %s / %s\n", specName(c.keySpec), shown(c.provider).c_str(),
                  shown(c.container).c_str());
  }
  for (const auto& c : kept)
    std::fprintf(stderr, "velmo_capi: warning: the key container %s / %s keeps the certificate's key as its %s key "
                 "with another certificate, which a store still holds, so the key stays in it\n",
                 shown(c.provider).c_str(), shown(c.container).c_str(), specName(c.keySpec));
}

// An import refused because the container's place for the key is taken.
int refuseTakenPlace(const platform::capi::ImportResult& result, DWORD error) {
  const char* held = error == NTE_EXISTS ? "holds another" : "holds an unreadable";
  std::fprintf(stderr, "velmo_capi: importing the PKCS#12 failed: the key container %s / %s %s %s key, which stays "
               "as it is; nothing was imported (choose another --container) (error 0x%08X)\n",
               shown(result.provider).c_str(), shown(result.container).c_str(), held,
               specName(result.keySpec), static_cast<unsigned>(error));
  if (const auto problem = platform::lastFileProblem())
    std::fprintf(stderr, "velmo_capi: %s\n", platform::describeEscaped(*problem).c_str());
  return 1;
}

using ProviderPtr = base::COwned<OSSL_PROVIDER, &OSSL_PROVIDER_unload>;

int importCredential(Options& options) {
  if (options.operands.size() != 1) return usage();
  std::ifstream in(options.operands[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "velmo_capi: cannot read %s\n", shown(options.operands[0]).c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::capi::ImportOptions import;
  import.store = utf8ToUtf16(options.store);
  import.localMachine = options.machine;
  import.provider = utf8ToUtf16(options.provider);
  import.container = utf8ToUtf16(options.container);
  if (options.keySpec == "signature")
    import.keySpec = AT_SIGNATURE;
  else if (options.keySpec == "exchange")
    import.keySpec = AT_KEYEXCHANGE;
  else if (!options.keySpec.empty())
    return usage();
  if (!options.passwordGiven && !readPassword(options.password))
    return fail("reading the password", ERROR_INVALID_PASSWORD);
  // Windows imports files sealed with RC2-40 (older exports and `openssl pkcs12 -legacy`);
  // OpenSSL 3 keeps RC2 in its legacy provider. Default first: an explicit load would
  // otherwise keep it from loading on its own. Both stay loaded until the warnings have read
  // the certificate's key.
  const ProviderPtr standard(OSSL_PROVIDER_load(nullptr, "default"));
  const ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "legacy"));
  platform::capi::ImportResult result;
  const DWORD status = platform::capi::importPkcs12(bytes, options.password.c_str(), import, result);
  if ((status == NTE_EXISTS || status == NTE_KEYSET_ENTRY_BAD) && !result.container.empty())
    return refuseTakenPlace(result, status);
  if (status != ERROR_SUCCESS && result.thumbprint.empty()) return fail("importing the PKCS#12", status);
  std::printf("thumbprint %s\nprovider %s\ncontainer %s\nkeyspec %s\n", result.thumbprint.c_str(),
              shown(result.provider).c_str(), shown(result.container).c_str(),
              specName(result.keySpec));
  sayContainers(result.removed, result.keptWithKey);
  warnAboutCertificate(result.certificate);
  return status == ERROR_SUCCESS ? 0 : fail("removing the certificate's previous key", status);
}

std::string subjectOf(PCCERT_CONTEXT cert) {
  const DWORD units = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
  std::u16string text(units, u'\0');
  CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(), units);
  text.resize(units > 0 ? units - 1 : 0);
  return utf16ToUtf8(text);
}

std::string thumbprintOf(PCCERT_CONTEXT cert) {
  uint8_t digest[20];
  DWORD size = sizeof digest;
  return CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest, &size) ? hex(digest, size) : "";
}

// The store entry's link to its key, when it has one.
bool linkOf(PCCERT_CONTEXT cert, std::vector<uint8_t>& buffer, const CRYPT_KEY_PROV_INFO*& info) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  buffer.assign(size, 0);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  return true;
}

HCERTSTORE openExisting(bool machine, const std::u16string& name) {
  const DWORD location =
      (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) | CERT_STORE_OPEN_EXISTING_FLAG;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name.c_str());
}

void listStore(bool machine, const std::u16string& name) {
  HCERTSTORE store = openExisting(machine, name);
  if (store == nullptr) return;
  std::printf("%s\n", shown(name).c_str());
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    std::printf("  %s  %s\n", thumbprintOf(cert).c_str(), shown(subjectOf(cert)).c_str());
    std::vector<uint8_t> buffer;
    const CRYPT_KEY_PROV_INFO* info = nullptr;
    if (linkOf(cert, buffer, info))
      std::printf("    key: %s / %s (%s)\n", shown(info->pwszProvName).c_str(),
                  shown(info->pwszContainerName).c_str(),
                  info->dwKeySpec == AT_SIGNATURE ? "signature" : "exchange");
  }
  CertCloseStore(store, 0);
}

int listStores(const Options& options) {
  HKEY stores;
  if (RegOpenKeyExW(options.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                    u"SOFTWARE\\Microsoft\\SystemCertificates", 0, KEY_READ | KEY_WOW64_64KEY,
                    &stores) != ERROR_SUCCESS)
    return 0;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    DWORD units = 256;
    if (RegEnumKeyExW(stores, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    listStore(options.machine, std::u16string(name, units));
  }
  RegCloseKey(stores);
  return 0;
}

void listContainersOf(const std::u16string& provider, DWORD type) {
  HCRYPTPROV enumerator = 0;
  if (!CryptAcquireContextW(&enumerator, nullptr, provider.c_str(), type, CRYPT_VERIFYCONTEXT)) return;
  std::printf("%s\n", shown(provider).c_str());
  std::vector<BYTE> name(2048);
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(enumerator, PP_ENUMCONTAINERS, name.data(), &size, flags)) break;
    const std::string container(reinterpret_cast<const char*>(name.data()));
    std::string keys;
    HCRYPTPROV opened = 0;
    if (CryptAcquireContextW(&opened, utf8ToUtf16(container).c_str(), provider.c_str(), type, 0)) {
      for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        HCRYPTKEY key = 0;
        if (!CryptGetUserKey(opened, spec, &key)) {
          if (const auto problem = platform::lastFileProblem()) {
            std::fprintf(stderr, "velmo_capi: %s\n", platform::describeEscaped(*problem).c_str());
            gContainerRefused = true;
          }
          continue;
        }
        keys += spec == AT_SIGNATURE ? " signature" : " exchange";
        CryptDestroyKey(key);
      }
      CryptReleaseContext(opened, 0);
    }
    std::printf("  %s%s\n", shown(container).c_str(), keys.c_str());
  }
  CryptReleaseContext(enumerator, 0);
}

int listContainers() {
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    std::u16string name(size / sizeof(WCHAR), u'\0');
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size)) continue;
    name.resize(size / sizeof(WCHAR) - 1);
    listContainersOf(name, type);
  }
  return gContainerRefused ? 1 : 0;
}

int removeEntry(const Options& options) {
  if (options.operands.size() != 1) return usage();
  platform::capi::RemoveOptions remove;
  remove.store = utf8ToUtf16(options.store);
  remove.localMachine = options.machine;
  remove.keepKey = options.keepKey;
  platform::capi::RemoveResult result;
  const DWORD status = platform::capi::removeCertificate(options.operands[0], remove, result);
  sayContainers(result.removed, result.keptWithKey);
  if (status == CRYPT_E_NOT_FOUND) {
    std::fprintf(stderr, "velmo_capi: no certificate %s in %s\n", shown(options.operands[0]).c_str(),
                 shown(options.store).c_str());
    return 1;
  }
  if (status == ERROR_SUCCESS) return 0;
  return fail(result.certificateRemoved ? "removing the certificate's key containers" : "removing the certificate",
              status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") return help();
  Options options;
  if (!parseOptions(argc, argv, options)) return usage();
  if (refusesTheDataFolder()) return 1;
  if (command == "register" && options.operands.empty()) return registerCsps();
  if (command == "providers" && options.operands.empty()) return listProviders();
  if (command == "import") return importCredential(options);
  if (command == "stores" && options.operands.empty()) return listStores(options);
  if (command == "containers" && options.operands.empty()) return listContainers();
  if (command == "remove") return removeEntry(options);
  return usage();
}
