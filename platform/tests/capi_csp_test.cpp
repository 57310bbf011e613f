// CSPs of the CryptoAPI stand-in: registration, provider handles, key containers, digests
// and signatures, judged by the openssl command line.
#include <openssl/ecdsa.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "platform/registry.h"
#include "platform/data_folder.h"
#include "platform_testing/capi.h"
#include "platform_testing/codepage.h"

using namespace capi_test;
using platform::capi::kBaseProvider;
using platform::capi::kEnhancedRsaAesProvider;
using platform::capi::kSm2Provider;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::PlatformRoot;
using testing_support::readFile;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::u16string kAes = kEnhancedRsaAesProvider;
const std::u16string kBase = kBaseProvider;
const std::u16string kSm2 = kSm2Provider;

// A CSP entry as an installer would write it, in the view the stand-in reads.
void registerProvider(const std::u16string& name, const DWORD* type) {
  // Filled in by RegCreateKeyExW, which opens the key if it already exists, so registering the
  // same name twice leaves one entry.
  HKEY key;
  const std::u16string path = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name;
  // The entry goes under HKEY_LOCAL_MACHINE with the provider's display name as the last key, and
  // CryptEnumProvidersW and CryptAcquireContextW later look for it there.
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  // A null type leaves the key without a "Type" value. The enumeration test uses this to build a
  // malformed entry that must fail with NTE_PROV_TYPE_ENTRY_BAD without ending the enumeration.
  if (type != nullptr)
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(type), sizeof *type));
  // The handle is closed only after both calls succeed. A failed ASSERT returns from this function
  // early.
  RegCloseKey(key);
}

// Reads a string-valued provider parameter in the ANSI code page. On failure it returns "" and
// stores GetLastError in *error, if given. On success *error is left untouched, so callers that
// loop must start it at 0.
std::string ansiParam(HCRYPTPROV provider, DWORD param, DWORD flags, DWORD* error = nullptr) {
  // 2048 bytes covers every name these tests read, so the size-query round trip is skipped.
  std::vector<BYTE> buffer(2048);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!CryptGetProvParam(provider, param, buffer.data(), &size, flags)) {
    if (error != nullptr) *error = GetLastError();
    return "";
  }
  // The returned size counts the terminating NUL, which is dropped here. For example, the
  // container "A" comes back with size 2 and becomes a one-character string.
  return std::string(reinterpret_cast<const char*>(buffer.data()), size - 1);
}

// Walks PP_ENUMCONTAINERS from CRYPT_FIRST, then CRYPT_NEXT, and collects each name until the
// first failure.
std::vector<std::string> containerNames(HCRYPTPROV provider) {
  std::vector<std::string> names;
  // Starts at 0 because ansiParam writes it only on failure. A nonzero value therefore means the
  // enumeration has stopped.
  DWORD error = 0;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    const std::string name = ansiParam(provider, PP_ENUMCONTAINERS, flags, &error);
    // Any failure stops the loop, whatever its cause. The check after the loop tells the normal
    // end apart from a real failure.
    if (error != 0) break;
    names.push_back(name);
  }
  // A clean enumeration must end with ERROR_NO_MORE_ITEMS and no other code. A different code
  // fails the test, but the names read so far are still returned.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), error);
  return names;
}

// CryptoAPI returns RSA signatures least significant byte first, while OpenSSL reads them most
// significant byte first. This turns one order into the other.
std::vector<uint8_t> reversed(std::vector<uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// CryptoAPI's SM2 signature (r, s little-endian) as the DER that OpenSSL reads.
std::vector<uint8_t> sm2Der(const std::vector<uint8_t>& signature) {
  // Expects exactly 64 bytes: r in bytes 0 to 31 and s in bytes 32 to 63, each little-endian.
  std::vector<uint8_t> rs = signature;
  // Each half is reversed on its own, so r and s both become big-endian but stay in their places.
  // Reversing all 64 bytes would swap r and s.
  std::reverse(rs.begin(), rs.begin() + 32);
  std::reverse(rs.begin() + 32, rs.end());
  // The two big-endian halves are wrapped as the DER structure that openssl pkeyutl -sigfile
  // takes.
  return testing_support::sm2SignatureDer(rs.data());
}

// Builds the string form of a file in the temporary directory, for openssl command lines.
std::string path(const TempDir& dir, const char* name) { return (dir / name).string(); }

class CapiCsp : public ::testing::Test {
 protected:
  // Each fixture test starts with the base, AES and SM2 CSPs registered. If registration fails,
  // nothing in the test can work, so the test stops.
  void SetUp() override { ASSERT_TRUE(platform_testing::registerSoftwareCsps()); }
  // Stops the CryptoAPI call log so that a log started by one test does not record the next test's
  // calls.
  void TearDown() override { platform_testing::stopCapiCallLog(); }

  // Trades the key files of the AES provider's containers "first" and "second".
  void swapFirstAndSecondKeyFiles() {
    // The base and AES providers both keep their containers in this key store folder, which is why
    // a container made through one can be opened through the other.
    const auto folder = root_.path() / "csp" / "Microsoft RSA";
    // POSIX rename cannot exchange two files, so the first key is parked as held.p8 in the store
    // folder. Then the second key moves into the first container, and the parked key moves into
    // the second.
    std::filesystem::rename(folder / "first" / "exchange-key.p8", folder / "held.p8");
    std::filesystem::rename(folder / "second" / "exchange-key.p8", folder / "first" / "exchange-key.p8");
    std::filesystem::rename(folder / "held.p8", folder / "second" / "exchange-key.p8");
  }

  // Gives each test its own platform root. The key stores under its csp folder are what the tests
  // inspect and alter on disk.
  PlatformRoot root_;
  // Holds the files handed to the openssl command line: public keys, data and signatures.
  TempDir files_;
};

// Links a certificate to an exchange key in a container of the AES provider.
void linkToAesContainer(PCCERT_CONTEXT cert, std::u16string container) {
  // CRYPT_KEY_PROV_INFO takes non-const wide-string pointers, so the names are copied into locals
  // whose data() can be passed.
  std::u16string provider = kAes;
  // The link names the container, the AES provider with its type PROV_RSA_AES, no flags and no
  // parameters, and the exchange key as the key to use.
  CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
}

}  // namespace

TEST(CapiProviders, EnumerationEndsWithNoMoreItems) {
  PlatformRoot root;
  DWORD type = 0, size = 0;
  // A new platform root has no CSPs registered yet, so index 0 already reports the end of the
  // list.
  EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

  // Registers the three software CSPs plus two hand-made entries: "HS" with a type, and "Broken"
  // without one.
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  const DWORD one = PROV_RSA_FULL;
  registerProvider(u"HS", &one);
  registerProvider(u"Broken", nullptr);
  struct Entry {
    DWORD error;
    std::u16string name;
    DWORD type;
  };
  std::vector<Entry> entries;
  // Ten indices are more than the five entries. The loop leaves early at ERROR_NO_MORE_ITEMS, and
  // the error is recorded as the final entry.
  for (DWORD i = 0; i < 10; ++i) {
    size = 0;
    // A null name buffer with size 0 asks only for the name's size in bytes, including the
    // terminating UTF-16 NUL.
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      entries.push_back({GetLastError(), u"", 0});
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      // A bad entry is recorded with its error, and the loop goes on to the next index, just as a
      // caller skipping a broken CSP would.
      continue;
    }
    // The size is in bytes, so it holds size / 2 UTF-16 units. "HS", for example, reports 6 bytes,
    // which is 3 units including the NUL.
    std::u16string name(size / 2, u'\0');
    // One UTF-16 unit short of the full size. The call must fail with ERROR_MORE_DATA and report
    // the full size back in small.
    DWORD small = size - 2;
    EXPECT_FALSE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(size, small);
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    // Removes the terminating NUL. For "HS", 6 / 2 - 1 leaves 2 characters.
    name.resize(size / 2 - 1);
    entries.push_back({0, name, type});
  }
  // Six entries: the broken one, four named providers, and the final ERROR_NO_MORE_ITEMS.
  ASSERT_EQ(6u, entries.size());
  EXPECT_EQ(NTE_PROV_TYPE_ENTRY_BAD, entries[0].error);  // "Broken" has no type; the next index goes on
  EXPECT_EQ(u"HS", entries[1].name);
  EXPECT_EQ(kBase, entries[2].name);
  EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), entries[2].type);
  EXPECT_EQ(kAes, entries[3].name);
  EXPECT_EQ(static_cast<DWORD>(PROV_RSA_AES), entries[3].type);
  EXPECT_EQ(kSm2, entries[4].name);
  EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), entries[4].type);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), entries[5].error);
}

