// Every store x form x digest the signing core offers, one process per store: each cell is
// made through the core and judged twice, by OpenSSL's command line and by the core's own
// verifiers. SM2 SignedData is judged by parts (its encryptedDigest over the data), as
// OpenSSL's cms command does not verify GM/T 0010 SignedData. Cells that cannot be made give
// their codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core_recheck.h"
#include "morv/vcore_array.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "platform/registry.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_sign.h"
#include "ptq_acx_hash_setting.h"
#include "sign_test_support.h"
#include "sm2_prehash.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "token_fixture.h"
#include "support/vwcyt_fixture.h"

using testing_support::KeyKind;
using testing_support::PkiCert;
using testing_support::runOk;
using testing_support::setMachineValue;

using sign_test::digestOf;
using sign_test::fromBase64;
using sign_test::writeBytes;

namespace {

enum class Form { Raw, RawHash, P7Attached, P7Detached, P7Hash };

struct FormRow {
  Form form;
  const char* name;
  bool overHash;
  bool p7;
  bool detached;
  const char* useQ7;  // the registry switch of the OpenSSL encoder (SM2 SignedData over data)
};
constexpr FormRow kForms[] = {
    {Form::Raw, "raw over data", false, false, false, "0"},
    {Form::RawHash, "raw over a hash", true, false, false, "0"},
    {Form::P7Attached, "PKCS#7 attached", false, true, false, "0"},
    {Form::P7Detached, "PKCS#7 detached", false, true, true, "0"},
    {Form::P7Attached, "PKCS#7 attached, useQ7", false, true, false, "1"},
    {Form::P7Detached, "PKCS#7 detached, useQ7", false, true, true, "1"},
    {Form::P7Hash, "PKCS#7 over a hash", true, true, true, "0"},
};

struct DigestRow {
  int id;
  const char* openssl;
};
constexpr DigestRow kDigests[] = {{101, "md5"},    {102, "sha1"},   {103, "sha256"},
                                  {104, "sha512"}, {105, "sha384"}, {110, "sm3"}};

enum class StoreKind { CspRsa, CspSm2, SoftHsmRsa, SkfRsa, SkfSm2 };

struct StoreRow {
  StoreKind kind;
  const char* serial;
  KeyKind key;
  const char* pin;  // none for the CryptoAPI store
};

using sign_test::kSkfPin;

class SignMatrix : public sign_test::TokenFixture {
 protected:
  std::string path(const std::string& name) const { return file(name).string(); }

