// velmo_plugin_page: runs page scripts against a plug-in library, as a browser runs a page
// that embeds the plug-in, on its NPAPI road (an embed element) or its COM road (an object
// tag holding the control).
//   velmo_plugin_page [--road npapi|com] [--url URL] [--user-agent TEXT] <plug-in library>
//                     <page script>...
// The scripts run in order in one global scope, as a page's script elements do; they find the
// plug-in's object as `plugin` and write with print(). Exit status: 0 when the scripts ran, 1
// when one threw (the exception on standard error), 2 when the plug-in or a script could not
// be loaded, 3 when the plug-in kept memory, objects or controls of the host after the page
// closed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "roads.h"

namespace {

constexpr const char* kUsage =
    "usage: velmo_plugin_page [--road npapi|com] [--url URL] [--user-agent TEXT] <plug-in library> "
    "<page script>...\n";

struct Options {
  plugin_host::Road road = plugin_host::Road::Npapi;
  plugin_host::PageContext page{"https://localhost/page.html", "Mozilla/5.0 (X11; Linux x86_64) velmo-plugin-host"};
  std::string library;
  std::vector<std::string> scripts;
};

bool parse(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--url") {
      options.page.url = argv[i + 1];
    } else if (flag == "--user-agent") {
      options.page.userAgent = argv[i + 1];
    } else if (flag == "--road") {
      const auto road = plugin_host::roadNamed(argv[i + 1]);
      if (!road) return false;
      options.road = *road;
    } else {
      return false;
    }
  }
  if (argc - i < 2) return false;
  options.library = argv[i];
  options.scripts.assign(argv + i + 1, argv + argc);
  return true;
}

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Runs the page; false when a script threw or the page could not be opened.
bool runPage(const plugin_host::LoadedPlugin& plugin, const Options& options,
             const std::vector<std::pair<std::string, std::string>>& scripts, std::string& error) {
  auto page = plugin.open(options.page, error);
  if (!page) return false;
  const plugin_host::Page::Outcome outcome = page->run(scripts);
  std::cout << page->page().printed();
  if (!outcome.ok) error = outcome.error;
  return outcome.ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plugin_host;
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const std::string& path : options.scripts) {
    std::string source;
    if (!readFile(path, source)) {
      std::cerr << "cannot read " << path << "\n";
      return 2;
    }
    scripts.emplace_back(path, std::move(source));
  }
  std::string error;
  bool ran = false;
  std::string left;
  {
    auto plugin = LoadedPlugin::load(options.road, options.library, error);
    if (!plugin) {
      std::cerr << error << "\n";
      return 2;
    }
    ran = runPage(*plugin, options, scripts, error);
    left = plugin->leftovers();
  }
  if (!ran) std::cerr << error << "\n";
  if (!left.empty()) {
    std::cerr << "the plug-in left " << left << "\n";
    return 3;
  }
  return ran ? 0 : 1;
}
