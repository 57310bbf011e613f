// The certificate search: every present device, every application on it, every container
// in each application. Whatever the search opens is closed before it returns; a device,
// application or container that fails is logged and skipped.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/owners.h"
#include "morv/vasn1_item.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vutil/skf_handles.h"
#include "vutil/skf_name_list.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using vutil::skf::CloseContext;
using vutil::skf::HandleKind;
using vutil::skf::ScopedHandle;

using vasn1::kTagSequence;

using EntryPtr = base::COwned<vutil_skf_entry, vutil_skf_entry_free>;

// Which certificate of a container an export takes and how the entry marks it.
struct CertExport {
  BOOL signFlag;
  int usage;
  const char* label;  // as the failure line names it
};
constexpr CertExport kSignCert{TRUE, kVutilSkfUsageSign, "sign"};
constexpr CertExport kEncryptCert{FALSE, kVutilSkfUsageEncrypt, "encrypt"};

bool kindWants(int kind, const CertExport& cert) {
  if (kind == kVutilSkfKindBoth) return true;
  return cert.signFlag ? kind == kVutilSkfKindSign : kind == kVutilSkfKindEncrypt;
}

// Where a container lies; names already bounded to the entry's fields.
struct Location {
  std::string devName;
  std::string appName;
  std::string conName;
};

// A caller's name must fill an entry's field without being cut.
bool isUsableName(const char* func, const char* arg, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    VCORE_LOG("%s arg %s is NULL or length 0", func, arg);
    return false;
  }
  if (std::strlen(name) >= kVutilSkfNameSize) {
    VCORE_LOG("%s arg %s is longer than %d", func, arg, kVutilSkfNameSize - 1);
    return false;
  }
  return true;
}

bool isPresent(const char* func, const char* arg, const void* pointer) {
  if (pointer == nullptr) VCORE_LOG("%s arg %s is NULL", func, arg);
  return pointer != nullptr;
}

void copyName(char (&field)[kVutilSkfNameSize], const std::string& name) {
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

// The certificate's length: the DER SEQUENCE at the start of what the token says it wrote,
// which must lie within the field. Tokens that keep a certificate in a fixed-size file hand
// it back with the file's padding, which is dropped.
bool certificateLength(const unsigned char* field, ULONG reported, int& length) {
  if (reported > kVutilSkfCertSize) return false;
  base::ByteReader written(field, reported);
  base::ByteReader contents, element;
  uint8_t tag = 0;
  if (!written.derAny(tag, contents, &element) || tag != kTagSequence) return false;
  length = static_cast<int>(element.remaining());
  return true;
}

// One entry for one certificate of an open container; null when the export fails.
EntryPtr exportEntry(const vutil_skf_module& module, HCONTAINER hCon, ULONG conType, const Location& where,
                     const CertExport& cert) {
  EntryPtr entry(static_cast<vutil_skf_entry*>(vcore_malloc(sizeof(vutil_skf_entry))));
  entry->conType = static_cast<int>(conType);
  ULONG reported = kVutilSkfCertSize;
  const ULONG rv = module.funcs.SKF_ExportCertificate(hCon, cert.signFlag, entry->cert, &reported);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_exportCertificate %s %s failed %8x, continue", cert.label, where.conName.c_str(), rv);
    return nullptr;
  }
  if (!certificateLength(entry->cert, reported, entry->certLen)) {
    VCORE_LOG("skf_exportCertificate %s %s gave %u bytes, not a certificate within %d bytes, continue",
              cert.label, where.conName.c_str(), static_cast<unsigned>(reported), kVutilSkfCertSize);
    return nullptr;
  }
  entry->moduleId = module.id;
  entry->usage = cert.usage;
  copyName(entry->devName, where.devName);
  copyName(entry->appName, where.appName);
  copyName(entry->conName, where.conName);
  return entry;
}

int appendEntry(EntryPtr entry, vcore_array** entries) {
  if (*entries == nullptr) *entries = vcore_array_new(vutil_skf_entry_free);
  if (vcore_array_append(*entries, entry.get()) != 0) return 0;
  entry.release();
  return 1;
}

// The entries of one container: the certificates the kind asks for, signature first.
int searchContainer(const vutil_skf_module& module, HAPPLICATION hApp, Location where, int kind,
                    vcore_array** entries) {
  const vutil_skf_funcs& funcs = module.funcs;
  ScopedHandle con(funcs, HandleKind::Container, where.conName, CloseContext::Search);
  ULONG rv = funcs.SKF_OpenContainer(hApp, where.conName.data(), con.receive());
  if (rv != SAR_OK) {
    con.forget();
    VCORE_LOG("skf_openContainer %s failed %8x, continue", where.conName.c_str(), rv);
    return 0;
  }
  ULONG conType = 0;
  rv = funcs.SKF_GetContainerType(con.get(), &conType);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_getContainerType %s failed %8x, continue", where.conName.c_str(), rv);
    return 0;
  }
  int found = 0;
  for (const CertExport& cert : {kSignCert, kEncryptCert}) {
    if (!kindWants(kind, cert)) continue;
    if (EntryPtr entry = exportEntry(module, con.get(), conType, where, cert)) found += appendEntry(std::move(entry), entries);
  }
  return found;
}

