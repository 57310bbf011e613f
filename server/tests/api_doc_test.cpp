// docs/api.md against the server: every method of the dispatch table has its section and
// every section names a method; every request key a method reads is among its section's
// keys; every result code of the server's, the signing core's and the security library's
// tables has its row with its meaning, and every row is a code of a table.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "method_call.h"
#include "morv/vasn1_errors.h"
#include "morv/vcore_errors.h"
#include "morv/vnet_errors.h"
#include "morv/vopl_errors.h"
#include "morv/vutil_errors.h"
#include "morv/vwcyt_errors.h"
#include "platform/dialog_host.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "support/recording_dialog_host.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "support/test_support.h"

namespace {

// The request's fields, with every name a handler looks up written down.
class RecordingFields final : public api::FieldReader {
 public:
  RecordingFields(const api::FieldReader& fields, std::set<std::string>& read) : fields_(fields), read_(read) {}
  std::optional<std::string_view> field(std::string_view name) const override {
    read_.emplace(name);
    return fields_.field(name);
  }
  std::optional<std::string_view> rawField(std::string_view name) const override {
    read_.emplace(name);
    return fields_.rawField(name);
  }

 private:
  const api::FieldReader& fields_;
  std::set<std::string>& read_;
};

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

// Method -> the keys its section's "- keys:" line names: the backticked names outside
// parentheses; "as `Vyr_X`" takes that method's keys.
std::map<std::string, std::set<std::string>> documentedKeys(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::map<std::string, std::string> sameAs;
  const std::regex heading(R"(^### (\S+)\s*$)");
  std::istringstream lines(text);
  std::string method, line;
  bool inKeys = false;
  std::string keysText;
  auto finish = [&] {
    if (method.empty()) return;
    std::string outside;
    int depth = 0;
    for (char c : keysText) {
      if (c == '(') ++depth;
      if (depth == 0) outside += c;
      if (c == ')' && depth > 0) --depth;
    }
    const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)`");
    std::set<std::string>& keys = out[method];
    for (auto it = std::sregex_iterator(outside.begin(), outside.end(), name); it != std::sregex_iterator(); ++it) {
      const std::string word = (*it)[1];
      if (word.starts_with("Vyr_")) sameAs[method] = word;
      else keys.insert(word);
    }
    keysText.clear();
  };
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      finish();
      method = m[1];
      inKeys = false;
      continue;
    }
    if (line.starts_with("- keys:")) {
      inKeys = true;
      keysText = line;
    } else if (inKeys && line.starts_with("  ")) {
      keysText += line;
    } else if (inKeys) {
      inKeys = false;
      finish();
    }
  }
  finish();
  for (const auto& [method, other] : sameAs) out[method].insert(out[other].begin(), out[other].end());
  return out;
}

// A plausible value for each key, so that a handler gets past what it checks first.
std::string sampleValue(const std::string& key) {
  static const std::map<std::string, std::string> kValues = {
      {"algType", "1"}, {"isDetached", "1"}, {"fileSize", "1"}, {"rdnName", "CN"}, {"oidName", "CN"}, {"SN", "01"}};
  const auto found = kValues.find(key);
  return found != kValues.end() ? found->second : method_call::urlBase64("1");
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
  API_FRONT_END_ERROR_TABLE(VELMO_COLLECT_CODE)
  VCORE_ERROR_TABLE(VELMO_COLLECT_CODE)
  VASN1_ERROR_TABLE(VELMO_COLLECT_CODE)
  VOPL_ERROR_TABLE(VELMO_COLLECT_CODE)
  VUTIL_ERROR_TABLE(VELMO_COLLECT_CODE)
  VWCYT_ERROR_TABLE(VELMO_COLLECT_CODE)
  VNET_ERROR_TABLE(VELMO_COLLECT_CODE)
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

// Each method runs with the keys its section names (and nothing on the desktop: every dialog
// is cancelled); any other key it looks up is one the reference lacks.
TEST(ApiReference, NamesEveryKeyAMethodReads) {
  testing_support::PlatformRoot root;
  const method_call::SigningStateScope signingState;
  const DialogHostScope dialogs(std::make_unique<RecordingDialogHost>());
  const std::map<std::string, std::set<std::string>> documented = documentedKeys(apiReference());
  for (int i = 0; i < server_methodCount(); ++i) {
    const std::string method = server_methodName(i);
    SCOPED_TRACE(method);
    const auto keys = documented.find(method);
    ASSERT_NE(keys, documented.end());
    std::string form;
    for (const std::string& key : keys->second) form += key + "=" + sampleValue(key) + "&";
    std::set<std::string> read;
    const method_call::Form request("method=" + method + "&" + form);
    (void)method_call::respond(RecordingFields(request.reader(), read));
    for (const std::string& key : read)
      EXPECT_TRUE(key == "method" || keys->second.count(key)) << method << " reads \"" << key << "\", which its section lacks";
  }
}
