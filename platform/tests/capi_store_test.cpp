// System certificate stores of the CryptoAPI stand-in over the registry stand-in.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "platform/registry.h"
#include "platform_testing/capi.h"

using namespace capi_test;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PlatformRoot;
using testing_support::runOk;
using testing_support::TempDir;

namespace {

// Picks the location flag from the hive: HKEY_LOCAL_MACHINE gives the local-machine location and
// any other root gives current user. extraFlags are ORed in, such as
// CERT_STORE_OPEN_EXISTING_FLAG. A failed CertOpenStore yields an empty StorePtr, so callers can
// test the result as a bool.
StorePtr openStore(HKEY root, const char16_t* name, DWORD extraFlags = 0) {
  const DWORD location = root == HKEY_LOCAL_MACHINE ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  return StorePtr(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | extraFlags, name));
}

// Both encoding flags are passed. CERT_STORE_ADD_USE_EXISTING makes a second add of the same
// certificate succeed while keeping the entry already stored. When out is given, the caller gets a
// context it must free; the tests wrap it in CertPtr.
bool add(void* store, const std::vector<uint8_t>& der, PCCERT_CONTEXT* out = nullptr) {
  return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, out) == TRUE;
}

// Copies each certificate's encoded bytes in enumeration order. Handing the previous context back
// advances the walk, and the final null return also frees that last context, so the loop leaks
// nothing.
std::vector<std::vector<uint8_t>> contents(void* store) {
  std::vector<std::vector<uint8_t>> out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c))
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return out;
}

// Reads the 20-byte SHA-1 hash property and renders it as hex. The tests compare the result with
// openssl's colon-stripped fingerprint and with sorted key names, so they expect the same digit
// case the registry key uses.
std::string thumbprint(PCCERT_CONTEXT cert) {
  std::vector<uint8_t> digest(20);
  DWORD size = 20;
  EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest.data(), &size));
  return hexOf(digest);
}

// The "Blob" of a store entry, read straight from the registry.
bool registryBlob(HKEY root, const std::u16string& path, std::vector<uint8_t>& blob, REGSAM view = KEY_WOW64_64KEY) {
  HKEY key;
  // A missing key returns false, which is how the tests show that an entry was deleted or lives in
  // the other hive. view selects the 64-bit or 32-bit registry view and defaults to 64-bit.
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and learns only the size. A value that is not REG_BINARY
  // makes the result false.
  bool ok = RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY;
  blob.assign(size, 0);
  // Short-circuiting skips the real read when the size query failed, leaving blob sized to
  // whatever size held.
  ok = ok && RegQueryValueExW(key, u"Blob", nullptr, &type, blob.data(), &size) == ERROR_SUCCESS;
  // Closed on every path after a successful open, so the registry handle count can return to zero.
  RegCloseKey(key);
  return ok;
}

// RegCreateKeyExW also opens an existing key, so this can add values beside ones already there.
// The ASSERTs inside this void helper only return from the helper; the calling test keeps running.
void setBinary(HKEY root, const std::u16string& path, const char16_t* name, const std::vector<uint8_t>& data) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())));
  RegCloseKey(key);
}

// Registry path of the current user's MY entries. Each entry's key name is appended after the
// trailing backslash.
const std::u16string kMy = u"SOFTWARE\\Microsoft\\SystemCertificates\\MY\\Certificates\\";

}  // namespace

