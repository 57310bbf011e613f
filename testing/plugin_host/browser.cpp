/*
 * Implements the browser side of the plug-in interface: a table of functions built in an anonymous
 * namespace and exposed through browserFunctions. Behind it sits process-wide state kept in
 * function-local statics: the tracking allocator, interned identifiers, live objects, the pending
 * exception, one window object per instance and queued async calls. Objects are recorded from
 * createObject until their count reaches zero, so retains and releases of unknown objects are
 * counted rather than applied. The functions after the namespace let the test side read these
 * counters, take the exception, run queued calls and tear down an instance.
 */
#include "browser.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace plugin_host {
namespace {

// ---- tracking allocator ----------------------------------------------------------------

struct Allocator {
  // Each block handed out, keyed by address, with the size requested; a zero request is stored as
  // zero even though one byte was allocated.
  std::unordered_map<void*, size_t> blocks;
  size_t strayFrees = 0;
  std::optional<size_t> blocksLeft;  // none: no limit
};

// Built on first use, so the state exists whatever order static initialisation runs in.
Allocator& allocator() {
  static Allocator a;
  return a;
}

void* memAlloc(uint32_t size) {
  auto& a = allocator();
  // The limit counts down before malloc is tried, so a failed malloc also uses one up. With a
  // limit of 2, two requests pass and every later one answers nullptr until limitAllocations
  // changes it.
  if (a.blocksLeft) {
    if (*a.blocksLeft == 0) return nullptr;
    --*a.blocksLeft;
  }
  // A zero-byte request still gets a distinct block, so that it can be freed and tracked.
  void* block = std::malloc(size == 0 ? 1 : size);
  // A failed malloc is not recorded, so liveBlocks counts only blocks the plug-in holds.
  if (block != nullptr) a.blocks.emplace(block, size);
  return block;
}

void memFree(void* block) {
  if (block == nullptr) return;
  auto& a = allocator();
  // Erasing returns 0 both for a pointer never handed out and for a second free of the same block.
  if (a.blocks.erase(block) == 0) {
    ++a.strayFrees;  // not ours to free: count it instead of corrupting the heap
    return;
  }
  std::free(block);
}

// There is nothing cached to drop, so it reports zero bytes freed.
uint32_t memFlush(uint32_t) { return 0; }

// ---- identifiers -----------------------------------------------------------------------

struct Identifier {
  // Only one of name and number is meaningful, chosen by isString; the other stays empty or zero.
  bool isString;
  std::string name;
  int32_t number;
};

// Interned for the life of the process and never freed: the plug-in keeps identifiers in
// its own tables for as long as it is loaded.
struct Identifiers {
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, Identifier*, std::less<>> byName;
  std::map<int32_t, Identifier*> byNumber;
};

Identifiers& identifiers() {
  static auto* ids = new Identifiers;  // reachable until exit, never destroyed
  return *ids;
}

NPIdentifier getStringIdentifier(const NPUTF8* name) {
  // A null name yields a null identifier, which identifierIsString and intFromIdentifier treat as
  // neither kind.
  if (name == nullptr) return nullptr;
  auto& ids = identifiers();
  if (auto it = ids.byName.find(std::string_view(name)); it != ids.byName.end()) return it->second;
  auto* id = new Identifier{true, name, 0};
  // The same text always answers the same pointer, so a plug-in can compare identifiers by
  // pointer.
  ids.byName.emplace(id->name, id);
  return id;
}

void getStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* out) {
  if (names == nullptr || out == nullptr) return;
  // Each entry is resolved on its own; a null name leaves nullptr at its index, and a count of
  // zero or less writes nothing.
  for (int32_t i = 0; i < count; ++i) out[i] = getStringIdentifier(names[i]);
}

NPIdentifier getIntIdentifier(int32_t number) {
  auto& ids = identifiers();
  if (auto it = ids.byNumber.find(number); it != ids.byNumber.end()) return it->second;
  // Integer identifiers live in a separate map, so getIntIdentifier(5) and
  // getStringIdentifier("5") are different pointers.
  auto* id = new Identifier{false, {}, number};
  ids.byNumber.emplace(number, id);
  return id;
}

