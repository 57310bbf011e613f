// A small plug-in of the host's tests: the three library exports, instances, and one
// scriptable object whose methods show what the plug-in received and hand back values of
// each kind, so that the host's conversions, exceptions and reference counts can be judged.
//   describe(...)  text naming each argument's type and value ("Int32:7", "String:6:中文",
//                  "Object:self" for this object)
//   echo(v)        v back (texts copied into the browser's memory, objects retained)
//   fail(text)     raises text through NPN_SetException
//   refuse()       answers false without an exception
//   origin()       the page's URL, read through window.location.href
//   makeChild()    a new object with one method, name()
//   withZero()     the three bytes "a", 0, "b"
//   badUtf8()      bytes that are not UTF-8
//   version        a property: "1.0"
#include <charconv>
#include <cstring>
#include <string>

#include "platform/npapi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Kept as the browser's pointer rather than a copy, as many plug-ins do: the browser's table
// must outlive every call.
const NPNetscapeFuncs* g_browser = nullptr;

enum Member { kDescribe, kEcho, kFail, kRefuse, kOrigin, kMakeChild, kWithZero, kBadUtf8, kCount };
constexpr const char* kMemberNames[kCount] = {"describe", "echo",      "fail",     "refuse",
                                              "origin",   "makeChild", "withZero", "badUtf8"};
NPIdentifier g_members[kCount];  // identifiers are interned: compared by value
NPIdentifier g_version, g_name, g_location, g_href;

int memberOf(NPIdentifier id) {
  for (int i = 0; i < kCount; ++i)
    if (g_members[i] == id) return i;
  return -1;
}

bool returnText(const std::string& text, NPVariant* result) {
  auto* bytes = static_cast<NPUTF8*>(g_browser->memalloc(static_cast<uint32_t>(text.size())));
  if (bytes == nullptr) return false;
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  result->type = NPVariantType_String;
  result->value.stringValue = {bytes, static_cast<uint32_t>(text.size())};
  return true;
}

