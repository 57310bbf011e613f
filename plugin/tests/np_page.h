// The NPAPI road of the plug-in's tests: the real library loaded by our browser host, one
// instance on a page whose location the test chooses, and the page's script engine with the
// instance's scriptable object as `plugin`. When the page closes, nothing of the plug-in may
// be left: no block of the browser's allocator, no object, no stray free or reference.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser.h"
#include "page.h"
#include "plugin_library.h"
#include "plugin_test_support.h"
#include "vwcyt_fixture.h"

namespace plugin_test {

inline constexpr char kAllowedPageUrl[] = "https://bank.example/sign/page.html?x=1";

class NpPage : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    allowOrigins(kAllowedOrigin);
  }
  void TearDown() override {
    closePage();
    expectNothingLeft();
    CapiTest::TearDown();
  }

  void openPage(const std::string& url = kAllowedPageUrl) {
    std::string error;
    library_ = plugin_host::PluginLibrary::load(VELMO_PLUGIN_LIBRARY, error);
    ASSERT_TRUE(library_) << error;
    instance_ = plugin_host::PluginInstance::create(*library_, {url, "test agent"}, error);
    ASSERT_TRUE(instance_) << error;
    page_ = std::make_unique<plugin_host::Page>();
    NPObject* object = instance_->scriptableObject();
    ASSERT_NE(nullptr, object);
    page_->bind("plugin", object, instance_->npp());
    plugin_host::browserFunctions().releaseobject(object);
  }
  // As a browser closes a page: the scripts' references, the instance, then the library.
  void closePage() {
    page_.reset();
    instance_.reset();
    library_.reset();
  }
  static void expectNothingLeft() {
    EXPECT_EQ(0u, plugin_host::liveBlocks()) << "blocks of the browser's allocator left";
    EXPECT_EQ(0u, plugin_host::liveObjects()) << "objects left";
    EXPECT_EQ(0u, plugin_host::strayFrees());
    EXPECT_EQ(0u, plugin_host::strayReferences());
  }

  // The script's completion value as text, or "threw " and its exception.
  std::string eval(const std::string& script) {
    const plugin_host::Page::Outcome outcome = page_->run(script);
    return outcome.ok ? outcome.value : "threw " + outcome.error;
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  std::unique_ptr<plugin_host::PluginLibrary> library_;
  std::unique_ptr<plugin_host::PluginInstance> instance_;
  std::unique_ptr<plugin_host::Page> page_;
};

}  // namespace plugin_test