const Identifier* asIdentifier(NPIdentifier id) { return static_cast<const Identifier*>(id); }

bool identifierIsString(NPIdentifier id) { return id != nullptr && asIdentifier(id)->isString; }

// The text is the caller's, to be freed with NPN_MemFree; none for an integer identifier.
NPUTF8* utf8FromIdentifier(NPIdentifier id) {
  if (!identifierIsString(id)) return nullptr;
  const std::string& name = asIdentifier(id)->name;
  // One more byte for the terminator: "abc" takes a 4-byte block, which counts in liveBlocks until
  // the plug-in frees it.
  auto* text = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(name.size() + 1)));
  if (text != nullptr) std::memcpy(text, name.c_str(), name.size() + 1);
  return text;
}

int32_t intFromIdentifier(NPIdentifier id) {
  // INT32_MIN is the answer for a null or string identifier.
  if (id == nullptr || identifierIsString(id)) return INT32_MIN;
  return asIdentifier(id)->number;
}

// ---- objects ---------------------------------------------------------------------------

struct Objects {
  // forgetInstance uses the instance to find the objects to invalidate.
  std::unordered_map<const NPObject*, NPP> live;  // object -> instance it was made for
  size_t strayReferences = 0;
};

Objects& objects() {
  static Objects o;
  return o;
}

NPObject* createObject(NPP npp, NPClass* cls) {
  if (cls == nullptr) return nullptr;
  // Whether made by the class's allocate or by malloc, the object gets _class and a count of 1 set
  // here, over anything allocate wrote.
  NPObject* object = cls->allocate != nullptr
                         ? cls->allocate(npp, cls)
                         : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (object == nullptr) return nullptr;
  object->_class = cls;
  object->referenceCount = 1;
  // Recorded only once allocation has succeeded.
  objects().live.emplace(object, npp);
  return object;
}

NPObject* retainObject(NPObject* object) {
  if (object == nullptr) return nullptr;
  // An unknown object is left untouched and only counted.
  if (!isLiveObject(object)) {
    ++objects().strayReferences;
    return object;
  }
  ++object->referenceCount;
  return object;
}

void releaseObject(NPObject* object) {
  if (object == nullptr) return;
  // The zero check keeps a live object whose count was set to zero from being decremented past
  // zero.
  if (!isLiveObject(object) || object->referenceCount == 0) {
    ++objects().strayReferences;
    return;
  }
  // Erased from live before deallocate runs, so isLiveObject is already false while the class
  // tears it down.
  if (--object->referenceCount != 0) return;
  objects().live.erase(object);
  if (object->_class != nullptr && object->_class->deallocate != nullptr) {
    object->_class->deallocate(object);
    return;
  }
  std::free(object);
}

// Text is freed through memFree, so text not from the tracking allocator counts as a stray free
// instead of reaching std::free.
void releaseVariantValue(NPVariant* v) {
  if (v == nullptr) return;
  if (v->type == NPVariantType_String) memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) releaseObject(v->value.objectValue);
  // Resetting to void makes a second release of the same variant do nothing.
  v->type = NPVariantType_Void;
  v->value.objectValue = nullptr;
}