  // Puts the signer into its store and selects it, its PIN checked where it has one.
  void install(const StoreRow& store) {
    pki_ = testing_support::makeCert(store.key, spec(store.serial));
    pki_.writeFiles(root_.path(), "signer");
    switch (store.kind) {
      case StoreKind::CspRsa:
      case StoreKind::CspSm2: {
        ASSERT_TRUE(platform_testing::registerSoftwareCsps());
        const bool sm2 = store.kind == StoreKind::CspSm2;
        const std::string& csp = sm2 ? vwcyt_test::kSm2Name : vwcyt_test::kAesName;
        vwcyt_test::putIntoContainer(csp, "matrix", sm2 ? AT_SIGNATURE : AT_KEYEXCHANGE, pki_);
        vwcyt_test::putIntoStore("MY", pki_, csp, "matrix", sm2 ? AT_SIGNATURE : AT_KEYEXCHANGE,
                                 sm2 ? PROV_RSA_FULL : PROV_RSA_AES);
        break;
      }
      case StoreKind::SoftHsmRsa:
        hsm_ = std::make_unique<testing_support::SoftHsmStore>();
        hsm_->addToken("velmo");
        hsm_->import("velmo", pki_, "01");
        setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                        testing_support::softHsmModule());
        break;
      case StoreKind::SkfRsa:
      case StoreKind::SkfSm2:
        useSoftSkf({{"matrix", store.kind == StoreKind::SkfSm2 ? 2 : 1, path("signer.der"), path("signer.key.pem")}});
        break;
    }
    ASSERT_NO_FATAL_FAILURE(select(store.serial));
    if (store.pin != nullptr) ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, store.pin), 0);
    int retries = -1;
    ASSERT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0);
    testing_support::writeFile(file("data.bin"), data_);
  }

  bool sm2() const { return ptq_acx_certinfo_isSm2(&rec_) == 1; }

  // The hash a hash form signs: the named digest for RSA, e = SM3(Z || M) for SM2 (any id).
  std::vector<uint8_t> hashFor(const DigestRow& digest) const {
    return sm2() ? sm2Prehash(pki_.key.get(), data_) : digestOf(digest.openssl, data_);
  }

  // The cell made through the core: its result, the Base64 text in out.
  int make(const FormRow& form, const DigestRow& digest, std::vector<char>& out) {
    ptq_acx_setHashAlg(digest.id);
    testing_support::setRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmo_P7Format", "useQ7", form.useQ7);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
    const int len = static_cast<int>(data_.size());
    const std::vector<uint8_t> hash = hashFor(digest);
    const int hashLen = static_cast<int>(hash.size());
    const int size = static_cast<int>(out.size());
    switch (form.form) {
      case Form::Raw: return ptq_acx_sign(&rec_, bytes, len, out.data(), 1024);
      case Form::RawHash: return ptq_acx_signHash(&rec_, digest.id, hash.data(), hashLen, out.data(), 1024);
      case Form::P7Attached: return ptq_acx_p7sign(&rec_, bytes, len, 0, out.data(), size);
      case Form::P7Detached: return ptq_acx_p7sign(&rec_, bytes, len, 1, out.data(), size);
      case Form::P7Hash: return ptq_acx_p7signHash(&rec_, digest.id, hash.data(), hashLen, out.data(), 8192);
    }
    return 0;
  }

  // OpenSSL on an SM2 signature in DER over the data, with SM3 and the default signer id.
  void verifySm2Der(const std::vector<uint8_t>& der) {
    writeBytes(file("sm2.sig"), der);
    runOk("openssl pkeyutl -verify -pubin -inkey " + path("signer.pub.pem") +
          " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + path("data.bin") + " -sigfile " +
          path("sm2.sig"));
  }

  void judgeRaw(const FormRow& form, const DigestRow& digest, const char* b64) {
    const std::vector<uint8_t> sig = fromBase64(b64);
    if (sm2()) {
      // The raw forms keep the signer's: CryptoAPI's r || s, the token module's DER.
      const bool capi = std::string(rec_.type) == "CSP";
      if (capi) ASSERT_EQ(sig.size(), 64u);
      verifySm2Der(capi ? testing_support::sm2SignatureDer(sig.data()) : sig);
    } else if (form.overHash) {
      writeBytes(file("hash.bin"), hashFor(digest));
      writeBytes(file("sig.bin"), sig);
      runOk("openssl pkeyutl -verify -pubin -inkey " + path("signer.pub.pem") + " -pkeyopt digest:" +
            digest.openssl + " -in " + path("hash.bin") + " -sigfile " + path("sig.bin"));
    } else {
      writeBytes(file("sig.bin"), sig);
      runOk(std::string("openssl dgst -") + digest.openssl + " -verify " + path("signer.pub.pem") + " -signature " +
            path("sig.bin") + " " + path("data.bin"));
    }
    EXPECT_EQ(0, core_recheck::raw(data_, pki_.der(), b64));
  }

  void judgeP7(const FormRow& form, const char* b64) {
    writeBytes(file("p7.der"), fromBase64(b64));
    if (sm2()) {
      const std::string parsed = runOk("openssl asn1parse -inform DER -in " + path("p7.der"));
      EXPECT_NE(parsed.find(":sm3"), std::string::npos) << parsed;
      EXPECT_EQ(parsed.find(":" + data_) != std::string::npos, !form.detached) << parsed;
      verifySm2Der(sign_test::encryptedDigestOf(parsed));
    } else {
      runOk("openssl cms -verify -inform DER -binary -noverify -in " + path("p7.der") +
            (form.detached ? " -content " + path("data.bin") : std::string()) + " -out " + path("out.bin"));
      EXPECT_EQ(testing_support::readFile(file("out.bin")), data_);
    }
    EXPECT_EQ(0, core_recheck::p7(data_, b64, form.detached));
  }

  // Every form and digest of the selected signer; the cells refused are in refused, by
  // digest id (a digest the store cannot sign with), with their code.
  struct Refusal {
    int digest;
    bool overHash;
    int code;
  };
  void runMatrix(std::initializer_list<Refusal> refused = {}) {
    for (const FormRow& form : kForms) {
      for (const DigestRow& digest : kDigests) {
        SCOPED_TRACE(std::string(form.name) + ", " + digest.openssl);
        std::vector<char> out(16384);
        const int rc = make(form, digest, out);
        int expected = 1;
        for (const Refusal& r : refused)
          if (r.digest == digest.id && r.overHash == form.overHash) expected = r.code;
        if (expected < 0) {
          EXPECT_EQ(rc, expected);
          continue;
        }
        ASSERT_GT(rc, 0);
        if (form.p7) {
          judgeP7(form, out.data());
        } else {
          judgeRaw(form, digest, out.data());
        }
      }
    }
  }

  static testing_support::CertSpec spec(const char* serial) {
    testing_support::CertSpec s;
    s.serialHex = serial;
    s.subject = std::string("/C=CN/O=Velmo/CN=Matrix ") + serial;
    return s;
  }

  std::unique_ptr<testing_support::SoftHsmStore> hsm_;
  PkiCert pki_;
  const std::string data_ = "every store, form and digest";
};

}  // namespace