TEST_F(CapiCsp, AcquireContext) {
  const DWORD one = PROV_RSA_FULL;
  registerProvider(u"HS", &one);
  // Creates container c1 with an RSA exchange key through the base CSP. Several cases below open
  // that same container through other CSPs or expect c1 to exist.
  putIntoContainer(kBase, u"c1", AT_KEYEXCHANGE, makeCert(KeyKind::Rsa, CertSpec{}));
  // Each U+4E2D takes at least three bytes in UTF-8, so the 100 characters give a folder name of
  // at least 300 bytes.
  const std::u16string tooLong(100, u'\u4E2D');
  // Each case is one CryptAcquireContextW call. error is 0 when the call must succeed and the
  // expected GetLastError code otherwise, and name is the PP_NAME the resulting handle must
  // report.
  struct Case {
    const char* why;
    const char16_t* container;
    const char16_t* provider;
    DWORD type;
    DWORD flags;
    DWORD error;
    const char* name;  // PP_NAME of the handle
  } cases[] = {
      {"an existing container", u"c1", kAes.c_str(), PROV_RSA_AES, 0, 0,
       "Microsoft Enhanced RSA and AES Cryptographic Provider"},
      {"the Microsoft CSPs share their containers", u"c1", kBase.c_str(), PROV_RSA_FULL, CRYPT_SILENT, 0,
       "Microsoft Base Cryptographic Provider v1.0"},
      {"no CSP name: the type's default", u"c1", nullptr, PROV_RSA_FULL, 0, 0,
       "Microsoft Base Cryptographic Provider v1.0"},
      {"the SM2 CSP opens itself without a container", nullptr, kSm2.c_str(), PROV_RSA_FULL, 0, 0,
       "Velmo SM2 Cryptographic Service Provider"},
      {"a verify context", nullptr, kAes.c_str(), PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0,
       "Microsoft Enhanced RSA and AES Cryptographic Provider"},
      {"a missing container", u"nope", kAes.c_str(), PROV_RSA_AES, 0, NTE_BAD_KEYSET, nullptr},
      {"a new container that exists", u"c1", kAes.c_str(), PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_EXISTS, nullptr},
      {"a CSP nobody registered", u"c1", u"Nobody's CSP", PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF, nullptr},
      {"a CSP registered with another type", u"c1", kAes.c_str(), PROV_RSA_FULL, 0, NTE_PROV_TYPE_NO_MATCH, nullptr},
      {"a registered CSP the stand-in lacks", u"c1", u"HS", PROV_RSA_FULL, 0, NTE_PROV_DLL_NOT_FOUND, nullptr},
      {"no type", u"c1", kAes.c_str(), 0, 0, NTE_BAD_PROV_TYPE, nullptr},
      {"no default for the type", u"c1", nullptr, PROV_RSA_SIG, 0, NTE_PROV_TYPE_NOT_DEF, nullptr},
      {"a verify context with a container", u"c1", kAes.c_str(), PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS,
       nullptr},
      {"new and delete at once", u"c2", kAes.c_str(), PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS,
       nullptr},
      {"machine key sets are not kept", u"c1", kAes.c_str(), PROV_RSA_AES, 0x20, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {"a name whose folder would pass 255 bytes", tooLong.c_str(), kAes.c_str(), PROV_RSA_AES, CRYPT_NEWKEYSET,
       NTE_BAD_KEYSET_PARAM, nullptr},
      {"the SM2 CSP has no default container to make", nullptr, kSm2.c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET,
       NTE_BAD_KEYSET_PARAM, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A nonzero starting value shows whether a failed call clears the handle. The failure branch
    // expects 0.
    HCRYPTPROV provider = 12345;
    const BOOL ok = CryptAcquireContextW(&provider, c.container, c.provider, c.type, c.flags);
    // Success is expected exactly when the case lists no error code.
    EXPECT_EQ(c.error == 0, ok == TRUE);
    if (!ok) {
      EXPECT_EQ(c.error, GetLastError());
      EXPECT_EQ(0u, provider);
      continue;
    }
    // PP_NAME tells which provider actually served the call. This matters for the cases with no
    // CSP name, which must fall back to the type's default.
    EXPECT_EQ(c.name, ansiParam(provider, PP_NAME, 0));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    // A released handle must no longer be accepted, and the second release reports NTE_BAD_UID.
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(NTE_BAD_UID, GetLastError());
  }
  // Checks that none of the cases, failed or successful, left a provider, key, hash, store or
  // certificate handle open.
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

TEST_F(CapiCsp, DefaultContainerIsMadeOnRequestAndDeleted) {
  // The digest's way in: no container and no flags, then once more with CRYPT_NEWKEYSET.
  HCRYPTPROV provider = 0;
  // No container name means the default container, and a fresh store has none, so plain opening
  // fails with NTE_BAD_KEYSET.
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, kAes.c_str(), PROV_RSA_AES, 0));
  EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
  // CRYPT_NEWKEYSET creates the default container. The new handle is released straight away.
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, kAes.c_str(), PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  // Opening through the base CSP finds the container the AES CSP just made, because both use one
  // key store.
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, kBase.c_str(), PROV_RSA_FULL, 0));
  const std::vector<std::string> names = containerNames(provider);
  // Exactly one container exists: the default one just made.
  ASSERT_EQ(1u, names.size());
  HCRYPTKEY key = 0;
  // The container is created without keys, so asking for the signature key reports NTE_NO_KEY.
  EXPECT_FALSE(CryptGetUserKey(provider, AT_SIGNATURE, &key));  // an empty container
  EXPECT_EQ(NTE_NO_KEY, GetLastError());
  EXPECT_TRUE(CryptReleaseContext(provider, 0));

  struct stat st;
  const auto folder = root_.path() / "csp" / "Microsoft RSA";
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  // The key store folder must be accessible only to its owner, with mode 0700.
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A nonzero value checks that a successful CRYPT_DELETEKEYSET sets the handle to 0, because
  // deleting leaves no open handle.
  provider = 777;
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, kAes.c_str(), PROV_RSA_AES, CRYPT_DELETEKEYSET));
  EXPECT_EQ(0u, provider);
  // After deletion the default container is gone again, so plain opening fails once more.
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, kAes.c_str(), PROV_RSA_AES, 0));
  // A second delete finds no container and reports NTE_BAD_KEYSET. This is the error checked next.
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, kAes.c_str(), PROV_RSA_AES, CRYPT_DELETEKEYSET));
  EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

