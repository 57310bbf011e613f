// Certificate and PKCS#7 fields, the signing log, the provider list and the server's own
// information in process: what does not fit its field, paths a page gives, sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "method_call.h"
#include "morv/vcore_log.h"
#include "platform/registry.h"
#include "platform_testing/capi.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/server_results.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace {

using method_call::call;
using method_call::fromUrlBase64;
using method_call::urlBase64;
using testing_support::runOk;

class FieldMethods : public ::testing::Test {
 protected:
  void SetUp() override { server_resetResults(); }
  void TearDown() override {
    call("Vyr_Init");
    ptq_acx_log_reset();
  }
  std::string file(const std::string& name) const { return (root / name).string(); }
  testing_support::PlatformRoot root;
};

// A subject of fourteen 60-character OUs: about 900 characters, whose Base64 passes 1023.
std::string longSubject() {
  std::string subject = "/C=CN";
  for (char c = 'a'; c < 'a' + 14; ++c) subject += "/OU=" + std::string(60, c);
  return subject + "/CN=Long Name";
}

TEST_F(FieldMethods, TextsLongerThanTheirFieldAreRefusedWhole) {
  testing_support::CertSpec spec;
  spec.subject = longSubject();
  const auto cert = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  const auto der = cert.der();
  const std::string body = call("Vyr_GetCertSubject", "certData=" + urlBase64(std::string(der.begin(), der.end())) + "&");
  EXPECT_EQ(R"({"err":"-1057"})", body);
  EXPECT_STREQ("", g_certDn);

  // A signer certificate whose Base64 passes 4095 characters: a wide subjectAltName.
  std::string names = "subjectAltName=";
  for (int i = 0; i < 120; ++i) names += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".signing.velmo.example";
  runOk("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Wide -days 2 -keyout " + file("wide.key") + " -out " +
        file("wide.pem") + " -addext '" + names + "' 2>&1");
  testing_support::writeFile(root / "data.txt", "content");
  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + file("data.txt") + " -signer " + file("wide.pem") +
        " -inkey " + file("wide.key") + " -out " + file("wide.p7"));
  const std::string p7 = testing_support::readFile(root / "wide.p7");
  ASSERT_GT(p7.size(), 3200u);
  // The core reads it into the field's own 4096 bytes, where it does not fit.
  EXPECT_EQ(R"({"err":"-2004"})", call("Vyr_P7_GetCert", "p7Data=" + urlBase64(p7) + "&"));
  EXPECT_STREQ("", g_certData);
}

