// What the plug-in does where a page could otherwise have misled it: outputs of an earlier
// signature, a log file anywhere, a provider list longer than its buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/method_lines.h"
#include "platform/data_folder.h"
#include "platform/registry.h"
#include "plugin_call.h"

using plugin_test::PluginCall;

namespace plugin_test {
namespace {

// Each row drives one signing method into a failing check. The arguments come from a function
// pointer that takes the test's root folder, because some rows name files under it. Captureless
// lambdas convert to that pointer type. lastError is the value Vyr_GetLastError reports
// afterwards, not the method's return value.
struct FailingCall {
  const char* why;
  const char16_t* method;
  std::vector<testing_com::Variant> (*args)(const std::string& root);
  LONG lastError;  // as Vyr_GetLastError answers it
};

const FailingCall kFailingCalls[] = {
    {"empty message", u"Vyr_Sign", [](const std::string&) { return std::vector<testing_com::Variant>{testing_com::Variant::utf8("")}; }, 1009},
    {"missing message", u"Vyr_P7_Sign",
     [](const std::string&) {
       // A null message, unlike the empty text in the row above; both rows expect 1009.
       return std::vector<testing_com::Variant>{testing_com::Variant::nullString(), testing_com::Variant::number(0)};
     },
     1009},
    {"unreadable file", u"Vyr_FileSign",
     [](const std::string& root) { return std::vector<testing_com::Variant>{testing_com::Variant::utf8(root + "/none.bin")}; },
     1013},
    {"empty file name", u"Vyr_P7_FileSign",
     [](const std::string&) {
       // An empty file name fails with 1001, while a file that cannot be read fails with 1013.
       return std::vector<testing_com::Variant>{testing_com::Variant::utf8(""), testing_com::Variant::number(1)};
     },
     1001},
    {"digest of an unreadable file", u"Vyr_P7_FileHashSign",
     [](const std::string& root) { return std::vector<testing_com::Variant>{testing_com::Variant::utf8(root + "/none.bin")}; },
     1013},
    {"empty hash name", u"Vyr_FileHashSignEx",
     [](const std::string& root) {
       return std::vector<testing_com::Variant>{testing_com::Variant::utf8(root + "/data.bin"), testing_com::Variant::utf8("")};
     },
     1001},
    {"hash index out of range", u"Vyr_Sign_Hash",
     [](const std::string&) {
       return std::vector<testing_com::Variant>{testing_com::Variant::utf8("AAAA"), testing_com::Variant::number(6),
                                                testing_com::Variant::nullString(), testing_com::Variant::nullString()};
     },
     2035},
    {"data not Base64 while Base64 is expected", u"Vyr_Sign",
     [](const std::string&) { return std::vector<testing_com::Variant>{testing_com::Variant::utf8("*not base64*")}; },
     1011},
};

// A signing method that fails its checks used to leave the previous signature and signer in
// place, so that a page reading Vyr_GetSignData next sent a signature over other data.
TEST_F(PluginCall, FailedSigningLeavesNoEarlierSignatureBehind) {
  // One store certificate, so each round's first Vyr_Sign succeeds and leaves a signature and a
  // signer to be cleared.
  addStoreCert("6D01", "/CN=Earlier", "earlier");
  // data.bin exists so that the empty-hash-name row fails on the hash name, not on a missing file.
  testing_support::writeFile(root_ / "data.bin", "data");
  for (const auto& c : kFailingCalls) {
    SCOPED_TRACE(c.why);
    // The type is reset on every round because the Base64 row sets it to 1. Otherwise the next
    // round's "earlier data" would be read as Base64, and its space would make that first Vyr_Sign
    // fail.
    plugin::pluginState().oriDataType = 0;
    ASSERT_EQ(0, number(u"Vyr_Sign", {str("earlier data")}));
    ASSERT_TRUE(text(u"Vyr_GetSignData").has_value());
    ASSERT_TRUE(text(u"Vyr_GetSignCert").has_value());
    // Only the Base64 row switches the data type, so "*not base64*" fails to decode with 1011
    // instead of being signed as text.
    if (std::u16string_view(c.method) == u"Vyr_Sign" && c.lastError == 1011) plugin::pluginState().oriDataType = 1;
    auto answer = call(c.method, c.args(root_.path().string()));
    // A failing method still answers a number. Its value is not checked here; the outcome is
    // judged by the last error.
    ASSERT_EQ(VT_I4, answer.type());
    EXPECT_EQ(c.lastError, lastError());
    // Both outputs must now read as VT_NULL, so a page cannot pick up the earlier signature or
    // signer.
    EXPECT_EQ(std::nullopt, text(u"Vyr_GetSignData"));
    EXPECT_EQ(std::nullopt, text(u"Vyr_GetSignCert"));
  }
}

// Vyr_SetLog used to open whatever path a page named.
TEST_F(PluginCall, SetLogPlacesOnlyABareNameInTheLogFolder) {
  struct Case {
    const char* why;
    std::string name;
    LONG result;
  };
  // The target lies in the test's temp root. The check after the loop proves that no rejected name
  // created it.
  const std::string outside = (root_ / "outside.txt").string();
  const Case cases[] = {
      {"absolute path", outside, PTQ_ACX_ERR_LOG_CREATE},
      {"climbing out", "../outside.txt", PTQ_ACX_ERR_LOG_CREATE},
      {"a folder part", "logs\\outside.txt", PTQ_ACX_ERR_LOG_CREATE},
      {"the folder itself", ".", PTQ_ACX_ERR_LOG_CREATE},
      {"a bare name", "plugin.txt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A rejected name comes back as the method's result, while the last error stays 0.
    EXPECT_EQ(c.result, number(u"Vyr_SetLog", {str(c.name), num(2097152)}));
    EXPECT_EQ(0, lastError());
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  // What the log now gets lands in the log folder.
  EXPECT_EQ(PTQ_ACX_ERR_HASH_ALG, number(u"Vyr_SetSignHash", {str("SHA-256")}));
  const std::string log = testing_support::readFile(platform::dataFolder() / "log" / "plugin.txt");
  EXPECT_NE(std::string::npos, log.find("Vyr_SetSignHash ptq_acx_setSignHashAlg failed -2035")) << log;
  // An empty name is handled differently from the rejected paths above: the method returns 0 and
  // the code 1001 goes to the last error.
  EXPECT_EQ(0, number(u"Vyr_SetLog", {str(""), num(1)}));
  EXPECT_EQ(1001, lastError());
}

// A serial that no certificate has is logged with its code once, then the method's line.
TEST_F(PluginCall, UnknownSerialIsLoggedWithOneCode) {
  addStoreCert("6F21", "/CN=Known serial", "known");
  ASSERT_EQ(0, number(u"Vyr_SetLog", {str("plugin.txt"), num(1)}));
  EXPECT_EQ(std::nullopt, text(u"Vyr_SelectCertBySn", {str("7777")}));
  const std::string log = testing_support::readFile(platform::dataFolder() / "log" / "plugin.txt");
  // The code ends the line. The next check makes sure no parenthesised second code follows it.
  EXPECT_NE(std::string::npos, log.find("ptq_acx_findCertBySn for 7777 failed -3011\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("ptq_acx_findCertBySn for 7777 failed -3011 (")) << log;
  // After the lookup's own line, the method writes its line with the same code.
  EXPECT_NE(std::string::npos, log.find("Vyr_SelectCertBySn SelectCertBySn failed -3011")) << log;
}

// Adds a provider key under the machine's cryptography defaults in the 32-bit registry view, with
// a DWORD Type value. The ASSERTs inside make callers wrap it in ASSERT_NO_FATAL_FAILURE.
void registerProvider(const std::u16string& name) {
  HKEY key = nullptr;
  const std::u16string path = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name;
  ASSERT_EQ(static_cast<LSTATUS>(ERROR_SUCCESS), RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                                 KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr));
  // A REG_DWORD value is written as its 4 raw bytes, hence sizeof type.
  const DWORD type = 24;
  ASSERT_EQ(static_cast<LSTATUS>(ERROR_SUCCESS),
            RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type));
  RegCloseKey(key);
}

// A provider list longer than the 4 KiB buffer: the list stops after the last whole name.
TEST_F(PluginCall, ProviderListStopsAfterTheLastWholeName) {
  // Each name is "Vendor " plus two letters, a space and 100 x's: 110 characters. Indices 0 and 26
  // give "Aa" and "Ab", so all 40 names differ. With CRLF each name takes 112 bytes, and 40 × 112
  // = 4480 overflows the buffer.
  for (int i = 0; i < 40; ++i) {
    std::u16string name = u"Vendor " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'a' + i / 26)) + u" " + std::u16string(100, u'x');
    ASSERT_NO_FATAL_FAILURE(registerProvider(name));
  }
  // value_or("") turns a VT_NULL answer into an empty list, which the next assertion rejects.
  const std::string list = text(u"Vyr_ListCSP").value_or("");
  ASSERT_FALSE(list.empty());
  EXPECT_LE(list.size(), 4095u);
  // The lower bound is 4095 − 110 = 3985. If the list stopped below it, the buffer would have been
  // cut short rather than filled with whole names.
  EXPECT_GT(list.size(), 4095u - 110) << "as many whole names as fit";
  ASSERT_TRUE(list.ends_with("\r\n"));
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find("\r\n", at);
    // A trailing fragment without CRLF would be a cut name and fails here.
    ASSERT_NE(std::string::npos, end);
    const std::string name = list.substr(at, end - at);
    // Apart from names with the platform's own prefixes, every entry must be one of the full
    // 110-character names; a truncated name would fail this.
    EXPECT_TRUE(name.starts_with("Microsoft") || name.starts_with("Velmo") || name.size() == 110) << name;
    at = end + 2;
  }
}

struct LineCase {
  const char* method;
  api::Failure failure;
  const char* line;
};

// The log texts, written down here from the methods' descriptions, against the one table.
TEST(MethodLines, EveryFailureWritesItsOwnText) {
  using api::Failure;
  // The texts are compared byte for byte. Spacing such as "%d(%d)" against "%d (%d)", a trailing
  // space and each method prefix are all fixed by this table.
  const LineCase cases[] = {
      {"Vyr_SelectCertByDn", Failure::FromAll, "Vyr_SelectCertByDn SelectCertFromAll failed %d (%d)"},
      {"Vyr_SelectCertBySn", Failure::Body, "Vyr_SelectCertBySn SelectCertBySn failed %d"},
      {"Vyr_SelectRSACertByRdn", Failure::Body, "Vyr_SelectRSACertByRdn SelectCertByRdn failed %d(%d)"},
      {"Vyr_SelectCertByRdn", Failure::Result, "Vyr_SelectCertByRdn vcore_acpToUnicode failed %d(%d)"},
      {"Vyr_SelectRSACertBySn", Failure::Result, "Vyr_SelectRSACertBySn vcore_acpToUnicode failed %d (%d)"},
      {"Vyr_SelectKeyByName", Failure::Body, "Vyr_SelectKeyByName SelectCertByProvider failed %d"},
      {"Vyr_Sign", Failure::Argument, "vcore_unicodeToUtf8 failed %d (%d)"},
      {"Vyr_RSA_Sign", Failure::Body, "Vyr_RSA_Sign sign failed %d (%d)"},
      {"Vyr_SM2_Sign", Failure::Argument, "Vyr_SM2_Sign vcore_unicodeToUtf8 failed %d (%d)"},
      {"Vyr_P7_Sign", Failure::Body, "Vyr_P7_Sign Sign failed %d "},
      {"Vyr_P7_SM2_Sign", Failure::Body, "Vyr_P7_SM2_Sign Sign failed %d"},
      {"Vyr_P7_FileHashSignEx", Failure::Body, "Vyr_P7_FileHashSignEx Sign failed %d"},
      {"Vyr_P7_Sign_Hash", Failure::Body, "Vyr_Sign Sign failed %d (%d)"},
      {"Vyr_P7_GetB64OriData", Failure::Encode, "Vyr_P7_GetB64OriData vcore_base64_encode failed %d (%d)"},
      {"Vyr_P7_GetOriData", Failure::Result, "Vyr_P7_GetOriData vcore_utf8ToUnicode failed %d (%d)"},
      {"Vyr_CreateHashData", Failure::Result, "Vyr_CreateHashData vcore_acpToUnicode failed %d (%d)"},
      {"Vyr_SetSignHash", Failure::Body, "Vyr_SetSignHash ptq_acx_setSignHashAlg failed %d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // failureLine answers nullptr where the table has no row for that method and failure.
    const char* line = api::failureLine(c.method, c.failure);
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ(c.line, line);
  }
  // Failures without a line have no row.
  EXPECT_EQ(nullptr, api::failureLine("Vyr_SelectCertByDn", Failure::Result));
  // A method with no rows at all also answers nullptr.
  EXPECT_EQ(nullptr, api::failureLine("Vyr_GetCertSubject", Failure::Result));
  // One row per method and failure.
  const auto rows = api::methodLines();
  // Compares each pair of rows once. A repeated method and failure pair would make one of the two
  // lines unreachable.
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j)
      EXPECT_FALSE(rows[i].method == rows[j].method && rows[i].failure == rows[j].failure) << rows[i].method;
}

TEST_F(PluginCall, SettingsAndResetsAsThePageSeesThem) {
  EXPECT_EQ(0, lastError());
  // A failing call can still return 0; the page sees the failure only through Vyr_GetLastError.
  EXPECT_EQ(0, number(u"Vyr_Sign", {str("")}));
  EXPECT_EQ(1009, lastError());
  EXPECT_EQ(1009, lastError()) << "reading it keeps it";
  // On success the method returns the algorithm's number and sets the last error back to 0.
  EXPECT_EQ(103, number(u"Vyr_SetSignHash", {str("sha256")}));
  EXPECT_EQ(0, lastError());
  // 44 Base64 characters decode to 32 bytes, since 32 bytes make 11 groups of 3 (the last one
  // short), and 11 × 4 = 44. 32 bytes is a SHA-256 digest, so hashing follows the algorithm set
  // above.
  EXPECT_EQ(44u, text(u"Vyr_CreateHashData", {str("abc")}).value_or("").size());
  EXPECT_EQ(0, number(u"Vyr_InitEx", {str("NOPE"), num(0)}));
  EXPECT_EQ(103, ptq_acx_getSignHashAlg()) << "an unknown name leaves the algorithm";
  // Vyr_Clean leaves the hash algorithm alone. Vyr_Init below brings it back to 102.
  EXPECT_EQ(0, number(u"Vyr_Clean"));
  EXPECT_EQ(103, ptq_acx_getSignHashAlg());
  EXPECT_EQ(0, number(u"Vyr_Set_oriData_Type", {num(1)}));
  EXPECT_EQ(0, number(u"Vyr_Init"));
  EXPECT_EQ(102, ptq_acx_getSignHashAlg());
  EXPECT_EQ(1, plugin::pluginState().oriDataType) << "resets keep the data type";
  // Signing outputs are cleared by the resets, unlike the data type.
  EXPECT_EQ(std::nullopt, text(u"Vyr_GetSignData"));
  EXPECT_EQ("3.0.25", text(u"Vyr_GetVersion").value_or(""));
  // With an RSA filter, an empty oid and a non-empty DN select nothing and show no dialog, as the
  // matching DnCase row expects.
  EXPECT_EQ(std::nullopt, text(u"Vyr_SelectRSACertByDn", {str(""), str("CN=x")})) << "nothing is done";
}

TEST_F(PluginCall, Base64DataIsSignedDecoded) {
  const auto pki = addStoreCert("6D11", "/CN=Decoded", "decoded");
  pki.writeFiles(root_.path(), "signer");
  testing_support::writeFile(root_ / "abc.bin", "abc");
  // With type 1 the message is Base64, so the signature matches OpenSSL's over the decoded bytes
  // in abc.bin, not over the four characters.
  ASSERT_EQ(0, number(u"Vyr_Set_oriData_Type", {num(1)}));
  ASSERT_EQ(0, number(u"Vyr_Sign", {str("YWJj")}));
  EXPECT_EQ(testing_support::runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("abc.bin") +
                                   " | base64 -w0"),
            text(u"Vyr_GetSignData").value_or(""));
  // The file's content is decoded too.
  testing_support::writeFile(root_ / "abc.b64", "YWJj");
  // The same rule applies to a file: its text content is decoded before signing.
  ASSERT_EQ(0, number(u"Vyr_FileSign", {str(path("abc.b64"))}));
  EXPECT_EQ(testing_support::runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("abc.bin") +
                                   " | base64 -w0"),
            text(u"Vyr_GetSignData").value_or(""));
}

}  // namespace
}  // namespace plugin_test