TEST_F(CapiCsp, ContainersEnumerateInNameOrder) {
  const auto pki = makeCert(KeyKind::Sm2, CertSpec{});
  // The names include uppercase and lowercase letters, one that looks like a path going up a
  // level, and non-ASCII text, which together exercise ordering and folder-name encoding.
  for (const char16_t* name : {u"b", u"A", u"a/../x", u"\u4E2D\u6587"}) putIntoContainer(kSm2, name, AT_SIGNATURE, pki);
  // What the stand-in did not write is passed over.
  const auto store = root_.path() / "csp" / "Velmo SM2 Cryptographic Service Provider";
  std::filesystem::create_directory(store / "%41");
  std::filesystem::create_directory(store / ".hidden");
  writeFile(store / "file", "x");
  // The container's folder name encodes the slash and the dots, so "a/../x" is a single folder in
  // the store and does not resolve to a path.
  EXPECT_TRUE(std::filesystem::is_directory(store / "a%2F%2E%2E%2Fx"));  // kept inside the key store

  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), nullptr, kSm2.c_str(), PROV_RSA_FULL, 0));
  // Only the four containers written through putIntoContainer are listed. The extra folder, the
  // hidden folder and the plain file are left out.
  EXPECT_EQ(std::vector<std::string>({"A", "a/../x", "b", "中文"}), containerNames(provider.get()));

  // A buffer too small keeps the place; CRYPT_FIRST starts again.
  std::vector<BYTE> buffer(8);
  DWORD size = 8;
  ASSERT_TRUE(CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, buffer.data(), &size, CRYPT_FIRST));
  EXPECT_STREQ("A", reinterpret_cast<const char*>(buffer.data()));
  // Three bytes are too few for the next name, "a/../x", which needs 6 characters plus a NUL.
  size = 3;
  EXPECT_FALSE(CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, buffer.data(), &size, CRYPT_NEXT));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  // The failed call reports the required size, 7, and does not advance the enumeration. The next
  // CRYPT_NEXT therefore still returns "a/../x".
  EXPECT_EQ(7u, size);
  ASSERT_TRUE(CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, buffer.data(), &size, CRYPT_NEXT));
  EXPECT_STREQ("a/../x", reinterpret_cast<const char*>(buffer.data()));

  // Switches the process's ANSI code page to GBK while this object lives. If the locale is not
  // installed, the check below is skipped.
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  // Names are handed out in the ANSI code page in effect, so the last name (the Chinese one) comes
  // back in GBK bytes instead of UTF-8.
  if (gbk.available()) EXPECT_EQ("\xD6\xD0\xCE\xC4", containerNames(provider.get()).back());
}

TEST_F(CapiCsp, KeysAndTheirCertificates) {
  const auto signer = makeCert(KeyKind::Sm2, CertSpec{});
  const auto exchange = makeCert(KeyKind::Sm2, CertSpec{});
  putIntoContainer(kSm2, u"both", AT_SIGNATURE, signer);
  // The exchange key is written without a certificate (the empty last argument). The
  // KP_CERTIFICATE lookup below relies on this.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::capi::writeKeyContainer(kSm2, u"both", AT_KEYEXCHANGE, pkcs8Of(exchange.key.get()), {}));
  // An SM2 key is not written into a container of the RSA AES CSP, and the write fails with
  // NTE_BAD_KEY.
  EXPECT_EQ(NTE_BAD_KEY, platform::capi::writeKeyContainer(kAes, u"rsa", AT_SIGNATURE, pkcs8Of(signer.key.get()), {}));

  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"both", kSm2.c_str(), PROV_RSA_FULL, 0));
  Key signature, exchangeKey;
  ASSERT_TRUE(CryptGetUserKey(provider.get(), AT_SIGNATURE, signature.out()));
  ASSERT_TRUE(CryptGetUserKey(provider.get(), AT_KEYEXCHANGE, exchangeKey.out()));
  DWORD size = 0;
  // The first call passes a null buffer and learns the certificate's DER size. The second call
  // fills a buffer of that size.
  ASSERT_TRUE(CryptGetKeyParam(signature.get(), KP_CERTIFICATE, nullptr, &size, 0));
  std::vector<uint8_t> der(size);
  ASSERT_TRUE(CryptGetKeyParam(signature.get(), KP_CERTIFICATE, der.data(), &size, 0));
  EXPECT_EQ(derOf(signer.cert.get()), der);
  EXPECT_FALSE(CryptGetKeyParam(exchangeKey.get(), KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(NTE_NOT_FOUND, GetLastError());
  // The SM3 hash took Z from the signature key's point; the exchange key cannot sign it.
  DWORD error = 0;
  // signWith returns an empty vector on failure and stores the error code in the last argument.
  EXPECT_TRUE(signWith(provider.get(), CALG_SM3, "x", AT_KEYEXCHANGE, &error).empty());
  EXPECT_EQ(NTE_BAD_KEY, error);
  // 64 bytes is the two 32-byte halves, r and s.
  EXPECT_EQ(64u, signWith(provider.get(), CALG_SM3, "x", AT_SIGNATURE).size());

  const auto folder = root_.path() / "csp" / "Velmo SM2 Cryptographic Service Provider" / "both";
  struct stat st;
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  for (const char* file : {"signature-key.p8", "signature-cert.der", "exchange-key.p8"}) {
    // Every file the container holds must be readable and writable only by its owner, with mode
    // 0600.
    ASSERT_EQ(0, ::stat((folder / file).c_str(), &st)) << file;
    EXPECT_EQ(0600u, st.st_mode & 0777) << file;
  }

  Provider verify;
  // A verify context opens no container, so it has no user keys to hand out.
  ASSERT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kSm2.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptGetUserKey(verify.get(), AT_SIGNATURE, &none));
  EXPECT_EQ(NTE_NO_KEY, GetLastError());
}

TEST_F(CapiCsp, HostileContainerFilesAreRefused) {
  const auto rsa = makeCert(KeyKind::Rsa, CertSpec{});
  const auto sm2 = makeCert(KeyKind::Sm2, CertSpec{});
  const auto good = pkcs8Of(rsa.key.get());
  const auto keyStore = root_.path() / "csp" / "Microsoft RSA";
  struct Case {
    const char* why;
    // Each case changes the freshly written key file in one way. It receives the key file's path,
    // the valid RSA key as PKCS#8 and an SM2 key as PKCS#8.
    void (*spoil)(const std::filesystem::path& key, const std::vector<uint8_t>& good,
                  const std::vector<uint8_t>& other);
    const char* named;  // what the recorded problem says of the file; nullptr: nothing is recorded
  } cases[] = {
      {"readable by the group", [](auto& key, auto&, auto&) { ::chmod(key.c_str(), 0640); },
       "the key file is readable by its group (mode 0640)"},
      {"not DER", [](auto& key, auto&, auto&) { writeFile(key, "not a key"); }, nullptr},
      {"cut short",
       [](auto& key, auto& good, auto&) {
         // Drops the last byte of a valid PKCS#8 key.
         writeBytes(key, {good.begin(), good.end() - 1});
       },
       nullptr},
      {"a byte after the key",
       [](auto& key, auto& good, auto&) {
         // Appends one zero byte after a complete, valid key.
         auto longer = good;
         longer.push_back(0);
         writeBytes(key, longer);
       },
       nullptr},
      {"an SM2 key in an RSA CSP", [](auto& key, auto&, auto& other) { writeBytes(key, other); }, nullptr},
      {"a symbolic link",
       [](auto& key, auto&, auto&) {
         // The valid key is moved aside and the link points to it. The refusal therefore comes
         // from the file being a link, not from its contents.
         std::filesystem::rename(key, key.parent_path() / "elsewhere");
         std::filesystem::create_symlink(key.parent_path() / "elsewhere", key);
       },
       "it is a symbolic link, not a regular file"},
      {"a folder",
       [](auto& key, auto&, auto&) {
         std::filesystem::remove(key);
         std::filesystem::create_directory(key);
       },
       "it is a folder, not a regular file"},
      // Opened as the file it was, a FIFO kept the signature waiting for a writer for ever.
      {"a FIFO",
       [](auto& key, auto&, auto&) {
         // Once the key file is replaced by a FIFO, opening it for reading would block until a
         // writer appears.
         std::filesystem::remove(key);
         ::mkfifo(key.c_str(), 0600);
       },
       "it is a FIFO, not a regular file"},
      {"far too large", [](auto& key, auto&, auto&) { writeFile(key, std::string(70000, '\x30')); }, nullptr},
  };
  // Numbers the containers c0, c1 and so on, so that every case starts from a container of its
  // own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::u16string container = u"c" + platform::unicode::utf8ToUtf16(std::to_string(n++));
    putIntoContainer(kAes, container, AT_SIGNATURE, rsa);
    // n was already incremented when the container name was built, so n - 1 gives the same number
    // for the folder. Plain ASCII names are used as folder names as they stand.
    const auto folder = keyStore / ("c" + std::to_string(n - 1));
    ::chmod((folder / "signature-key.p8").c_str(), 0600);
    c.spoil(folder / "signature-key.p8", good, pkcs8Of(sm2.key.get()));
    Provider provider;
    // The container folder is still sound, so acquiring it succeeds. The spoiled key file is first
    // read when the key is requested.
    ASSERT_TRUE(CryptAcquireContextW(provider.out(), container.c_str(), kAes.c_str(), PROV_RSA_AES, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(provider.get(), AT_SIGNATURE, &key));
    EXPECT_EQ(NTE_KEYSET_ENTRY_BAD, GetLastError());
    const auto problem = platform::lastFileProblem();
    // A file problem is recorded exactly for the cases that name one. The other cases are refused
    // with no record.
    EXPECT_EQ(c.named != nullptr, problem.has_value());
    if (c.named != nullptr && problem) {
      EXPECT_EQ(folder / "signature-key.p8", problem->path);
      EXPECT_NE(std::string::npos, problem->what.find(c.named)) << problem->what;
    }
    DWORD error = 0;
    // Signing must be refused with the same error, so the key file is not accepted on a later path
    // either.
    EXPECT_TRUE(signWith(provider.get(), CALG_SHA_256, "data", AT_SIGNATURE, &error).empty());
    EXPECT_EQ(NTE_KEYSET_ENTRY_BAD, error);
  }

  putIntoContainer(kAes, u"badcert", AT_SIGNATURE, rsa);
  // The key file stays valid and only the certificate file is overwritten with a few bytes. The
  // key is still handed out, but reading its certificate fails.
  writeFile(keyStore / "badcert" / "signature-cert.der", "\x30\x03\x02\x01\x01");
  Provider provider;
  Key key;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"badcert", kAes.c_str(), PROV_RSA_AES, 0));
  ASSERT_TRUE(CryptGetUserKey(provider.get(), AT_SIGNATURE, key.out()));
  DWORD size = 0;
  EXPECT_FALSE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(NTE_KEYSET_ENTRY_BAD, GetLastError());
}

