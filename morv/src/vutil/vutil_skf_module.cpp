// Loading SKF modules: the process-wide module list and id counter, the entry-point table.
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
#include "morv/vutil_skf.h"
#include "vutil/module_lists.h"

namespace {

// Owned by the list (vcore_free); created by the first successful load.
vcore_array* gModules = nullptr;
// The next module id to hand out; it advances only when a load succeeds, so a failed load leaves
// no gap, and only vutil::skf_unloadAllAndRestartIds sets it back to kVutilSkfFirstModuleId.
int gNextId = kVutilSkfFirstModuleId;

using EntryPoint = vutil::EntryPoint<vutil_skf_funcs>;
// Pairs an exported name with the vutil_skf_funcs member it fills, so the lookup text and the
// member name cannot drift apart.
#define VUTIL_SKF_ENTRY(name) VUTIL_ENTRY_POINT(vutil_skf_funcs, name)

// The required entry points in lookup order; a missing one is told by its position.
constexpr EntryPoint kRequired[] = {
    VUTIL_SKF_ENTRY(SKF_EnumDev),          VUTIL_SKF_ENTRY(SKF_EnumApplication),
    VUTIL_SKF_ENTRY(SKF_ConnectDev),       VUTIL_SKF_ENTRY(SKF_DisConnectDev),
    VUTIL_SKF_ENTRY(SKF_CloseApplication), VUTIL_SKF_ENTRY(SKF_CloseContainer),
    VUTIL_SKF_ENTRY(SKF_GetContainerType), VUTIL_SKF_ENTRY(SKF_OpenContainer),
    VUTIL_SKF_ENTRY(SKF_EnumContainer),    VUTIL_SKF_ENTRY(SKF_OpenApplication),
    VUTIL_SKF_ENTRY(SKF_ExportCertificate), VUTIL_SKF_ENTRY(SKF_ECCSignData),
    VUTIL_SKF_ENTRY(SKF_RSASignData),      VUTIL_SKF_ENTRY(SKF_Digest),
    VUTIL_SKF_ENTRY(SKF_DigestInit),       VUTIL_SKF_ENTRY(SKF_ExportPublicKey),
    VUTIL_SKF_ENTRY(SKF_VerifyPIN),        VUTIL_SKF_ENTRY(SKF_EnumFiles),
    VUTIL_SKF_ENTRY(SKF_DeleteFile),       VUTIL_SKF_ENTRY(SKF_ReadFile),
    VUTIL_SKF_ENTRY(SKF_WriteFile),        VUTIL_SKF_ENTRY(SKF_CreateFile),
    VUTIL_SKF_ENTRY(SKF_GetFileInfo),      VUTIL_SKF_ENTRY(SKF_GetDevInfo),
    VUTIL_SKF_ENTRY(SKF_ChangePIN),        VUTIL_SKF_ENTRY(SKF_UnblockPIN),
    VUTIL_SKF_ENTRY(SKF_ImportSessionKey), VUTIL_SKF_ENTRY(SKF_DecryptInit),
    VUTIL_SKF_ENTRY(SKF_Decrypt),          VUTIL_SKF_ENTRY(SKF_DecryptUpdate),
    VUTIL_SKF_ENTRY(SKF_DecryptFinal),
};
// The positions logged by bindEntryPoints (1 to 31) follow this table, so adding, removing or
// reordering an entry changes what a logged number means, and this count must follow.
static_assert(std::size(kRequired) == 31);

// Not among the required ones, but the only way to release a hash handle.
constexpr EntryPoint kOptional[] = {
    VUTIL_SKF_ENTRY(SKF_CloseHandle),
};

#undef VUTIL_SKF_ENTRY

// 0, or the 1-based position of the first required entry point the library lacks.
int bindEntryPoints(HMODULE library, vutil_skf_funcs& funcs) {
  // Lookup stops at the first missing name; for example a library without SKF_ConnectDev returns
  // 3, and the members after it are left unset.
  for (size_t i = 0; i < std::size(kRequired); ++i) {
    FARPROC proc = GetProcAddress(library, kRequired[i].name);
    if (proc == nullptr) return static_cast<int>(i) + 1;
    kRequired[i].assign(funcs, proc);
  }
  // A missing optional entry point is not an error; its member is simply not assigned, so callers
  // must handle its absence.
  for (const auto& optional : kOptional) {
    if (FARPROC proc = GetProcAddress(library, optional.name)) optional.assign(funcs, proc);
  }
  return 0;
}

// The index is not checked; callers keep it below vcore_array_count(gModules).
vutil_skf_module* moduleAt(int index) { return static_cast<vutil_skf_module*>(vcore_array_get(gModules, index)); }

}  // namespace

