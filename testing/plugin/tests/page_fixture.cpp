/*
 * Builds the world the page scripts run in and reads back what they print. SetUp puts the test
 * origin on the allow-list, writes an SM2 certificate onto the software SKF token's configuration,
 * and sets up scripted PIN answers with a trace file. plugin() loads the library once per road and
 * keeps it in plugins_ until TearDown clears it; TearDown then checks that the trace holds PIN
 * dialogs only. runPage runs a generated params.js before the named page script, checks that the
 * closed page left nothing behind, and hands the printed JSON to a python script whose flattened
 * lines become a PageResult.
 */
#include "page_fixture.h"

#include <sstream>

#include "base/json_text.h"
#include "support/test_support.h"

namespace page_test {

using plugin_host::Road;
using testing_support::readFile;
using testing_support::runOk;
using testing_support::writeFile;

namespace {

// Enough answers for every PIN dialog of a test: the scripted host consumes its lines in
// order across all dialogs of the process.
constexpr int kPinAnswers = 64;

// Flattens one JSON object into "key s<hex of the UTF-8 text>" and "key j<JSON>" lines.
constexpr char kFlatten[] =
    "import json,sys\n"
    "def walk(key, v):\n"
    "  if isinstance(v, dict):\n"
    "    for k, x in v.items(): walk(key + '.' + k if key else k, x)\n"
    "  elif isinstance(v, list):\n"
    "    for i, x in enumerate(v): walk(key + '.' + str(i), x)\n"
    "  elif isinstance(v, str): print(key, 's' + v.encode().hex())\n"
    "  else: print(key, 'j' + json.dumps(v))\n"
    "walk('', json.loads(open(sys.argv[1], encoding='utf-8').read()))\n";

// Each output line is "key" plus a space, then a one-letter tag touching its payload. For example
// {"a":{"b":"hi"},"n":null} gives "a.b s6869", stored as texts["a.b"] = "hi", and "n jnull",
// stored as others["n"] = "null"; hex lets texts with spaces or newlines survive the line format.
PageResult flatten(const testing_support::TempDir& dir, const std::string& json) {
  writeFile(dir / "page.json", json);
  writeFile(dir / "flatten.py", kFlatten);
  // page.json and flatten.py are rewritten on every call, so each page's result is parsed from its
  // own output.
  std::istringstream lines(runOk("python3 " + (dir / "flatten.py").string() + " " + (dir / "page.json").string()));
  PageResult result;
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.find(' ');
    // Skips a line without a space or whose space is its last character, since it carries no tag.
    if (blank == std::string::npos || blank + 1 >= line.size()) continue;
    const std::string key = line.substr(0, blank);
    // blank + 2 steps over the space and the one-letter tag.
    const std::string value = line.substr(blank + 2);
    if (line[blank + 1] == 's') {
      const auto bytes = testing_support::fromHex(value);
      result.texts[key] = std::string(bytes.begin(), bytes.end());
    } else {
      result.others[key] = value;
    }
  }
  return result;
}

// Names go through jsonText so any name is a valid key, while each value is pasted in as its JSON
// text. For example {"serial", "\"5A01C3\""} gives: var params = {"serial": "5A01C3"};
std::string paramsScript(const std::vector<Param>& params) {
  std::string script = "var params = {";
  for (size_t i = 0; i < params.size(); ++i)
    script += (i == 0 ? "" : ", ") + jsonText(params[i].name) + ": " + params[i].json;
  return script + "};\n";
}

// Page scripts are read from the VELMO_PAGES_DIR folder on every run.
std::string pageSource(const std::string& name) { return readFile(std::filesystem::path(VELMO_PAGES_DIR) / name); }

}  // namespace

