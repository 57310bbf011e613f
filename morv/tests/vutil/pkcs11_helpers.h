// Shared pieces of the PKCS#11 module tests: a SoftHSM2 store, the forwarding module's
// controls and the diagnostics of one test, and small readers of entry arrays.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vutil/module_lists.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_array.h"
#include "morv/vutil_pkcs11.h"

namespace pkcs11_test {

using testing_support::CertSpec;
using testing_support::DiagnosticsRecorder;
using testing_support::ForwardBuild;
using testing_support::ForwardControl;
using testing_support::forwardModule;
using testing_support::KeyKind;
using testing_support::kTokenUserPin;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::PlatformRoot;
using testing_support::softHsmModule;
using testing_support::SoftHsmStore;

struct ArrayFree {
  void operator()(vcore_array* array) const noexcept { vcore_array_free(array); }
};
using Entries = std::unique_ptr<vcore_array, ArrayFree>;

inline std::vector<vutil_pkcs11_entry*> entriesOf(const Entries& entries) {
  std::vector<vutil_pkcs11_entry*> out;
  for (int i = 0; i < vcore_array_count(entries.get()); ++i)
    out.push_back(static_cast<vutil_pkcs11_entry*>(vcore_array_get(entries.get(), i)));
  return out;
}

inline std::string idHex(const vutil_pkcs11_entry& entry) {
  return testing_support::toHex(entry.id, static_cast<size_t>(entry.idLen));
}

// vutil_pkcs11_findAllCerts into a new array; its result goes to *rc.
inline Entries listCerts(int moduleId, int* rc, int keyType = 0, int usageClass = 1) {
  vcore_array* array = nullptr;
  *rc = vutil_pkcs11_findAllCerts(moduleId, keyType, usageClass, &array);
  return Entries(array);
}

// keyUsage texts of the usage classes (vasn1_cert_getUsage).
inline CertSpec certSpec(const std::string& serialHex, const std::string& keyUsage) {
  CertSpec spec;
  spec.serialHex = serialHex;
  spec.subject = "/CN=Token Holder " + serialHex;
  spec.keyUsage = keyUsage;
  return spec;
}
inline constexpr char kSigningUsage[] = "critical,digitalSignature,nonRepudiation";
inline constexpr char kEncipherUsage[] = "critical,keyEncipherment,dataEncipherment";
inline constexpr char kBothUsages[] = "critical,digitalSignature,dataEncipherment";

// One test's token store, forwarding-module controls and diagnostics; every module is
// unloaded at the end, so SoftHSM2 is finalised before its store goes.
class Pkcs11Test : public ::testing::Test {
 protected:
  // Ids start again at the first, as in a new process.
  void TearDown() override { vutil::pkcs11_unloadAllAndRestartIds(); }

  bool logged(const std::string& fragment) const { return diagnostics_.contains(fragment); }

  PlatformRoot root_;
  SoftHsmStore store_;
  ForwardControl forward_;
  DiagnosticsRecorder diagnostics_;
};

}  // namespace pkcs11_test
