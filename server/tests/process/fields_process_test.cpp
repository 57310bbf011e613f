// The verification, field, hash and log methods of the running program, judged by OpenSSL's
// command line and a strict JSON parser; requests go in with curl.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform_testing/capi.h"
#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::writeFile;

// Encodes bytes in the URL-safe Base64 the server reads and answers with. EVP_EncodeBlock writes
// standard Base64 plus a terminating NUL, so the buffer holds 4 characters per started group of 3
// bytes and one more; 5 bytes give (5+2)/3 = 2 groups, 8 characters and the NUL. The alphabet is
// then mapped '+' to '-', '/' to '_' and the padding '=' to '~'.
std::string urlBase64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return text;
}

// Drops the trailing newline, carriage return or blanks that openssl prints, so its output
// compares equal to a value taken from a body.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Every body must be one strict JSON object of string values: one per line of the file.
constexpr const char* kJudge =
    "import json,sys\n"
    "def strict(c): raise ValueError(c)\n"
    "for line in open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]:\n"
    "  d=json.loads(line,parse_constant=strict)\n"
    "  assert isinstance(d,dict) and all(isinstance(v,str) for v in d.values()), line\n";

// The value of "key":"value" in a body (the server's values need no escapes).
std::string valueOf(const std::string& body, const std::string& key) {
  // Finds only the first "key":" in the body. A missing key gives "<absent>", which never equals
  // "0" or a real value, so the expectations fail with that text shown. With no closing quote,
  // find gives npos and substr takes the rest of the body.
  const std::string opening = "\"" + key + "\":\"";
  const size_t at = body.find(opening);
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + opening.size();
  return body.substr(start, body.find('"', start) - start);
}

// Each test gets a fresh root. SetUp makes the signing certificate and the input files but starts
// no server, so a test can install first and then call start(). TearDown stops the server, then
// judges every body collected by post().
class ServerMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    testing_support::CertSpec spec;
    spec.serialHex = "0A1B2C3D4E5F60";
    spec.subject = "/C=CN/O=Velmo Test/OU=Signing/CN=Alice Zhang";
    // The tests below read signer.pem and signer.key.pem from the root, and they use this
    // certificate's DER bytes as certDer.
    signer = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
    signer.writeFiles(root.path(), "signer");
    const auto der = signer.der();
    certDer.assign(der.begin(), der.end());
    writeFile(root / "data.txt", kData);
    writeFile(root / "judge.py", kJudge);
  }
  // Call it inside ASSERT_NO_FATAL_FAILURE: an ASSERT in a void helper returns only from the
  // helper. A port of 0 means the program did not come up, and its standard error is shown.
  void start() {
    server = std::make_unique<server_process::Process>(root);
    ASSERT_NE(0, server->port()) << server->stderrText();
  }
  void TearDown() override {
    // server is null when start() was never reached, so there is nothing to stop.
    if (server) server->stop();
    // One judge run for all bodies: an interpreter start is slow on a loaded machine.
    writeFile(root / "bodies.txt", bodies);
    // One judge run covers every response of the test. A body that is not a single object of
    // strings, or that holds NaN or Infinity (parse_constant raises on them), makes the script
    // fail and so fails runOk. An empty bodies.txt passes.
    runOk("python3 " + file("judge.py") + " " + file("bodies.txt"));
  }

  std::string file(const std::string& name) const { return (root / name).string(); }

  // The method's response body, kept for the JSON judge.
  std::string post(const std::string& method, const std::string& form = "") {
    // The form goes through a file and --data-binary @, so no value needs shell quoting. The
    // trailing '&' ends the last field, as in every form built here.
    writeFile(root / "request.txt", "method=" + method + "&" + form);
    const auto r = runCommand(curl + "--data-binary @" + file("request.txt") + " " + server->url(scheme));
    EXPECT_EQ(0, r.exitCode) << method << ": " << r.output;
    // A body must be one line because bodies.txt holds one body per line; an embedded newline
    // would split it into two pieces for the judge.
    EXPECT_EQ(std::string::npos, r.output.find('\n')) << r.output;
    // The judge drops the empty piece after this final newline with its [:-1].
    bodies += r.output + "\n";
    return r.output;
  }
  std::string err(const std::string& method, const std::string& form = "") {
    return valueOf(post(method, form), "err");
  }
  // The request must succeed (err "0"), and the key's value is returned still encoded.
  std::string value(const std::string& method, const std::string& form, const std::string& key) {
    const std::string body = post(method, form);
    EXPECT_EQ("0", valueOf(body, "err")) << method << ": " << body;
    return valueOf(body, key);
  }

  // What openssl prints for the file, in the URL-safe Base64 the server answers.
  std::string opensslBase64(const std::string& command) {
    // The command's standard output is captured as bytes and re-encoded, so it compares directly
    // with a value the server returns.
    runOk(command + " > " + file("judged.bin"));
    return urlBase64(readFile(root / "judged.bin"));
  }
  std::string decoded(const std::string& urlSafe) {
    std::string text = urlSafe;
    // This reverses urlBase64's mapping. openssl base64 -d -A then reads the whole text as one
    // line and writes the raw bytes.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
    writeFile(root / "b64.txt", text + "\n");
    runOk("openssl base64 -d -A -in " + file("b64.txt") + " -out " + file("decoded.bin"));
    return readFile(root / "decoded.bin");
  }

  // Two lines with no final newline, so any change to line endings in the data changes every
  // digest and signature.
  static constexpr const char* kData = "fields signed by openssl\nsecond line";
  testing_support::PlatformRoot root;
  testing_support::PkiCert signer;
  std::string certDer;
  std::unique_ptr<server_process::Process> server;
  std::string bodies;
  // No "Expect: 100-continue" wait before larger bodies.
  std::string curl = "curl -sS --max-time 20 -H 'Expect:' ";
  // Changed to "https" by a test after it installs the TLS credential.
  const char* scheme = "http";
};

