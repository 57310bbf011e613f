// The process-wide list of loaded PKCS#11 modules: loading by path, look-ups, unloading.
#include <cstring>
#include <iterator>
#include <type_traits>

#include "platform/module.h"
#include "vutil/entry_points.h"
#include "vcore/arg_check.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_file.h"
#include "morv/vcore_mem.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_pkcs11.h"
#include "vutil/module_lists.h"

namespace {

// Ids start here and rise by one per successful load, so the first module loaded in a process gets
// 2000; pkcs11_unloadAllAndRestartIds sets the counter back to this value.
constexpr int kFirstModuleId = 2000;
// Only the first twelve rows of kEntryPoints, C_Initialize through C_GetAttributeValue, must
// resolve; the later ones may be stored as null, which is why the signing path tests C_SignInit
// and C_Sign before use.
constexpr size_t kRequiredEntryPoints = 12;

// Ids are never reused within a process, also not after vutil_pkcs11_unloadAll.
struct ModuleList {
  // Null until the first successful load and again after vutil_pkcs11_unloadAll; addToList creates
  // it on demand with vcore_free as the element release.
  vcore_array* modules = nullptr;  // of vutil_pkcs11_module, owning (vcore_free)
  int nextId = kFirstModuleId;
};
ModuleList gList;

using EntryPoint = vutil::EntryPoint<vutil_pkcs11_funcs>;
#define P11_ENTRY_POINT(name) VUTIL_ENTRY_POINT(vutil_pkcs11_funcs, name)
// In look-up order; a missing one is reported by its number, its index + 1.
constexpr EntryPoint kEntryPoints[] = {
    P11_ENTRY_POINT(C_Initialize),      P11_ENTRY_POINT(C_Finalize),
    P11_ENTRY_POINT(C_GetSlotList),     P11_ENTRY_POINT(C_GetSlotInfo),
    P11_ENTRY_POINT(C_GetTokenInfo),    P11_ENTRY_POINT(C_OpenSession),
    P11_ENTRY_POINT(C_CloseSession),    P11_ENTRY_POINT(C_Login),
    P11_ENTRY_POINT(C_FindObjectsInit), P11_ENTRY_POINT(C_FindObjects),
    P11_ENTRY_POINT(C_FindObjectsFinal), P11_ENTRY_POINT(C_GetAttributeValue),
    P11_ENTRY_POINT(C_Logout),          P11_ENTRY_POINT(C_CreateObject),
    P11_ENTRY_POINT(C_DestroyObject),   P11_ENTRY_POINT(C_DigestInit),
    P11_ENTRY_POINT(C_Digest),          P11_ENTRY_POINT(C_DigestUpdate),
    P11_ENTRY_POINT(C_DigestFinal),     P11_ENTRY_POINT(C_SignInit),
    P11_ENTRY_POINT(C_Sign),            P11_ENTRY_POINT(C_SignUpdate),
    P11_ENTRY_POINT(C_SignFinal),       P11_ENTRY_POINT(C_EncryptInit),
    P11_ENTRY_POINT(C_Encrypt),         P11_ENTRY_POINT(C_EncryptUpdate),
    P11_ENTRY_POINT(C_EncryptFinal),    P11_ENTRY_POINT(C_DecryptInit),
    P11_ENTRY_POINT(C_Decrypt),         P11_ENTRY_POINT(C_DecryptUpdate),
    P11_ENTRY_POINT(C_DecryptFinal),
};
#undef P11_ENTRY_POINT
// The table must have exactly one row per pointer slot in vutil_pkcs11_funcs, so a field added
// without a row, or a row without a field, stops the build.
static_assert(std::size(kEntryPoints) * sizeof(FARPROC) == sizeof(vutil_pkcs11_funcs),
              "one look-up row per entry point");

// A module record under construction: frees its library unless handed to the list.
class PendingModule {
 public:
  // Copies only the path's characters, not a terminator; vutil_pkcs11_load has already checked
  // that the path is shorter than the record's path field.
  PendingModule(const char* path, HMODULE library)
      : record_(static_cast<vutil_pkcs11_module*>(vcore_malloc(sizeof(vutil_pkcs11_module)))) {
    std::memcpy(record_->path, path, std::strlen(path));
    record_->hModule = library;
  }
  // A record still held here never reached the list, so every early return in vutil_pkcs11_load
  // frees its library; after release() record_ is null and nothing is freed.
  ~PendingModule() {
    if (record_) FreeLibrary(record_->hModule);
  }
  PendingModule(const PendingModule&) = delete;
  PendingModule& operator=(const PendingModule&) = delete;

  vutil_pkcs11_module& get() { return *record_; }
  // Hands the record to the caller, after which the destructor leaves the library loaded.
  vutil_pkcs11_module* release() { return record_.release(); }

