// The fixture of the signing scenarios over the stores: a platform root of the test's own,
// the selected record, and the token modules and their environment released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "morv/vcore_array.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx_hash_setting.h"
#include "support/test_support.h"

namespace sign_test {

inline constexpr char kSkfPin[] = "123456";

// A container of the software SKF token: its type and its files (key empty: none).
struct SkfContainer {
  std::string name;
  int type;
  std::string cert;
  std::string key;
};

class TokenFixture : public ::testing::Test {
 protected:
  void SetUp() override { ptq_acx_signHashAlg_reset(); }
  void TearDown() override {
    ptq_acx_certinfo_clear(&rec_);
    vutil_pkcs11_unloadAll();
    vutil_skf_unloadAll();
    for (const char* name : {"VELMO_SOFT_SKF_CONFIG", "VELMO_SOFT_SKF_CALLS"}) unsetenv(name);
  }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }

  // Gathers everything and selects the certificate with this serial.
  void select(const char* serial) {
    vcore_array* list = nullptr;
    ASSERT_GT(ptq_acx_getAllSignCerts(nullptr, &list), 0);
    const int at = ptq_acx_findCertBySn(list, serial, &rec_);
    vcore_array_free(list);
    ASSERT_GE(at, 0);
  }

  // A software SKF token of one device and one application (PIN kSkfPin) holding the
  // containers, registered as an SKF provider.
  void useSoftSkf(std::initializer_list<SkfContainer> containers) {
    std::string config = std::string("[device dev1]\n[application dev1/app]\npin = ") + kSkfPin + "\n";
    for (const SkfContainer& c : containers) {
      config += "[container dev1/app/" + c.name + "]\ntype = " + std::to_string(c.type) + "\nsign_cert = " + c.cert +
                "\n" + (c.key.empty() ? "" : "sign_key = " + c.key + "\n");
    }
    testing_support::writeFile(file("token.conf"), config);
    setenv("VELMO_SOFT_SKF_CONFIG", file("token.conf").c_str(), 1);
    testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath",
                                     VELMO_SOFT_SKF);
  }

  testing_support::PlatformRoot root_;
  ptq_acx_certinfo rec_{};
};

}  // namespace sign_test
