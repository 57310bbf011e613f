// PKCS#11 fixtures: a SoftHSM2 token store of one test's own, set up with softhsm2-util and
// OpenSC's pkcs11-tool, and the controls of the forwarding module (testing/pkcs11_forward),
// which passes every call to SoftHSM2 and records, answers or tampers with calls as a test
// asks.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"

namespace testing_support {

inline constexpr char kTokenUserPin[] = "246810";
inline constexpr char kTokenSoPin[] = "97531086";

// SoftHSM2's module.
std::string softHsmModule();

// Builds of the forwarding module: all entry points, or one hidden.
enum class ForwardBuild { Full, NoTokenInfo, NoSign };
std::string forwardModule(ForwardBuild build = ForwardBuild::Full);

// An environment variable set (or, without a value, removed) for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A SoftHSM2 token store in a temporary folder; SOFTHSM2_CONF names its configuration for
// the object's life, so the library, pkcs11-tool and softhsm2-util all see the same tokens.
class SoftHsmStore {
 public:
  SoftHsmStore();

  // A new token with the user PIN kTokenUserPin; returns its slot id.
  unsigned long addToken(const std::string& label);
  // Writes the certificate and, when withKey, its private key onto the token, both with
  // CKA_ID idHex.
  void import(const std::string& token, const PkiCert& cert, const std::string& idHex, bool withKey = true,
              std::source_location where = std::source_location::current());
  // pkcs11-tool on SoftHSM2 with args; returns its output (a failure fails the test).
  std::string tool(const std::string& args, std::source_location where = std::source_location::current());
  // The CKA_ID (hex, upper case) of every certificate object pkcs11-tool lists.
  std::vector<std::string> certificateIdsByTool();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv conf_;
};

// The forwarding module's call log and rules for one test (see pkcs11_forward.cpp for the
// rule syntax). The log's lines read "<function> #<n> <details> rv=0x<hex>".
class ForwardControl {
 public:
  ForwardControl();

  void inject(const std::string& rules) { inject_.set(rules); }
  void tamper(const std::string& rules) { tamper_.set(rules); }
  void clearRules() {
    inject_.set(std::nullopt);
    tamper_.set(std::nullopt);
  }
  std::vector<std::string> calls(const std::string& function = "") const;
  // Sessions that opened and were not closed again.
  int sessionsLeftOpen() const;

 private:
  TempDir dir_;
  ScopedEnv log_;
  ScopedEnv inject_;
  ScopedEnv tamper_;
};

}  // namespace testing_support
