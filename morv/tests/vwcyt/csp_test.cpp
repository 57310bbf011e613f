// SM2 signature byte order, CSP digests judged by openssl dgst, the provider list and the
// provider types of CSP names.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vwcyt_csp.h"
#include "support/vwcyt_fixture.h"

using namespace vwcyt_test;
using platform_testing::CapiFault;
using testing_support::DiagnosticsRecorder;
using testing_support::runOk;

namespace {

// A 64-byte signature is two 32-byte halves, and each half is reversed in place: byte 0 ends up
// holding 31 and byte 32 holds 63. The call returns the length it was given.
TEST(VwcytSm2ByteOrder, HalvesAreReversedInPlace) {
  std::vector<unsigned char> sig(64);
  for (int i = 0; i < 64; ++i) sig[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(64, vwcyt_sm2sig_toBigEndian(sig.data(), 64));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(31 - i, sig[i]);
    EXPECT_EQ(63 - i, sig[32 + i]);
  }
}

// Any length other than 64 is returned as given and leaves every byte of the buffer as it was, 0
// included.
TEST(VwcytSm2ByteOrder, OtherLengthsAreLeftAlone) {
  for (int len : {0, 63, 65, 128}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> sig(128);
    for (int i = 0; i < 128; ++i) sig[i] = static_cast<unsigned char>(i);
    const auto before = sig;
    EXPECT_EQ(len, vwcyt_sm2sig_toBigEndian(sig.data(), len));
    EXPECT_EQ(before, sig);
  }
}

class VwcytDigest : public CapiTest {};

TEST_F(VwcytDigest, EqualsOpensslForEachId) {
  struct Case {
    int alg;
    const char* opensslName;
  };
  // Id 104 is SHA-512 and 105 is SHA-384, not the other way round.
  const Case cases[] = {{101, "md5"}, {102, "sha1"}, {103, "sha256"}, {104, "sha512"}, {105, "sha384"}};
  const std::string data = "the quick brown fox\n\x01\x02";
  const auto file = root_ / "data.bin";
  testing_support::writeFile(file, data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opensslName);
    unsigned char out[1024] = {};
    const int n = vwcyt_digest(reinterpret_cast<const unsigned char*>(data.data()), c.alg,
                               static_cast<int>(data.size()), out, 1024);
    ASSERT_GT(n, 0);
    // With -r, openssl prints the hex digest, a space and the file name, so the part before the
    // space is compared with the lowercased output.
    const std::string judged = runOk(std::string("openssl dgst -") + c.opensslName + " -r " + file.string());
    EXPECT_EQ(judged.substr(0, judged.find(' ')), lower(hexOf(out, n)));
  }
}

TEST_F(VwcytDigest, LengthBelowOneHashesTheText) {
  const char* text = "abc";
  unsigned char whole[1024], counted[1024];
  // A length of 0 hashes "abc" up to its terminator, giving the same 32 bytes as an explicit
  // length of 3.
  const int n = vwcyt_digest(reinterpret_cast<const unsigned char*>(text), 103, 0, whole, 1024);
  ASSERT_EQ(32, n);
  ASSERT_EQ(32, vwcyt_digest(reinterpret_cast<const unsigned char*>(text), 103, 3, counted, 1024));
  EXPECT_EQ(hexOf(whole, n), hexOf(counted, n));
  // Without an output only the length comes back.
  EXPECT_EQ(64, vwcyt_digest(reinterpret_cast<const unsigned char*>(text), 104, -1, nullptr, 1024));
}