TEST_F(SignMatrix, CryptoApiStoreRsa) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::CspRsa, "7A01", KeyKind::Rsa, nullptr}));
  runMatrix({{110, false, -1007}, {110, true, -2011}});
}

TEST_F(SignMatrix, CryptoApiStoreSm2) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::CspSm2, "7A02", KeyKind::Sm2, nullptr}));
  runMatrix();
}

TEST_F(SignMatrix, SoftHsmRsa) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::SoftHsmRsa, "7A03", KeyKind::Rsa, testing_support::kTokenUserPin}));
  runMatrix({{110, false, -1007}, {110, true, -1007}});
}

TEST_F(SignMatrix, SoftSkfRsa) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::SkfRsa, "7A04", KeyKind::Rsa, kSkfPin}));
  runMatrix({{110, false, -1007}, {110, true, -1007}});
}

TEST_F(SignMatrix, SoftSkfSm2) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::SkfSm2, "7A05", KeyKind::Sm2, kSkfPin}));
  runMatrix();
}

// Cells that cannot be made: SM2 on a PKCS#11 token, digest ids outside the table, a hash
// that is not of its digest's length.
TEST_F(SignMatrix, CellsThatCannotBeMade) {
  ASSERT_NO_FATAL_FAILURE(install({StoreKind::CspRsa, "7A06", KeyKind::Rsa, nullptr}));
  std::vector<char> out(16384);
  const std::vector<uint8_t> sha256 = digestOf("sha256", data_);
  for (const int id : {0, 100, 106, 109, 111}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ptq_acx_signHash(&rec_, id, sha256.data(), 32, out.data(), 1024), -2035);
    EXPECT_EQ(ptq_acx_p7signHash(&rec_, id, sha256.data(), 32, out.data(), 8192), -2035);
  }
  EXPECT_EQ(ptq_acx_signHash(&rec_, 103, sha256.data(), 31, out.data(), 1024), -3031) << "a hash one byte short";

  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  store.import("velmo", testing_support::makeCert(KeyKind::Sm2, spec("7A07")), "07", false);  // SoftHSM2 takes no SM2 key
  const std::string module = testing_support::softHsmModule();
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath", module);
  vcore_array* list = nullptr;
  EXPECT_EQ(ptq_acx_getP11SignCert(module.c_str(), "SM2", &list), -2034);
  EXPECT_EQ(ptq_acx_getP11SignCert(module.c_str(), "", &list), 0) << "an SM2 certificate is not offered";
  EXPECT_EQ(list, nullptr);
}