// A container another account could have filled (its own key, say) is not used: nothing of it
// is read, and the problem names the path and how to mend it.
TEST_F(CapiCsp, AContainerAnotherAccountCouldHaveFilledIsRefused) {
  const auto rsa = makeCert(KeyKind::Rsa, CertSpec{});
  const auto keyStore = root_.path() / "csp" / "Microsoft RSA";
  // Each case gives the container folder or its key file a foreign owner or write access for
  // others, then expects the container to be refused.
  const struct {
    const char* why;
    // An empty string selects the container folder itself instead of a file inside it.
    const char* file;  // in the container; "" for its folder
    uid_t owner;
    mode_t mode;
    // The start of the shell command the problem must suggest. It is followed by the quoted path.
    const char* fix;
  } cases[] = {
      {"the key file is another account's", "signature-key.p8", 65534, 0600, "chown root "},
      {"the group may write the key file", "signature-key.p8", 0, 0620, "chmod 600 "},
      {"the container is another account's", "", 65534, 0700, "chown -R root "},
      {"every account may write the container", "", 0, 0777, "chmod 700 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = "refused" + std::to_string(n++);
    const std::u16string container = platform::unicode::utf8ToUtf16(name);
    putIntoContainer(kAes, container, AT_SIGNATURE, rsa);
    // Chooses the target of the ownership or mode change: the container folder when file is empty,
    // otherwise that file inside the container.
    const auto spoiled = std::string(c.file).empty() ? keyStore / name : keyStore / name / c.file;
    // Ownership is changed to another account, so this test must run with the privilege to chown.
    ASSERT_EQ(0, ::chown(spoiled.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, ::chmod(spoiled.c_str(), c.mode));
    Provider provider;
    ASSERT_TRUE(CryptAcquireContextW(provider.out(), container.c_str(), kAes.c_str(), PROV_RSA_AES, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(provider.get(), AT_SIGNATURE, &key));
    // Unlike the malformed files above, which give NTE_KEYSET_ENTRY_BAD, an untrusted owner or
    // mode gives NTE_PERM.
    EXPECT_EQ(NTE_PERM, GetLastError());
    const auto problem = platform::lastFileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(platform::FileProblem::Kind::Untrusted, problem->kind);
    EXPECT_EQ(spoiled, problem->path);
    // The key store's name holds a blank: the path is quoted for the shell.
    EXPECT_NE(std::string::npos, problem->fix.find(c.fix + ("'" + spoiled.string() + "'"))) << problem->fix;
    DWORD error = 0;
    EXPECT_TRUE(signWith(provider.get(), CALG_SHA_256, "data", AT_SIGNATURE, &error).empty());
    EXPECT_EQ(NTE_PERM, error);
    // Nothing is written into a container folder another account could have filled.
    if (std::string(c.file).empty())
      EXPECT_EQ(static_cast<DWORD>(NTE_PERM),
                platform::capi::writeKeyContainer(kAes, container, AT_SIGNATURE, pkcs8Of(rsa.key.get()), {}));
    ::chown(spoiled.c_str(), 0, 0);
  }
}

TEST_F(CapiCsp, RsaSignaturesAreLittleEndianAndVerifyWithOpenssl) {
  const auto pki = makeCert(KeyKind::Rsa, CertSpec{});
  // Writes the certificate's files under the prefix "signer". OpenSSL later verifies with
  // signer.pub.pem.
  pki.writeFiles(files_.path(), "signer");
  // The key is an exchange key. Signing with AT_KEYEXCHANGE works, and the AT_SIGNATURE attempt at
  // the end finds nothing.
  putIntoContainer(kAes, u"rsa", AT_KEYEXCHANGE, pki);
  const std::string data = "Data to sign, with a zero \0 byte inside";
  writeFile(files_ / "data.bin", data);
  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"rsa", kAes.c_str(), PROV_RSA_AES, 0));
  const struct {
    ALG_ID algorithm;
    const char* digest;
  } cases[] = {{CALG_MD5, "md5"},
               {CALG_SHA1, "sha1"},
               {CALG_SHA_256, "sha256"},
               {CALG_SHA_384, "sha384"},
               {CALG_SHA_512, "sha512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const auto signature = signWith(provider.get(), c.algorithm, data, AT_KEYEXCHANGE);
    // 256 bytes is the size of the RSA modulus the signature is computed over, so the modulus is
    // 2048 bits.
    ASSERT_EQ(256u, signature.size());
    // Reversed to big-endian first, because openssl dgst -verify reads the signature in that
    // order.
    writeBytes(files_ / "sig.bin", reversed(signature));
    // openssl dgst -verify hashes the file with the named digest and checks a PKCS#1 v1.5
    // signature, so each algorithm is checked end to end.
    EXPECT_NE(std::string::npos,
              runOk(std::string("openssl dgst -") + c.digest + " -verify " + path(files_, "signer.pub.pem") +
                    " -signature " + path(files_, "sig.bin") + " " + path(files_, "data.bin"))
                  .find("Verified OK"));
  }
  DWORD error = 0;
  EXPECT_TRUE(signWith(provider.get(), CALG_SHA_256, data, AT_SIGNATURE, &error).empty());
  EXPECT_EQ(NTE_NO_KEY, error);  // the container holds an exchange key only
}

// A signature is made with the key its container file holds at that moment, also after an
// earlier signature with the key the file held before; the file's checks still apply.
TEST_F(CapiCsp, ASignatureFollowsTheKeyFileAsItChanges) {
  // Two RSA keys: the container holds the "before" key at the first signature and may hold the
  // "after" key by the second.
  const auto before = makeCert(KeyKind::Rsa, CertSpec{});
  const auto after = makeCert(KeyKind::Rsa, CertSpec{});
  after.writeFiles(files_.path(), "after");
  const auto keyFile = root_.path() / "csp" / "Microsoft RSA" / "signer" / "signature-key.p8";
  struct Case {
    const char* why;
    std::function<void()> change;
    // The error the second signature must give after the change. On success the signature is
    // checked against the "after" key.
    DWORD error;  // ERROR_SUCCESS: the signature verifies with the new key
  };
  const Case cases[] = {
      {"the container written anew", [&] { putIntoContainer(kAes, u"signer", AT_SIGNATURE, after); }, ERROR_SUCCESS},
      {"the file rewritten in place at a later time",
       [&] {
         // The file is rewritten in place with the "after" key, keeping the same inode and path.
         writeBytes(keyFile, pkcs8Of(after.key.get()));
         // Moves the modification time 60 seconds ahead and leaves the access time as it is, so
         // the rewrite cannot share the earlier modification time even if it happens within the
         // same second.
         const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, keyFile.c_str(), later, 0));
       },
       ERROR_SUCCESS},
      {"the file made readable by the group", [&] { ::chmod(keyFile.c_str(), 0640); }, NTE_KEYSET_ENTRY_BAD},
      {"the file removed", [&] { std::filesystem::remove(keyFile); }, NTE_NO_KEY},
  };
  const std::string data = "signed before and after the change";
  writeFile(files_ / "data.bin", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts by writing the container anew with the "before" key, so earlier cases leave
    // nothing behind.
    putIntoContainer(kAes, u"signer", AT_SIGNATURE, before);
    ::chmod(keyFile.c_str(), 0600);
    Provider provider;
    ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"signer", kAes.c_str(), PROV_RSA_AES, 0));
    // A first signature with the "before" key, so that the handle has used the key before the file
    // changes.
    ASSERT_EQ(256u, signWith(provider.get(), CALG_SHA_256, data, AT_SIGNATURE).size());
    c.change();
    DWORD error = ERROR_SUCCESS;
    const auto signature = signWith(provider.get(), CALG_SHA_256, data, AT_SIGNATURE, &error);
    // A removed file reports NTE_NO_KEY, and a group-readable file reports the same
    // NTE_KEYSET_ENTRY_BAD as at first reading.
    ASSERT_EQ(c.error, error);
    if (error != ERROR_SUCCESS) continue;
    writeBytes(files_ / "sig.bin", reversed(signature));
    EXPECT_NE(std::string::npos, runOk("openssl dgst -sha256 -verify " + path(files_, "after.pub.pem") +
                                       " -signature " + path(files_, "sig.bin") + " " + path(files_, "data.bin"))
                                     .find("Verified OK"));
  }
}