std::optional<std::string> PageResult::text(const std::string& key) const {
  const auto it = texts.find(key);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

// A key that holds a text is never in others, so value() answers "missing" for it; the tests rely
// on this to tell a text apart from null.
std::string PageResult::value(const std::string& key) const {
  const auto it = others.find(key);
  return it == others.end() ? "missing" : it->second;
}

std::string jsonText(const std::string& utf8) { return base::jsonString(utf8); }

void PageScripts::SetUp() {
  CapiTest::SetUp();
  // The allow-list holds kOrigin alone, the origin of kPageUrl, so every other URL the tests use
  // is off the list.
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "AllowedOrigins", kOrigin);

  testing_support::CertSpec spec;
  spec.serialHex = kSm2Serial;
  spec.subject = std::string("/C=CN/O=Velmo Bank/CN=") + kSm2Cn;
  sm2_ = testing_support::makeCert(testing_support::KeyKind::Sm2, spec);
  sm2_.writeFiles(root_.path(), "sm2");
  // The container's sign_cert and sign_key name the sm2.* files written just above, and the PIN
  // here is the same one the scripted dialog types.
  writeFile(root_ / "token.conf", "[device dev1]\n[application dev1/app]\npin = " +
                                      std::string(testing_support::kTokenUserPin) +
                                      "\nretries = 6\n[container dev1/app/sm2]\ntype = 2\nsign_cert = " +
                                      path("sm2.der") + "\nsign_key = " + path("sm2.key.pem") + "\n");
  // Kept in an optional so the variable is set only once its file exists and is restored when the
  // fixture is destroyed.
  skfConfig_.emplace("VELMO_SOFT_SKF_CONFIG", path("token.conf"));
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath",
                                   VELMO_SOFT_SKF);

  std::string answers;
  // The answers are consumed in order across every dialog of the process, so each "type PIN, ok"
  // pair serves one PIN dialog, up to kPinAnswers of them.
  for (int i = 0; i < kPinAnswers; ++i) answers += "type " + std::string(testing_support::kTokenUserPin) + "\nok\n";
  writeFile(root_ / "dialogs.txt", answers);
  dialogScript_.emplace("VELMO_DIALOG_SCRIPT", path("dialogs.txt"));
  dialogTrace_.emplace("VELMO_DIALOG_TRACE", path("dialogs.trace"));
}

void PageScripts::TearDown() {
  // Unloads every road's library first, so no plug-in is still loaded while the trace is read and
  // the base fixture tears down.
  plugins_.clear();
  // Only PIN dialogs: every page chose its certificate itself.
  const auto trace = std::filesystem::path(path("dialogs.trace"));
  // Each trace line must begin with the PIN dialog's record, and any other dialog fails the test;
  // a missing trace file passes.
  if (std::filesystem::exists(trace)) {
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(0u, line.find("{\"dialog\":\"CPwdDlg\"")) << line;
  }
  CapiTest::TearDown();
}

plugin_host::LoadedPlugin& PageScripts::plugin(Road road) {
  // operator[] makes an empty slot on first use. A failed load records a failure and leaves the
  // slot empty, so the next call tries to load again.
  auto& loaded = plugins_[road];
  if (!loaded) {
    std::string error;
    loaded = plugin_host::LoadedPlugin::load(road, VELMO_PLUGIN_LIBRARY, error);
    if (!loaded) ADD_FAILURE() << error;
  }
  return *loaded;
}

PageResult PageScripts::runPage(Road road, const std::string& name, const std::vector<Param>& params,
                                const char* url) {
  SCOPED_TRACE(std::string(name) + " on the " + plugin_host::roadName(road) + " road");
  plugin_host::LoadedPlugin& loaded = plugin(road);
  std::string error;
  std::string printed;
  {
    auto page = loaded.open({url, "velmo page test"}, error);
    if (!page) {
      ADD_FAILURE() << error;
      // A page that does not open yields an empty PageResult, whose lookups answer nullopt or
      // "missing".
      return {};
    }
    // params.js runs first, so the page script can read the params global.
    const auto outcome = page->run({{"params.js", paramsScript(params)}, {name, pageSource(name)}});
    EXPECT_TRUE(outcome.ok) << outcome.error;
    // The printed text is copied out while the page still exists.
    printed = page->page().printed();
  }
  EXPECT_EQ("", loaded.leftovers()) << "after the page closed";
  return flatten(root_, printed);
}

void PageScripts::writeBase64(const std::string& name, const std::string& base64) const {
  writeFile(root_ / (name + ".b64"), base64);
  runOk("base64 -d " + path(name + ".b64") + " > " + path(name));
}

std::vector<Param> PageScripts::commonParams() const {
  return {{"serial", jsonText(kRsaSerial)}, {"sm2Serial", jsonText(kSm2Serial)}};
}

}  // namespace page_test
