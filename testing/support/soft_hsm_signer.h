// An RSA signer on a SoftHSM2 token that the installation names as its PKCS#11 provider,
// for the plug-in's signing tests on either road and its page scripts.
//
// SoftHSM2 reads its configuration and its tokens once, at the first C_Initialize of the
// process, and the plug-in never finalises a module it loaded (both of its copies in a test
// process share the one SoftHSM2). So every test of a binary uses one token store, made
// on first use, and each signer takes its objects off the token again when it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace testing_support {

class SoftHsmSigner {
 public:
  // The signer's certificate and key are also written to folder as <files>.pem,
  // <files>.key.pem and <files>.pub.pem.
  SoftHsmSigner(const std::filesystem::path& folder, const std::string& serialHex, const std::string& subject,
                const std::string& files = "signer") {
    CertSpec spec;
    spec.serialHex = serialHex;
    spec.subject = subject;
    pki = makeCert(KeyKind::Rsa, spec);
    store().import(kToken, pki, kId);
    pki.writeFiles(folder, files);
    setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath", softHsmModule());
  }
  ~SoftHsmSigner() {
    const std::string login =
        std::string("--token-label ") + kToken + " --login --pin " + kTokenUserPin + " --id " + kId;
    store().tool(login + " --delete-object --type cert");
    store().tool(login + " --delete-object --type privkey");
  }
  SoftHsmSigner(const SoftHsmSigner&) = delete;
  SoftHsmSigner& operator=(const SoftHsmSigner&) = delete;

  PkiCert pki;

 private:
  static constexpr char kToken[] = "velmo";
  static constexpr char kId[] = "01";

  static SoftHsmStore& store() {
    static const std::unique_ptr<SoftHsmStore> made = [] {
      auto s = std::make_unique<SoftHsmStore>();
      s->addToken(kToken);
      return s;
    }();
    return *made;
  }
};

}  // namespace testing_support
