#include "support/pkcs11_fixture.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string softHsmModule() { return VELMO_SOFTHSM2_MODULE; }

std::string forwardModule(ForwardBuild build) {
  switch (build) {
    case ForwardBuild::Full:
      return VELMO_P11FWD_MODULE;
    case ForwardBuild::NoTokenInfo:
      return VELMO_P11FWD_NO_TOKEN_INFO_MODULE;
    case ForwardBuild::NoSign:
      return VELMO_P11FWD_NO_SIGN_MODULE;
  }
  return {};
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(previous_); }

void ScopedEnv::set(const std::optional<std::string>& value) {
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

namespace {

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

std::string writeConf(const TempDir& dir) {
  const auto tokens = dir / "tokens";
  std::filesystem::create_directory(tokens);
  const auto conf = dir / "softhsm2.conf";
  writeFile(conf, "directories.tokendir = " + tokens.string() +
                      "\nobjectstore.backend = file\nlog.level = ERROR\n");
  return conf.string();
}

}  // namespace

SoftHsmStore::SoftHsmStore() : conf_("SOFTHSM2_CONF", writeConf(dir_)) {
  if (!std::filesystem::exists(softHsmModule()))
    throw std::runtime_error("SoftHSM2 is missing (" + softHsmModule() + "): install the softhsm2 package");
}

unsigned long SoftHsmStore::addToken(const std::string& label) {
  const std::string out = runOk("softhsm2-util --init-token --free --label '" + label + "' --so-pin " +
                                kTokenSoPin + " --pin " + kTokenUserPin);
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("reassigned to slot ([0-9]+)")))
    throw std::runtime_error("softhsm2-util did not name the token's slot: " + out);
  return std::stoul(match[1].str());
}

std::string SoftHsmStore::tool(const std::string& args, std::source_location where) {
  return runOk("pkcs11-tool --module " + shellQuoted(softHsmModule()) + " " + args, where);
}

void SoftHsmStore::import(const std::string& token, const PkiCert& cert, const std::string& idHex, bool withKey,
                          std::source_location where) {
  const auto certFile = dir_ / ("cert-" + idHex + ".der");
  const auto der = cert.der();
  writeFile(certFile, std::string(der.begin(), der.end()));
  const std::string login = "--token-label '" + token + "' --login --pin " + kTokenUserPin + " --id " + idHex;
  tool(login + " --write-object " + shellQuoted(certFile.string()) + " --type cert --label cert-" + idHex, where);
  if (!withKey) return;
  const auto keyFile = dir_ / ("key-" + idHex + ".der");
  const std::vector<uint8_t> keyDer = pkcs8Der(cert.key.get());
  writeFile(keyFile, std::string(keyDer.begin(), keyDer.end()));
  tool(login + " --write-object " + shellQuoted(keyFile.string()) + " --type privkey --label key-" + idHex, where);
  std::filesystem::remove(keyFile);
}

std::vector<std::string> SoftHsmStore::certificateIdsByTool() {
  std::vector<std::string> ids;
  std::istringstream lines(runOk("for s in $(pkcs11-tool --module " + shellQuoted(softHsmModule()) +
                                 " --list-token-slots 2>/dev/null | sed -n 's/^Slot [0-9]* (\\(0x[0-9a-f]*\\)).*/\\1/p');"
                                 " do pkcs11-tool --module " + shellQuoted(softHsmModule()) +
                                 " --slot $s --list-objects --type cert 2>/dev/null || true; done"));
  std::string line;
  const std::regex idLine("^\\s*ID:\\s*([0-9a-fA-F]+)\\s*$");
  std::smatch match;
  while (std::getline(lines, line))
    if (std::regex_match(line, match, idLine)) {
      std::string id = match[1].str();
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ids.push_back(id);
    }
  return ids;
}

ForwardControl::ForwardControl()
    : log_("VELMO_P11FWD_LOG", (dir_ / "calls.log").string()),
      inject_("VELMO_P11FWD_INJECT", std::nullopt),
      tamper_("VELMO_P11FWD_TAMPER", std::nullopt) {}

std::vector<std::string> ForwardControl::calls(const std::string& function) const {
  std::vector<std::string> out;
  std::istringstream lines(readFile(dir_ / "calls.log"));
  std::string line;
  while (std::getline(lines, line))
    if (function.empty() || line.rfind(function + " ", 0) == 0) out.push_back(line);
  return out;
}

int ForwardControl::sessionsLeftOpen() const {
  const std::regex opened(" session=([0-9]+) rv=0x0$");
  std::multiset<std::string> open;
  for (const auto& line : calls()) {
    std::smatch match;
    if (!std::regex_search(line, match, opened)) continue;
    if (line.rfind("C_OpenSession ", 0) == 0) open.insert(match[1].str());
    if (line.rfind("C_CloseSession ", 0) == 0 && open.count(match[1].str()) > 0) open.erase(open.find(match[1].str()));
  }
  return static_cast<int>(open.size());
}

}  // namespace testing_support
