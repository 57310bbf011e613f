// A page's script engine (Duktape) with the plug-in's scriptable object bound to a global
// name, as a browser exposes an embed element's object: a property read asks the object's
// class (hasProperty, then hasMethod), a method call goes to invoke with the arguments
// converted as a browser converts them, and an NPAPI exception or a refused call becomes a
// JavaScript exception carrying its text. Every wrapper holds one reference to its object,
// dropped when the script engine collects the wrapper or the page closes.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/npapi.h"

struct duk_hthread;

namespace plugin_host {

class Page {
 public:
  Page();
  ~Page();  // the script engine first, then every reference its wrappers still hold
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Makes the object a global of the page's scripts; the page takes its own reference.
  // Script objects passed to the plug-in are made for the instance.
  void bind(const std::string& name, NPObject* object, NPP instance);
  NPP instance() const { return instance_; }

  struct Outcome {
    bool ok = false;
    std::string value;  // the script's completion value as text
    std::string error;  // the uncaught exception as text ("Error: ...")
  };
  Outcome run(const std::string& source, const std::string& fileName = "page.js");

  // What the scripts wrote with print(), one line per call.
  const std::string& printed() const { return printed_; }

  // Collects unreachable wrappers now (their references dropped), as a browser's collector
  // does at some later moment.
  void collectGarbage();

  // Called by the script engine's bindings.
  void hold(NPObject* object);
  void drop(NPObject* object);
  void print(const std::string& line) { printed_ += line + "\n"; }
  // The script engine, for the bindings of other roads (the COM road's control).
  duk_hthread* engine() { return ctx_; }

 private:
  duk_hthread* ctx_ = nullptr;
  NPP instance_ = nullptr;
  std::string printed_;
  std::unordered_map<NPObject*, size_t> references_;
};

// The message a browser raises when an NPObject refuses a call without setting an exception.
inline constexpr const char* kRefusedCall = "Error calling method on NPObject.";

}  // namespace plugin_host