TEST_F(CapiCsp, TheBaseProviderRefusesSha2) {
  const auto pki = makeCert(KeyKind::Rsa, CertSpec{});
  pki.writeFiles(files_.path(), "signer");
  putIntoContainer(kBase, u"rsa", AT_SIGNATURE, pki);
  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"rsa", kBase.c_str(), PROV_RSA_FULL, 0));
  // SHA-2, SM3 and the SSL3 SHA/MD5 pair are all refused by the base provider, while SHA-1 still
  // signs further below.
  for (ALG_ID algorithm : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512, CALG_SM3, CALG_SSL3_SHAMD5}) {
    // A nonzero value shows whether a refused CryptCreateHash clears the output handle.
    HCRYPTHASH hash = 1;
    EXPECT_FALSE(CryptCreateHash(provider.get(), algorithm, 0, 0, &hash)) << algorithm;
    EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
    EXPECT_EQ(0u, hash);
  }
  writeFile(files_ / "data.bin", "abc");
  // The SHA-1 signature is reversed to big-endian for OpenSSL.
  writeBytes(files_ / "sig.bin", reversed(signWith(provider.get(), CALG_SHA1, "abc", AT_SIGNATURE)));
  EXPECT_NE(std::string::npos, runOk("openssl dgst -sha1 -verify " + path(files_, "signer.pub.pem") + " -signature " +
                                     path(files_, "sig.bin") + " " + path(files_, "data.bin"))
                                   .find("Verified OK"));
}

TEST_F(CapiCsp, Sm2SignatureHalvesAreLittleEndianAndVerifyWithOpenssl) {
  const auto pki = makeCert(KeyKind::Sm2, CertSpec{});
  pki.writeFiles(files_.path(), "signer");
  putIntoContainer(kSm2, u"sm2", AT_SIGNATURE, pki);
  const std::string data = "SM2 signed text";
  writeFile(files_ / "data.bin", data);
  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"sm2", kSm2.c_str(), PROV_RSA_FULL, 0));

  Hash hash;
  ASSERT_TRUE(CryptCreateHash(provider.get(), CALG_SM3, 0, 0, hash.out()));
  ASSERT_TRUE(
      CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  // Holds the 32-byte SM3 value, which for SM2 covers Z followed by the message. It is written to
  // e.bin for the second check.
  std::vector<uint8_t> e(32);
  DWORD size = 32;
  ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHVAL, e.data(), &size, 0));
  std::vector<uint8_t> signature(64);
  size = 64;
  // A null description and no flags. The 64-byte buffer is exactly r and s.
  ASSERT_TRUE(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &size));
  ASSERT_EQ(64u, size);
  writeBytes(files_ / "sig.der", sm2Der(signature));
  writeBytes(files_ / "e.bin", e);
  // Options shared by both openssl checks: the signer's public key and the DER signature file.
  const std::string key = " -pubin -inkey " + path(files_, "signer.pub.pem") + " -sigfile " + path(files_, "sig.der");
  // Over the message, OpenSSL forms Z with the default id itself ...
  EXPECT_NE(std::string::npos, runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678" +
                                     key + " -in " + path(files_, "data.bin"))
                                   .find("Signature Verified Successfully"));
  // ... and the same signature over the hash value shows that it is SM3(Z || M).
  EXPECT_NE(
      std::string::npos,
      runOk("openssl pkeyutl -verify" + key + " -in " + path(files_, "e.bin")).find("Signature Verified Successfully"));

  HCRYPTHASH refused = 0;
  // The SM2 CSP offers SM3 only, so SHA-1 hashes are refused with NTE_BAD_ALGID.
  EXPECT_FALSE(CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, &refused));
  EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
  Provider noContainer;
  ASSERT_TRUE(CryptAcquireContextW(noContainer.out(), nullptr, kSm2.c_str(), PROV_RSA_FULL, 0));
  // SM3 needs the signature key's public point to form Z. A handle without a container has no such
  // key, so the hash cannot be created.
  EXPECT_FALSE(CryptCreateHash(noContainer.get(), CALG_SM3, 0, 0, &refused));
  EXPECT_EQ(NTE_NO_KEY, GetLastError());
}