// For each digest, openssl signs data.txt with the signer's key. Vyr_Verify must accept the true
// data and reject the data with one '.' appended, with the certificate sent in both Base64 forms.
TEST_F(ServerMethods, RawSignaturesByOpensslVerifyAndTamperedOnesFail) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string data = "oriData=" + urlBase64(kData) + "&";
  const std::string tampered = "oriData=" + urlBase64(std::string(kData) + ".") + "&";
  for (const char* md : {"sha1", "sha256", "sha512"}) {
    SCOPED_TRACE(md);
    runOk("openssl dgst -" + std::string(md) + " -sign " + file("signer.key.pem") + " -out " + file("sig.bin") + " " +
          file("data.txt"));
    std::string sig = readFile(root / "sig.bin");
    const std::string signature = "signData=" + urlBase64(sig) + "&";
    // The certificate in URL-safe and in standard Base64 alike.
    for (const std::string& cert : {urlBase64(certDer), signer.base64()}) {
      EXPECT_EQ("0", err("Vyr_Verify", "certData=" + cert + "&" + data + signature));
      EXPECT_NE("0", err("Vyr_Verify", "certData=" + cert + "&" + tampered + signature));
    }
    // This flips the lowest bit of the middle byte, byte n/2 of an n-byte signature, which must
    // then fail for the true data.
    sig[sig.size() / 2] ^= 0x01;
    EXPECT_NE("0", err("Vyr_Verify", "certData=" + urlBase64(certDer) + "&" + data + "signData=" + urlBase64(sig) + "&"));
  }
  // With no signData the answer is the missing-field error, -1001.
  EXPECT_EQ("-1001", err("Vyr_Verify", "certData=" + urlBase64(certDer) + "&" + data));
}

// The same data is signed once with the content embedded (-nodetach) and once without it. Each
// form must verify only with the data it was made from.
TEST_F(ServerMethods, CmsSignedDataByOpensslVerifiesAttachedAndDetached) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sign = "openssl cms -sign -binary -outform DER -in " + file("data.txt") + " -signer " +
                           file("signer.pem") + " -inkey " + file("signer.key.pem");
  runOk(sign + " -nodetach -out " + file("attached.p7"));
  runOk(sign + " -out " + file("detached.p7"));
  const std::string attached = "p7Data=" + urlBase64(readFile(root / "attached.p7")) + "&";
  const std::string detached = "p7Data=" + urlBase64(readFile(root / "detached.p7")) + "&";
  const std::string data = "oriData=" + urlBase64(kData) + "&";
  const std::string other = "oriData=" + urlBase64("other data") + "&";

  EXPECT_EQ("0", err("Vyr_P7_Verify", "isDetached=0&" + data + attached));
  EXPECT_EQ("0", err("Vyr_P7_Verify", "isDetached=1&" + data + detached));
  EXPECT_NE("0", err("Vyr_P7_Verify", "isDetached=1&" + other + detached));
  EXPECT_NE("0", err("Vyr_P7_Verify", "isDetached=0&" + other + attached));
  std::string broken = readFile(root / "attached.p7");
  broken[broken.size() - 20] ^= 0x01;  // inside the signature value
  EXPECT_NE("0", err("Vyr_P7_Verify", "isDetached=0&" + data + "p7Data=" + urlBase64(broken) + "&"));
  // An attached signature sent without oriData is still refused with -1001.
  EXPECT_EQ("-1001", err("Vyr_P7_Verify", "isDetached=0&" + attached));
}