// The generic calls: the browser forwards to the object's class.
bool hasMethod(NPP, NPObject* o, NPIdentifier name) {
  // Each generic call answers false when the object is null or its class lacks the entry, and
  // otherwise whatever the class answers; the NPP argument is not used.
  return o != nullptr && o->_class->hasMethod != nullptr && o->_class->hasMethod(o, name);
}
bool invoke(NPP, NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t n, NPVariant* r) {
  return o != nullptr && o->_class->invoke != nullptr && o->_class->invoke(o, name, args, n, r);
}
bool invokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* r) {
  return o != nullptr && o->_class->invokeDefault != nullptr &&
         o->_class->invokeDefault(o, args, n, r);
}
bool hasProperty(NPP, NPObject* o, NPIdentifier name) {
  return o != nullptr && o->_class->hasProperty != nullptr && o->_class->hasProperty(o, name);
}
bool getProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* r) {
  return o != nullptr && o->_class->getProperty != nullptr && o->_class->getProperty(o, name, r);
}
bool setProperty(NPP, NPObject* o, NPIdentifier name, const NPVariant* v) {
  return o != nullptr && o->_class->setProperty != nullptr && o->_class->setProperty(o, name, v);
}
bool removeProperty(NPP, NPObject* o, NPIdentifier name) {
  return o != nullptr && o->_class->removeProperty != nullptr &&
         o->_class->removeProperty(o, name);
}
bool enumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  // enumerate and construct exist only from class struct version 2, so the version is checked
  // before they are read.
  return o != nullptr && o->_class->structVersion >= 2 && o->_class->enumerate != nullptr &&
         o->_class->enumerate(o, ids, count);
}
bool construct(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* r) {
  return o != nullptr && o->_class->structVersion >= 2 && o->_class->construct != nullptr &&
         o->_class->construct(o, args, n, r);
}
// This host evaluates no script on a plug-in's behalf.
bool evaluate(NPP, NPObject*, NPString*, NPVariant*) { return false; }

// One slot: a second setException before takeException replaces the first message.
std::optional<std::string>& pendingException() {
  static std::optional<std::string> message;
  return message;
}

void setException(NPObject*, const NPUTF8* message) {
  // A null message is stored as empty text, so the exception still counts as pending.
  pendingException() = message != nullptr ? message : "";
}

// ---- the page's window ---------------------------------------------------------------------

// A window and its location as a page script sees them: window.location.href and
// location.toString() give the page's URL.
struct PageObject : NPObject {
  // Window and location objects share one class; kind picks their behaviour and is switched to
  // Location after creation.
  enum class Kind { Window, Location } kind = Kind::Window;
  NPP npp = nullptr;
};

// Made with new, so deallocatePageObject deletes it and releaseObject never uses std::free on it.
NPObject* allocatePageObject(NPP npp, NPClass*) {
  auto* o = new PageObject;
  o->npp = npp;
  return o;
}
void deallocatePageObject(NPObject* o) { delete static_cast<PageObject*>(o); }

bool isName(NPIdentifier id, std::string_view name) {
  return identifierIsString(id) && asIdentifier(id)->name == name;
}

const std::string& pageUrl(const PageObject* o) {
  static const std::string none;
  // Empty text when the instance has no PageContext.
  if (o->npp == nullptr || o->npp->ndata == nullptr) return none;
  return static_cast<const PageContext*>(o->npp->ndata)->url;
}

NPClass& locationClass();

bool pageHasProperty(NPObject* o, NPIdentifier name) {
  auto* p = static_cast<PageObject*>(o);
  // A window exposes only "location"; a location exposes only "href".
  return p->kind == PageObject::Kind::Window ? isName(name, "location") : isName(name, "href");
}

bool pageGetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
  auto* p = static_cast<PageObject*>(o);
  if (!pageHasProperty(o, name)) return false;
  if (p->kind == PageObject::Kind::Location) {
    *result = stringVariant(pageUrl(p));
    // stringVariant answers Null when its block cannot be allocated, so the call then fails.
    return result->type == NPVariantType_String;
  }
  // A new location object each time, whose single reference goes to the caller through the result,
  // to be dropped with releaseVariantValue.
  auto* location = static_cast<PageObject*>(createObject(p->npp, &locationClass()));
  if (location == nullptr) return false;
  location->kind = PageObject::Kind::Location;
  result->type = NPVariantType_Object;
  result->value.objectValue = location;
  return true;
}

bool pageHasMethod(NPObject* o, NPIdentifier name) {
  // Only a location has a method, toString; its arguments are ignored.
  return static_cast<PageObject*>(o)->kind == PageObject::Kind::Location &&
         isName(name, "toString");
}

bool pageInvoke(NPObject* o, NPIdentifier name, const NPVariant*, uint32_t, NPVariant* result) {
  if (!pageHasMethod(o, name)) return false;
  *result = stringVariant(pageUrl(static_cast<PageObject*>(o)));
  return result->type == NPVariantType_String;
}