TEST_F(CapiCsp, DigestsEqualOpenssl) {
  // 300 random bytes from seed 7, written as hex: 600 characters, the same on every run.
  const std::string data = testing_support::toHex(testing_support::randomBytes(300, 7));
  writeFile(files_ / "data.bin", data);
  Provider provider;
  // Hashing needs no key, so a verify context with no container is enough.
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), nullptr, kAes.c_str(), PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  const struct {
    ALG_ID algorithm;
    const char* digest;
    DWORD size;
  } cases[] = {{CALG_MD5, "md5", 16},
               {CALG_SHA1, "sha1", 20},
               {CALG_SHA_256, "sha256", 32},
               {CALG_SHA_384, "sha384", 48},
               {CALG_SHA_512, "sha512", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(provider.get(), c.algorithm, 0, 0, hash.out()));
    // In two pieces, as a caller feeding a file would.
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()), 100, 0));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()) + 100,
                              static_cast<DWORD>(data.size() - 100), 0));
    // size starts as the four bytes of a DWORD and stays 4 for both DWORD parameters read below.
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(c.size, value);
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(c.algorithm, value);
    // One byte short of the digest size. The call must fail with ERROR_MORE_DATA and report the
    // full size, for example 32 for SHA-256.
    std::vector<uint8_t> digest(c.size - 1);
    size = c.size - 1;
    EXPECT_FALSE(CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // The buffer grows to the size the failed call reported.
    digest.resize(size);
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0));
    // With -r, openssl prints the lowercase hex digest, a space and the file name, so the text up
    // to the first space is the digest.
    const std::string judged = runOk(std::string("openssl dgst -") + c.digest + " -r " + path(files_, "data.bin"));
    std::string lower = hexOf(digest);
    // hexOf's result is lowercased so it compares equal to openssl's lowercase hex.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(lower, judged.substr(0, judged.find(' ')));
    // Reading HP_HASHVAL finishes the hash, and any further data is refused with
    // NTE_BAD_HASH_STATE.
    EXPECT_FALSE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(NTE_BAD_HASH_STATE, GetLastError());
  }
}

TEST_F(CapiCsp, ASetHashValueIsSigned) {
  const auto pki = makeCert(KeyKind::Rsa, CertSpec{});
  pki.writeFiles(files_.path(), "signer");
  putIntoContainer(kAes, u"rsa", AT_SIGNATURE, pki);
  writeFile(files_ / "data.bin", "precomputed");
  // OpenSSL computes the SHA-256 digest outside CryptoAPI, and that digest is then set into the
  // hash object.
  runOk("openssl dgst -sha256 -binary -out " + path(files_, "digest.bin") + " " + path(files_, "data.bin"));
  const std::string digest = readFile(files_ / "digest.bin");
  Provider provider;
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), u"rsa", kAes.c_str(), PROV_RSA_AES, 0));
  Hash hash;
  ASSERT_TRUE(CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, hash.out()));
  // Setting HP_HASHVAL replaces the hash value, so the signature covers this digest without any
  // data being hashed.
  ASSERT_TRUE(CryptSetHashParam(hash.get(), HP_HASHVAL, reinterpret_cast<const BYTE*>(digest.data()), 0));
  DWORD size = 0;
  // The first call passes a null buffer and learns the signature size.
  ASSERT_TRUE(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &size));
  std::vector<uint8_t> signature(size);
  ASSERT_TRUE(CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &size));
  writeBytes(files_ / "sig.bin", reversed(signature));
  // pkeyutl with digest:sha256 takes the input as the digest already computed and checks the
  // PKCS#1 signature over it.
  EXPECT_NE(std::string::npos,
            runOk("openssl pkeyutl -verify -pubin -inkey " + path(files_, "signer.pub.pem") +
                  " -pkeyopt digest:sha256 -in " + path(files_, "digest.bin") + " -sigfile " + path(files_, "sig.bin"))
                .find("Signature Verified Successfully"));
}

TEST_F(CapiCsp, ACertificateLinksToItsContainer) {
  const auto pki = makeCert(KeyKind::Rsa, CertSpec{});
  pki.writeFiles(files_.path(), "signer");
  putIntoContainer(kBase, u"linked", AT_KEYEXCHANGE, pki);
  // The current user's "MY" system store. The certificate added here is linked to its container
  // further below.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(nullptr, store);
  const auto der = derOf(pki.cert.get());
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_USE_EXISTING, &cert));
  HCRYPTPROV provider = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  // The certificate has no key provider property yet, so no private key can be found.
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &provider, &keySpec, &callerFree));
  EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY, GetLastError());

  std::u16string container = u"linked", base = kBase;
  // Links to the base provider's type PROV_RSA_FULL and the exchange key in container "linked".
  CRYPT_KEY_PROV_INFO link{container.data(), base.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  // Without the cache flag the caller releases the handle.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &provider, &keySpec, &callerFree));
  EXPECT_TRUE(callerFree);
  EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), keySpec);
  EXPECT_EQ("Microsoft Base Cryptographic Provider v1.0", ansiParam(provider, PP_NAME, 0));
  EXPECT_TRUE(CryptReleaseContext(provider, 0));

  // With it the handle stays with the context, and SHA-2 is out of the Base CSP's reach.
  HCRYPTPROV cached = 0, again = 0;
  // With CRYPT_ACQUIRE_CACHE_FLAG the handle is kept on the certificate context, and callerFree
  // comes back FALSE.
  ASSERT_TRUE(
      CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &keySpec, &callerFree));
  EXPECT_FALSE(callerFree);
  ASSERT_TRUE(
      CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &again, &keySpec, &callerFree));
  // A second cached acquisition returns the same handle instead of opening a new one.
  EXPECT_EQ(cached, again);
  DWORD error = 0;
  // The base CSP behind the cached handle refuses SHA-256, as TheBaseProviderRefusesSha2 shows.
  EXPECT_TRUE(signWith(cached, CALG_SHA_256, "data", keySpec, &error).empty());
  EXPECT_EQ(NTE_BAD_ALGID, error);

  // Relinked to the AES CSP (type 24), the same container signs SHA-256.
  std::u16string aes = kAes;
  // The same link structure, now pointing to the AES CSP with PROV_RSA_AES.
  link.pwszProvName = aes.data();
  link.dwProvType = PROV_RSA_AES;
  ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  // Setting a new key provider property releases the handle cached for the earlier link.
  EXPECT_EQ(0u, platform_testing::capiOpenHandles().providers);  // the old cached handle went
  ASSERT_TRUE(
      CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &keySpec, &callerFree));
  EXPECT_EQ("Microsoft Enhanced RSA and AES Cryptographic Provider", ansiParam(cached, PP_NAME, 0));
  writeFile(files_ / "data.bin", "data");
  writeBytes(files_ / "sig.bin", reversed(signWith(cached, CALG_SHA_256, "data", keySpec)));
  EXPECT_NE(std::string::npos, runOk("openssl dgst -sha256 -verify " + path(files_, "signer.pub.pem") + " -signature " +
                                     path(files_, "sig.bin") + " " + path(files_, "data.bin"))
                                   .find("Verified OK"));

  // The only open provider handle is the one now cached on the context.
  EXPECT_EQ(1u, platform_testing::capiOpenHandles().providers);
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  EXPECT_TRUE(CertCloseStore(store, 0));
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());  // the cached handle went with the context
}

// A container whose key file held another key than its certificate's handed that key out,
// and it signed what the certificate does not verify. The key is compared with the
// certificate's at every acquisition, a cached handle's too.
TEST_F(CapiCsp, ACertificateGetsNoKeyButItsOwn) {
  const auto first = makeCert(KeyKind::Rsa, CertSpec{});
  const auto second = makeCert(KeyKind::Rsa, CertSpec{});
  putIntoContainer(kAes, u"first", AT_KEYEXCHANGE, first);
  putIntoContainer(kAes, u"second", AT_KEYEXCHANGE, second);
  // A context built from the first certificate's DER, kept in a CertPtr, which frees it at the end
  // of the test.
  const CertPtr cert = contextOf(derOf(first.cert.get()));
  linkToAesContainer(cert.get(), u"first");
  HCRYPTPROV cached = 0, again = 0, own = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  // Caches a handle while the container still holds the matching key. The loop below shows the
  // cached handle is checked again as well.
  ASSERT_TRUE(
      CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &keySpec, &callerFree));

  // The first container now holds the second certificate's key, so it no longer matches the linked
  // certificate.
  swapFirstAndSecondKeyFiles();
  const struct {
    const char* why;
    DWORD flags;
  } kCalls[] = {
      {"the cached handle", CRYPT_ACQUIRE_CACHE_FLAG},
      {"a handle of the caller's", 0},
      {"with the compare flag", CRYPT_ACQUIRE_COMPARE_KEY_FLAG},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.why);
    // All three ways of acquiring compare the key file's public key with the certificate's and
    // fail with NTE_BAD_PUBLIC_KEY.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert.get(), c.flags, nullptr, &again, &keySpec, &callerFree));
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY, GetLastError());
    // again started at 0 and must still be 0, so a failed acquisition hands out no handle.
    EXPECT_EQ(0u, again);
  }
  EXPECT_EQ(1u, platform_testing::capiOpenHandles().providers);  // the cached one, released with its context

  // Relinked to the container that holds its key now, the certificate gets that key.
  linkToAesContainer(cert.get(), u"second");
  // No cache flag, so the caller owns this handle and releases it at the end.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &own, &keySpec,
                                                &callerFree));
  EXPECT_TRUE(callerFree);
  // The handle signs with the key that now matches the certificate: 256 bytes, as for every
  // 2048-bit key here.
  EXPECT_EQ(256u, signWith(own, CALG_SHA_256, "data", keySpec).size());
  EXPECT_TRUE(CryptReleaseContext(own, 0));
}