// The caller's output size bounds the copy; nothing is written when the digest does not fit.
TEST_F(VwcytDigest, OutputSizeBelowTheDigestIsRefused) {
  struct Case {
    const char* why;
    int alg;
    int outSize;
    int expected;
  };
  const Case cases[] = {
      {"16 bytes for SHA-1's 20", 102, 16, -10003},
      {"size 0", 102, 0, -10003},
      {"exactly SHA-1's 20", 102, 20, 20},
      {"MD5 fits 16", 101, 16, 16},
      {"63 bytes for SHA-512's 64", 104, 63, -10003},
  };
  const unsigned char data[] = "abc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    unsigned char out[64];
    std::fill(std::begin(out), std::end(out), 0xA5);
    EXPECT_EQ(c.expected, vwcyt_digest(data, c.alg, 3, out, c.outSize));
    // The buffer is filled with 0xA5 first, so any write on a refused call would change out[0].
    if (c.expected < 0) EXPECT_EQ(0xA5, out[0]) << "nothing written";
  }
}

// A digest needs no key container: none may be opened or created for it.
TEST_F(VwcytDigest, OpensAndCreatesNoKeyContainer) {
  const unsigned char data[] = "x";
  unsigned char out[1024];
  ASSERT_EQ(16, vwcyt_digest(data, 101, 1, out, 1024));
  ASSERT_EQ(32, vwcyt_digest(data, 103, 1, out, 1024));
  // The csp folder under the platform root holds the key stores. If it exists, every store folder
  // in it must still be empty after both digests.
  const auto csp = root_.path() / "csp";
  if (std::filesystem::exists(csp))
    for (const auto& store : std::filesystem::directory_iterator(csp))
      EXPECT_TRUE(std::filesystem::is_empty(store.path())) << store.path();
}

// Each row makes one CryptoAPI step fail with NTE_FAIL. Each step has its own code, the output
// stays all zeros, and every handle opened before the failure is closed.
TEST_F(VwcytDigest, FailuresGiveTheirCodes) {
  struct Case {
    const char* why;
    const char* call;
    int alg;
    int expected;
  };
  const Case cases[] = {
      {"no provider", "CryptAcquireContextW", 103, -260042},
      {"hash object refused", "CryptCreateHash", 103, -260003},
      {"hashing fails", "CryptHashData", 101, -260004},
      {"value cannot be read", "CryptGetHashParam", 102, -260005},
  };
  const unsigned char data[] = "abc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CapiFault fault(c.call, NTE_FAIL);
    unsigned char out[1024] = {};
    EXPECT_EQ(c.expected, vwcyt_digest(data, c.alg, 3, out, 1024));
    EXPECT_EQ(std::string(1024, '\0'), std::string(reinterpret_cast<char*>(out), 1024));
    EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
  }
  // The acquire failure is logged as "CryptAcquireContext:" followed by the error as a signed
  // integer. A null output does not change the code returned.
  DiagnosticsRecorder log;
  CapiFault fault("CryptAcquireContextW", NTE_FAIL);
  EXPECT_EQ(-260042, vwcyt_digest(data, 101, 3, nullptr, 1024));
  EXPECT_TRUE(log.contains("CryptAcquireContext:" + std::to_string(static_cast<int>(NTE_FAIL))));
}

TEST_F(VwcytDigest, Sm3IsNotOfferedByTheDefaultProvider) {
  const unsigned char data[] = "abc";
  // Id 110 is refused at hash creation with the code of a CryptCreateHash failure.
  EXPECT_EQ(-260003, vwcyt_digest(data, 110, 3, nullptr, 1024));
}

TEST(VwcytDigestArgs, MissingDataIsRefused) {
  DiagnosticsRecorder log;
  // A null data pointer is refused with -10002 and a diagnostic naming the argument, before any
  // provider is asked.
  EXPECT_EQ(-10002, vwcyt_digest(nullptr, 103, 3, nullptr, 1024));
  EXPECT_TRUE(log.contains("vwcyt_digest arg data is NULL"));
}

class VwcytProviders : public CapiTest {
 protected:
  // The names are copied out of the list, and the list is freed by the caller.
  static std::vector<std::string> namesOf(vcore_strarray* list) {
    std::vector<std::string> names;
    for (int i = 0; i < vcore_array_count(list); ++i) names.emplace_back(vcore_array_get(list, i));
    return names;
  }
};