int vutil_skf_load(const char* path) {
  if (!vcore::checkArgs(__func__).notEmpty(path, "path")) return VCORE_ERR_ARG;
  // A path cut to the field would name another file, and the same long path would load twice.
  if (std::strlen(path) >= kVutilSkfPathSize) {
    VCORE_LOG("%s arg %s is longer than %d", __func__, "path", kVutilSkfPathSize - 1);
    return VCORE_ERR_ARG;
  }
  // A path that is already loaded returns its existing id without loading again; the match is
  // exact text, so the same file spelled another way loads a second time.
  if (const vutil_skf_module* loaded = vutil_skf_module_findByPath(path)) return loaded->id;

  HMODULE library = vcore_loadLibrary(path);
  if (library == nullptr) {
    VCORE_LOG_WIN32("LoadLibrary");
    return VUTIL_ERR_SKF_LOAD;
  }
  // The block is freed on every early return below, until release() hands it to the list.
  vcore::VcorePtr<vutil_skf_module> module(static_cast<vutil_skf_module*>(vcore_malloc(sizeof(vutil_skf_module))));
  std::memcpy(module->path, path, std::strlen(path));
  module->hModule = library;
  // On failure the module block is never added to the list, so no id is used.
  if (const int missing = bindEntryPoints(library, module->funcs)) {
    VCORE_LOG("get func (No.%d) addr failed ", missing);
    // Only the library needs freeing here; the VcorePtr frees the module block.
    FreeLibrary(library);
    return VUTIL_ERR_SKF_ENTRY_POINT;
  }
  // The id is given only after every required entry point is bound.
  module->id = gNextId++;
  // The list is created on first use with vcore_free as its element release, so from the append on
  // the list owns each module.
  if (gModules == nullptr) gModules = vcore_array_new(vcore_free);
  vcore_array_append(gModules, module.get());
  // release() comes after the append so the block is not freed by both the VcorePtr and the list.
  return module.release()->id;
}

int vutil_skf_unloadAll() {
  // Each library is freed before vcore_array_free releases the module blocks, because hModule is
  // read from inside those blocks.
  for (int i = 0; i < vcore_array_count(gModules); ++i) FreeLibrary(moduleAt(i)->hModule);
  vcore_array_free(gModules);
  // Reset so the next load creates a new list; gNextId is not touched, so ids keep rising.
  gModules = nullptr;
  return 0;
}

void vutil::skf_unloadAllAndRestartIds() {
  (void)vutil_skf_unloadAll();
  gNextId = kVutilSkfFirstModuleId;
}

// Linear search by id; null when no loaded module has that id.
vutil_skf_module* vutil_skf_module_findById(int moduleId) {
  for (int i = 0; i < vcore_array_count(gModules); ++i) {
    if (moduleAt(i)->id == moduleId) return moduleAt(i);
  }
  return nullptr;
}

vutil_skf_module* vutil_skf_module_findByPath(const char* path) {
  // A null path matches nothing rather than reaching strcmp.
  if (path == nullptr) return nullptr;
  for (int i = 0; i < vcore_array_count(gModules); ++i) {
    if (std::strcmp(moduleAt(i)->path, path) == 0) return moduleAt(i);
  }
  return nullptr;
}