// Opens one application of an open device, searches it and closes it.
int searchApplication(const vutil_skf_module& module, DEVHANDLE hDev, const std::string& devName,
                      std::string appName, int kind, vcore_array** entries) {
  ScopedHandle app(module.funcs, HandleKind::Application, appName, CloseContext::Search);
  const ULONG rv = module.funcs.SKF_OpenApplication(hDev, appName.data(), app.receive());
  if (rv != SAR_OK) {
    app.forget();
    VCORE_LOG("skf_openApplication %s failed %8x, continue", appName.c_str(), rv);
    return 0;
  }
  const int found = vutil_skf_findAppCerts(&module, devName.c_str(), appName.c_str(), app.get(), kind, entries);
  if (found < 0) {
    VCORE_LOG("vutil_skf_findAppCerts  %s failed %d, continue", appName.c_str(), found);
    return 0;
  }
  return found;
}

// Connects one device, searches it and disconnects it.
int searchDevice(const vutil_skf_module& module, std::string devName, int kind, vcore_array** entries) {
  ScopedHandle dev(module.funcs, HandleKind::Device, devName, CloseContext::Search);
  const ULONG rv = module.funcs.SKF_ConnectDev(devName.data(), dev.receive());
  if (rv != SAR_OK) {
    dev.forget();
    VCORE_LOG("skf_connectDev %s failed %8x, continue", devName.c_str(), rv);
    return 0;
  }
  const int found = vutil_skf_findDevCerts(dev.get(), &module, devName.c_str(), kind, entries);
  if (found < 0) {
    VCORE_LOG("vutil_skf_findDevCerts  %s failed %d, continue", devName.c_str(), found);
    return 0;
  }
  return found;
}

}  // namespace

int vutil_skf_findAllCerts(int moduleId, int kind, vcore_array** entries) {
  if (!isPresent(__func__, "entries", entries)) return VCORE_ERR_ARG;
  const vutil_skf_module* module = vutil_skf_module_findById(moduleId);
  if (module == nullptr) return VUTIL_ERR_SKF_MODULE_ID;
  std::vector<std::string> devices;
  const ULONG rv = vutil::skf::fetchNameList(
      [&](LPSTR list, ULONG* size) { return module->funcs.SKF_EnumDev(TRUE, list, size); }, devices);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_enumDev failed %8x", rv);
    return VUTIL_ERR_SKF_ENUM_DEV;
  }
  int found = 0;
  for (const std::string& devName : devices) found += searchDevice(*module, devName, kind, entries);
  return found;
}

int vutil_skf_findDevCerts(DEVHANDLE hDev, const vutil_skf_module* module, const char* devName, int kind,
                           vcore_array** entries) {
  if (!isPresent(__func__, "module", module) || !isPresent(__func__, "entries", entries) ||
      !isUsableName(__func__, "devName", devName)) {
    return VCORE_ERR_ARG;
  }
  std::vector<std::string> applications;
  const ULONG rv = vutil::skf::fetchNameList(
      [&](LPSTR list, ULONG* size) { return module->funcs.SKF_EnumApplication(hDev, list, size); }, applications);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_enumApplication failed %8x", rv);
    return VUTIL_ERR_SKF_ENUM_APP;
  }
  int found = 0;
  for (const std::string& appName : applications) found += searchApplication(*module, hDev, devName, appName, kind, entries);
  return found;
}

int vutil_skf_findAppCerts(const vutil_skf_module* module, const char* devName, const char* appName,
                           HAPPLICATION hApp, int kind, vcore_array** entries) {
  if (!isPresent(__func__, "module", module) || !isPresent(__func__, "entries", entries) ||
      !isUsableName(__func__, "devName", devName) || !isUsableName(__func__, "appName", appName)) {
    return VCORE_ERR_ARG;
  }
  std::vector<std::string> containers;
  const ULONG rv = vutil::skf::fetchNameList(
      [&](LPSTR list, ULONG* size) { return module->funcs.SKF_EnumContainer(hApp, list, size); }, containers);
  if (rv != SAR_OK) {
    VCORE_LOG("skf_enumContainer failed %8x", rv);
    return VUTIL_ERR_SKF_ENUM_CONTAINER;
  }
  int found = 0;
  for (const std::string& conName : containers)
    found += searchContainer(*module, hApp, Location{devName, appName, conName}, kind, entries);
  return found;
}