std::string numberText(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

std::string describe(const NPVariant& v, const NPObject* self) {
  switch (v.type) {
    case NPVariantType_Void: return "Void";
    case NPVariantType_Null: return "Null";
    case NPVariantType_Bool: return v.value.boolValue ? "Bool:true" : "Bool:false";
    case NPVariantType_Int32: return "Int32:" + std::to_string(v.value.intValue);
    case NPVariantType_Double: return "Double:" + numberText(v.value.doubleValue);
    case NPVariantType_String: {
      const NPString& s = v.value.stringValue;
      return "String:" + std::to_string(s.UTF8Length) + ":" +
             std::string(s.UTF8Characters, s.UTF8Length);
    }
    case NPVariantType_Object: return v.value.objectValue == self ? "Object:self" : "Object";
  }
  return "?";
}

bool copyVariant(const NPVariant& in, NPVariant* out) {
  if (in.type == NPVariantType_String)
    return returnText(std::string(in.value.stringValue.UTF8Characters, in.value.stringValue.UTF8Length), out);
  *out = in;
  if (in.type == NPVariantType_Object) g_browser->retainobject(in.value.objectValue);
  return true;
}

// The page's URL: window.location.href, each step through the browser.
bool readOrigin(NPP npp, NPVariant* result) {
  NPObject* window = nullptr;
  if (g_browser->getvalue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr)
    return false;
  NPVariant location{};
  const bool gotLocation = g_browser->getproperty(npp, window, g_location, &location);
  g_browser->releaseobject(window);
  if (!gotLocation || location.type != NPVariantType_Object) {
    g_browser->releasevariantvalue(&location);
    return false;
  }
  const bool gotHref = g_browser->getproperty(npp, location.value.objectValue, g_href, result);
  g_browser->releasevariantvalue(&location);
  return gotHref;
}

// ---- a child object: one method, name() ----

bool childHasMethod(NPObject*, NPIdentifier id) { return id == g_name; }
bool childInvoke(NPObject*, NPIdentifier id, const NPVariant*, uint32_t, NPVariant* result) {
  return id == g_name && returnText("child", result);
}
NPClass g_childClass{NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, childHasMethod,
                     childInvoke, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- the scriptable object ----

struct ScriptObject : NPObject {
  NPP npp;
};

NPObject* allocate(NPP npp, NPClass*) {
  auto* o = new ScriptObject;
  o->npp = npp;
  return o;
}
void deallocate(NPObject* o) { delete static_cast<ScriptObject*>(o); }
bool hasMethod(NPObject*, NPIdentifier id) { return memberOf(id) >= 0; }
bool hasProperty(NPObject*, NPIdentifier id) { return id == g_version; }
bool getProperty(NPObject*, NPIdentifier id, NPVariant* result) {
  return id == g_version && returnText("1.0", result);
}

// The members in their table order; the list is the browser's to free.
bool enumerate(NPObject*, NPIdentifier** ids, uint32_t* count) {
  auto* list = static_cast<NPIdentifier*>(g_browser->memalloc(sizeof(NPIdentifier) * kCount));
  if (list == nullptr) return false;
  for (int i = 0; i < kCount; ++i) list[i] = g_members[i];
  *ids = list;
  *count = kCount;
  return true;
}

bool invoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t argc, NPVariant* result) {
  NPP npp = static_cast<ScriptObject*>(o)->npp;
  switch (memberOf(id)) {
    case kDescribe: {
      std::string text = "argc=" + std::to_string(argc);
      for (uint32_t i = 0; i < argc; ++i) text += ";" + describe(args[i], o);
      return returnText(text, result);
    }
    case kEcho:
      if (argc < 1) return false;
      return copyVariant(args[0], result);
    case kFail: {
      const std::string message =
          argc >= 1 && args[0].type == NPVariantType_String
              ? std::string(args[0].value.stringValue.UTF8Characters, args[0].value.stringValue.UTF8Length)
              : "failed";
      g_browser->setexception(o, message.c_str());
      return false;
    }
    case kRefuse:
      return false;
    case kOrigin:
      return readOrigin(npp, result);
    case kMakeChild: {
      NPObject* child = g_browser->createobject(npp, &g_childClass);
      if (child == nullptr) return false;
      result->type = NPVariantType_Object;
      result->value.objectValue = child;  // the browser takes this first reference
      return true;
    }
    case kWithZero:
      return returnText(std::string("a\0b", 3), result);
    case kBadUtf8:
      return returnText("\xC3\x28x", result);
    default:
      return false;
  }
}

NPClass g_scriptClass{NP_CLASS_STRUCT_VERSION, allocate, deallocate, nullptr, hasMethod, invoke,
                      nullptr, hasProperty, getProperty, nullptr, nullptr, enumerate, nullptr};

// ---- instances ----

struct Instance {
  NPObject* scriptable = nullptr;
};

NPError nppNew(NPMIMEType, NPP npp, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (npp == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  npp->pdata = new Instance;
  return NPERR_NO_ERROR;
}

NPError nppDestroy(NPP npp, NPSavedData**) {
  if (npp == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  auto* instance = static_cast<Instance*>(npp->pdata);
  if (instance != nullptr && instance->scriptable != nullptr) g_browser->releaseobject(instance->scriptable);
  delete instance;
  npp->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP npp, NPWindow*) {
  return npp == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError nppGetValue(NPP npp, NPPVariable variable, void* value) {
  if (npp == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  auto* instance = static_cast<Instance*>(npp->pdata);
  if (instance == nullptr || variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
  if (instance->scriptable == nullptr) instance->scriptable = g_browser->createobject(npp, &g_scriptClass);
  if (instance->scriptable != nullptr) g_browser->retainobject(instance->scriptable);
  *static_cast<NPObject**>(value) = instance->scriptable;
  return NPERR_NO_ERROR;
}

}  // namespace

FAKE_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* funcs) {
  if (funcs == nullptr || funcs->size < offsetof(NPPluginFuncs, setvalue) + sizeof(funcs->setvalue))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  funcs->newp = nppNew;
  funcs->destroy = nppDestroy;
  funcs->setwindow = nppSetWindow;
  funcs->getvalue = nppGetValue;
  return NPERR_NO_ERROR;
}

FAKE_EXPORT NPError NP_Initialize(NPNetscapeFuncs* funcs) {
  if (funcs == nullptr || funcs->size < offsetof(NPNetscapeFuncs, setexception) + sizeof(funcs->setexception))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  g_browser = funcs;
  for (int i = 0; i < kCount; ++i) g_members[i] = g_browser->getstringidentifier(kMemberNames[i]);
  g_version = g_browser->getstringidentifier("version");
  g_name = g_browser->getstringidentifier("name");
  g_location = g_browser->getstringidentifier("location");
  g_href = g_browser->getstringidentifier("href");
  return NPERR_NO_ERROR;
}

FAKE_EXPORT NPError NP_Shutdown() { return NPERR_NO_ERROR; }
