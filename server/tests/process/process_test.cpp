// The server program itself on its real ports, judged by curl and a strict JSON parser: over
// plain HTTP without a credential, over HTTPS once the installation command has run.
#include <gtest/gtest.h>

#include <string>

#include "server_process.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;

const std::string kVersion = R"({"version":"3.0.26","err":"0"})";
const std::string kPost = "--data-binary 'method=Vyr_GetVersion&' ";

std::string headWithOrigin(const std::string& allowOrigin) {
  return "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=UTF-8\r\n"
         "Cache-Control:no-cache, must-revalidate\r\nConnection:close\r\n" +
         allowOrigin + "Content-Length:30\r\n\r\n";
}

std::string bodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

void expectJson(const testing_support::TempDir& dir, const std::string& body) {
  testing_support::writeFile(dir / "body.json", body);
  const auto r = runCommand("python3 -m json.tool " + (dir / "body.json").string() + " >/dev/null");
  EXPECT_EQ(0, r.exitCode) << body << "\n" << r.output;
}

// Checks a server that has no allowed origins (HTTP) or https://bank.example (HTTPS).
void judge(const testing_support::TempDir& dir, const std::string& curl, const std::string& url, bool withOrigin) {
  const std::string body = runCommand(curl + kPost + url).output;
  EXPECT_EQ(kVersion, body);
  expectJson(dir, body);

  std::string r = runCommand(curl + "-i " + kPost + url).output;
  EXPECT_EQ(headWithOrigin("Access-Control-Allow-Origin:*\r\n") + kVersion, r);

  r = runCommand(curl + "-i -H 'Origin: https://evil.example' " + kPost + url).output;
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_EQ(std::string::npos, r.find("Access-Control")) << r;
  EXPECT_EQ(R"({"err":"403"})", bodyOf(r));
  expectJson(dir, bodyOf(r));

  r = runCommand(curl + "-i -H 'Host: attacker.example' " + kPost + url).output;
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_EQ(std::string::npos, r.find("Access-Control")) << r;
  expectJson(dir, bodyOf(r));

  if (withOrigin) {
    r = runCommand(curl + "-i -H 'Origin: https://bank.example' " + kPost + url).output;
    EXPECT_EQ(headWithOrigin("Access-Control-Allow-Origin:https://bank.example\r\nVary:Origin\r\n") + kVersion, r);
    expectJson(dir, bodyOf(r));
  }
  // Still serving after the refusals.
  EXPECT_EQ(kVersion, runCommand(curl + kPost + url).output);
}

TEST(ServerProcess, HttpWithoutCredential) {
  testing_support::PlatformRoot root;
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  judge(root, "curl -sS --max-time 20 ", server.url("http"), false);
  server.stop();
}

TEST(ServerProcess, HttpsOnceInstalled) {
  testing_support::PlatformRoot root;
  const std::string ca = server_process::install(root, " --origin https://bank.example");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  judge(root, "curl -sS --max-time 20 --cacert " + ca + " ", server.url("https"), true);
  // Plain HTTP is not served once the credential is there.
  EXPECT_NE(0, runCommand("curl -sS --max-time 10 " + kPost + server.url("http")).exitCode);
  server.stop();
}

}  // namespace