NPClass& windowClass() {
  // With no invalidate, invokeDefault, setProperty, removeProperty, enumerate or construct, those
  // generic calls answer false for page objects.
  static NPClass c{NP_CLASS_STRUCT_VERSION, allocatePageObject, deallocatePageObject,
                   nullptr, pageHasMethod, pageInvoke, nullptr, pageHasProperty,
                   pageGetProperty, nullptr, nullptr, nullptr, nullptr};
  return c;
}
// Location reuses the window's class; kind, set by pageGetProperty, tells them apart.
NPClass& locationClass() { return windowClass(); }

// The window of each instance, holding the reference createObject gave it.
std::unordered_map<NPP, NPObject*>& windows() {
  static std::unordered_map<NPP, NPObject*> w;
  return w;
}

// ---- the rest of the table -----------------------------------------------------------------

const char* userAgent(NPP npp) {
  // Points into the PageContext's string, so it stays valid while that string is unchanged.
  if (npp == nullptr || npp->ndata == nullptr) return "";
  return static_cast<const PageContext*>(npp->ndata)->userAgent.c_str();
}

NPError getValue(NPP npp, NPNVariable variable, void* value) {
  if (value == nullptr) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVWindowNPObject: {
      NPObject* window = windowObject(npp);
      if (window == nullptr) return NPERR_GENERIC_ERROR;
      *static_cast<NPObject**>(value) = retainObject(window);
      return NPERR_NO_ERROR;
    }
    case NPNVjavascriptEnabledBool:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
    case NPNVSupportsWindowless:
    case NPNVprivateModeBool:
    case NPNVisOfflineBool:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    // Any other variable fails and leaves value untouched.
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// Accepts any variable and stores nothing.
NPError setValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }

// Streams and URLs are not served: the plug-in's pages need none.
NPError getUrl(NPP, const char*, const char*) { return NPERR_GENERIC_ERROR; }
NPError postUrl(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
  return NPERR_GENERIC_ERROR;
}
NPError requestRead(NPStream*, NPByteRange*) { return NPERR_GENERIC_ERROR; }
NPError newStream(NPP, NPMIMEType, const char*, NPStream**) { return NPERR_GENERIC_ERROR; }
// -1 reports that nothing was written.
int32_t writeStream(NPP, NPStream*, int32_t, void*) { return -1; }
NPError destroyStream(NPP, NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }
NPError getUrlNotify(NPP, const char*, const char*, void*) { return NPERR_GENERIC_ERROR; }
NPError postUrlNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
  return NPERR_GENERIC_ERROR;
}
void status(NPP, const char*) {}
void reloadPlugins(NPBool) {}
void invalidateRect(NPP, NPRect*) {}
void invalidateRegion(NPP, NPRegion) {}
void forceRedraw(NPP) {}
void pushPopups(NPP, NPBool) {}
void popPopups(NPP) {}

std::deque<std::pair<void (*)(void*), void*>>& asyncCalls() {
  static std::deque<std::pair<void (*)(void*), void*>> calls;
  return calls;
}

void pluginThreadAsyncCall(NPP, void (*func)(void*), void* data) {
  // Queued, not run; runAsyncCalls runs it later. A null function is dropped.
  if (func != nullptr) asyncCalls().emplace_back(func, data);
}

