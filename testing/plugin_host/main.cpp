// velmo_plugin_page: runs a page script against a plug-in library on its NPAPI road, as a
// browser would run a page that embeds the plug-in.
//   velmo_plugin_page [--url URL] [--user-agent TEXT] <plug-in library> <page script>
// The script finds the plug-in's object as `plugin` and writes with print(). Exit status: 0
// when the script ran, 1 when it threw (the exception on standard error), 2 when the
// plug-in or the script could not be loaded, 3 when the plug-in left memory or objects
// behind after the page closed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "browser.h"
#include "page.h"
#include "plugin_library.h"

namespace {

constexpr const char* kUsage =
    "usage: velmo_plugin_page [--url URL] [--user-agent TEXT] <plug-in library> <page script>\n";

struct Options {
  plugin_host::PageContext page{"https://localhost/page.html", "Mozilla/5.0 (X11; Linux x86_64) velmo-plugin-host"};
  std::string library;
  std::string script;
};

bool parse(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--url") {
      options.page.url = argv[i + 1];
    } else if (flag == "--user-agent") {
      options.page.userAgent = argv[i + 1];
    } else {
      return false;
    }
  }
  if (argc - i != 2) return false;
  options.library = argv[i];
  options.script = argv[i + 1];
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

// Runs the page; false when the script threw.
bool runPage(const plugin_host::PluginLibrary& library, const Options& options,
             const std::string& source, std::string& error) {
  auto instance = plugin_host::PluginInstance::create(library, options.page, error);
  if (!instance) return false;
  plugin_host::Page page;
  NPObject* object = instance->scriptableObject();
  page.bind("plugin", object, instance->npp());
  if (object != nullptr) plugin_host::browserFunctions().releaseobject(object);
  const plugin_host::Page::Outcome outcome = page.run(source, options.script);
  std::cout << page.printed();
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
  std::string source;
  if (!readFile(options.script, source)) {
    std::cerr << "cannot read " << options.script << "\n";
    return 2;
  }
  std::string error;
  bool ran = false;
  {
    auto library = PluginLibrary::load(options.library, error);
    if (!library) {
      std::cerr << error << "\n";
      return 2;
    }
    ran = runPage(*library, options, source, error);
  }
  if (!ran) std::cerr << error << "\n";
  if (liveBlocks() != 0 || liveObjects() != 0 || strayFrees() != 0 || strayReferences() != 0) {
    std::cerr << "the plug-in left " << liveBlocks() << " blocks and " << liveObjects()
              << " objects (stray frees " << strayFrees() << ", stray references "
              << strayReferences() << ")\n";
    return 3;
  }
  return ran ? 0 : 1;
}
