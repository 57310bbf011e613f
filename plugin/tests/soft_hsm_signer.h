// An RSA signer on a fresh SoftHSM2 token that the installation names as its PKCS#11
// provider, for the plug-in's signing tests on either road.
#pragma once

#include <filesystem>
#include <string>

#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace plugin_test {

// The signer's certificate and key are also written to folder as signer.pem, signer.key.pem
// and signer.pub.pem.
inline testing_support::PkiCert addSoftHsmSigner(testing_support::SoftHsmStore& store,
                                                 const std::filesystem::path& folder, const std::string& serialHex,
                                                 const std::string& subject) {
  store.addToken("velmo");
  testing_support::CertSpec spec;
  spec.serialHex = serialHex;
  spec.subject = subject;
  auto pki = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  store.import("velmo", pki, "01");
  pki.writeFiles(folder, "signer");
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                                   testing_support::softHsmModule());
  return pki;
}

}  // namespace plugin_test
