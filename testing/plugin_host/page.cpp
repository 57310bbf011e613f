#include "page.h"

#include <duktape.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "browser.h"
#include "script_binding.h"
#include "script_text.h"

namespace plugin_host {
namespace {

constexpr const char* kObjectKey = DUK_HIDDEN_SYMBOL("npobject");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("npname");

Page& pageOf(duk_context* ctx) {
  duk_memory_functions funcs{};
  duk_get_memory_functions(ctx, &funcs);
  return *static_cast<Page*>(funcs.udata);
}

const NPNetscapeFuncs& npn() { return browserFunctions(); }

NPObject* hiddenObject(duk_context* ctx, duk_idx_t index) {
  duk_get_prop_string(ctx, index, kObjectKey);
  auto* object = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return object;
}

// ---- arguments: script values to NPVariants ---------------------------------------------------

// Objects a script passes that are not plug-in objects reach the plug-in as an object
// without members, as a browser's wrapper of a script object looks to a plug-in that
// asks it nothing.
NPClass& scriptObjectClass() {
  static NPClass c{NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return c;
}

// The browser's copies of a call's arguments; they live until the call returns.
class Arguments {
 public:
  Arguments() = default;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (NPObject* o : made_) npn().releaseobject(o);
  }

  void add(duk_context* ctx, duk_idx_t index, NPP npp) { variants_.push_back(convert(ctx, index, npp)); }
  const NPVariant* data() const { return variants_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(variants_.size()); }

 private:
  NPVariant convert(duk_context* ctx, duk_idx_t index, NPP npp) {
    NPVariant v{};
    v.type = NPVariantType_Void;
    switch (duk_get_type(ctx, index)) {
      case DUK_TYPE_NULL:
        v.type = NPVariantType_Null;
        break;
      case DUK_TYPE_BOOLEAN:
        v.type = NPVariantType_Bool;
        v.value.boolValue = duk_get_boolean(ctx, index) != 0;
        break;
      case DUK_TYPE_NUMBER:
        v = number(duk_get_number(ctx, index));
        break;
      case DUK_TYPE_STRING:
        v = text(ctx, index);
        break;
      case DUK_TYPE_OBJECT:
        v = object(ctx, index, npp);
        break;
      default:  // undefined, and what a page cannot hand a plug-in (buffers, pointers)
        break;
    }
    return v;
  }

  static NPVariant number(double d) {
    NPVariant v{};
    // Integral values a 32-bit integer holds go as Int32, everything else (NaN included) as
    // Double.
    if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX) {
      v.type = NPVariantType_Int32;
      v.value.intValue = static_cast<int32_t>(d);
      return v;
    }
    v.type = NPVariantType_Double;
    v.value.doubleValue = d;
    return v;
  }

  NPVariant text(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* raw = duk_get_lstring(ctx, index, &length);
    const std::string& utf8 = texts_.emplace_back(scriptToUtf8(std::string_view(raw, length)));
    NPVariant v{};
    v.type = NPVariantType_String;
    v.value.stringValue = {utf8.c_str(), static_cast<uint32_t>(utf8.size())};
    return v;
  }

  NPVariant object(duk_context* ctx, duk_idx_t index, NPP npp) {
    NPVariant v{};
    // A method read off a plug-in object is a script function, not that object.
    NPObject* o = duk_has_prop_string(ctx, index, kNameKey) ? nullptr : hiddenObject(ctx, index);
    if (o == nullptr) {
      o = npn().createobject(npp, &scriptObjectClass());
      if (o == nullptr) return v;
      made_.push_back(o);
    }
    v.type = NPVariantType_Object;
    v.value.objectValue = o;
    return v;
  }