// A handle that a certificate acquired signs with the key that was compared with that
// certificate, read once: a key file swapped between the acquisition and the signature does
// not sign in its place. (A handle of CryptAcquireContextW follows the file: see
// ASignatureFollowsTheKeyFileAsItChanges.)
TEST_F(CapiCsp, ACertificatesHandleSignsWithTheKeyComparedWithIt) {
  const auto first = makeCert(KeyKind::Rsa, CertSpec{});
  const auto second = makeCert(KeyKind::Rsa, CertSpec{});
  first.writeFiles(files_.path(), "first");
  putIntoContainer(kAes, u"first", AT_KEYEXCHANGE, first);
  putIntoContainer(kAes, u"second", AT_KEYEXCHANGE, second);
  const CertPtr cert = contextOf(derOf(first.cert.get()));
  linkToAesContainer(cert.get(), u"first");
  const std::string data = "signed after the key file was swapped";
  writeFile(files_ / "data.bin", data);
  const struct {
    const char* why;
    DWORD flags;
  } kHandles[] = {
      {"the cached handle", CRYPT_ACQUIRE_CACHE_FLAG},
      {"a handle of the caller's", 0},
  };
  for (const auto& h : kHandles) {
    SCOPED_TRACE(h.why);
    HCRYPTPROV handle = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    // Acquiring compares the key with the certificate and keeps it in the handle. The swap that
    // follows must not reach that handle.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert.get(), h.flags, nullptr, &handle, &keySpec, &callerFree));
    // The swap happens between acquiring and signing. It is undone after signing, so the next
    // handle starts from the original layout.
    swapFirstAndSecondKeyFiles();
    // If the swapped file were read, this signature would verify with the second key, not the
    // first.
    writeBytes(files_ / "sig.bin", reversed(signWith(handle, CALG_SHA_256, data, keySpec)));
    swapFirstAndSecondKeyFiles();
    // stderr is merged into the output and the shell's exit status is forced to zero, so the
    // expectation judges the verdict from the text.
    EXPECT_NE(std::string::npos, runOk("openssl dgst -sha256 -verify " + path(files_, "first.pub.pem") +
                                       " -signature " + path(files_, "sig.bin") + " " + path(files_, "data.bin") +
                                       " 2>&1 || true")
                                     .find("Verified OK"));
    // Only a handle owned by the caller is released. The cached one stays with the certificate
    // context.
    if (callerFree) EXPECT_TRUE(CryptReleaseContext(handle, 0));
  }
}

// A container key's public half in CryptoAPI's layout, as the certificate made by OpenSSL for
// that key carries it; compared by its bits.
TEST_F(CapiCsp, PublicKeyInfoOfAContainerKey) {
  const auto rsa = makeCert(KeyKind::Rsa, CertSpec{});
  const auto sm2 = makeCert(KeyKind::Sm2, CertSpec{});
  putIntoContainer(kAes, u"rsa", AT_SIGNATURE, rsa);
  putIntoContainer(kSm2, u"sm2", AT_KEYEXCHANGE, sm2);
  const struct {
    const char* why;
    // The provider, both PkiCert fields and the container string refer to objects that live for
    // the whole test.
    const std::u16string& provider;
    const char16_t* container;
    DWORD keySpec;
    const PkiCert& pki;
    // A certificate for a different key, whose public key info must not compare equal.
    const PkiCert& other;
  } kKeys[] = {
      {"RSA", kAes, u"rsa", AT_SIGNATURE, rsa, sm2},
      {"SM2", kSm2, u"sm2", AT_KEYEXCHANGE, sm2, rsa},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.why);
    Provider provider;
    // The AES CSP is registered with PROV_RSA_AES and the SM2 CSP with PROV_RSA_FULL. Asking for
    // the wrong type fails, as AcquireContext shows.
    ASSERT_TRUE(CryptAcquireContextW(provider.out(), k.container, k.provider.c_str(),
                                     k.provider == kAes ? PROV_RSA_AES : PROV_RSA_FULL, 0));
    DWORD size = 0;
    // The first call passes a null buffer and learns the size. That size covers the
    // CERT_PUBLIC_KEY_INFO structure and the data its pointers refer to.
    ASSERT_TRUE(CryptExportPublicKeyInfo(provider.get(), k.keySpec, X509_ASN_ENCODING, nullptr, &size));
    // Counted in ULONG_PTR units so the structure, which holds pointers, is suitably aligned. The
    // + 1 rounds any remainder up.
    std::vector<ULONG_PTR> buffer(size / sizeof(ULONG_PTR) + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    // One byte short of the reported size, so the call must fail with ERROR_MORE_DATA.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptExportPublicKeyInfo(provider.get(), k.keySpec, X509_ASN_ENCODING, info, &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_TRUE(CryptExportPublicKeyInfo(provider.get(), k.keySpec, X509_ASN_ENCODING, info, &size));

    const CertPtr cert = contextOf(derOf(k.pki.cert.get()));
    const CERT_PUBLIC_KEY_INFO& carried = cert->pCertInfo->SubjectPublicKeyInfo;
    EXPECT_STREQ(carried.Algorithm.pszObjId, info->Algorithm.pszObjId);
    const auto bytes = [](const auto& blob) { return std::vector<uint8_t>(blob.pbData, blob.pbData + blob.cbData); };
    EXPECT_EQ(bytes(carried.Algorithm.Parameters), bytes(info->Algorithm.Parameters));
    EXPECT_EQ(bytes(carried.PublicKey), bytes(info->PublicKey));
    // The key's bit string is expected to have no unused bits.
    EXPECT_EQ(0u, info->PublicKey.cUnusedBits);
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, info));
    const CertPtr other = contextOf(derOf(k.other.cert.get()));
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &other->pCertInfo->SubjectPublicKeyInfo, info));

    // Each container holds only one of the two key kinds. The other one must report NTE_NO_KEY.
    const DWORD missing = k.keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    EXPECT_FALSE(CryptExportPublicKeyInfo(provider.get(), missing, X509_ASN_ENCODING, nullptr, &size));
    EXPECT_EQ(NTE_NO_KEY, GetLastError());
    // An encoding type of 0 is rejected with E_INVALIDARG before any key is looked up.
    EXPECT_FALSE(CryptExportPublicKeyInfo(provider.get(), k.keySpec, 0, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
  }
  // A null provider handle is refused with NTE_BAD_UID even when the size pointer is null.
  EXPECT_FALSE(CryptExportPublicKeyInfo(0, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, nullptr));
  EXPECT_EQ(NTE_BAD_UID, GetLastError());
}

