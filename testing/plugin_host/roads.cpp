/*
 * Chooses a road by name, loads the library on it and opens pages that bind the plug-in's
 * scriptable object as the global `plugin`. load fills exactly one of npapi_ or com_; open takes
 * the NPAPI road when npapi_ is set and the COM road otherwise, so it needs a LoadedPlugin made by
 * load. EmbeddedPage owns the page and, on the NPAPI road only, the instance, and destroys the
 * page first. leftovers reads the browser's allocation and object counters and asks the COM server
 * whether it may unload.
 */
#include "roads.h"

#include "com_host.h"
#include "com_road.h"
#include "platform/unicode.h"
#include "plugin_library.h"

namespace plugin_host {

std::optional<Road> roadNamed(std::string_view name) {
  if (name == "npapi") return Road::Npapi;
  if (name == "com") return Road::Com;
  return std::nullopt;
}

const char* roadName(Road road) {
  switch (road) {
    case Road::Npapi:
      return "npapi";
    case Road::Com:
      return "com";
  }
  // Reached only for a value outside the enum's two names, such as an integer cast to Road.
  return "?";
}

EmbeddedPage::EmbeddedPage(std::unique_ptr<PluginInstance> instance, std::unique_ptr<Page> page)
    : instance_(std::move(instance)), page_(std::move(page)) {}

EmbeddedPage::~EmbeddedPage() {
  // The page goes first so its wrappers drop their references before NPP_Destroy runs; the
  // explicit resets keep that order whatever the order of declaration.
  page_.reset();
  instance_.reset();
}

Page::Outcome EmbeddedPage::run(const std::vector<std::pair<std::string, std::string>>& scripts) {
  Page::Outcome outcome;
  for (const auto& [fileName, source] : scripts) {
    // Each script replaces the outcome, so the last one run decides; an empty list answers the
    // default outcome, whose ok is false.
    outcome = page_->run(source, fileName);
    if (!outcome.ok) break;
  }
  return outcome;
}

LoadedPlugin::~LoadedPlugin() = default;

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(Road road, const std::string& path, std::string& error) {
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<LoadedPlugin> loaded(new LoadedPlugin(road));
  switch (road) {
    case Road::Npapi:
      loaded->npapi_ = PluginLibrary::load(path, error);
      if (!loaded->npapi_) return nullptr;
      return loaded;
    case Road::Com:
      loaded->com_ = std::make_unique<testing_com::LoadedServer>(path);
      if (!loaded->com_->loaded()) {
        error = "cannot load " + path;
        return nullptr;
      }
      return loaded;
  }
  return nullptr;
}

std::unique_ptr<EmbeddedPage> LoadedPlugin::open(const PageContext& context, std::string& error) const {
  auto page = std::make_unique<Page>();
  if (npapi_) {
    auto instance = PluginInstance::create(*npapi_, context, error);
    if (!instance) return nullptr;
    // scriptableObject gives one reference to the caller and bind takes its own, so the caller's
    // is released below; a null object is still bound.
    NPObject* object = instance->scriptableObject();
    page->bind("plugin", object, instance->npp());
    if (object != nullptr) browserFunctions().releaseobject(object);
    return std::make_unique<EmbeddedPage>(std::move(instance), std::move(page));
  }
  // Starts at S_OK so the message below has a defined code even if create sets none.
  HRESULT failure = S_OK;
  std::unique_ptr<testing_com::Control> control = com_->create(testing_com::kPtqAcxCtrlClsid, &failure);
  if (!control) {
    error = "the control could not be made: " + invokeFailure("CreateInstance", failure, 0);
    return nullptr;
  }
  // The object tag's document: the control asks its site for the page.
  const HRESULT sited = control->setPage(platform::unicode::utf8ToUtf16(context.url));
  if (FAILED(sited)) {
    error = "the control refused its site: " + invokeFailure("SetSite", sited, 0);
    return nullptr;
  }
  bindDispatch(*page, "plugin", control->dispatch());
  // The COM road has no PluginInstance, so only the page is owned.
  return std::make_unique<EmbeddedPage>(nullptr, std::move(page));
}

std::string LoadedPlugin::leftovers() const {
  std::string left;
  // The message is built only when one of the four counters is nonzero; for example, one live
  // block and no other counts give "1 blocks and 0 objects (stray frees 0, stray references 0)".
  if (liveBlocks() != 0 || liveObjects() != 0 || strayFrees() != 0 || strayReferences() != 0) {
    left = std::to_string(liveBlocks()) + " blocks and " + std::to_string(liveObjects()) +
           " objects (stray frees " + std::to_string(strayFrees()) + ", stray references " +
           std::to_string(strayReferences()) + ")";
  }
  // The "; " separator is added only when the NPAPI part already wrote something.
  if (com_ && com_->canUnloadNow() != S_OK) left += (left.empty() ? "" : "; ") + std::string("a control or a lock");
  return left;
}

}  // namespace plugin_host