// The server reads a subject attribute into 256 bytes and a signer certificate into its
// 4096-byte field, each keeping its terminating zero: a longer text fails with the core's
// code and the method's line.
TEST_F(FieldMethods, FieldsLongerThanTheServersBuffersFail) {
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("fields.log") + "&fileSize=1&"));
  struct Case {
    size_t size;  // the attribute value's bytes, the signer certificate's DER bytes
    bool fits;
  };
  const Case kAttributes[] = {{180, true}, {255, true}, {256, false}};
  for (const Case& c : kAttributes) {
    SCOPED_TRACE("a value of " + std::to_string(c.size) + " bytes");
    testing_support::CertSpec spec;
    spec.subject = "/C=CN/L=" + testing_support::utf8OfLength(c.size) + "/CN=Long locality";
    const auto der = testing_support::makeCert(testing_support::KeyKind::Rsa, spec).der();
    const std::string body =
        call("Vyr_GetCertSubjectInfo", "certData=" + urlBase64(std::string(der.begin(), der.end())) + "&rdnName=L&");
    EXPECT_EQ(c.fits ? R"({"certRdn":")" + urlBase64(testing_support::utf8OfLength(c.size)) + R"(","err":"0"})"
                     : R"({"err":"-2008"})",
              body);
  }
  // Base64 of 4092, 4096 and 5328 characters.
  const Case kSigners[] = {{3069, true}, {3072, false}, {3996, false}};
  testing_support::writeFile(root / "data.txt", "content");
  for (const Case& c : kSigners) {
    SCOPED_TRACE("a signer of " + std::to_string(c.size) + " DER bytes");
    const auto signer = testing_support::makeCertOfSize({}, c.size);
    signer.writeFiles(root.path(), "signer");
    runOk("openssl cms -sign -binary -nodetach -outform DER -in " + file("data.txt") + " -signer " + file("signer.pem") +
          " -inkey " + file("signer.key.pem") + " -out " + file("signer.p7"));
    const auto der = signer.der();
    const std::string body = call("Vyr_P7_GetCert", "p7Data=" + urlBase64(testing_support::readFile(root / "signer.p7")) + "&");
    EXPECT_EQ(c.fits ? R"({"certData":")" + urlBase64(std::string(der.begin(), der.end())) + R"(","err":"0"})"
                     : R"({"err":"-2004"})",
              body);
  }
  const std::string lines = testing_support::readFile(root / "log" / "fields.log");
  EXPECT_EQ(1u, testing_support::occurrences(
                    lines, "Vyr_GetCertSubjectInfo ptq_acx_cert_getSubjectRdn failed -2008 (-2008)\n"))
      << lines;
  EXPECT_EQ(2u, testing_support::occurrences(lines, "Vyr_P7_GetCert ptq_acx_p7_getCertData failed -2004 (-2004)\n"))
      << lines;
}

// The subject and the serial travel as the URL-safe Base64 of their text, which needs a third
// more room than the text: a text that the core reads into its buffer may still not fit the
// field of the same size. Such a text answers -1057 and leaves no failure line; one longer
// than the core's buffer fails there with the method's line.
TEST_F(FieldMethods, SubjectsAndSerialsWhoseBase64PassesTheirFieldAnswer1057) {
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("fields.log") + "&fileSize=1&"));
  struct Case {
    const char* why;
    size_t size;      // the DN text's characters, the serial's bytes
    const char* err;  // null: answered
  };
  const Case kSubjects[] = {
      {"Base64 of 1020 characters", 765, nullptr},
      {"Base64 of 1024 characters", 766, "-1057"},
      {"the longest DN the core reads", 1023, "-1057"},
      {"a DN longer than the core's buffer", 1024, "-2031"},
  };
  for (const Case& c : kSubjects) {
    SCOPED_TRACE(c.why);
    testing_support::CertSpec spec;
    spec.subject = "/title=" + std::string(c.size - 2, 't');
    const auto der = testing_support::makeCert(testing_support::KeyKind::Rsa, spec).der();
    const std::string form = "certData=" + urlBase64(std::string(der.begin(), der.end())) + "&";
    const std::string body = call("Vyr_GetCertSubject", form);
    EXPECT_EQ(c.err ? std::string(R"({"err":")") + c.err + R"("})"
                    : R"({"certDn":")" + urlBase64("T=" + std::string(c.size - 2, 't')) + R"(","err":"0"})",
              body);
  }
  const Case kSerials[] = {
      {"Base64 of 252 characters", 94, nullptr},
      {"Base64 of 256 characters", 95, "-1057"},
      {"the longest serial whose hex the core writes", 127, "-1057"},
      {"hex longer than the core's buffer", 128, "-1031"},
  };
  for (const Case& c : kSerials) {
    SCOPED_TRACE(c.why);
    testing_support::CertSpec spec;
    spec.serialHex = std::string(2 * c.size, '1');
    const auto der = testing_support::makeCert(testing_support::KeyKind::Rsa, spec).der();
    const std::string form = "certData=" + urlBase64(std::string(der.begin(), der.end())) + "&";
    const std::string body = call("Vyr_GetSerialNumber", form);
    EXPECT_EQ(c.err ? std::string(R"({"err":")") + c.err + R"("})"
                    : R"({"certSn":")" + urlBase64(spec.serialHex) + R"(","err":"0"})",
              body);
  }
  const std::string lines = testing_support::readFile(root / "log" / "fields.log");
  EXPECT_EQ(1u, testing_support::occurrences(lines, "Vyr_GetCertSubject ptq_acx_cert_getSubjectDn failed")) << lines;
  EXPECT_EQ(1u, testing_support::occurrences(lines, "Vyr_GetSerialNumber ptq_acx_cert_getHexSn failed")) << lines;
  EXPECT_EQ(0u, testing_support::occurrences(lines, "-1057")) << lines;
}

TEST_F(FieldMethods, EmptyContentAnswersWithoutThePair) {
  testing_support::CertSpec spec;
  const auto cert = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  cert.writeFiles(root.path(), "s");
  testing_support::writeFile(root / "empty.txt", "");
  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + file("empty.txt") + " -signer " + file("s.pem") +
        " -inkey " + file("s.key.pem") + " -out " + file("empty.p7"));
  const std::string form = "p7Data=" + urlBase64(testing_support::readFile(root / "empty.p7")) + "&";
  EXPECT_EQ(R"({"err":"0"})", call("Vyr_P7_GetOriData", form));
  EXPECT_EQ(R"({"err":"0"})", call("Vyr_P7_GetB64OriData", form));
  EXPECT_EQ(R"({"err":"-2003"})", call("Vyr_P7_GetOriData", "p7Data=bm90IGEgU2lnbmVkRGF0YQ~~&"));
}