TEST_F(CapiCsp, AContainerSearchLeavesNoHandleOpen) {
  // As the library searches a CSP: enumerate, open each container, take its key and
  // certificate, keep the CSP and container names as the certificate's own properties.
  const auto first = makeCert(KeyKind::Sm2, CertSpec{});
  const auto second = makeCert(KeyKind::Sm2, CertSpec{});
  first.writeFiles(files_.path(), "first");
  second.writeFiles(files_.path(), "second");
  putIntoContainer(kSm2, u"first", AT_SIGNATURE, first);
  putIntoContainer(kSm2, u"second", AT_KEYEXCHANGE, second);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::capi::writeKeyContainer(kSm2, u"third", AT_SIGNATURE, pkcs8Of(first.key.get()), {}));

  std::vector<PCCERT_CONTEXT> found;
  {
    Provider csp;
    // Opens the SM2 CSP without a container, only to enumerate.
    ASSERT_TRUE(CryptAcquireContextW(csp.out(), nullptr, kSm2.c_str(), PROV_RSA_FULL, 0));
    std::vector<BYTE> name(2048);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
      // Reset before each call because a successful call overwrites size with the length of the
      // name.
      DWORD size = 2048;
      // Any failure ends the loop. The check after the block expects the reason to be
      // ERROR_NO_MORE_ITEMS.
      if (!CryptGetProvParam(csp.get(), PP_ENUMCONTAINERS, name.data(), &size, flags)) break;
      const std::u16string container = platform::unicode::utf8ToUtf16(reinterpret_cast<const char*>(name.data()));
      // A handle for each container. It is released at the end of each iteration, also through the
      // continue statements.
      Provider opened;
      ASSERT_TRUE(CryptAcquireContextW(opened.out(), container.c_str(), kSm2.c_str(), PROV_RSA_FULL, 0));
      Key key;
      // The signature key is tried first, then the exchange key. A container with neither is
      // skipped.
      if (!CryptGetUserKey(opened.get(), AT_SIGNATURE, key.out()) &&
          !CryptGetUserKey(opened.get(), AT_KEYEXCHANGE, key.out()))
        continue;
      std::vector<BYTE> der(8192);
      size = 8192;
      // A key with no certificate, as in "third", is skipped without creating a context.
      if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, der.data(), &size, 0)) continue;
      PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
      ASSERT_NE(nullptr, cert);
      std::string cspName = utf8(kSm2), containerName(reinterpret_cast<const char*>(name.data()));
      // Both property values include the terminating NUL (size + 1), so reading them back gives C
      // strings.
      CRYPT_DATA_BLOB cspBlob{static_cast<DWORD>(cspName.size() + 1), reinterpret_cast<BYTE*>(cspName.data())};
      CRYPT_DATA_BLOB containerBlob{static_cast<DWORD>(containerName.size() + 1),
                                    reinterpret_cast<BYTE*>(containerName.data())};
      // Properties 0x8000 and 0x8001 hold the CSP name and the container name. The loop further
      // below reads 0x8001 back.
      ASSERT_TRUE(CertSetCertificateContextProperty(cert, 0x8000, 0, &cspBlob));
      ASSERT_TRUE(CertSetCertificateContextProperty(cert, 0x8001, 0, &containerBlob));
      found.push_back(cert);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
  }
  // Containers are listed in name order, so found[0] comes from "first" and found[1] from
  // "second". The files and specs arrays follow that order.
  ASSERT_EQ(2u, found.size());  // "third" has no certificate

  // Each certificate signs through the container its properties name.
  const char* files[] = {"first", "second"};
  // "first" holds a signature key and "second" an exchange key, as written at the top of the test.
  const DWORD specs[] = {AT_SIGNATURE, AT_KEYEXCHANGE};
  writeFile(files_ / "data.bin", "search");
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(files[i]);
    std::vector<char> container(256);
    DWORD size = 256;
    // The container name comes back from the certificate's own property, including its NUL.
    ASSERT_TRUE(CertGetCertificateContextProperty(found[i], 0x8001, container.data(), &size));
    Provider provider;
    ASSERT_TRUE(CryptAcquireContextW(provider.out(), platform::unicode::utf8ToUtf16(container.data()).c_str(),
                                     kSm2.c_str(), PROV_RSA_FULL, 0));
    // The SM2 signature halves are turned into big-endian DER for openssl.
    writeBytes(files_ / "sig.der", sm2Der(signWith(provider.get(), CALG_SM3, "search", specs[i])));
    EXPECT_NE(std::string::npos,
              runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
                    path(files_, (std::string(files[i]) + ".pub.pem").c_str()) + " -sigfile " +
                    path(files_, "sig.der") + " -in " + path(files_, "data.bin"))
                  .find("Signature Verified Successfully"));
  }
  // Only the two certificate contexts are still open. Every provider and key handle the search
  // opened has been released.
  auto open = platform_testing::capiOpenHandles();
  EXPECT_EQ(2u, open.certificates);
  EXPECT_EQ(0u, open.providers + open.keys + open.hashes + open.stores);
  // The contexts were created by the test, so it frees them before checking that nothing remains
  // open.
  for (PCCERT_CONTEXT cert : found) CertFreeCertificateContext(cert);
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

// A program calls without end: no call is kept until a test starts the log.
TEST_F(CapiCsp, CallsAreLoggedOnlyOnceATestStartsTheLog) {
  DWORD type = 0, size = 0;
  // A call made before the log is started must leave no record.
  ASSERT_TRUE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));
  EXPECT_FALSE(platform_testing::capiCallLogStarted());
  EXPECT_TRUE(platform_testing::capiCallLog().empty());
  platform_testing::startCapiCallLog();
  ASSERT_TRUE(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &size));
  // After the log is started, the same call is recorded exactly once.
  EXPECT_EQ(1u, platform_testing::capiCallsOf("CryptEnumProvidersW").size());
}

TEST_F(CapiCsp, InjectedFaultsShowInTheCallLog) {
  putIntoContainer(kSm2, u"a", AT_SIGNATURE, makeCert(KeyKind::Sm2, CertSpec{}));
  putIntoContainer(kSm2, u"b", AT_SIGNATURE, makeCert(KeyKind::Sm2, CertSpec{}));
  Provider provider;
  // A handle without a container, used only to enumerate the SM2 CSP's containers.
  ASSERT_TRUE(CryptAcquireContextW(provider.out(), nullptr, kSm2.c_str(), PROV_RSA_FULL, 0));
  // The log starts after the acquisition, so only the two CryptGetProvParam calls below are
  // recorded.
  platform_testing::startCapiCallLog();
  {
    // The enumeration breaks off after its first name with a reason other than its end.
    platform_testing::CapiFault fault("CryptGetProvParam", NTE_FAIL, 1, 1);
    DWORD error = 0;
    // "a" sorts before "b", so CRYPT_FIRST returns "a". error stays 0 because ansiParam writes it
    // only on failure.
    EXPECT_EQ("a", ansiParam(provider.get(), PP_ENUMCONTAINERS, CRYPT_FIRST, &error));
    EXPECT_EQ("", ansiParam(provider.get(), PP_ENUMCONTAINERS, CRYPT_NEXT, &error));
    EXPECT_EQ(NTE_FAIL, error);
  }
  const auto log = platform_testing::capiCallLog();
  // Two entries, one for each CryptGetProvParam call. The second entry is the failed one.
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("CryptGetProvParam", log[1].function);
  EXPECT_TRUE(log[1].failed);
  EXPECT_EQ(NTE_FAIL, log[1].error);

  {
    // Makes CryptSignHashW fail with NTE_BAD_KEY. As the second signWith shows, it fails only
    // once.
    platform_testing::CapiFault fault("CryptSignHashW", NTE_BAD_KEY);
    Provider opened;
    ASSERT_TRUE(CryptAcquireContextW(opened.out(), u"a", kSm2.c_str(), PROV_RSA_FULL, 0));
    DWORD error = 0;
    EXPECT_TRUE(signWith(opened.get(), CALG_SM3, "x", AT_SIGNATURE, &error).empty());
    EXPECT_EQ(NTE_BAD_KEY, error);
    // The fault is used up, so the same signature now succeeds with 64 bytes.
    EXPECT_EQ(64u, signWith(opened.get(), CALG_SM3, "x", AT_SIGNATURE).size());  // the fault was used up
  }
}