  std::vector<NPVariant> variants_;
  std::deque<std::string> texts_;  // stable addresses for the variants' texts
  std::vector<NPObject*> made_;
};

// ---- results: NPVariants to script values -----------------------------------------------------

void pushWrapper(duk_context* ctx, NPObject* object);

void pushValue(duk_context* ctx, const NPVariant& v) {
  switch (v.type) {
    case NPVariantType_Void:
      duk_push_undefined(ctx);
      return;
    case NPVariantType_Null:
      duk_push_null(ctx);
      return;
    case NPVariantType_Bool:
      duk_push_boolean(ctx, v.value.boolValue);
      return;
    case NPVariantType_Int32:
      duk_push_int(ctx, v.value.intValue);
      return;
    case NPVariantType_Double:
      duk_push_number(ctx, v.value.doubleValue);
      return;
    case NPVariantType_String: {
      const NPString& s = v.value.stringValue;
      const std::string text = utf8ToScript(
          s.UTF8Characters != nullptr ? std::string_view(s.UTF8Characters, s.UTF8Length)
                                      : std::string_view());
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    case NPVariantType_Object:
      if (v.value.objectValue == nullptr) {
        duk_push_null(ctx);
        return;
      }
      pushWrapper(ctx, v.value.objectValue);
      return;
  }
  duk_push_undefined(ctx);  // a type no browser knows
}

// ---- the wrappers -----------------------------------------------------------------------------

// After a call into the plug-in: true when it answered, else false with the Error on the
// stack (the plug-in's exception text, or the browser's own for a refusal). A browser raises
// an exception the plug-in set even when the call answered true.
bool answered(duk_context* ctx, bool ok, const char* refusal) {
  std::optional<std::string> exception = takeException();
  if (ok && !exception) return true;
  pushError(ctx, exception ? *exception : refusal);
  return false;
}

bool invokeMethod(duk_context* ctx) {
  const duk_idx_t argc = duk_get_top(ctx);
  duk_push_current_function(ctx);
  NPObject* object = hiddenObject(ctx, -1);
  duk_get_prop_string(ctx, -1, kNameKey);
  NPIdentifier name = duk_get_pointer(ctx, -1);
  duk_pop_2(ctx);
  if (object == nullptr || !isLiveObject(object) || object->_class->invoke == nullptr) {
    pushError(ctx, kRefusedCall);
    return false;
  }
  Arguments args;
  for (duk_idx_t i = 0; i < argc; ++i) args.add(ctx, i, pageOf(ctx).instance());
  (void)takeException();
  NPVariant result{};
  result.type = NPVariantType_Void;
  const bool ok = object->_class->invoke(object, name, args.data(), args.count(), &result);
  if (!answered(ctx, ok, kRefusedCall)) {
    npn().releasevariantvalue(&result);
    return false;
  }
  pushValue(ctx, result);
  npn().releasevariantvalue(&result);
  return true;
}
VELMO_DUK_BINDING(callMethod, invokeMethod)

duk_ret_t finalizeWrapper(duk_context* ctx) {
  NPObject* object = hiddenObject(ctx, 0);
  if (object == nullptr) return 0;
  duk_push_pointer(ctx, nullptr);
  duk_put_prop_string(ctx, 0, kObjectKey);
  pageOf(ctx).drop(object);
  return 0;
}

// The script value on top of the stack takes a reference to the object, given back by its
// finalizer.
void holdInTop(duk_context* ctx, NPObject* object) {
  duk_push_pointer(ctx, object);
  duk_put_prop_string(ctx, -2, kObjectKey);
  pageOf(ctx).hold(object);
  duk_push_c_function(ctx, finalizeWrapper, 2);
  duk_set_finalizer(ctx, -2);
}

void pushMethod(duk_context* ctx, NPObject* object, NPIdentifier name) {
  duk_push_c_function(ctx, callMethod, DUK_VARARGS);
  holdInTop(ctx, object);
  duk_push_pointer(ctx, name);
  duk_put_prop_string(ctx, -2, kNameKey);
}

// The identifier of a property key; none for a symbol (plug-ins have no symbol members).
NPIdentifier keyIdentifier(duk_context* ctx, duk_idx_t index) {
  if (!duk_is_string(ctx, index) || duk_is_symbol(ctx, index)) return nullptr;
  duk_size_t length = 0;
  const char* raw = duk_get_lstring(ctx, index, &length);
  const std::string name = scriptToUtf8(std::string_view(raw, length));
  return npn().getstringidentifier(name.c_str());
}

// get(target, key, receiver)
bool readProperty(duk_context* ctx) {
  NPObject* object = hiddenObject(ctx, 0);
  NPIdentifier name = keyIdentifier(ctx, 1);
  if (object == nullptr || name == nullptr || !isLiveObject(object)) {
    duk_push_undefined(ctx);
    return true;
  }
  NPClass* cls = object->_class;
  if (cls->hasProperty != nullptr && cls->hasProperty(object, name)) {
    NPVariant result{};
    result.type = NPVariantType_Void;
    (void)takeException();
    const bool ok = cls->getProperty != nullptr && cls->getProperty(object, name, &result);
    if (!answered(ctx, ok, "Error getting property on NPObject.")) {
      npn().releasevariantvalue(&result);
      return false;
    }
    pushValue(ctx, result);
    npn().releasevariantvalue(&result);
    return true;
  }
  if (cls->hasMethod != nullptr && cls->hasMethod(object, name)) {
    pushMethod(ctx, object, name);
    return true;
  }
  duk_push_undefined(ctx);
  return true;
}
VELMO_DUK_BINDING(getTrap, readProperty)

// has(target, key)
bool hasMember(duk_context* ctx) {
  NPObject* object = hiddenObject(ctx, 0);
  NPIdentifier name = keyIdentifier(ctx, 1);
  bool has = object != nullptr && name != nullptr && isLiveObject(object) &&
             ((object->_class->hasProperty != nullptr && object->_class->hasProperty(object, name)) ||
              (object->_class->hasMethod != nullptr && object->_class->hasMethod(object, name)));
  duk_push_boolean(ctx, has);
  return true;
}
VELMO_DUK_BINDING(hasTrap, hasMember)

// set(target, key, value, receiver)
bool writeProperty(duk_context* ctx) {
  NPObject* object = hiddenObject(ctx, 0);
  NPIdentifier name = keyIdentifier(ctx, 1);
  if (object == nullptr || name == nullptr || !isLiveObject(object) ||
      object->_class->setProperty == nullptr) {
    duk_push_false(ctx);
    return true;
  }
  Arguments value;
  value.add(ctx, 2, pageOf(ctx).instance());
  (void)takeException();
  const bool ok = object->_class->setProperty(object, name, value.data());
  if (!answered(ctx, ok, "Error setting property on NPObject.")) return false;
  duk_push_true(ctx);
  return true;
}
VELMO_DUK_BINDING(setTrap, writeProperty)

// ownKeys(target): the names the object's enumerate gives, in its order. The identifier list
// is the plug-in's block of the browser's allocator, freed here as a browser does. (Duktape
// answers Object.getOwnPropertyNames through this trap; its for-in and Object.keys see only
// the target's own keys.) A class without enumerate has no names to list.
bool listMembers(duk_context* ctx) {
  NPObject* object = hiddenObject(ctx, 0);
  duk_push_array(ctx);
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  if (object == nullptr || !isLiveObject(object)) return true;
  if (object->_class->structVersion < 2 || object->_class->enumerate == nullptr) return true;
  (void)takeException();
  const bool ok = npn().enumerate(pageOf(ctx).instance(), object, &ids, &count);
  if (!answered(ctx, ok, "Error enumerating properties on NPObject.")) {
    if (ok) npn().memfree(ids);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    NPUTF8* name = npn().utf8fromidentifier(ids[i]);
    const std::string text = name != nullptr ? utf8ToScript(name) : std::to_string(npn().intfromidentifier(ids[i]));
    npn().memfree(name);
    duk_push_lstring(ctx, text.data(), text.size());
    duk_put_prop_index(ctx, -2, i);
  }
  npn().memfree(ids);
  return true;
}
VELMO_DUK_BINDING(ownKeysTrap, listMembers)

void pushWrapper(duk_context* ctx, NPObject* object) {
  duk_push_object(ctx);  // the target carries the object and its reference
  holdInTop(ctx, object);
  pushProxy(ctx, {getTrap, hasTrap, setTrap, ownKeysTrap});
}

bool printLine(duk_context* ctx) {
  std::string line;
  const duk_idx_t argc = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < argc; ++i) {
    if (i != 0) line += ' ';
    line += duk_safe_to_string(ctx, i);
  }
  pageOf(ctx).print(line);
  duk_push_undefined(ctx);
  return true;
}
VELMO_DUK_BINDING(printBinding, printLine)

void fatal(void*, const char* message) {
  std::fprintf(stderr, "script engine: fatal: %s\n", message != nullptr ? message : "");
  std::abort();
}

}  // namespace