// docs/api.md tells pages that both content methods read the content as text.
TEST_F(FieldMethods, ContentComesBackUpToItsFirstZeroByte) {
  const auto cert = testing_support::makeCert(testing_support::KeyKind::Rsa, {});
  cert.writeFiles(root.path(), "s");
  testing_support::writeFile(root / "binary.bin", std::string("ab\0cd", 5));
  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + file("binary.bin") + " -signer " + file("s.pem") +
        " -inkey " + file("s.key.pem") + " -out " + file("binary.p7"));
  const std::string form = "p7Data=" + urlBase64(testing_support::readFile(root / "binary.p7")) + "&";
  EXPECT_EQ(R"({"p7oriData":")" + urlBase64("ab") + R"(","err":"0"})", call("Vyr_P7_GetOriData", form));
  EXPECT_EQ(R"({"p7B64oriData":")" + urlBase64("ab") + R"(","err":"0"})", call("Vyr_P7_GetB64OriData", form));
}

TEST_F(FieldMethods, ProviderListEndsEachNameWithDollar) {
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  const std::string body = call("Vyr_ListCSP");
  ASSERT_EQ(0u, body.find(R"({"cspList":")")) << body;
  const std::string list = fromUrlBase64(body.substr(12, body.find('"', 12) - 12));
  EXPECT_TRUE(list.ends_with("$")) << list;
  std::set<std::string> names;
  for (size_t at = 0, end; (end = list.find('$', at)) != std::string::npos; at = end + 1) names.insert(list.substr(at, end - at));
  EXPECT_EQ(3u, names.size()) << list;
  EXPECT_TRUE(names.contains("Microsoft Base Cryptographic Provider v1.0")) << list;
}

TEST_F(FieldMethods, ProviderListLongerThanItsTextIsRefused) {
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  // Twenty more providers of 220 characters: 4400 characters of names.
  for (int i = 0; i < 20; ++i) {
    std::u16string name = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
    name += std::u16string(200, u'P') + u" Provider number " + static_cast<char16_t>(u'A' + i);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                                             KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr));
    const DWORD type = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4));
    RegCloseKey(key);
  }
  EXPECT_EQ(R"({"err":"-1057"})", call("Vyr_ListCSP"));
}

// The log the core writes to now: its path and size limit.
std::pair<std::string, int> currentLog() {
  const vcore_log* log = vcore_log_getDefault();
  if (!log || !log->file) return {"", 0};
  return {log->file->path, log->file->maxKiB};
}

