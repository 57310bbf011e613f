// docs/api.md against the server: every method of the dispatch table has its section and
// every section names a method; every result code of the core's and the server's tables has
// its row with its meaning, and every row is a code of a table.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ptq_acx/ptq_acx_errors.h"
#include "server_errors.h"
#include "server_form.h"
#include "support/test_support.h"

namespace {

std::string apiReference() { return testing_support::readFile(std::string(VELMO_SOURCE_DIR) + "/docs/api.md"); }

std::set<std::string> documentedMethods(const std::string& text) {
  std::set<std::string> out;
  const std::regex heading(R"(^### (\S+)\s*$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) out.insert(m[1]);
  }
  return out;
}

// Code -> meaning of each row "| -1001 | ... |" of the codes table.
std::map<int, std::string> documentedCodes(const std::string& text) {
  std::map<int, std::string> out;
  const std::regex row(R"(^\| (-?\d+) \| (.*) \|\s*$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) out[std::stoi(m[1])] = m[2];
  }
  return out;
}

// Every code with each meaning the tables give it (one number may be used by two layers).
std::multimap<int, std::string> tableCodes() {
  std::multimap<int, std::string> out;
#define VELMO_COLLECT_CODE(name, code, text) out.emplace(code, text);
  PTQ_ACX_ERROR_TABLE(VELMO_COLLECT_CODE)
  SERVER_ERROR_TABLE(VELMO_COLLECT_CODE)
#undef VELMO_COLLECT_CODE
  return out;
}

}  // namespace

TEST(ApiReference, HasASectionForEveryMethodAndNoOther) {
  const std::set<std::string> documented = documentedMethods(apiReference());
  std::set<std::string> served;
  for (int i = 0; i < server_methodCount(); ++i) served.insert(server_methodName(i));
  ASSERT_EQ(40u, served.size());
  for (const std::string& method : served) EXPECT_TRUE(documented.count(method)) << method << " has no section";
  for (const std::string& method : documented) EXPECT_TRUE(served.count(method)) << method << " is no method";
}

TEST(ApiReference, HasEveryCodeWithItsMeaningAndNoOther) {
  const std::map<int, std::string> documented = documentedCodes(apiReference());
  const std::multimap<int, std::string> codes = tableCodes();
  for (const auto& [code, meaning] : codes) {
    const auto row = documented.find(code);
    if (row == documented.end()) {
      ADD_FAILURE() << code << " (" << meaning << ") has no row";
      continue;
    }
    EXPECT_NE(std::string::npos, row->second.find(meaning)) << code << ": the row does not say \"" << meaning << "\"";
  }
  for (const auto& [code, meaning] : documented)
    EXPECT_TRUE(code == 0 || codes.count(code)) << code << " is in no table";
}
