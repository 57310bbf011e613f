// The page scripts' world: a fresh platform with the software CSPs, the allow-list naming
// the test page, an RSA signer on a SoftHSM2 token, an SM2 signer on the software SKF token
// (both with the PIN the scripted PIN dialog types), and the plug-in library loaded on each
// road once for the whole test, as a browser keeps it loaded across its pages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "roads.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/soft_hsm_signer.h"
#include "vwcyt_fixture.h"

namespace page_test {

inline constexpr char kPageUrl[] = "https://bank.example/sign/page.html";
inline constexpr char kOrigin[] = "https://bank.example";
inline constexpr char kRsaSerial[] = "5A01C3";
inline constexpr char kRsaCn[] = "张三 RSA";
inline constexpr char kSm2Serial[] = "5A02";
inline constexpr char kSm2Cn[] = "李四 SM2";

// What a page printed: its one JSON object, flattened by an outside parser (python's strict
// json module) into dotted keys; texts apart from every other value, which keeps its JSON
// text ("null", "0", "true").
struct PageResult {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> others;
  // The text at key, or none when the key holds no text.
  std::optional<std::string> text(const std::string& key) const;
  // The JSON text of a value that is not a text, or "missing".
  std::string value(const std::string& key) const;
};

// One value of params.js.
struct Param {
  std::string name;
  std::string json;  // the value's JSON text
};
std::string jsonText(const std::string& utf8);

class PageScripts : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The plug-in on a road, loaded on first use and kept for the test.
  plugin_host::LoadedPlugin& plugin(plugin_host::Road road);
  // Runs params.js (from params) and the page script name on a fresh page of the road,
  // closes the page and checks that the plug-in kept nothing of the host; the page's result.
  PageResult runPage(plugin_host::Road road, const std::string& name, const std::vector<Param>& params,
                     const char* url = kPageUrl);

  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // The last signature's Base64 as a file for OpenSSL.
  void writeBase64(const std::string& name, const std::string& base64) const;
  // The params every page may read.
  std::vector<Param> commonParams() const;

  // SoftHSM2 keeps the token store it first read for the whole process: the RSA signer lives
  // on the binary's one store, its files in the test's folder as rsa.*.
  const testing_support::SoftHsmSigner rsaSigner_{root_.path(), kRsaSerial,
                                                  std::string("/C=CN/O=Velmo Bank/CN=") + kRsaCn, "rsa"};
  const testing_support::PkiCert& rsa_ = rsaSigner_.pki;
  testing_support::PkiCert sm2_;
  std::optional<testing_support::ScopedEnv> skfConfig_, dialogScript_, dialogTrace_;
  std::map<plugin_host::Road, std::unique_ptr<plugin_host::LoadedPlugin>> plugins_;
};

}  // namespace page_test