TEST_F(FieldMethods, SetLogPlacesABareNameInTheLogFolder) {
  const std::string folder = (root / "log").string() + "/";
  const struct {
    const char* why;
    std::string fileSize;
    int maxKiB;
  } sizes[] = {
      {"MiB become KiB", "2", 2048},
      {"0 takes the default", "0", 102400},
      {"a negative size takes the default", "-5", 102400},
      // 4194304 MiB is 2^32 KiB: an int product would wrap to 0 and take the default.
      {"a size past what the core takes is clamped", "4194304", INT_MAX},
      {"digits as atoi reads them", "3MB", 3072},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("server.log") + "&fileSize=" + c.fileSize + "&"));
    EXPECT_EQ(std::make_pair(folder + "server.log", c.maxKiB), currentLog());
  }
  ptq_acx_logInfo("a line");
  EXPECT_NE(std::string::npos, testing_support::readFile(root / "log" / "server.log").find("a line"));
}

TEST_F(FieldMethods, SetLogRefusesEveryPathThatIsNotABareName) {
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("kept.log") + "&fileSize=1&"));
  const auto kept = currentLog();
  const std::string outside = file("outside.log");
  const std::string names[] = {"../escape.log", "a/b", "a\\b", "..", ".", "x..y", "\\etc\\passwd", outside};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(R"({"err":"-3009"})", call("Vyr_SetLog", "filePath=" + urlBase64(name) + "&fileSize=1&"));
    EXPECT_EQ(kept, currentLog());
  }
  // A value that decodes to no text at all.
  EXPECT_EQ(R"({"err":"-3009"})", call("Vyr_SetLog", "filePath=AA~~&fileSize=1&"));
  EXPECT_EQ(R"({"err":"-1001"})", call("Vyr_SetLog", "filePath=" + urlBase64("a.log") + "&"));
  ptq_acx_logInfo("after the refusals");
  EXPECT_FALSE(std::filesystem::exists(root / "escape.log"));
  EXPECT_FALSE(std::filesystem::exists(outside));
}

// An earlier server answered 0 over a link or a FIFO, where the log writes nothing.
TEST_F(FieldMethods, SetLogRefusesAPlaceThatIsNotARegularFile) {
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("kept.log") + "&fileSize=1&"));
  const auto kept = currentLog();
  const std::filesystem::path folder = root / "log";
  const std::string target = file("target.log");
  std::filesystem::create_symlink(target, folder / "link.log");
  std::filesystem::create_symlink(folder / "kept.log", folder / "inside.log");
  std::filesystem::create_directory(folder / "folder.log");
  ASSERT_EQ(0, ::mkfifo((folder / "fifo.log").c_str(), 0600));
  for (const char* name : {"link.log", "inside.log", "folder.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(R"({"err":"-3009"})", call("Vyr_SetLog", "filePath=" + urlBase64(name) + "&fileSize=1&"));
    EXPECT_EQ(kept, currentLog());
  }
  ptq_acx_logInfo("after the refusals");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(std::string::npos, testing_support::readFile(folder / "kept.log").find("after the refusals"));
}

// With SignLogPath naming a folder every account can write, another account may create the
// page's log file (or its lock or copy) first: an earlier server answered 0 and appended the
// request data to that account's file.
TEST_F(FieldMethods, SetLogRefusesAPlaceAnotherAccountHolds) {
  const std::filesystem::path shared = root / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  testing_support::setSignLogPath(shared.string() + "/velmo_");
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("kept.log") + "&fileSize=1&"));
  const auto kept = currentLog();
  for (const char* planted : {"theirs.log", "lock.log.lock", "copy.log1"}) {
    SCOPED_TRACE(planted);
    testing_support::writeFileOfOtherAccount(shared / planted, "their text\n");
    const std::string name = std::string(planted).substr(0, std::string(planted).find(".log") + 4);
    EXPECT_EQ(R"({"err":"-3009"})", call("Vyr_SetLog", "filePath=" + urlBase64(name) + "&fileSize=1&"));
    EXPECT_EQ(kept, currentLog());
  }
  // Set up anyway (as the registry's own log can be), the log still gives it no line.
  ASSERT_EQ(0, ptq_acx_setLog((shared / "theirs.log").c_str(), 1024));
  ptq_acx_logInfo("request data");
  EXPECT_EQ("their text\n", testing_support::readFile(shared / "theirs.log"));
}