// The expected list comes straight from CryptEnumProvidersW. The first call reports the name's
// size in bytes, so size / 2 UTF-16 units are allocated, and the name is cut at its first null
// before conversion.
TEST_F(VwcytProviders, ListsTheRegisteredCspsInEnumerationOrder) {
  vcore_strarray* list = nullptr;
  ASSERT_EQ(3, vwcyt_csp_enumProviders(&list));
  const auto names = namesOf(list);
  vcore_strarray_free(list);
  std::vector<std::string> expected;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) break;
    std::u16string name(size / 2, u'\0');
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    name.resize(name.find(u'\0'));
    expected.push_back(platform::unicode::utf16ToUtf8(name));
  }
  EXPECT_EQ(expected, names);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kSm2Name));
}

TEST_F(VwcytProviders, AFailingIndexIsPassedOver) {
  // With the fault in place, the failing index is passed over and the other two providers are
  // still listed.
  CapiFault fault("CryptEnumProvidersW", NTE_PROV_TYPE_ENTRY_BAD);
  vcore_strarray* list = nullptr;
  EXPECT_EQ(2, vwcyt_csp_enumProviders(&list));
  vcore_strarray_free(list);
}

// Keys without a type sort before the real providers: however many fail in a row, the
// providers behind them are still listed.
TEST_F(VwcytProviders, ProvidersBehindManyKeysWithoutATypeAreListed) {
  // Seventeen entries are added under the provider key, each with only an Image Path value. They
  // fail one after another, yet the count stays 3.
  for (int i = 0; i < 17; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "A provider left behind %02d", i);
    testing_support::setMachineValue(std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + name,
                                     "Image Path", "gone.dll");
  }
  vcore_strarray* list = nullptr;
  EXPECT_EQ(3, vwcyt_csp_enumProviders(&list));
  const auto names = namesOf(list);
  vcore_strarray_free(list);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kSm2Name));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kAesName));
}

// An entry that never stops failing must not keep the enumeration going for ever.
TEST_F(VwcytProviders, EndlessFailuresEndTheEnumeration) {
  platform_testing::startCapiCallLog();
  // A fault count of 1 << 30 makes every call fail. The result is 0 with a non-null, empty list,
  // and the call log must show at most 64 calls.
  CapiFault fault("CryptEnumProvidersW", NTE_PROV_TYPE_ENTRY_BAD, 1 << 30);
  vcore_strarray* list = nullptr;
  EXPECT_EQ(0, vwcyt_csp_enumProviders(&list));
  EXPECT_NE(nullptr, list);
  vcore_strarray_free(list);
  EXPECT_LE(platform_testing::capiCallsOf("CryptEnumProvidersW").size(), 64u);
}

// A null output pointer is refused with -10002.
TEST(VwcytProviderArgs, MissingListIsRefused) { EXPECT_EQ(-10002, vwcyt_csp_enumProviders(nullptr)); }

// Only exact, case-sensitive names map to 24, 12 or 2. Every other input gives 1: lowercase, a
// prefix, the base CSP name, empty and null.
TEST(VwcytProvType, ExactNamesOnly) {
  struct Case {
    const char* why;
    const char* name;
    int type;
  };
  const Case cases[] = {
      {"AES CSP", "Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
      {"SChannel CSP", "Microsoft RSA SChannel Cryptographic Provider", 12},
      {"signature CSP", "Microsoft RSA Signature Cryptographic Provider", 2},
      {"case differs: not the same name", "microsoft rsa schannel cryptographic provider", 1},
      {"prefix only", "Microsoft Enhanced RSA and AES", 1},
      {"Base CSP", "Microsoft Base Cryptographic Provider v1.0", 1},
      {"empty", "", 1},
      {"missing", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.type, vwcyt_csp_getProvType(c.name));
  }
}

}  // namespace