namespace plugin_test {
namespace {

// selected holds the expected CN, "chooser" when the selection dialog should open, or null when
// the call should do nothing.
struct DnCase {
  const char* why;
  const char16_t* method;
  const char* oid;
  const char* dn;
  const char* selected;  // the subject's CN chosen, "chooser" when the chooser showed, null: nothing done
};

TEST_F(PluginCall, DnSelectionFollowsTheOidRules) {
  // Both subjects contain "Ali" and share O=Bank, so a fragment can match one of them or both.
  const auto alice = addStoreCert("6F01", "/O=Bank/CN=Alice", "alice");
  const auto alina = addStoreCert("6F02", "/O=Bank/CN=Alina", "alina");
  const DnCase cases[] = {
      {"one subject contains the text", u"Vyr_SelectCertByDn", "CN", "Alice", "Alice"},
      {"a fragment of the accepted names", u"Vyr_SelectCertByDn", "N", "Alina", "Alina"},
      {"two subjects contain it: the chooser", u"Vyr_SelectCertByDn", "CN", "Ali", "chooser"},
      {"the text matches anywhere in the DN", u"Vyr_SelectCertByDn", "OU", "O=Bank, CN=Alice", "Alice"},
      {"an oid outside the accepted names", u"Vyr_SelectCertByDn", "SN", "Alice", nullptr},
      {"no oid: every certificate", u"Vyr_SelectCertByDn", "", "ignored", "chooser"},
      {"no oid and a DN with a filter: nothing", u"Vyr_SelectRSACertByDn", "", "Alice", nullptr},
      {"no oid and no DN with a filter: every RSA certificate", u"Vyr_SelectRSACertByDn", "", "", "chooser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each round starts clean. A null handler makes any chooser return IDCANCEL, and Vyr_Clean
    // drops the selection and the last error.
    host_->shown.clear();
    host_->handler = nullptr;  // the chooser is cancelled
    call(u"Vyr_Clean");
    ASSERT_EQ(0, lastError());
    const auto answer = text(c.method, {str(c.oid), str(c.dn)});
    // Null expects no answer, no dialog, and the last error still 0.
    if (c.selected == nullptr) {
      EXPECT_EQ(std::nullopt, answer);
      EXPECT_TRUE(host_->shown.empty());
      EXPECT_EQ(0, lastError()) << "nothing done leaves the last error";
    } else if (std::string(c.selected) == "chooser") {
      // The chooser opens exactly once with template 104. Cancelling it sets the last error to
      // 1005.
      EXPECT_EQ(std::vector<std::string>{"CCertifySelDlg 104"}, host_->shown);
      EXPECT_EQ(1005, lastError());
    } else {
      EXPECT_EQ(std::string(c.selected) == "Alice" ? alice.base64() : alina.base64(), answer.value_or(""));
      EXPECT_TRUE(host_->shown.empty());
    }
  }
  // The serial in lower case selects as in upper case; an unknown one leaves no selection.
  EXPECT_EQ(alina.base64(), text(u"Vyr_SelectCertBySn", {str("6f02")}).value_or(""));
  EXPECT_EQ(std::nullopt, text(u"Vyr_SelectCertBySn", {str("7777")}));
  // The last error holds the negated not-found code.
  EXPECT_EQ(-PTQ_ACX_ERR_NOT_FOUND, lastError());
  // The failed lookup also clears the Alina selection made just before.
  EXPECT_EQ(nullptr, plugin::pluginState().selected);
  // The number form answers the body's result, never the certificate.
  testing_support::CertSpec spec;
  spec.serialHex = "6F03";
  spec.subject = "/CN=Carol";
  spec.keyUsage = "critical,digitalSignature";
  const auto carol = testing_support::makeCert(testing_support::KeyKind::Sm2, spec);
  // An SM2 certificate in a container of the Velmo SM2 provider, as a signature key.
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "carol", AT_SIGNATURE, carol);
  // This method returns only a number, so the chosen certificate is read from the plug-in's state.
  EXPECT_EQ(0, number(u"Vyr_SelectCertByCspProvider", {str("Velmo SM2")}));
  ASSERT_NE(nullptr, plugin::pluginState().selected);
  EXPECT_EQ(carol.base64(), std::string(plugin::pluginState().selected->certB64));
  // An unknown provider returns the positive code, while the last error holds its negation.
  EXPECT_EQ(PTQ_ACX_ERR_NO_CERTS, number(u"Vyr_SelectCertByCspProvider", {str("Nobody")}));
  EXPECT_EQ(-PTQ_ACX_ERR_NO_CERTS, lastError());
}

}  // namespace
}  // namespace plugin_test