// In a SignLogPath folder every account can write, another account may hard-link one of the
// user's own files (one it may read and write) under the server's log name or a name a page
// then gives: the owner is the user, and an earlier server appended every line, request data
// included, to that file and answered 0.
TEST_F(FieldMethods, SetLogRefusesAHardLinkToTheUsersFile) {
  testing_support::TempDir home;
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::filesystem::path notes = home / "notes.txt";
  testing_support::writeFile(notes, "the user's notes\n");
  ASSERT_EQ(0, ::chmod(notes.c_str(), 0666));
  const std::filesystem::path shared = home / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  testing_support::setSignLogPath(shared.string() + "/velmo_");
  testing_support::linkAsOtherAccount(notes, shared / "velmo_local_sign_server_hxpr_server.txt");
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1));  // the server's start-up log
  ptq_acx_logInfo("recvData:request data");

  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("kept.log") + "&fileSize=1&"));
  const auto kept = currentLog();
  for (const char* planted : {"linked.log", "lock.log.lock", "copy.log1"}) {
    SCOPED_TRACE(planted);
    testing_support::linkAsOtherAccount(notes, shared / planted);
    const std::string name = std::string(planted).substr(0, std::string(planted).find(".log") + 4);
    EXPECT_EQ(R"({"err":"-3009"})", call("Vyr_SetLog", "filePath=" + urlBase64(name) + "&fileSize=1&"));
    EXPECT_EQ(kept, currentLog());
  }
  ptq_acx_logInfo("after the refusals");
  EXPECT_EQ("the user's notes\n", testing_support::readFile(notes));
  EXPECT_NE(std::string::npos, testing_support::readFile(shared / "kept.log").find("after the refusals"));
}

// A raw line break in a field reached the library's own diagnostics unescaped: the "unknown
// algorithm name" line wrote a line of the page's, header and all, into the signing log.
TEST_F(FieldMethods, APageCannotForgeALineThroughTheLibrarysDiagnostics) {
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("forged.log") + "&fileSize=1&"));
  const std::string forged = "[1] [ERR] [2026/01/01_00:00:00] Vyr_Sign forged line";
  call("Vyr_SelectCertBySn", "SN=77&algType=ALL\n" + forged + "&");
  call("Vyr_SelectCertBySn", "SN=77&algType=RSA\r" + forged + "&");
  call("Vyr_SetSignHash", "algType=SHA1\r" + forged + "&");
  const std::string log = testing_support::readFile(root / "log" / "forged.log");
  EXPECT_NE(std::string::npos, log.find("unknown algorithm name ALL\\n[1] [ERR]")) << log;
  EXPECT_NE(std::string::npos, log.find("unknown algorithm name RSA\\r[1] [ERR]")) << log;
  EXPECT_EQ(std::string::npos, log.find('\r')) << log;
  // A method's own start line ends in a line break: its entry goes on in a marked line.
  for (const testing_support::LogLine& line : testing_support::logLines(log, getpid()))
    EXPECT_TRUE(line.header || line.continuation) << line.text;
}