 private:
  vcore::VcorePtr<vutil_pkcs11_module> record_;
};

// Resolves the rows in table order into module.funcs. A missing required entry point ends the
// look-up, logged by its number: a missing C_Login, at index 7, is reported as No.8. A missing
// optional one is stored as null.
[[nodiscard]] bool lookUpEntryPoints(vutil_pkcs11_module& module) {
  for (size_t i = 0; i < std::size(kEntryPoints); ++i) {
    const FARPROC address = GetProcAddress(module.hModule, kEntryPoints[i].name);
    if (address == nullptr && i < kRequiredEntryPoints) {
      VCORE_LOG("get func (No.%zu) addr failed ", i + 1);
      return false;
    }
    kEntryPoints[i].assign(module.funcs, address);
  }
  return true;
}

// Passes null init arguments; a module already initialized within the process counts as success,
// so loading stays possible when another user initialized it first.
[[nodiscard]] bool initialize(const vutil_pkcs11_module& module) {
  const CK_RV rv = module.funcs.C_Initialize(nullptr);
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return true;
  VCORE_LOG("[PKCS11] c_initialize failed %8lX", rv);
  return false;
}

// Runs only after look-up and initialization succeeded, so a failed load consumes no id. The
// module reference stays valid after release() because the array is handed that same record
// pointer.
int addToList(PendingModule& pending) {
  if (gList.modules == nullptr) gList.modules = vcore_array_new(vcore_free);
  vutil_pkcs11_module& module = pending.get();
  module.id = gList.nextId++;
  vcore_array_append(gList.modules, pending.release());
  return module.id;
}

// Scans in load order and returns the first match, or null when nothing matches.
template <class Match>
vutil_pkcs11_module* findModule(Match matches) {
  for (int i = 0; i < vcore_array_count(gList.modules); ++i) {
    auto* module = static_cast<vutil_pkcs11_module*>(vcore_array_get(gList.modules, i));
    if (matches(*module)) return module;
  }
  return nullptr;
}

}  // namespace

vutil_pkcs11_module* vutil_pkcs11_module_findById(int id) {
  return findModule([id](const vutil_pkcs11_module& m) { return m.id == id; });
}

// Compares whole paths byte for byte, so two different spellings of one file count as two modules.
vutil_pkcs11_module* vutil_pkcs11_module_findByPath(const char* path) {
  if (path == nullptr) return nullptr;
  return findModule([path](const vutil_pkcs11_module& m) { return std::strcmp(m.path, path) == 0; });
}

// Returns the module's id or an error code. Checks run from cheapest to dearest: argument, length,
// file, then the list, so a path already loaded returns its existing id without loading or
// initializing again.
int vutil_pkcs11_load(const char* path) {
  if (!vcore::checkArgs(__func__).notEmpty(path, "path")) return VCORE_ERR_ARG;
  // A cut path would never compare equal again and the module would load once per call.
  if (std::strlen(path) >= sizeof(vutil_pkcs11_module::path)) {
    VCORE_LOG("%s arg %s is longer than %zu bytes", __func__, "path", sizeof(vutil_pkcs11_module::path) - 1);
    return VCORE_ERR_ARG;
  }
  if (vcore_file_exists(path) != 1) {
    VCORE_LOG("[PKCS11] module file %s does not open", path);
    return VCORE_ERR_NO_FILE;
  }
  if (const vutil_pkcs11_module* loaded = vutil_pkcs11_module_findByPath(path)) return loaded->id;

  HMODULE library = vcore_loadLibrary(path);
  if (library == nullptr) {
    VCORE_LOG_WIN32("LoadLibrary");
    return VUTIL_ERR_P11_LOAD;
  }
  // From here PendingModule owns the library; the two early returns below free it through its
  // destructor.
  PendingModule pending(path, library);
  if (!lookUpEntryPoints(pending.get())) return VUTIL_ERR_P11_ENTRY_POINT;
  if (!initialize(pending.get())) return VUTIL_ERR_P11_INITIALIZE;
  return addToList(pending);
}

// Finalizes and frees each module in list order; a failing C_Finalize is only logged and the
// library is still freed. The array's release function frees the records, and nextId is kept so
// later loads get fresh ids.
int vutil_pkcs11_unloadAll() {
  for (int i = 0; i < vcore_array_count(gList.modules); ++i) {
    auto* module = static_cast<vutil_pkcs11_module*>(vcore_array_get(gList.modules, i));
    const CK_RV rv = module->funcs.C_Finalize(nullptr);
    if (rv != CKR_OK) VCORE_LOG("[PKCS11] c_finalize failed %8lX", rv);
    FreeLibrary(module->hModule);
  }
  vcore_array_free(gList.modules);
  gList.modules = nullptr;
  return 0;
}

// Unlike vutil_pkcs11_unloadAll alone, this lets the next load reuse kFirstModuleId.
void vutil::pkcs11_unloadAllAndRestartIds() {
  (void)vutil_pkcs11_unloadAll();
  gList.nextId = kFirstModuleId;
}