TEST(CapiStores, CertificatesLiveInTheRegistryUnderTheirThumbprint) {
  PlatformRoot root;
  TempDir dir;
  const auto pki = makeCert(KeyKind::Rsa, CertSpec{});
  pki.writeFiles(dir.path(), "c");
  const auto der = derOf(pki.cert.get());
  {
    StorePtr store = openStore(HKEY_CURRENT_USER, u"MY");
    ASSERT_TRUE(store);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(add(store.get(), der, &added));
    // A context returned by the add points back at the store it was added to.
    EXPECT_EQ(store.get(), added->hCertStore);
    CertPtr owned(added);
  }
  // openssl prints "sha1 Fingerprint=AB:CD:...".
  std::string fingerprint = runOk("openssl x509 -noout -fingerprint -sha1 -in " + (dir / "c.pem").string());
  // Keeps the text after '='; the next step drops colons and the newline, so "AB:CD\n" becomes
  // "ABCD".
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.erase(
      std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
      fingerprint.end());
  std::vector<uint8_t> blob;
  ASSERT_TRUE(registryBlob(HKEY_CURRENT_USER, kMy + platform::unicode::utf8ToUtf16(fingerprint), blob));
  EXPECT_EQ(der, blob);
  // The registry's key is upper-case; a lower-case look-up finds it as well.
  std::string lower = fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_TRUE(registryBlob(HKEY_CURRENT_USER, kMy + platform::unicode::utf8ToUtf16(lower), blob));

  // The name "My" in mixed case reaches the same store the add wrote to "MY".
  HCERTSTORE opened = CertOpenSystemStoreW(0, u"My");
  ASSERT_NE(nullptr, opened);
  PCCERT_CONTEXT found = CertEnumCertificatesInStore(opened, nullptr);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(fingerprint, thumbprint(found));
  EXPECT_EQ(der, std::vector<uint8_t>(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded));
  // The end of enumeration also sets CRYPT_E_NOT_FOUND, which the next line checks.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(opened, found));  // frees found
  EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
  EXPECT_TRUE(CertCloseStore(opened, 0));
  // Every CryptoAPI and registry handle the test opened must be released by now.
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

TEST(CapiStores, EnumerationAddingTwiceAndDeleting) {
  PlatformRoot root;
  std::vector<std::vector<uint8_t>> certs;
  // Three fresh certificates, each with its own key, so the three thumbprints differ.
  for (int i = 0; i < 3; ++i) certs.push_back(derOf(makeCert(KeyKind::Sm2, CertSpec{}).cert.get()));
  StorePtr store = openStore(HKEY_CURRENT_USER, u"LUMBANK");
  ASSERT_TRUE(store);
  for (const auto& der : certs) ASSERT_TRUE(add(store.get(), der));
  // The repeated add succeeds without creating a second entry, so contents still has three.
  ASSERT_TRUE(add(store.get(), certs[1]));  // kept as it is
  // The handle that did the adds keeps insertion order.
  EXPECT_EQ(certs, contents(store.get()));  // in the order added until the store is read anew

  // Opened again, the store lists its certificates in thumbprint order, as the registry does.
  StorePtr reopened(CertOpenSystemStoreW(0, u"LUMBANK"));
  ASSERT_TRUE(reopened);
  // Pairs sort by thumbprint first. Thumbprints are hex strings of equal length, so string order
  // is the registry key order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> byThumbprint;
  for (const auto& der : certs) {
    // A standalone context exists only to read the hash.
    const CertPtr c = contextOf(der);
    byThumbprint.emplace_back(thumbprint(c.get()), der);
  }
  std::sort(byThumbprint.begin(), byThumbprint.end());
  std::vector<std::vector<uint8_t>> expected;
  for (const auto& [t, der] : byThumbprint) expected.push_back(der);
  EXPECT_EQ(expected, contents(reopened.get()));

  // A deleted certificate leaves the registry; a duplicate taken before stays usable.
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(reopened.get(), nullptr);
  ASSERT_NE(nullptr, first);
  // This extra reference is taken before the delete and is the one used afterwards.
  const CertPtr kept(CertDuplicateCertificateContext(first));
  const std::string gone = thumbprint(first);
  // first is not used after this call; everything later goes through kept.
  EXPECT_TRUE(CertDeleteCertificateFromStore(first));
  std::vector<uint8_t> blob;
  EXPECT_FALSE(registryBlob(
      HKEY_CURRENT_USER,
      u"SOFTWARE\\Microsoft\\SystemCertificates\\LUMBANK\\Certificates\\" + platform::unicode::utf8ToUtf16(gone),
      blob));
  // The open handle reflects the delete at once: two remain.
  EXPECT_EQ(2u, contents(reopened.get()).size());
  EXPECT_EQ(gone, thumbprint(kept.get()));
  // A fresh duplicate is handed in so kept itself is not passed to the delete. A second delete of
  // the same certificate fails with E_INVALIDARG.
  EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(kept.get())));  // already deleted
  EXPECT_EQ(E_INVALIDARG, GetLastError());
}