// With SignLogPath "$HOME/velmo_" the log folder is the home folder: a page must not name
// ".bashrc" or a user's document there.
TEST_F(FieldMethods, SetLogTakesOnlyPlainLogNames) {
  ASSERT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("kept.log") + "&fileSize=1&"));
  const auto kept = currentLog();
  const struct {
    const char* why;
    std::string name;
    const char* answer;
  } cases[] = {
      {"a shell start-up file", ".bashrc", R"({"err":"-3009"})"},
      {"a document", "thesis.pdf", R"({"err":"-3009"})"},
      {"a name without a suffix", "notes", R"({"err":"-3009"})"},
      {"a blank in the name", "my log.txt", R"({"err":"-3009"})"},
      {"65 characters before the suffix", std::string(65, 'x') + ".log", R"({"err":"-3009"})"},
      {"64 characters before the suffix", std::string(64, 'x') + ".log", R"({"err":"0"})"},
      {"digits, _ and - with .txt", "sign-2026_a.txt", R"({"err":"0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.answer, call("Vyr_SetLog", "filePath=" + urlBase64(c.name) + "&fileSize=1&"));
    if (std::string(c.answer) != R"({"err":"0"})") EXPECT_EQ(kept, currentLog());
    ptq_acx_logInfo("a line");
  }
  EXPECT_FALSE(std::filesystem::exists(root / "log" / ".bashrc"));
  EXPECT_FALSE(std::filesystem::exists(root / "log" / "thesis.pdf"));
}

TEST_F(FieldMethods, SetLogUsesTheFolderOfTheRegistryValue) {
  std::filesystem::create_directory(root / "logs");
  const std::string value = (root / "logs").string() + "/velmo_";
  testing_support::setSignLogPath(value);
  EXPECT_EQ(R"({"err":"0"})", call("Vyr_SetLog", "filePath=" + urlBase64("page.log") + "&fileSize=1&"));
  EXPECT_EQ(std::make_pair((root / "logs").string() + "/page.log", 1024), currentLog());
}

// The README tells pages that the file methods answer -1013 for what is not a regular file
// (the library's own -10010 never reaches a page).
TEST_F(FieldMethods, FileMethodsAnswer1013ForAFifoOrADevice) {
  const std::string fifo = file("data.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const char* const methods[] = {"Vyr_CreatHash",    "Vyr_CreatHashEx",  "Vyr_FileSign",
                                 "Vyr_FileHashSign", "Vyr_P7_FileSign",  "Vyr_P7_FileHashSign"};
  for (const std::string& path : {fifo, std::string("/dev/zero")})
    for (const char* method : methods) {
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(R"({"err":"-1013"})",
                call(method, "filePath=" + urlBase64(path) + "&algType=SHA256&isDetached=1&"));
    }
}

TEST_F(FieldMethods, ServerInformationWithoutAnInstallation) {
  EXPECT_EQ(R"({"err":"-1054"})", call("Vyr_GetServerValidDate"));
  // The process's default dialog host cancels every dialog.
  EXPECT_EQ(R"({"err":"-1056"})", call("Vyr_GetFilePath"));
}

TEST_F(FieldMethods, HostileValuesGiveErrorsNotCrashes) {
  const std::string junk = urlBase64(std::string("\x30\x82\xff\xff\x06\x09*\x86H\x86\xf7\r\x01\x07\x02", 15));
  const std::string text = urlBase64("MIIBnot a certificate at all");
  const std::string values[] = {"%%%", "~", "AAAA", junk, text, std::string(3000, 'A')};
  const char* methods[] = {"Vyr_Verify", "Vyr_P7_Verify", "Vyr_GetCertSubject", "Vyr_GetSerialNumber",
                           "Vyr_GetCertSubjectInfo", "Vyr_P7_GetCert", "Vyr_P7_GetOriData", "Vyr_P7_GetB64OriData"};
  for (const char* method : methods)
    for (const std::string& v : values) {
      SCOPED_TRACE(std::string(method) + " " + v.substr(0, 20));
      const std::string form = "certData=" + v + "&oriData=" + v + "&signData=" + v + "&p7Data=" + v +
                               "&isDetached=1&rdnName=CN&";
      const std::string body = call(method, form);
      EXPECT_TRUE(body.starts_with(R"({"err":"-)")) << body;
    }
}

}  // namespace