TEST_F(ServerMethods, CertificateAndSignedDataFieldsAgreeWithOpenssl) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string cert = "certData=" + urlBase64(certDer) + "&";
  // sep_comma_plus_space prints "subject=C=CN, O=..." on one line, and utf8 with -esc_msb keeps
  // non-ASCII bytes unescaped. The server's decoded certDn must equal the text after "subject=".
  const std::string subject =
      trimmed(runOk("openssl x509 -noout -subject -nameopt sep_comma_plus_space,utf8,-esc_msb -in " + file("signer.pem")));
  EXPECT_EQ(subject, "subject=" + decoded(value("Vyr_GetCertSubject", cert, "certDn")));

  // openssl prints the serial in hex as "serial=0A1B2C3D4E5F60", and the decoded certSn must equal
  // that hex text.
  EXPECT_EQ(trimmed(runOk("openssl x509 -noout -serial -in " + file("signer.pem"))),
            "serial=" + decoded(value("Vyr_GetSerialNumber", cert, "certSn")));

  const std::string multiline =
      runOk("openssl x509 -noout -subject -nameopt multiline,utf8,-esc_msb -in " + file("signer.pem"));
  const size_t cn = multiline.find("commonName");
  ASSERT_NE(std::string::npos, cn) << multiline;
  // In the multiline form each name part has its own line, such as "commonName = Alice Zhang"; the
  // value runs from after "= " to the end of that line.
  const size_t name = multiline.find("= ", cn) + 2;
  EXPECT_EQ(multiline.substr(name, multiline.find('\n', name) - name),
            decoded(value("Vyr_GetCertSubjectInfo", cert + "rdnName=CN&", "certRdn")));
  // The subject has no L part, so that request is answered with -2008.
  EXPECT_EQ("-2008", err("Vyr_GetCertSubjectInfo", cert + "rdnName=L&"));

  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + file("data.txt") + " -signer " + file("signer.pem") +
        " -inkey " + file("signer.key.pem") + " -out " + file("attached.p7"));
  const std::string p7 = "p7Data=" + urlBase64(readFile(root / "attached.p7")) + "&";
  // print_certs writes the embedded certificate as PEM, and x509 turns it into DER for a byte
  // comparison with certData.
  EXPECT_EQ(opensslBase64("openssl pkcs7 -inform DER -print_certs -in " + file("attached.p7") +
                          " | openssl x509 -outform DER"),
            value("Vyr_P7_GetCert", p7, "certData"));
  // The content as openssl's CMS verifier hands it out.
  runOk("openssl cms -verify -noverify -binary -inform DER -in " + file("attached.p7") + " -out " + file("content.bin"));
  const std::string content = readFile(root / "content.bin");
  // This first checks that openssl recovers kData itself, so a mismatch below points at the
  // server.
  ASSERT_EQ(kData, content);
  EXPECT_EQ(content, decoded(value("Vyr_P7_GetOriData", p7, "p7oriData")));
  EXPECT_EQ(content, decoded(value("Vyr_P7_GetB64OriData", p7, "p7B64oriData")));
}

TEST_F(ServerMethods, HashesAgreeWithOpensslDgst) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string data = "oriData=" + urlBase64(kData) + "&";
  // The server is given the Base64 of data.txt's absolute path and reads the file itself.
  const std::string path = "filePath=" + urlBase64(file("data.txt")) + "&";
  const struct {
    const char* index;
    const char* name;
    const char* openssl;
  } algorithms[] = {{"0", "SHA1", "sha1"},     {"1", "SHA256", "sha256"}, {"2", "MD5", "md5"},
                    {"3", "SHA384", "sha384"}, {"4", "SHA512", "sha512"}, {"5", "SM3", "sm3"}};
  // Before any setting: SHA-1.
  EXPECT_EQ(opensslBase64("openssl dgst -sha1 -binary " + file("data.txt")), value("Vyr_CreateHashData", data, "hashData"));
  // Each round compares explicit-algorithm hashes, by index and by name, with openssl. It then
  // sets the default through Vyr_SetSignHash and Vyr_SetAlgType and checks the default-algorithm
  // methods after each setting. The settings persist across requests, so the order of these calls
  // matters.
  for (const auto& alg : algorithms) {
    SCOPED_TRACE(alg.name);
    const std::string expected = opensslBase64("openssl dgst -" + std::string(alg.openssl) + " -binary " + file("data.txt"));
    EXPECT_EQ(expected, value("Vyr_CreateHashDataEx", data + "algType=" + alg.index + "&", "hashData"));
    EXPECT_EQ(expected, value("Vyr_CreatHashEx", path + "algType=" + alg.name + "&", "hashData"));
    ASSERT_EQ("0", err("Vyr_SetSignHash", std::string("algType=") + alg.name + "&"));
    EXPECT_EQ(expected, value("Vyr_CreateHashData", data, "hashData"));
    EXPECT_EQ(expected, value("Vyr_CreatHash", path, "hashData"));
    ASSERT_EQ("0", err("Vyr_SetAlgType", std::string("algType=") + alg.index + "&"));
    EXPECT_EQ(expected, value("Vyr_CreatHash", path, "hashData"));
  }
}

