// The admin command end to end: a PKCS#12 written by openssl is imported, found by the
// store search, signs through its CSP (judged by openssl) and is removed with its key.
#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vopl_algids.h"
#include "morv/vwcyt_certstore.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_signctx.h"
#include "support/vwcyt_fixture.h"

using namespace vwcyt_test;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::runOk;

namespace {

using ArrayPtr = base::COwned<vcore_array, &vcore_array_free>;

struct ImportCase {
  const char* name;  // the test's name
  const char* why;
  KeyKind kind;
  const char* exportOptions;  // how openssl protects the PKCS#12
  bool passwordOnStdin;       // else --password
};

const ImportCase kImports[] = {
    {"RsaAes", "RSA-2048 under PBES2 with AES-256-CBC, openssl 3's default", KeyKind::Rsa,
     "-keypbe AES-256-CBC -certpbe AES-256-CBC", false},
    {"RsaLegacy", "RSA-2048 under 3DES and RC2-40 with a SHA-1 MAC, as older tools write it", KeyKind::Rsa,
     "-legacy", true},
    {"Sm2Aes", "SM2 under PBES2 with AES-256-CBC", KeyKind::Sm2, "-keypbe AES-256-CBC -certpbe AES-256-CBC", true},
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

std::string tool() { return VELMO_CAPI_TOOL; }

// The value of "key value" in the tool's output, or empty.
std::string field(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  return {};
}

// openssl's SHA-1 fingerprint of the certificate, in upper-case hex without colons.
std::string opensslThumbprint(const std::filesystem::path& pem) {
  std::string out = runOk("openssl x509 -noout -fingerprint -sha1 -in " + pem.string());
  out = out.substr(out.find('=') + 1);
  std::erase_if(out, [](char c) { return c == ':' || c == '\n' || c == '\r'; });
  return out;
}

std::vector<uint8_t> derOfContext(PCCERT_CONTEXT cert) {
  return std::vector<uint8_t>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
}

class CapiImport : public CapiTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(CapiImport, OpensslPkcs12IsFoundSignsAndIsRemoved) {
  const ImportCase& c = GetParam();
  SCOPED_TRACE(c.why);
  CertSpec spec;
  spec.subject = "/C=CN/O=Velmo/CN=Imported";
  spec.serialHex = "7F3A";
  spec.keyUsage = "critical,digitalSignature";
  const PkiCert pki = makeCert(c.kind, spec);
  pki.writeFiles(root_.path(), "id");
  const auto p12 = root_ / "id.p12";
  runOk("openssl pkcs12 -export " + std::string(c.exportOptions) + " -inkey " + (root_ / "id.key.pem").string() +
        " -in " + (root_ / "id.pem").string() + " -passout pass:s3cret -out " + p12.string());

  runOk(tool() + " register");
  const std::string imported = c.passwordOnStdin ? runOk("printf 's3cret\\n' | " + tool() + " import " + p12.string())
                                                 : runOk(tool() + " import --password s3cret " + p12.string());
  const std::string thumbprint = field(imported, "thumbprint");
  EXPECT_EQ(opensslThumbprint(root_ / "id.pem"), thumbprint);
  const std::string provider = field(imported, "provider");
  EXPECT_EQ(c.kind == KeyKind::Sm2 ? kSm2Name : kAesName, provider);

  vcore_array* found = nullptr;
  ASSERT_EQ(1, vwcyt_certstore_findAll(0, 1, &found));
  ArrayPtr owned(found);
  const auto* cert = static_cast<PCCERT_CONTEXT>(vcore_array_get(found, 0));
  EXPECT_EQ(pki.der(), derOfContext(cert));

  vwcyt_signctx* ctx = vwcyt_signctx_new();
  ASSERT_EQ(0, vwcyt_signctx_setCert(ctx, cert));
  if (c.kind == KeyKind::Rsa) ctx->alg = VOPL_ALG_SHA256;
  const std::string data = "imported credential signs";
  unsigned char sig[1024];
  const int n = vwcyt_signctx_sign(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), sig, 1024);
  vwcyt_signctx_free(ctx);
  testing_support::writeFile(root_ / "data.bin", data);
  const std::string files = " -in " + (root_ / "data.bin").string() + " -sigfile " + (root_ / "sig").string();
  if (c.kind == KeyKind::Rsa) {
    ASSERT_EQ(256, n);
    std::reverse(sig, sig + n);
    writeBytes(root_ / "sig", sig, n);
    runOk("openssl dgst -sha256 -verify " + (root_ / "id.pub.pem").string() + " -signature " +
          (root_ / "sig").string() + " " + (root_ / "data.bin").string());
  } else {
    ASSERT_EQ(64, n);
    vwcyt_sm2sig_toBigEndian(sig, n);
    const auto der = sm2Der(sig);
    writeBytes(root_ / "sig", der.data(), static_cast<int>(der.size()));
    runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
          (root_ / "id.pub.pem").string() + files);
  }
  owned.reset();

  // The entry goes with its key container.
  runOk(tool() + " remove " + thumbprint);
  found = nullptr;
  EXPECT_EQ(0, vwcyt_certstore_findAll(0, 0, &found));
  EXPECT_EQ(0, vwcyt_keycontainer_findInProvider(provider.c_str(), 0, 0, &found));
  EXPECT_EQ(0, vcore_array_count(found));
  vcore_array_free(found);
}

INSTANTIATE_TEST_SUITE_P(OpensslExports, CapiImport, ::testing::ValuesIn(kImports),
                         [](const ::testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

}  // namespace
