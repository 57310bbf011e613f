/*
 * Gives the control a COM site whose GetPageUrl asks the browser for the current page URL.
 * windowUrl fetches the window object, reads its location property and, when that is an object,
 * its href, holding each browser value in a small owner that releases it on every exit path.
 * PageSite converts the UTF-8 result to a BSTR.
 */
#include "page_site.h"

#include <new>
#include <string>
#include <string_view>

#include "npn_gates.h"
#include "platform/unicode.h"

namespace plugin::np {
namespace {

// Released at the end of the scope, as the browser's variants and objects must be.
struct VariantOwner {
  NPVariant v{};
  // Starting as void means a variant the browser never filled holds nothing for the release to
  // free.
  VariantOwner() { v.type = NPVariantType_Void; }
  VariantOwner(const VariantOwner&) = delete;
  VariantOwner& operator=(const VariantOwner&) = delete;
  ~VariantOwner() { NPN_ReleaseVariantValue(&v); }
};

struct ObjectOwner {
  NPObject* o = nullptr;
  ObjectOwner() = default;
  ObjectOwner(const ObjectOwner&) = delete;
  ObjectOwner& operator=(const ObjectOwner&) = delete;
  ~ObjectOwner() { NPN_ReleaseObject(o); }
};

bool readString(const NPVariant& v, std::string& out) {
  if (v.type != NPVariantType_String) return false;
  const NPString& s = v.value.stringValue;
  // A null character pointer gives an empty string rather than a read through it.
  out.assign(s.UTF8Characters != nullptr ? std::string_view(s.UTF8Characters, s.UTF8Length) : std::string_view());
  return true;
}

// The page's URL as the browser knows it: window.location is the URL text itself in some
// browsers and a Location object with href in others.
bool windowUrl(NPP npp, std::string& url) {
  ObjectOwner window;
  // The window object comes back with a reference that ObjectOwner drops on return.
  if (NPN_GetValue(npp, NPNVWindowNPObject, &window.o) != NPERR_NO_ERROR || window.o == nullptr) return false;
  VariantOwner location;
  if (!NPN_GetProperty(npp, window.o, NPN_GetStringIdentifier("location"), &location.v)) return false;
  if (readString(location.v, url)) return true;
  // Neither a string nor a usable object, undefined for instance, means no URL.
  if (location.v.type != NPVariantType_Object || location.v.value.objectValue == nullptr) return false;
  VariantOwner href;
  if (!NPN_GetProperty(npp, location.v.value.objectValue, NPN_GetStringIdentifier("href"), &href.v)) return false;
  return readString(href.v, url);
}

class PageSite final : public IPageLocation {
 public:
  explicit PageSite(NPP npp) : npp_(npp) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPageLocation) return E_NOINTERFACE;
    *object = static_cast<IPageLocation*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetPageUrl(BSTR* url) override {
    if (url == nullptr) return E_POINTER;
    *url = nullptr;
    std::string text;
    if (!windowUrl(npp_, text)) return E_FAIL;
    const std::u16string wide = platform::unicode::utf8ToUtf16(text);
    *url = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // An empty URL still yields an empty, non-null BSTR, so this answers S_OK and the origin check
    // refuses it later.
    return *url != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  NPP npp_;
  // Starts at one, the reference makePageSite hands its caller; the Release that brings it to zero
  // deletes the site.
  ULONG refs_ = 1;
};

}  // namespace

IUnknown* makePageSite(NPP npp) { return new (std::nothrow) PageSite(npp); }

}  // namespace plugin::np