Page::Page() {
  ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, fatal);
  if (ctx_ == nullptr) fatal(nullptr, "cannot create the heap");
  duk_push_c_function(ctx_, printBinding, DUK_VARARGS);
  duk_put_global_string(ctx_, "print");
}

Page::~Page() {
  duk_destroy_heap(ctx_);  // runs the wrappers' finalizers
  auto left = std::move(references_);
  for (auto& [object, count] : left)
    while (count-- > 0) npn().releaseobject(object);
}

void Page::bind(const std::string& name, NPObject* object, NPP instance) {
  instance_ = instance;
  if (object == nullptr) {
    duk_push_null(ctx_);
  } else {
    pushWrapper(ctx_, object);
  }
  duk_put_global_lstring(ctx_, name.data(), name.size());
}

Page::Outcome Page::run(const std::string& source, const std::string& fileName) {
  Outcome outcome;
  duk_push_lstring(ctx_, fileName.data(), fileName.size());
  if (duk_pcompile_lstring_filename(ctx_, 0, source.data(), source.size()) != 0) {
    outcome.error = duk_safe_to_string(ctx_, -1);
    duk_pop(ctx_);
    return outcome;
  }
  outcome.ok = duk_pcall(ctx_, 0) == DUK_EXEC_SUCCESS;
  (outcome.ok ? outcome.value : outcome.error) = duk_safe_to_string(ctx_, -1);
  duk_pop(ctx_);
  runAsyncCalls();
  return outcome;
}

void Page::collectGarbage() {
  // The second pass finalizes what the first one found unreachable.
  duk_gc(ctx_, 0);
  duk_gc(ctx_, 0);
}

void Page::hold(NPObject* object) {
  npn().retainobject(object);
  ++references_[object];
}

void Page::drop(NPObject* object) {
  auto it = references_.find(object);
  if (it == references_.end()) return;
  if (--it->second == 0) references_.erase(it);
  npn().releaseobject(object);
}

}  // namespace plugin_host
