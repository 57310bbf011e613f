// A software SKF token for the tests: certificates and keys in a fresh platform data folder,
// the token's configuration written there, its call log read back, and the library's module
// state released after each test.
//
// The standard token: devices "dev1" and "dev2", each with the application "app" (PIN
// "123456", 6 retries) holding the containers "rsa" (type 1) and "sm2" (type 2, with an
// encryption certificate as well).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "vutil/module_lists.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_array.h"
#include "morv/vutil_skf.h"

namespace skftest {

using Bytes = std::vector<uint8_t>;
using testing_support::PkiCert;

inline constexpr char kPin[] = "123456";

struct ArrayFree {
  void operator()(vcore_array* array) const noexcept { vcore_array_free(array); }
};
using EntryArray = std::unique_ptr<vcore_array, ArrayFree>;

inline testing_support::CertSpec certSpec(const std::string& cn, const std::string& keyUsage) {
  testing_support::CertSpec spec;
  spec.subject = "/CN=" + cn;
  spec.keyUsage = keyUsage;
  return spec;
}

inline vutil_skf_entry* entryAt(const EntryArray& entries, int index) {
  return static_cast<vutil_skf_entry*>(vcore_array_get(entries.get(), index));
}

// The first entry of the container on the device with the usage, or null.
inline vutil_skf_entry* entryOf(const EntryArray& entries, const std::string& dev, const std::string& con,
                                int usage = kVutilSkfUsageSign) {
  for (int i = 0; i < vcore_array_count(entries.get()); ++i) {
    vutil_skf_entry* entry = entryAt(entries, i);
    if (dev == entry->devName && con == entry->conName && entry->usage == usage) return entry;
  }
  return nullptr;
}

class SkfTokenTest : public ::testing::Test {
 protected:
  testing_support::PlatformRoot root;
  PkiCert rsa = testing_support::makeCert(testing_support::KeyKind::Rsa, certSpec("RSA signer", "critical,digitalSignature"));
  PkiCert sm2 = testing_support::makeCert(testing_support::KeyKind::Sm2, certSpec("SM2 signer", "critical,digitalSignature"));
  PkiCert sm2Enc = testing_support::makeCert(testing_support::KeyKind::Sm2, certSpec("SM2 encryption", "critical,keyEncipherment"));

  void SetUp() override {
    rsa.writeFiles(root.path(), "rsa");
    sm2.writeFiles(root.path(), "sm2");
    sm2Enc.writeFiles(root.path(), "sm2enc");
    setenv("VELMO_SOFT_SKF_CALLS", (root / "calls.log").c_str(), 1);
    useConfig(standardConfig());
  }

  void TearDown() override {
    vutil::skf_unloadAllAndRestartIds();
    // The token's controls, its injected faults among them, end with the test.
    std::vector<std::string> controls;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("VELMO_SOFT_SKF_")) controls.emplace_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : controls) unsetenv(name.c_str());
  }

  std::string file(const std::string& name) const { return (root / name).string(); }

  std::string device(const std::string& name, const std::string& extra = "") const {
    const std::string d = "[device " + name + "]\n" + extra + "[application " + name + "/app]\npin = " + kPin +
                          "\nretries = 6\n";
    const std::string rsaCon = "[container " + name + "/app/rsa]\ntype = 1\nsign_cert = " + file("rsa.pem") +
                               "\nsign_key = " + file("rsa.key.pem") + "\n";
    const std::string sm2Con = "[container " + name + "/app/sm2]\ntype = 2\nsign_cert = " + file("sm2.der") +
                               "\nsign_key = " + file("sm2.key.pem") + "\nenc_cert = " + file("sm2enc.der") +
                               "\nenc_key = " + file("sm2enc.key.pem") + "\n";
    return d + rsaCon + sm2Con;
  }

  std::string standardConfig() const { return device("dev1") + device("dev2"); }

  // The token reads a configuration when the variable names a new file, so each one gets
  // its own name; the token's state (retry counters, handles) starts afresh with it.
  void useConfig(const std::string& text) {
    const auto path = root / ("token" + std::to_string(++configs_) + ".conf");
    testing_support::writeFile(path, text);
    setenv("VELMO_SOFT_SKF_CONFIG", path.c_str(), 1);
  }

  // The call log's lines for one function ("SKF_ConnectDev dev1", ...), in call order.
  std::vector<std::string> calls(const std::string& function) const {
    std::vector<std::string> lines;
    const std::string log = testing_support::readFile(root / "calls.log");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (line.rfind(function + " ", 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  void clearCalls() const { testing_support::writeFile(root / "calls.log", ""); }

  // Handles the loaded token module holds open.
  static int openHandles(const char* path = VELMO_SOFT_SKF) {
    void* module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return -1;
    auto count = reinterpret_cast<int (*)()>(dlsym(module, "soft_skf_openHandles"));
    const int open = count != nullptr ? count() : -1;
    dlclose(module);
    return open;
  }

  int load(const char* path = VELMO_SOFT_SKF) {
    const int id = vutil_skf_load(path);
    EXPECT_GE(id, kVutilSkfFirstModuleId);
    return id;
  }

  EntryArray find(int kind = kVutilSkfKindSign) {
    vcore_array* entries = nullptr;
    EXPECT_LE(0, vutil_skf_findAllCerts(load(), kind, &entries));
    return EntryArray(entries);
  }

  static void setPin(vutil_skf_entry* entry, const std::string& pin) {
    std::snprintf(entry->pin, sizeof entry->pin, "%s", pin.c_str());
  }

 private:
  int configs_ = 0;
};

}  // namespace skftest