NPNetscapeFuncs makeTable() {
  // Zero-initialised, so an entry not assigned below stays nullptr.
  NPNetscapeFuncs t{};
  t.size = sizeof(NPNetscapeFuncs);
  // Major version in the high byte, minor in the low: 0 and 27 give 27.
  t.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  t.geturl = getUrl;
  t.posturl = postUrl;
  t.requestread = requestRead;
  t.newstream = newStream;
  t.write = writeStream;
  t.destroystream = destroyStream;
  t.status = status;
  t.uagent = userAgent;
  t.memalloc = memAlloc;
  t.memfree = memFree;
  t.memflush = memFlush;
  t.reloadplugins = reloadPlugins;
  t.geturlnotify = getUrlNotify;
  t.posturlnotify = postUrlNotify;
  t.getvalue = getValue;
  t.setvalue = setValue;
  t.invalidaterect = invalidateRect;
  t.invalidateregion = invalidateRegion;
  t.forceredraw = forceRedraw;
  t.getstringidentifier = getStringIdentifier;
  t.getstringidentifiers = getStringIdentifiers;
  t.getintidentifier = getIntIdentifier;
  t.identifierisstring = identifierIsString;
  t.utf8fromidentifier = utf8FromIdentifier;
  t.intfromidentifier = intFromIdentifier;
  t.createobject = createObject;
  t.retainobject = retainObject;
  t.releaseobject = releaseObject;
  t.invoke = invoke;
  t.invokeDefault = invokeDefault;
  t.evaluate = evaluate;
  t.getproperty = getProperty;
  t.setproperty = setProperty;
  t.removeproperty = removeProperty;
  t.hasproperty = hasProperty;
  t.hasmethod = hasMethod;
  t.releasevariantvalue = releaseVariantValue;
  t.setexception = setException;
  t.pushpopupsenabledstate = pushPopups;
  t.poppopupsenabledstate = popPopups;
  t.enumerate = enumerate;
  t.pluginthreadasynccall = pluginThreadAsyncCall;
  t.construct = construct;
  return t;
}

}  // namespace

const NPNetscapeFuncs& browserFunctions() {
  // Built once, at a fixed address, so a plug-in may keep the pointer.
  static const NPNetscapeFuncs table = makeTable();
  return table;
}

size_t liveBlocks() { return allocator().blocks.size(); }
size_t strayFrees() { return allocator().strayFrees; }
void limitAllocations(std::optional<size_t> blocks) { allocator().blocksLeft = blocks; }
size_t liveObjects() { return objects().live.size(); }
size_t strayReferences() { return objects().strayReferences; }
bool isLiveObject(const NPObject* object) { return objects().live.count(object) != 0; }

// exchange returns the message and leaves none, so each exception is taken once.
std::optional<std::string> takeException() { return std::exchange(pendingException(), std::nullopt); }

void runAsyncCalls() {
  auto& calls = asyncCalls();
  while (!calls.empty()) {
    // Copied and popped before the call, so a call that queues another is run in the same drain,
    // after those already waiting.
    auto [func, data] = calls.front();
    calls.pop_front();
    func(data);
  }
}

NPObject* windowObject(NPP instance) {
  if (instance == nullptr) return nullptr;
  auto& w = windows();
  // Later calls return the same window without retaining it.
  if (auto it = w.find(instance); it != w.end()) return it->second;
  NPObject* window = createObject(instance, &windowClass());
  if (window != nullptr) w.emplace(instance, window);
  return window;
}

void forgetInstance(NPP instance) {
  auto& w = windows();
  if (auto it = w.find(instance); it != w.end()) {
    NPObject* window = it->second;
    // Erased before release, so the map never holds a deallocated window.
    w.erase(it);
    releaseObject(window);
  }
  // Collected first, so the loop is off the map while the plug-in's invalidate runs and may
  // release objects.
  std::vector<NPObject*> orphans;
  for (const auto& [object, npp] : objects().live)
    if (npp == instance) orphans.push_back(const_cast<NPObject*>(object));
  // Invalidated objects are not released; they stay live until the plug-in releases them.
  for (NPObject* o : orphans)
    if (o->_class->invalidate != nullptr) o->_class->invalidate(o);
}

NPVariant stringVariant(std::string_view utf8) {
  NPVariant v{};
  v.type = NPVariantType_Null;
  // No terminator is stored: "abc" takes 3 bytes, and empty text still gets a block, giving a
  // String of length 0.
  auto* text = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(utf8.size())));
  if (text == nullptr) return v;
  if (!utf8.empty()) std::memcpy(text, utf8.data(), utf8.size());
  v.type = NPVariantType_String;
  v.value.stringValue = {text, static_cast<uint32_t>(utf8.size())};
  return v;
}

}  // namespace plugin_host