TEST(CapiStores, OnlyExistingStoresOpenBySystemName) {
  PlatformRoot root;
  // Cleared so the error checked next comes from this call alone.
  SetLastError(0);
  EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, u"LUMBANK"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, openStore(HKEY_CURRENT_USER, u"LUMBANK", CERT_STORE_OPEN_EXISTING_FLAG).get());
  // A name containing a backslash would span two keys, so it is rejected with E_INVALIDARG.
  EXPECT_EQ(nullptr, openStore(HKEY_CURRENT_USER, u"A\\B").get());  // a store name is one key
  EXPECT_EQ(E_INVALIDARG, GetLastError());

  StorePtr my(CertOpenSystemStoreW(0, u"MY"));  // always there, even empty
  ASSERT_TRUE(my);
  EXPECT_TRUE(contents(my.get()).empty());
  // Without CERT_STORE_OPEN_EXISTING_FLAG the open creates the store, and CertOpenSystemStoreW
  // finds it afterwards.
  EXPECT_TRUE(openStore(HKEY_CURRENT_USER, u"LUMBANK"));  // created
  EXPECT_TRUE(StorePtr(CertOpenSystemStoreW(0, u"LUMBANK")));
}

TEST(CapiStores, LocalMachineRootIsSeenByTheRegistryCheckInThe64BitView) {
  PlatformRoot root;
  const auto der = derOf(makeCert(KeyKind::Rsa,
                                  [] {
                                    CertSpec s;
                                    s.isCa = true;
                                    s.keyUsage = "critical,keyCertSign,cRLSign";
                                    return s;
                                  }())
                             .cert.get());
  std::string name;
  {
    // The lower-case name "root" is used here, yet the entry is looked up below under the
    // upper-case ROOT key.
    StorePtr store = openStore(HKEY_LOCAL_MACHINE, u"root");
    ASSERT_TRUE(store);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(add(store.get(), der, &added));
    const CertPtr owned(added);
    name = thumbprint(added);
  }
  // Lower-casing the thumbprint checks that key look-up ignores case.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  const std::u16string path =
      u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + platform::unicode::utf8ToUtf16(name);
  std::vector<uint8_t> blob;
  // The machine store is found in both the 64-bit and the 32-bit view. The blob compared next
  // comes from the 32-bit read.
  EXPECT_TRUE(registryBlob(HKEY_LOCAL_MACHINE, path, blob, KEY_WOW64_64KEY));
  EXPECT_TRUE(registryBlob(HKEY_LOCAL_MACHINE, path, blob, KEY_WOW64_32KEY));
  EXPECT_EQ(der, blob);
  // The same path under the current user does not exist.
  EXPECT_FALSE(registryBlob(HKEY_CURRENT_USER, path, blob));  // not the user's root store
}

