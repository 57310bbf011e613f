// The two roads by which a browser reaches the plug-in library, behind one face so that one
// page script runs on either: the NPAPI road (NP_ entry points, an instance of the plug-in's
// MIME type, its scriptable object) and the COM road (the class factory, a control whose
// site names the page, its IDispatch). Both loads of one library in a process share the
// library and so its module state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser.h"
#include "com_host.h"
#include "page.h"
#include "plugin_library.h"

namespace plugin_host {

enum class Road { Npapi, Com };

// "npapi" or "com"; none for another name.
std::optional<Road> roadNamed(std::string_view name);
const char* roadName(Road road);

// A page embedding the plug-in, its object bound to the global `plugin`. Closing it drops
// the scripts' references first, then the instance (NPAPI road).
class EmbeddedPage {
 public:
  EmbeddedPage(std::unique_ptr<PluginInstance> instance, std::unique_ptr<Page> page);
  ~EmbeddedPage();
  EmbeddedPage(const EmbeddedPage&) = delete;
  EmbeddedPage& operator=(const EmbeddedPage&) = delete;

  Page& page() { return *page_; }
  // Runs the scripts in order in the page's one global scope, as a page's script elements
  // run; stops at the first that throws and answers its outcome.
  Page::Outcome run(const std::vector<std::pair<std::string, std::string>>& scripts);

 private:
  std::unique_ptr<PluginInstance> instance_;
  std::unique_ptr<Page> page_;
};

// The plug-in library loaded on one road.
class LoadedPlugin {
 public:
  // None with error when the library does not load on the road. The library stays mapped
  // until the process ends, though every road's entry points run their unloading (NP_Shutdown,
  // DllCanUnloadNow) as a browser runs them.
  static std::unique_ptr<LoadedPlugin> load(Road road, const std::string& path, std::string& error);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  Road road() const { return road_; }
  // A new page at context.url; none with error when the plug-in refuses it.
  std::unique_ptr<EmbeddedPage> open(const PageContext& context, std::string& error) const;
  // What the plug-in still holds of the host once its pages are closed ("" when nothing):
  // blocks of the browser's allocator and live objects (NPAPI road), or a control or lock
  // that keeps DllCanUnloadNow from answering S_OK (COM road).
  std::string leftovers() const;

 private:
  explicit LoadedPlugin(Road road) : road_(road) {}
  Road road_;
  std::unique_ptr<PluginLibrary> npapi_;
  std::unique_ptr<testing_com::LoadedServer> com_;
};

}  // namespace plugin_host