TEST_F(ServerMethods, SetLogStaysInTheLogFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The pid keeps concurrent runs from sharing one escape file.
  const std::string escape = "velmo_escape_" + std::to_string(getpid()) + ".log";
  const std::string outside = (std::filesystem::temp_directory_path() / escape).string();
  // The names are a parent-relative path, an absolute path in the temporary folder, a subfolder
  // and a bare "..". Each must be refused with -3009.
  for (const std::string& name : {"../" + escape, outside, "a/" + escape, std::string("..")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("-3009", err("Vyr_SetLog", "filePath=" + urlBase64(name) + "&fileSize=1&"));
  }
  EXPECT_EQ("0", err("Vyr_GetVersion"));  // a request whose lines would land in a log
  // This is checked in the root, the temporary folder and the working directory, each a place
  // where a refused name could otherwise have landed.
  EXPECT_FALSE(std::filesystem::exists(root / escape));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / escape));

  // A bare file name is accepted and the log is written under the root's log folder, as the
  // readFile below expects.
  EXPECT_EQ("0", err("Vyr_SetLog", "filePath=" + urlBase64(escape) + "&fileSize=1&"));
  EXPECT_EQ("0", err("Vyr_GetVersion"));
  EXPECT_NE(std::string::npos, readFile(root / "log" / escape).find("CreateResponse method=Vyr_GetVersion"));
  EXPECT_EQ("0", err("Vyr_UnSetLog"));
}

// The validity of the installation's TLS certificate as the TLS handshake shows it, in the
// server's local time (the test fixes the zone).
TEST_F(ServerMethods, ServerValidDateIsThatOfItsTlsCertificate) {
  const testing_support::ScopedEnv zone("TZ", std::string("Asia/Shanghai"));
  // tzset makes this process's localtime_r use the zone just set, the same one the server started
  // under.
  tzset();
  // The installation must exist before start() so the server serves TLS. The returned CA file
  // verifies the server for both curl and s_client.
  const std::string ca = server_process::install(root);
  ASSERT_NO_FATAL_FAILURE(start());
  scheme = "https";
  curl += "--cacert " + ca + " ";
  const std::string body = post("Vyr_GetServerValidDate");
  EXPECT_EQ("0", valueOf(body, "err")) << body;
  const std::string dates = runOk("openssl s_client -connect 127.0.0.1:" + std::to_string(server->port()) +
                                  " -CAfile " + ca + " </dev/null 2>/dev/null | openssl x509 -noout -startdate -enddate");
  for (const char* which : {"notBefore=", "notAfter="}) {
    const size_t at = dates.find(which);
    ASSERT_NE(std::string::npos, at) << dates;
    struct tm gmt {};
    ASSERT_NE(nullptr, strptime(dates.c_str() + at + std::strlen(which), "%b %d %H:%M:%S %Y GMT", &gmt)) << dates;
    // The parsed time is GMT, so timegm reads it as UTC; localtime_r then shifts it by eight hours
    // for Asia/Shanghai, so a GMT hour of 20 becomes hour 4 of the next day.
    const time_t when = timegm(&gmt);
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    // No zero padding is used, so hour 4, minute 0 and second 5 read "4:0:5", the form this test
    // expects from the server.
    std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // which[3] is 'B' in "notBefore=" and 'A' in "notAfter=", which picks validFrom or validTo.
    EXPECT_EQ(text, valueOf(body, which[3] == 'B' ? "validFrom" : "validTo"));
  }
}

}  // namespace