TEST(CapiStores, PropertiesOfAStoreCertificatePersist) {
  PlatformRoot root;
  const auto der = derOf(makeCert(KeyKind::Rsa, CertSpec{}).cert.get());
  // Non-const strings, because CRYPT_KEY_PROV_INFO holds non-const character pointers into them.
  std::u16string container = u"{C0FFEE}", provider = platform::capi::kBaseProvider;
  {
    StorePtr store = openStore(HKEY_CURRENT_USER, u"MY");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(add(store.get(), der, &added));
    const CertPtr owned(added);
    // Container, provider and provider type, then zero flags, no provider parameters, and the key
    // spec.
    CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  }
  StorePtr store(CertOpenSystemStoreW(0, u"MY"));
  const CertPtr cert(CertEnumCertificatesInStore(store.get(), nullptr));
  ASSERT_TRUE(cert);
  DWORD size = 0;
  // Two-call pattern: the null buffer only returns the size. The strings read through info below
  // are valid only while buffer lives.
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<uint8_t> buffer(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(container, std::u16string(info->pwszContainerName));
  EXPECT_EQ(provider, std::u16string(info->pwszProvName));
  EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), info->dwProvType);
  EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), info->dwKeySpec);

  // Removing the property removes it from the store too.
  ASSERT_TRUE(CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  StorePtr again(CertOpenSystemStoreW(0, u"MY"));
  const CertPtr same(CertEnumCertificatesInStore(again.get(), nullptr));
  // A fresh open proves the removal reached the registry.
  EXPECT_FALSE(CertGetCertificateContextProperty(same.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
}

TEST(CapiStores, HostileRegistryEntriesArePassedOver) {
  PlatformRoot root;
  const auto good = derOf(makeCert(KeyKind::Sm2, CertSpec{}).cert.get());
  // One byte short, so it does not parse and is skipped.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  setBinary(HKEY_CURRENT_USER, kMy + u"00", u"Blob", truncated);
  // An empty Blob is skipped.
  setBinary(HKEY_CURRENT_USER, kMy + u"01", u"Blob", {});
  // No Blob value at all, only one under another name, so it is skipped.
  setBinary(HKEY_CURRENT_USER, kMy + u"02", u"Other", good);
  setBinary(HKEY_CURRENT_USER, kMy + u"03", u"Blob", good);
  // Properties whose record runs past the end are left out; the certificate stays.
  setBinary(HKEY_CURRENT_USER, kMy + u"03", u"Properties", {0, 0, 0, 2, 0, 0, 0xFF, 0xFF, 1});
  setBinary(HKEY_CURRENT_USER, kMy + u"04", u"Blob", good);
  setBinary(HKEY_CURRENT_USER, kMy + u"04", u"Properties", {0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1});  // a bad link

  StorePtr store(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_TRUE(store);
  // Entries 00 to 02 are dropped. The same certificate under keys 03 and 04 is listed twice, in
  // key order; reading does not merge duplicates.
  EXPECT_EQ(std::vector<std::vector<uint8_t>>({good, good}), contents(store.get()));
  PCCERT_CONTEXT last = nullptr;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store.get(), c)) {
    DWORD size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, 0x8000, nullptr, &size));
    // Even if a size is reported, the data read must fail: the damaged link is never returned.
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<uint8_t> buffer(size);
      EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    }
    HCRYPTPROV provider = 0;
    // With no usable key link, acquiring the private key fails with CRYPT_E_NO_KEY_PROPERTY.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &provider, nullptr, nullptr));
    EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY, GetLastError());
    last = c;
  }
  // Proves the loop body ran at least once.
  EXPECT_NE(nullptr, last);
  // Enumeration already freed every context, so closing the store leaves nothing open.
  store.reset();
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

