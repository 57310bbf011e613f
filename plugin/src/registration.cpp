/*
 * Writes and removes the control's registry entries from three fixed key scripts: the module's
 * (its AppID and the browser plug-in key with its MIME type), the class's (ProgIDs and the CLSID
 * with its in-process server) and the keys a type library's registration would leave. Both entry
 * points build one replacement table from the module path and the GUIDs. They then hand it, with
 * each script, to the registrar in the same order (module, class, type library) and stop at the
 * first failure.
 */
#include "registration.h"

#include <vector>

#include "identities.h"
#include "platform/com_registrar.h"

namespace plugin {
namespace {

using platform::com::KeyFlag;
using platform::com::ScriptKey;

// Placeholders that appear inside the scripts' key paths and values; replacementsFor pairs each
// with its text, so a placeholder added to a script needs an entry there as well.
constexpr std::u16string_view kModule = u"%MODULE%";
constexpr std::u16string_view kAppId = u"%APPID%";
constexpr std::u16string_view kClsid = u"%CLSID%";
constexpr std::u16string_view kLibId = u"%LIBID%";
constexpr std::u16string_view kIid = u"%IID%";
constexpr std::u16string_view kFolder = u"%FOLDER%";
// The Mozilla plug-in ID: "@", a domain of ours, "/hxprPlugin,version=3.0".
#define PLUGIN_ID u"SOFTWARE\\MozillaPlugins\\@velmo.local/hxprPlugin,version=3.0"

// The module's script.
const std::vector<ScriptKey>& moduleScript() {
  // Built once on first use and returned by reference, so registration and unregistration read the
  // same entries; each key comes after any parent key the list holds.
  static const std::vector<ScriptKey> script = {
      {HKEY_CLASSES_ROOT, u"AppID", KeyFlag::NoRemove, {}},
      {HKEY_CLASSES_ROOT, u"AppID\\%APPID%", KeyFlag::None, {{u"", u"ptq_acx_v3"}}},
      {HKEY_CLASSES_ROOT, u"AppID\\ptq_acx_v3.DLL", KeyFlag::None, {{u"AppID", u"%APPID%"}}},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE", KeyFlag::NoRemove, {}},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\MozillaPlugins", KeyFlag::NoRemove, {}},
      {HKEY_LOCAL_MACHINE, PLUGIN_ID, KeyFlag::ForceRemove,
       {{u"Description", u"hxpr 3.0 Plugin"}, {u"Path", u"%MODULE%"}, {u"Vendor", u"hxpr, Inc."}}},
      {HKEY_LOCAL_MACHINE, PLUGIN_ID u"\\MimeTypes", KeyFlag::ForceRemove, {}},
      {HKEY_LOCAL_MACHINE, PLUGIN_ID u"\\MimeTypes\\application/hxpr-signer-plugin", KeyFlag::ForceRemove,
       {{u"Description", u"hxprPlugin"}}},
  };
  return script;
}

// The class's script.
const std::vector<ScriptKey>& classScript() {
  // The versioned ProgID, the version-independent one whose CurVer names it, and the CLSID key
  // whose InprocServer32 gives the module path with apartment threading, which matches the
  // object's uninterlocked reference count.
  static const std::vector<ScriptKey> script = {
      {HKEY_CLASSES_ROOT, u"ptq_acx_v3.PtqAcxCtrl.1", KeyFlag::None, {{u"", kClassDescription}}},
      {HKEY_CLASSES_ROOT, u"ptq_acx_v3.PtqAcxCtrl.1\\CLSID", KeyFlag::None, {{u"", u"%CLSID%"}}},
      {HKEY_CLASSES_ROOT, u"ptq_acx_v3.PtqAcxCtrl", KeyFlag::None, {{u"", kClassDescription}}},
      {HKEY_CLASSES_ROOT, u"ptq_acx_v3.PtqAcxCtrl\\CLSID", KeyFlag::None, {{u"", u"%CLSID%"}}},
      {HKEY_CLASSES_ROOT, u"ptq_acx_v3.PtqAcxCtrl\\CurVer", KeyFlag::None, {{u"", kProgId}}},
      {HKEY_CLASSES_ROOT, u"CLSID", KeyFlag::NoRemove, {}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%", KeyFlag::ForceRemove, {{u"", kClassDescription}}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%\\ProgID", KeyFlag::None, {{u"", kProgId}}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%\\VersionIndependentProgID", KeyFlag::None,
       {{u"", kVersionIndependentProgId}}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%\\Programmable", KeyFlag::ForceRemove, {}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%\\InprocServer32", KeyFlag::None,
       {{u"", u"%MODULE%"}, {u"ThreadingModel", u"Apartment"}}},
      {HKEY_CLASSES_ROOT, u"CLSID\\%CLSID%\\TypeLib", KeyFlag::None, {{u"", u"%LIBID%"}}},
  };
  return script;
}

// Where a type library's registration puts it, without a binary type library: the
// library's version key names the module, and the interface is marshalled as a dual
// interface of that library.
const std::vector<ScriptKey>& typeLibraryKeys() {
  static const std::vector<ScriptKey> script = {
      {HKEY_CLASSES_ROOT, u"TypeLib", KeyFlag::NoRemove, {}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%", KeyFlag::None, {}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%\\1.0", KeyFlag::None, {{u"", u"ptq_acx_v3 1.0 类型库"}}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%\\1.0\\FLAGS", KeyFlag::None, {{u"", u"0"}}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%\\1.0\\0", KeyFlag::None, {}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%\\1.0\\0\\win32", KeyFlag::None, {{u"", u"%MODULE%"}}},
      {HKEY_CLASSES_ROOT, u"TypeLib\\%LIBID%\\1.0\\HELPDIR", KeyFlag::None, {{u"", u"%FOLDER%"}}},
      {HKEY_CLASSES_ROOT, u"Interface", KeyFlag::NoRemove, {}},
      {HKEY_CLASSES_ROOT, u"Interface\\%IID%", KeyFlag::None, {{u"", u"IPtqAcxCtrl"}}},
      {HKEY_CLASSES_ROOT, u"Interface\\%IID%\\ProxyStubClsid32", KeyFlag::None,
       {{u"", u"{00020424-0000-0000-C000-000000000046}"}}},
      {HKEY_CLASSES_ROOT, u"Interface\\%IID%\\TypeLib", KeyFlag::None, {{u"", u"%LIBID%"}, {u"Version", u"1.0"}}},
  };
  return script;
}

#undef PLUGIN_ID

// Widens byte for byte: each char becomes one char16_t of the same value, which keeps ASCII text
// unchanged.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

platform::com::Replacements replacementsFor(const std::u16string& modulePath) {
  // The folder is everything before the last '/': u"C:/app/ptq.dll" gives u"C:/app", while a path
  // with no '/' at all gives an empty %FOLDER%.
  const size_t slash = modulePath.rfind(u'/');
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : modulePath.substr(0, slash);
  // Each GUID is rendered by guidText and widened, so %CLSID% and the others become the same text
  // in every script that uses them.
  return {
      {std::u16string(kModule), modulePath},
      {std::u16string(kAppId), wide(platform::com::guidText(APPID_ptq_acx_v3))},
      {std::u16string(kClsid), wide(platform::com::guidText(CLSID_PtqAcxCtrl))},
      {std::u16string(kLibId), wide(platform::com::guidText(LIBID_ptq_acx_v3Lib))},
      {std::u16string(kIid), wide(platform::com::guidText(IID_IPtqAcxCtrl))},
      {std::u16string(kFolder), folder},
  };
}

}  // namespace

HRESULT registerServer(const std::u16string& modulePath) {
  const auto replacements = replacementsFor(modulePath);
  // The first failing script ends registration: scripts already written stay in the registry, and
  // the HRESULT names only the class or type library part, not the Win32 code.
  if (platform::com::registerScript(moduleScript(), replacements) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  if (platform::com::registerScript(classScript(), replacements) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  if (platform::com::registerScript(typeLibraryKeys(), replacements) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
  return S_OK;
}

HRESULT unregisterServer(const std::u16string& modulePath) {
  const auto replacements = replacementsFor(modulePath);
  // Removes in the same order and with the same replacements as registration, so the paths removed
  // are the paths written for that module path; a failure skips the later scripts.
  if (platform::com::unregisterScript(moduleScript(), replacements) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  if (platform::com::unregisterScript(classScript(), replacements) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  if (platform::com::unregisterScript(typeLibraryKeys(), replacements) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
  return S_OK;
}

}  // namespace plugin