TEST(CapiStores, ContextsOutliveTheirStore) {
  PlatformRoot root;
  const auto der = derOf(makeCert(KeyKind::Rsa, CertSpec{}).cert.get());
  // The temporary StorePtr closes at the end of this statement, after the add has reached the
  // registry.
  ASSERT_TRUE(add(openStore(HKEY_CURRENT_USER, u"MY").get(), der));
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(nullptr, cert);
  // Closing succeeds while a context is still held. The counts show the store gone and the
  // certificate alive.
  ASSERT_TRUE(CertCloseStore(store, 0));
  auto open = platform_testing::capiOpenHandles();
  EXPECT_EQ(0u, open.stores);
  EXPECT_EQ(1u, open.certificates);
  EXPECT_EQ(der, std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
  // hCertStore keeps the old handle value; it is only compared here, never used.
  EXPECT_EQ(store, cert->hCertStore);
  // Freeing the last reference leaves no handle open.
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

TEST(CapiStores, InjectedFaultsAndTheCallLog) {
  PlatformRoot root;
  // From here until stopCapiCallLog, each call is recorded with whether it failed and its error.
  platform_testing::startCapiCallLog();
  {
    // A user without administrator rights cannot open the machine's root store for writing.
    platform_testing::CapiFault denied("CertOpenStore", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(openStore(HKEY_LOCAL_MACHINE, u"root"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(openStore(HKEY_LOCAL_MACHINE, u"root"));  // only the next call failed
  }
  const auto calls = platform_testing::capiCallsOf("CertOpenStore");
  // Only the two opens inside the block have been logged so far.
  ASSERT_EQ(2u, calls.size());
  EXPECT_TRUE(calls[0].failed);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), calls[0].error);
  EXPECT_FALSE(calls[1].failed);
  {
    // The third add fails; the ones before stay.
    platform_testing::CapiFault full("CertAddEncodedCertificateToStore", ERROR_ACCESS_DENIED, 1, 2);
    StorePtr store = openStore(HKEY_LOCAL_MACHINE, u"root");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(i < 2, add(store.get(), derOf(makeCert(KeyKind::Sm2, CertSpec{}).cert.get())));
  }
  // Nothing reached the user's MY store.
  EXPECT_TRUE(contents(StorePtr(CertOpenSystemStoreW(0, u"MY")).get()).empty());
  // The two successful adds persisted; the failed third is absent.
  EXPECT_EQ(2u, contents(openStore(HKEY_LOCAL_MACHINE, u"root").get()).size());
  platform_testing::stopCapiCallLog();
}

// Opening a store again reads what the registry holds now, however it was changed since
// the last open: through the registry's own calls, in another store or by another writer.
TEST(CapiStores, AnOpenSeesEveryChangeSinceTheLastOpen) {
  PlatformRoot root;
  const auto first = derOf(makeCert(KeyKind::Rsa, CertSpec{}).cert.get());
  const auto second = derOf(makeCert(KeyKind::Sm2, CertSpec{}).cert.get());
  const std::u16string kCa = u"SOFTWARE\\Microsoft\\SystemCertificates\\CA\\Certificates\\";
  using Contents = std::vector<std::vector<uint8_t>>;
  // Cases run in order, each on top of the ones before, so each expected list depends on every
  // earlier change.
  struct Case {
    const char* why;
    std::function<void()> change;
    Contents my;  // what MY holds afterwards
  };
  // A1 and B2 are not real thumbprints, yet the store lists entries by key name. So after B2 is
  // added, the A1 entry comes first: {second, first}.
  const Case cases[] = {
      {"an entry written straight into the registry", [&] { setBinary(HKEY_CURRENT_USER, kMy + u"A1", u"Blob", first); },
       {first}},
      {"the entry's certificate replaced", [&] { setBinary(HKEY_CURRENT_USER, kMy + u"A1", u"Blob", second); },
       {second}},
      {"a second entry", [&] { setBinary(HKEY_CURRENT_USER, kMy + u"B2", u"Blob", first); }, {second, first}},
      {"another store of the same hive changed", [&] { setBinary(HKEY_CURRENT_USER, kCa + u"C3", u"Blob", first); },
       {second, first}},
      {"an entry deleted through the registry",
       [&] { ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, (kMy + u"A1").c_str())); }, {first}},
      {"the hive file put back as it was before, as another process would write it",
       [&] {
         // The hive file under the platform root's registry directory.
         const auto file = root.path() / "registry" / "HKEY_CURRENT_USER.reg";
         const std::string text = testing_support::readFile(file);
         // Written after the snapshot, so the snapshot lacks D4 and still holds only B2.
         setBinary(HKEY_CURRENT_USER, kMy + u"D4", u"Blob", second);
         const auto replacement = file.string() + ".other";
         testing_support::writeFile(replacement, text);
         // The rename swaps in a whole new file, as another writer would, instead of editing the
         // file in place. The next open then shows D4 gone.
         std::filesystem::rename(replacement, file);
       },
       {first}},
  };
  // MY starts empty, and this open is the baseline the changes are measured against.
  ASSERT_EQ(Contents{}, contents(openStore(HKEY_CURRENT_USER, u"MY").get()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.change();
    // Each open is a fresh handle, so its listing comes from the registry as it stands at that
    // moment.
    EXPECT_EQ(c.my, contents(openStore(HKEY_CURRENT_USER, u"MY").get()));
  }
  // The CA store holds the entry written under C3 in the fourth case.
  EXPECT_EQ(Contents{first}, contents(openStore(HKEY_CURRENT_USER, u"CA").get()));
}
